#include "pakmill/zpack.h"

#include <gtest/gtest.h>

#include "zip_test_util.h"

namespace pakmill {
namespace {

using namespace testing_util;

struct TPackResult {
  uint32_t crc;
  bool aborted;
  std::vector<uint8_t> out;
};

TPackResult Pack(TStream& src) {
  TMemoryStream out;
  bool aborted = true;
  const uint32_t crc = ZPack(out, src, aborted);
  return {crc, aborted, out.Data()};
}

TEST(ZPack, ThreeBytesAreAbandonedWithNothingWritten) {
  TMemoryStream src(Bytes("abc"));
  const TPackResult r = Pack(src);
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.out.empty());
}

TEST(ZPack, RunOfIdenticalBytesPacksSmallWithTheRightCrc) {
  const std::vector<uint8_t> data(65536, 'x');
  TMemoryStream src(data);
  src.SetPosition(100);  // the packer rewinds the source itself
  const TPackResult r = Pack(src);
  ASSERT_FALSE(r.aborted);
  EXPECT_LT(r.out.size(), 100u);
  EXPECT_EQ(r.crc, Crc32(data));
  EXPECT_EQ(r.crc, 0x2CB4589Au);  // crc32 of 65536 'x' bytes, from zlib directly
  EXPECT_EQ(InflateRaw(r.out, data.size()), data);
}

TEST(ZPack, SmallReadsGiveTheSameStreamAsWholeReads) {
  const std::vector<uint8_t> data = TextBytes(300000);
  for (int64_t piece : {int64_t{7}, int64_t{31}, int64_t{65535}, int64_t{65536}}) {
    SCOPED_TRACE(piece);
    TPieceStream src(data, piece);
    const TPackResult r = Pack(src);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.crc, Crc32(data));
    EXPECT_EQ(InflateRaw(r.out, data.size()), data);
  }
}

TEST(ZPack, IncompressibleDataIsAbandonedBeforeReachingItsSize) {
  const std::vector<uint8_t> data = RandomBytes(200000, 1);
  TMemoryStream src(data);
  const TPackResult r = Pack(src);
  EXPECT_TRUE(r.aborted);
  EXPECT_LT(r.out.size(), data.size());
}

TEST(ZPack, OutputStartsAtTheCurrentPosition) {
  const std::vector<uint8_t> data = TextBytes(5000);
  TMemoryStream src(data);
  TMemoryStream out(Bytes("HEADER"));
  out.Seek(0, TSeekOrigin::End);
  bool aborted = true;
  ZPack(out, src, aborted);
  ASSERT_FALSE(aborted);
  ASSERT_GT(out.Data().size(), 6u);
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().begin() + 6), "HEADER");
  EXPECT_EQ(out.Position(), static_cast<int64_t>(out.Data().size()));
  EXPECT_EQ(InflateRaw(std::span(out.Data()).subspan(6), data.size()), data);
}

TEST(ZPack, SourceDeliveringFewerOrMoreBytesThanItsSizeFails) {
  const std::vector<uint8_t> data = TextBytes(100000);
  for (int64_t reported : {int64_t{100010}, int64_t{99990}}) {
    SCOPED_TRACE(reported);
    TPieceStream src(data, 4096, reported);
    TMemoryStream out;
    bool aborted = false;
    try {
      ZPack(out, src, aborted);
      FAIL() << "no failure";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), kMsgStreamRead);
    }
  }
}

TEST(ZPack, NegativeReadCountIsAReadingError) {
  TPieceStream src(TextBytes(1000), 100);
  src.FFailRead = true;
  TMemoryStream out;
  bool aborted = false;
  try {
    ZPack(out, src, aborted);
    FAIL() << "no failure";
  } catch (const EZPackError& e) {
    EXPECT_STREQ(e.what(), "reading error");
  }
}

TEST(ZPack, ShortWriteFailsWithTheStreamWriteError) {
  TMemoryStream src(TextBytes(1 << 20));
  TFullDiskStream out(1000);
  bool aborted = false;
  try {
    ZPack(out, src, aborted);
    FAIL() << "no failure";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), kMsgStreamWrite);
  }
}

}  // namespace
}  // namespace pakmill
