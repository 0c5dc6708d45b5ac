// The PFM loader against files written by netpbm and ImageMagick, decoded by a reference script.
#include <string>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using namespace std::literals;
using testing::LoadWith;

// Checks LoadPfm on fixture files, float by float against raw dumps, and on short files written
// out as string literals. A PfmCase carries the expected format and size, from which the
// parameterised test derives the channel count and the length the dump must have before it reads
// any of it. The literal files pin down byte order and row order and supply malformed headers,
// while the last test feeds in prefixes and mutated copies.
struct PfmCase {
  const char* File;
  TImageFormat Format;
  int Width, Height;
};
// GoogleTest uses this to print the parameter, so a failing case is shown by its path instead of a
// dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const PfmCase& c) { return os << c.File; }

class PfmFixtureTest : public ::testing::TestWithParam<PfmCase> {};

// Floats compared bit for bit with the reference, which is in file channel order (R, G, B),
// top row first.
TEST_P(PfmFixtureTest, DecodesEveryFloatExactly) {
  const auto& c = GetParam();
  const auto r = LoadWith(LoadPfm, testing::ReadFixture(c.File));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(1u, r.Images.size());
  const TImageData& img = r.Images[0];
  EXPECT_EQ(c.Format, img.Format);
  ASSERT_EQ(c.Width, img.Width);
  ASSERT_EQ(c.Height, img.Height);
  const auto ref = testing::ReadFixture(std::string(c.File) + ".ref.f32");
  const int channels = c.Format == ifR32G32B32F ? 3 : 1;
  // Guards the copies out of ref below: with this length, every offset computed from the expected
  // width and height stays inside the dump.
  ASSERT_EQ(static_cast<size_t>(c.Width) * c.Height * channels * 4, ref.size());
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      for (int ch = 0; ch < channels; ++ch) {
        const int slot = channels == 3 ? 2 - ch : 0;  // we store B, G, R
        // The floats are compared as integers, so even 0.0 and -0.0 differ and a NaN equals itself
        // when its bits match.
        uint32_t got, want;
        // For pixel (1, 0), red (ch 0) has slot 2 and is read at byte (3 + 2) x 4 = 20 of our row,
        // but at byte 12 of the reference.
        std::memcpy(&got, img.Row(y) + (x * channels + slot) * 4, 4);
        std::memcpy(&want, ref.data() + ((static_cast<size_t>(y) * c.Width + x) * channels + ch) * 4, 4);
        ASSERT_EQ(want, got) << "pixel (" << x << "," << y << ") channel " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PfmFixtureTest,
                         ::testing::Values(PfmCase{"pfm/rgb_be.pfm", ifR32G32B32F, 13, 7},
                                           PfmCase{"pfm/rgb_le.pfm", ifR32G32B32F, 13, 7},
                                           PfmCase{"pfm/gray_le.pfm", ifR32F, 13, 7},
                                           PfmCase{"pfm/gray_be.pfm", ifR32F, 13, 7},
                                           PfmCase{"pfm/rgb_im.pfm", ifR32G32B32F, 13, 7}),
                         [](const auto& p) {
                           // Skips the four characters of "pfm/"; the next line drops the four of
                           // ".pfm", so "pfm/rgb_be.pfm" is named "rgb_be". Paths in the list
                           // above must keep this shape, and the names must stay unique within the
                           // suite.
                           std::string n = p.param.File + 4;
                           return n.substr(0, n.size() - 4);
                         });

// Takes a string_view because the samples contain zero bytes. The literals need their sv suffix:
// as plain C strings they would end at the first zero.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PfmLoader, ByteOrderFollowsTheSignOfTheScaleAndRowsAreBottomUp) {
  // 1 x 2 grey: the file's first row is the image's bottom row.
  const auto le = LoadWith(LoadPfm, Bytes("Pf\n1 2\n-1.0\n\x00\x00\x80\x3f\x00\x00\x00\x40"sv));
  // The negative scale marks little-endian data: 00 00 80 3F is 1.0 and 00 00 00 40 is 2.0. The
  // 1.0 comes first in the file, so it must end up in Row(1).
  ASSERT_TRUE(le.Ok);
  float top, bottom;
  std::memcpy(&top, le.Images[0].Row(0), 4);
  std::memcpy(&bottom, le.Images[0].Row(1), 4);
  EXPECT_EQ(2.0f, top);
  EXPECT_EQ(1.0f, bottom);
  // A positive scale means big-endian, so 3F 80 00 00 is 1.0 here.
  const auto be = LoadWith(LoadPfm, Bytes("Pf\n1 1\n1\n\x3f\x80\x00\x00"sv));
  ASSERT_TRUE(be.Ok);
  std::memcpy(&top, be.Images[0].Row(0), 4);
  EXPECT_EQ(1.0f, top);
}

TEST(PfmLoader, DamagedFilesFailCleanly) {
  for (const char* file : {"pfm/rgb_truncated.pfm", "pfm/gray_bad_scale.pfm"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadWith(LoadPfm, testing::ReadFixture(file)).Ok);
  }
  // The first entry claims 100000 x 100000 x 3 floats, or 120 GB, with four bytes of samples
  // behind it. The scale must be a finite number with nothing after it, hence "nan" and "-1.0x".
  const std::string_view hostile[] = {
      "PF\n100000 100000\n-1.0\n\x00\x00\x00\x00"sv,  // dimensions the data cannot back
      "PF\n2147483648 1\n-1.0\n"sv,                   // width beyond an int32
      "PF\n99999999999999999999999 1\n-1.0\n"sv,
      "Pf\n0 1\n-1.0\n"sv,
      "Pf\n1 1\nnan\n\x00\x00\x00\x00"sv,
      "Pf\n1 1\n-1.0x\n\x00\x00\x00\x00"sv,
      "Pf\n1 1\n-1.0"sv,  // header without its end
      "PF 1"sv,
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(std::string(h));
    EXPECT_FALSE(LoadWith(LoadPfm, Bytes(h)).Ok);
  }
}

TEST(PfmLoader, DamagedCopiesAreSafe) {
  for (const char* file : {"pfm/rgb_le.pfm", "pfm/gray_be.pfm"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    // As the loader's result is ignored here, a changed sample that still loads is no failure; an
    // exception is.
    testing::CheckEveryPrefix(LoadPfm, data);
    testing::CheckMutations(LoadPfm, data);
  }
}

}  // namespace
}  // namespace pakmill::imaging
