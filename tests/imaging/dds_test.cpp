/*
 * Loads DDS fixtures through LoadDds and compares the results with reference pictures stored
 * beside them as .pam files. Single surfaces are checked for the chosen pixel format and for their
 * pixels, word for word or by colour; mip chains and cube maps also for the number, order and size
 * of their images. Some tests first edit the file bytes in memory, so they rely on fixed header
 * offsets. The last tests feed in cut or altered files.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::kVisibleColour;
using testing::LoadWith;
using testing::MatchesReference;
using testing::ReadFixture;
using testing::ReadSingleReference;
using testing::TRefImage;

constexpr size_t kHeader = 128;  // "DDS " and the 124-byte header

// Name is the stem of both the .dds and the .pam file and also the test's name suffix, so it must
// be unique and hold only letters, digits and underscores.
struct TDdsCase {
  const char* Name;
  TImageFormat Format;
};

class DdsDecodeTest : public ::testing::TestWithParam<TDdsCase> {};

// Formats whose layout we keep hold the file's pixel words untouched; every file also decodes
// to the reference colours.
TEST_P(DdsDecodeTest, MatchesReference) {
  const TDdsCase& c = GetParam();
  const auto data = ReadFixture(std::string("dds/") + c.Name + ".dds");
  auto r = LoadWith(LoadDds, data);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 1u);
  const TImageData& im = r.Images[0];
  EXPECT_EQ(im.Format, c.Format) << GetFormatInfo(im.Format).Name;
  const TRefImage ref = ReadSingleReference(std::string("dds/") + c.Name + ".pam");
  switch (im.Format) {
    case ifR5G6B5:
    case ifA1R5G5B5:
    case ifX1R5G5B5:
    case ifA4R4G4B4:
    case ifGray16:
      // Equal sizes show that nothing follows the single surface and that rows carry no padding.
      // It has to be an ASSERT, since memcmp would otherwise read past the shorter buffer.
      ASSERT_EQ(im.Bits.size(), data.size() - kHeader);
      EXPECT_EQ(0, std::memcmp(im.Bits.data(), data.data() + kHeader, im.Bits.size()));
      EXPECT_EQ(im.Width, ref.Width);
      EXPECT_EQ(im.Height, ref.Height);
      break;
    default:
      EXPECT_TRUE(MatchesReference(im, ref, kVisibleColour));
  }
}

// The expected formats show which layouts survive loading: the DXT files, a8b8g8r8, r3g3b2 and a8
// all come out as ifA8R8G8B8, while the others keep a matching layout of their own.
INSTANTIATE_TEST_SUITE_P(Fixtures, DdsDecodeTest,
                         ::testing::Values(TDdsCase{"dxt1_alpha", ifA8R8G8B8}, TDdsCase{"dxt3", ifA8R8G8B8},
                                           TDdsCase{"dxt5_modes", ifA8R8G8B8}, TDdsCase{"dxt5", ifA8R8G8B8},
                                           TDdsCase{"a8r8g8b8", ifA8R8G8B8}, TDdsCase{"r8g8b8", ifR8G8B8},
                                           TDdsCase{"x8r8g8b8", ifX8R8G8B8}, TDdsCase{"r5g6b5", ifR5G6B5},
                                           TDdsCase{"a1r5g5b5", ifA1R5G5B5}, TDdsCase{"x1r5g5b5", ifX1R5G5B5},
                                           TDdsCase{"a4r4g4b4", ifA4R4G4B4}, TDdsCase{"l8", ifGray8},
                                           TDdsCase{"a8l8", ifA8Gray8}, TDdsCase{"l16", ifGray16},
                                           TDdsCase{"a8b8g8r8", ifA8R8G8B8}, TDdsCase{"r3g3b2", ifA8R8G8B8},
                                           TDdsCase{"a8", ifA8R8G8B8}),
                         [](const ::testing::TestParamInfo<TDdsCase>& p) {
                           return std::string(p.param.Name);
                         });

// The 16-bit layouts against the reference colours too, reading the fields by hand.
TEST(DdsLoad, PackedLayoutsHoldTheReferenceColours) {
  struct {
    const char* Name;
    int R, G, B, A;  // field widths; shifts follow from B at bit 0
  } cases[] = {
      {"r5g6b5", 5, 6, 5, 0}, {"a1r5g5b5", 5, 5, 5, 1}, {"x1r5g5b5", 5, 5, 5, 0}, {"a4r4g4b4", 4, 4, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = LoadWith(LoadDds, ReadFixture(std::string("dds/") + c.Name + ".dds"));
    ASSERT_TRUE(r.Ok);
    const TRefImage ref = ReadSingleReference(std::string("dds/") + c.Name + ".pam");
    // Widens a field to 8 bits, rounding to nearest by adding half the divisor. With 5 bits, 16
    // gives (16 * 255 + 15) / 31 = 132, and the maximum 31 gives exactly 255.
    auto scale = [](uint32_t v, int bits) {
      return static_cast<int>((v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
    };
    for (int32_t y = 0; y < ref.Height; ++y) {
      for (int32_t x = 0; x < ref.Width; ++x) {
        const uint8_t* p = r.Images[0].Row(y) + 2 * x;
        const uint32_t v = p[0] | (p[1] << 8);
        // Each shift is the sum of the widths below it: in r5g6b5 green starts at bit 5 and red at
        // bit 11. For x1r5g5b5 the value a picks up the unused top bit, which is why the alpha
        // check below goes by c.A and expects 255 when the width is zero.
        const uint32_t b = v & ((1u << c.B) - 1), g = (v >> c.B) & ((1u << c.G) - 1),
                       red = (v >> (c.B + c.G)) & ((1u << c.R) - 1), a = v >> (c.B + c.G + c.R);
        const TColor32Rec want = ref.At(x, y);
        EXPECT_EQ(scale(red, c.R), want.R);
        EXPECT_EQ(scale(g, c.G), want.G);
        EXPECT_EQ(scale(b, c.B), want.B);
        EXPECT_EQ(c.A ? scale(a, c.A) : 255, want.A);
      }
    }
  }
}

TEST(DdsLoad, EveryMipLevelIsAnImage) {
  auto r = LoadWith(LoadDds, ReadFixture("dds/dxt1_mips.dds"));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 4u);
  // Each level halves both sides. The chain ends at 2 x 1, not 1 x 1, so the number of images has
  // to come from the file's own count.
  const int32_t sizes[4][2] = {{16, 8}, {8, 4}, {4, 2}, {2, 1}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(r.Images[i].Width, sizes[i][0]);
    EXPECT_EQ(r.Images[i].Height, sizes[i][1]);
    EXPECT_TRUE(MatchesReference(r.Images[i],
                                 ReadSingleReference(i == 0 ? std::string("dds/dxt1_mips.pam")
                                                            : "dds/dxt1_mips." + std::to_string(i) + ".pam"),
                                 kVisibleColour));
  }
  auto first = LoadWith(LoadDds, ReadFixture("dds/dxt1_mips.dds"), /*all=*/false);
  ASSERT_TRUE(first.Ok);
  EXPECT_EQ(first.Images.size(), 1u);

  // The count is honoured when either the header flag or the mip-map capability says so.
  auto data = ReadFixture("dds/dxt1_mips.dds");
  // The flag is 0x20000 in the little-endian dword at offset 8, hence bit 0x02 of its third byte.
  // The edits add up: the first load still has the capability bit (0x400000 at offset 108), the
  // second has neither, and then only the top level is given.
  data[8 + 2] &= ~0x02;  // header flags: no DDSD_MIPMAPCOUNT
  auto capsOnly = LoadWith(LoadDds, data);
  ASSERT_TRUE(capsOnly.Ok);
  EXPECT_EQ(capsOnly.Images.size(), 4u);
  data[108 + 2] &= ~0x40;  // caps: no DDSCAPS_MIPMAP
  auto neither = LoadWith(LoadDds, data);
  ASSERT_TRUE(neither.Ok);
  EXPECT_EQ(neither.Images.size(), 1u);
}

TEST(DdsLoad, CubeMapGivesFacesInOrderEachWithItsLevels) {
  auto r = LoadWith(LoadDds, ReadFixture("dds/cubemap.dds"));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 12u);
  for (int face = 0; face < 6; ++face) {
    for (int level = 0; level < 2; ++level) {
      SCOPED_TRACE("face " + std::to_string(face) + " level " + std::to_string(level));
      // Images run face by face, levels inside each face, so face 3 level 1 is image 7. Its colour
      // names its origin: blue 31 and green 101, which exposes any swapped face or level.
      const TImageData& im = r.Images[face * 2 + level];
      EXPECT_EQ(im.Format, ifA8R8G8B8);
      EXPECT_EQ(im.Width, 4 >> level);
      EXPECT_EQ(im.Height, 4 >> level);
      for (int32_t y = 0; y < im.Height; ++y) {
        for (int32_t x = 0; x < im.Width; ++x) {
          EXPECT_EQ(testing::PixelOf(im, x, y), (TColor32Rec{static_cast<uint8_t>(10 * face + level),
                                                             static_cast<uint8_t>(100 + level), 200, 255}));
        }
      }
    }
  }
}

// A DX10 extension header in place of the legacy pixel format: same pixels, other description.
std::vector<uint8_t> WithDx10Header(std::vector<uint8_t> legacy, uint32_t dxgiFormat,
                                    uint32_t miscFlags = 0) {
  const uint8_t dx10[4] = {'D', 'X', '1', '0'};
  std::memcpy(&legacy[84], dx10, 4);
  // Replacing the whole low byte also drops the legacy RGB and alpha bits, so the masks no longer
  // describe the pixels.
  legacy[80] = 0x4;  // pixel format flags: FourCC only
  uint8_t ext[20] = {};
  auto put = [&](int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) ext[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, dxgiFormat);
  put(4, 3);  // 2D texture
  put(8, miscFlags);
  put(12, 1);  // array size
  // The five dwords go between header and pixels, which moves the pixel data from offset 128 to
  // 148. The fifth dword stays zero.
  legacy.insert(legacy.begin() + kHeader, ext, ext + sizeof ext);
  return legacy;
}

TEST(DdsLoad, Dx10HeaderDescribesTheSameSurfaces) {
  struct {
    const char* Name;
    uint32_t Dxgi;
    TImageFormat Format;
  } cases[] = {{"dxt5", 77, ifA8R8G8B8},        // BC3
               {"dxt3", 74, ifA8R8G8B8},        // BC2
               {"dxt1_alpha", 71, ifA8R8G8B8},  // BC1
               {"a8b8g8r8", 28, ifA8R8G8B8},    // R8G8B8A8, decoded generically
               {"a8r8g8b8", 87, ifA8R8G8B8}};   // B8G8R8A8, our own layout
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = LoadWith(LoadDds, WithDx10Header(ReadFixture(std::string("dds/") + c.Name + ".dds"), c.Dxgi));
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Images.size(), 1u);
    EXPECT_EQ(r.Images[0].Format, c.Format);
    EXPECT_TRUE(MatchesReference(r.Images[0], ReadSingleReference(std::string("dds/") + c.Name + ".pam"),
                                 kVisibleColour));
  }
  // Formats we do not decode (here BC7) and texture arrays fail cleanly.
  EXPECT_FALSE(LoadWith(LoadDds, WithDx10Header(ReadFixture("dds/dxt5.dds"), 98)).Ok);
  auto array = WithDx10Header(ReadFixture("dds/dxt5.dds"), 77);
  // Low byte of the array size, raised from 1 to 2; everything else is as in the dxt5 case that
  // loads above.
  array[kHeader + 12] = 2;
  EXPECT_FALSE(LoadWith(LoadDds, array).Ok);
}

TEST(DdsLoad, DamagedFilesFailCleanly) {
  for (const char* file : {"truncated.dds", "huge.dds", "corrupt_bitcount.dds"}) {
    SCOPED_TRACE(file);
    auto r = LoadWith(LoadDds, ReadFixture(std::string("dds/") + file));
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Images.empty());
  }
  // In the cube map and the mip chain a cut can fall after several complete images; the load must
  // still fail rather than give the ones already read.
  for (const char* file : {"dxt5.dds", "cubemap.dds", "dxt1_mips.dds"}) {
    SCOPED_TRACE(file);
    const auto data = ReadFixture(std::string("dds/") + file);
    testing::ExpectEveryPrefixFails(LoadDds, data, data.size());
  }
}

TEST(DdsLoad, ByteDamageNeverCrashes) {
  testing::ExpectDamageIsSafe(LoadDds, ReadFixture("dds/dxt1_mips.dds"), 4);
  testing::ExpectDamageIsSafe(LoadDds, ReadFixture("dds/a8l8.dds"), 4);
}

}  // namespace
}  // namespace pakmill::imaging
