#include <gtest/gtest.h>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::kVisibleColour;
using testing::LoadWith;
using testing::MatchesReference;
using testing::ReadFixture;
using testing::ReadSingleReference;

TEST(GifLoad, StillImageIsIndexedWithTransparentPaletteEntry) {
  auto r = LoadWith(LoadGif, ReadFixture("gif/still.gif"));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 1u);
  const TImageData& im = r.Images[0];
  EXPECT_EQ(im.Format, ifIndex8);
  ASSERT_EQ(im.Palette.size(), 256u);
  EXPECT_EQ(im.Palette[0], (TColor32Rec{0, 0, 255, 255}));  // red
  EXPECT_EQ(im.Palette[3].A, 0);                            // the transparent index
  for (int i = 0; i < 256; ++i) {
    if (i != 3) {
      EXPECT_EQ(im.Palette[i].A, 255) << i;
    }
  }
  EXPECT_EQ(im.Bits[9], 3);  // (1, 1) is drawn with the transparent index
  EXPECT_TRUE(MatchesReference(im, ReadSingleReference("gif/still.0.pam"), kVisibleColour));
}

// Composed frames against ImageMagick's coalesce of the same file: every disposal method,
// transparency over earlier content, an interlaced and a partial frame.
TEST(GifLoad, AnimationComposesFramesLikeAViewer) {
  auto r = LoadWith(LoadGif, ReadFixture("gif/anim.gif"), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 4u);
  for (size_t i = 0; i < r.Images.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // Frame 2 shows frame 1 through its holes, so all frames are colours.
    EXPECT_EQ(r.Images[i].Format, ifA8R8G8B8);
    EXPECT_TRUE(MatchesReference(r.Images[i], ReadSingleReference("gif/anim." + std::to_string(i) + ".pam"),
                                 kVisibleColour));
  }
  const TMetadata& meta = r.State.Metadata();
  EXPECT_EQ(meta.GetMetaItem(kMetaFrameDelay, 0, -1), 100);
  EXPECT_EQ(meta.GetMetaItem(kMetaFrameDelay, 1, -1), 200);
  EXPECT_EQ(meta.GetMetaItem(kMetaFrameDelay, 2, -1), 0);
  EXPECT_FALSE(meta.HasMetaItem(kMetaFrameDelay, 3));  // no graphics control block
  EXPECT_EQ(meta.GetMetaItem(kMetaAnimationLoops, 0, -1), 3);
}

TEST(GifLoad, OnePaletteWithoutHolesOverEarlierFramesStaysIndexed) {
  auto r = LoadWith(LoadGif, ReadFixture("gif/indexed.gif"), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(r.Images[i].Format, ifIndex8);
    EXPECT_TRUE(MatchesReference(
        r.Images[i], ReadSingleReference("gif/indexed." + std::to_string(i) + ".pam"), kVisibleColour));
  }
  // The cleared area of frame 1 uses an entry that no visible pixel uses.
  const uint8_t clear = r.Images[1].Bits[0];
  EXPECT_EQ(r.Images[1].Palette[clear].A, 0);
  EXPECT_GT(clear, 3);
  EXPECT_EQ(r.State.Metadata().GetMetaItem(kMetaFrameDelay, 0, -1), 40);
  EXPECT_EQ(r.State.Metadata().GetMetaItem(kMetaAnimationLoops, 0, -1), 1);
}

TEST(GifLoad, FramesWithDifferentPalettesBecomeRgba) {
  auto r = LoadWith(LoadGif, ReadFixture("gif/palettes.gif"), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(r.Images[i].Format, ifA8R8G8B8);
    EXPECT_TRUE(MatchesReference(
        r.Images[i], ReadSingleReference("gif/palettes." + std::to_string(i) + ".pam"), kVisibleColour));
  }
  EXPECT_EQ(r.State.Metadata().GetMetaItem(kMetaFrameDelay, 1, -1), 70);
  EXPECT_EQ(r.State.Metadata().GetMetaItem(kMetaAnimationLoops, 0, -1), 0);  // for ever
}

TEST(GifLoad, OnlyTheFirstFrameWithoutAnimationOptionOrWhenOneImageIsWanted) {
  const auto data = ReadFixture("gif/anim.gif");
  for (bool animated : {false, true}) {
    SCOPED_TRACE(animated);
    auto r = LoadWith(LoadGif, data, /*all=*/!animated, animated);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Images.size(), 1u);
    EXPECT_TRUE(MatchesReference(r.Images[0], ReadSingleReference("gif/anim.0.pam"), kVisibleColour));
  }
  // The option set through the facade's global state reaches the loader the same way.
  TImagingState state;
  EXPECT_EQ(state.GetOption(ImagingGifLoadAnimated), 0);
}

TEST(GifLoad, DamagedFilesFailCleanly) {
  for (const char* file : {"truncated.gif", "corrupt_lzw.gif"}) {
    SCOPED_TRACE(file);
    auto r = LoadWith(LoadGif, ReadFixture(std::string("gif/") + file), true, true);
    EXPECT_FALSE(r.Ok);
  }
  const auto data = ReadFixture("gif/anim.gif");
  // Every cut fails, even one that only loses the trailer: from a cut at a record boundary a
  // decoder cannot tell whether frames are missing.
  testing::ExpectEveryPrefixFails(LoadGif, data, data.size());
}

TEST(GifLoad, ByteDamageNeverCrashes) {
  testing::ExpectDamageIsSafe(LoadGif, ReadFixture("gif/anim.gif"), 6);
}

TEST(GifLoad, ScreenLargerThanTheDataCanFillIsRefused) {
  auto data = ReadFixture("gif/still.gif");
  data[6] = data[7] = data[8] = data[9] = 0xFF;  // logical screen 65535 x 65535
  auto r = LoadWith(LoadGif, data);
  EXPECT_FALSE(r.Ok);
}

}  // namespace
}  // namespace pakmill::imaging
