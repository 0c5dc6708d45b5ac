// Files made by standard tools, through the facade: recognised by content and loaded with every
// image they hold, the same images the format's loader gives when called directly.
#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

// Puts fixture files through the in-memory entry points and checks the type found from the bytes,
// the images returned and the outcome on damaged input. Intact files go to DetermineMemoryFormat
// and then LoadMultiImageFromMemory. The result is held either against an expected count and the
// single image from LoadImageFromMemory, or against the format's own loader called on the same
// bytes. States are created inside the loops, so no option or metadata passes from one file to the
// next.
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
    // Set for every file, though it concerns GIF alone; the four images expected of anim.gif are
    // counted under this setting.
    state.SetOption(ImagingGifLoadAnimated, 1);
    std::vector<TImageData> images;
    ASSERT_TRUE(LoadMultiImageFromMemory(data, images, state));
    EXPECT_EQ(images.size(), c.Images);
    TImageData first;
    ASSERT_TRUE(LoadImageFromMemory(data, first, state));
    // Raw bytes are comparable only when both loads chose the same pixel layout. Otherwise one
    // buffer may hold palette indices and the other colour channels, so the else branch compares
    // the resolved 8-bit colours through PixelOf.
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
    // A failed load must also hand back no images, so that a caller never receives part of a
    // damaged file.
    EXPECT_TRUE(images.empty());
  }
}

TEST(LoaderFacade, GivesTheImagesOfTheFormatsOwnLoader) {
  struct {
    const char* File;
    const char* Ext;
    TLoadFn Load;
  } cases[] = {
      {"pcx/pal8_pil.pcx", "pcx", LoadPcx},     {"pcx/ega_planes_ppm.pcx", "pcx", LoadPcx},
      {"psd/rgba_rle.psd", "psd", LoadPsd},     {"psd/indexed_rle.psd", "psd", LoadPsd},
      {"xpm/names.xpm", "xpm", LoadXpm},        {"xpm/many_ppm.xpm", "xpm", LoadXpm},
      {"pfm/rgb_le.pfm", "pfm", LoadPfm},       {"pfm/gray_be.pfm", "pfm", LoadPfm},
      {"pnm/p1_comments.pbm", "pbm", LoadPnm},  {"pnm/p5.pgm", "pgm", LoadPnm},
      {"pnm/multi.ppm", "ppm", LoadPnm},        {"pnm/pam_rgba.pam", "pam", LoadPnm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const auto data = testing::ReadFixture(c.File);
    EXPECT_EQ(DetermineMemoryFormat(data), c.Ext);
    // Each route has its own state, so nothing recorded by the direct load can influence the
    // facade's.
    TImagingState directState, facadeState;
    std::vector<TImageData> direct, images;
    ASSERT_TRUE(c.Load(data, directState, true, direct));
    ASSERT_TRUE(LoadMultiImageFromMemory(data, images, facadeState));
    // Has to be fatal: the loop below indexes direct with positions taken from images.
    ASSERT_EQ(direct.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(direct[i].Format, images[i].Format);
      EXPECT_EQ(direct[i].Bits, images[i].Bits);
    }
  }
}

}  // namespace
}  // namespace pakmill::imaging
