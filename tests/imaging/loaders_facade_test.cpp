// JPEG, GIF, DDS and HDR files made by standard tools, through the facade: recognised by
// content and loaded with every image they hold.
#include <gtest/gtest.h>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

TEST(LoaderFacade, RealFilesAreRecognisedAndLoadWithAllTheirImages) {
  struct {
    const char* File;
    const char* Ext;
    size_t Images;
  } cases[] = {
      {"jpeg/progressive.jpg", "jpg", 1}, {"jpeg/ycck_adobe.jpg", "jpg", 1}, {"gif/anim.gif", "gif", 4},
      {"gif/still.gif", "gif", 1},        {"dds/dxt1_mips.dds", "dds", 4},   {"dds/cubemap.dds", "dds", 12},
      {"dds/l16.dds", "dds", 1},          {"hdr/rle.hdr", "hdr", 1},         {"hdr/flat.hdr", "hdr", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const auto data = testing::ReadFixture(c.File);
    EXPECT_EQ(DetermineMemoryFormat(data), c.Ext);
    TImagingState state;
    state.SetOption(ImagingGifLoadAnimated, 1);
    std::vector<TImageData> images;
    ASSERT_TRUE(LoadMultiImageFromMemory(data, images, state));
    EXPECT_EQ(images.size(), c.Images);
    TImageData first;
    ASSERT_TRUE(LoadImageFromMemory(data, first, state));
    if (first.Format == images[0].Format) {
      EXPECT_EQ(first.Bits, images[0].Bits);
    } else {  // a GIF frame alone may stay indexed where the animation needs colours
      ASSERT_EQ(first.Width, images[0].Width);
      for (int32_t y = 0; y < first.Height; ++y) {
        for (int32_t x = 0; x < first.Width; ++x) {
          EXPECT_EQ(testing::PixelOf(first, x, y), testing::PixelOf(images[0], x, y));
        }
      }
    }
  }
}

TEST(LoaderFacade, DamagedFilesOfARecognisedFormatFail) {
  for (const char* file :
       {"jpeg/truncated.jpg", "gif/truncated.gif", "dds/truncated.dds", "hdr/truncated.hdr",
        "jpeg/corrupt_huffman.jpg", "gif/corrupt_lzw.gif", "hdr/corrupt_runlength.hdr"}) {
    SCOPED_TRACE(file);
    TImagingState state;
    state.SetOption(ImagingGifLoadAnimated, 1);
    std::vector<TImageData> images;
    EXPECT_FALSE(LoadMultiImageFromMemory(testing::ReadFixture(file), images, state));
    EXPECT_TRUE(images.empty());
  }
}

}  // namespace
}  // namespace pakmill::imaging
