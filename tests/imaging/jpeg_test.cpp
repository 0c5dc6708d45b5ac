#include <gtest/gtest.h>

#include <cstdlib>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::kVisibleColour;
using testing::LoadWith;
using testing::MatchesReference;
using testing::ReadFixture;
using testing::ReadSingleReference;

struct TJpegCase {
  const char* File;
  const char* Reference;  // decoded by djpeg or Pillow when the fixture was made
  TImageFormat Format;
};

class JpegDecodeTest : public ::testing::TestWithParam<TJpegCase> {};

TEST_P(JpegDecodeTest, MatchesReferenceDecoderExactly) {
  const TJpegCase& c = GetParam();
  auto r = LoadWith(LoadJpeg, ReadFixture(std::string("jpeg/") + c.File));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 1u);
  EXPECT_EQ(r.Images[0].Format, c.Format);
  EXPECT_TRUE(
      MatchesReference(r.Images[0], ReadSingleReference(std::string("jpeg/") + c.Reference), kVisibleColour));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegDecodeTest,
                         ::testing::Values(TJpegCase{"baseline_dpi.jpg", "baseline_dpi.pnm", ifR8G8B8},
                                           TJpegCase{"progressive.jpg", "progressive.pnm", ifR8G8B8},
                                           TJpegCase{"gray.jpg", "gray.pnm", ifGray8},
                                           TJpegCase{"arithmetic.jpg", "arithmetic.pnm", ifR8G8B8},
                                           TJpegCase{"exif_dpi.jpg", "exif_dpi.pnm", ifR8G8B8},
                                           // Adobe CMYK stores inverted ink; converted to RGB as Pillow does.
                                           TJpegCase{"cmyk_adobe.jpg", "cmyk_adobe.pam", ifR8G8B8},
                                           TJpegCase{"ycck_adobe.jpg", "ycck_adobe.pam", ifR8G8B8}),
                         [](const ::testing::TestParamInfo<TJpegCase>& p) {
                           std::string name = p.param.File;
                           return name.substr(0, name.find('.'));
                         });

TEST(JpegLoad, DensityBecomesPixelsPerMetre) {
  struct {
    const char* File;
    bool Has;
    double X, Y;
  } cases[] = {
      {"baseline_dpi.jpg", true, 300 / 0.0254, 150 / 0.0254},  // JFIF, dots per inch
      {"jfif_dpcm.jpg", true, 4000, 2000},                     // JFIF, dots per centimetre
      {"exif_dpi.jpg", true, 72 / 0.0254, 96 / 0.0254},        // JFIF aspect only, EXIF in inches
      {"progressive.jpg", false, 0, 0},                        // JFIF aspect ratio 1:1 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    auto r = LoadWith(LoadJpeg, ReadFixture(std::string("jpeg/") + c.File));
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.State.Metadata().HasMetaItem(kMetaPhysicalResX), c.Has);
    EXPECT_EQ(r.State.Metadata().HasMetaItem(kMetaPhysicalResY), c.Has);
    if (c.Has) {
      EXPECT_NEAR(r.State.Metadata().GetMetaItem(kMetaPhysicalResX), c.X, 1e-6);
      EXPECT_NEAR(r.State.Metadata().GetMetaItem(kMetaPhysicalResY), c.Y, 1e-6);
    }
  }
}

// gray.jpg (JFIF with aspect ratio only) with a big-endian EXIF block spliced in after SOI.
std::vector<uint8_t> WithMotorolaExif(uint32_t xNum, uint32_t yNum, uint16_t unit) {
  std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
  auto u16 = [&](uint32_t v) { tiff.insert(tiff.end(), {uint8_t(v >> 8), uint8_t(v)}); };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);           // count
    if (type == 3) {  // SHORT, left-justified in the value field
      u16(value);
      u16(0);
    } else {  // offset of the RATIONAL
      u32(value);
    }
  };
  const uint32_t rationals = 10 + 3 * 12 + 4;  // after the header, three entries, next-IFD link
  entry(0x011A, 5, rationals);                 // XResolution
  entry(0x011B, 5, rationals + 8);             // YResolution
  entry(0x0128, 3, unit);                      // ResolutionUnit
  u32(0);                                      // no next IFD
  for (uint32_t v : {xNum, 1u, yNum * 2, 2u}) u32(v);
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  app1[2] = uint8_t((app1.size() - 2) >> 8);
  app1[3] = uint8_t(app1.size() - 2);
  auto data = ReadFixture("jpeg/gray.jpg");
  data.insert(data.begin() + 2, app1.begin(), app1.end());
  return data;
}

TEST(JpegLoad, BigEndianExifResolution) {
  auto inch = LoadWith(LoadJpeg, WithMotorolaExif(254, 127, 2));
  ASSERT_TRUE(inch.Ok);
  EXPECT_NEAR(inch.State.Metadata().GetMetaItem(kMetaPhysicalResX), 10000, 1e-6);
  EXPECT_NEAR(inch.State.Metadata().GetMetaItem(kMetaPhysicalResY), 5000, 1e-6);
  auto cm = LoadWith(LoadJpeg, WithMotorolaExif(30, 40, 3));
  ASSERT_TRUE(cm.Ok);
  EXPECT_NEAR(cm.State.Metadata().GetMetaItem(kMetaPhysicalResX), 3000, 1e-6);
  EXPECT_NEAR(cm.State.Metadata().GetMetaItem(kMetaPhysicalResY), 4000, 1e-6);
  auto none = LoadWith(LoadJpeg, WithMotorolaExif(30, 40, 1));  // unit 1: no absolute unit
  ASSERT_TRUE(none.Ok);
  EXPECT_FALSE(none.State.Metadata().HasMetaItem(kMetaPhysicalResX));
}

TEST(JpegLoad, DamagedFilesFailCleanly) {
  for (const char* file : {"truncated.jpg", "corrupt_huffman.jpg"}) {
    SCOPED_TRACE(file);
    auto r = LoadWith(LoadJpeg, ReadFixture(std::string("jpeg/") + file));
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Images.empty());
  }
  const auto data = ReadFixture("jpeg/progressive.jpg");
  testing::ExpectEveryPrefixFails(LoadJpeg, data, data.size() - 2);
}

// An 8 x 8 grey progressive JPEG whose every coefficient is refined bit by bit over `scans`
// scans (11 per coefficient), made with libjpeg itself: valid, but every scan walks the whole
// coefficient buffer, so a small file of this kind could keep a decoder busy for hours on a
// large image. (Made here rather than stored: each scan carries its own Huffman tables.)
std::vector<uint8_t> ProgressiveJpegWithScans(int coefficients) {
  std::vector<jpeg_scan_info> scans;
  for (int k = 0; k < coefficients; ++k) {
    for (int a = 11; a > 0; --a) {
      jpeg_scan_info s{};
      s.comps_in_scan = 1;
      s.Ss = s.Se = k;
      s.Ah = a == 11 ? 0 : a;
      s.Al = a - 1;
      scans.push_back(s);
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = c.image_height = 8;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  c.scan_info = scans.data();
  c.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&c, TRUE);
  uint8_t row[8];
  while (c.next_scanline < 8) {
    for (int x = 0; x < 8; ++x) row[x] = static_cast<uint8_t>(x * 37 + c.next_scanline * 91);
    JSAMPROW r = row;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> data(out, out + size);
  free(out);  // allocated by libjpeg's memory destination
  return data;
}

TEST(JpegLoad, ProgressiveFileWithHundredsOfScansIsRefused) {
  // 64 coefficients x 11 = 704 scans; the first 44 coefficients are fine at 484 scans.
  auto r = LoadWith(LoadJpeg, ProgressiveJpegWithScans(64));
  EXPECT_FALSE(r.Ok);
  auto fine = LoadWith(LoadJpeg, ProgressiveJpegWithScans(44));
  EXPECT_TRUE(fine.Ok);
}

TEST(JpegLoad, ByteDamageNeverCrashes) {
  for (const char* file : {"gray.jpg", "arithmetic.jpg"}) {
    SCOPED_TRACE(file);
    testing::ExpectDamageIsSafe(LoadJpeg, ReadFixture(std::string("jpeg/") + file), 2);
  }
}

TEST(JpegLoad, HeaderPromisingMorePixelsThanTheDataCanHoldIsRefused) {
  auto data = ReadFixture("jpeg/gray.jpg");
  // SOF: FF C0/C2, length, precision, height, width.
  size_t sof = 2;
  while (sof + 9 < data.size() && !(data[sof] == 0xFF && (data[sof + 1] == 0xC0 || data[sof + 1] == 0xC2)))
    ++sof;
  ASSERT_LT(sof + 9, data.size());
  data[sof + 5] = data[sof + 6] = data[sof + 7] = data[sof + 8] = 0xFF;  // 65535 x 65535
  auto r = LoadWith(LoadJpeg, data);
  EXPECT_FALSE(r.Ok);
}

}  // namespace
}  // namespace pakmill::imaging
