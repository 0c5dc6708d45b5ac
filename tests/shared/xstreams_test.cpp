// The read-only stream adapters: windows, the read-only memory stream and the inflater.
#include "shared/xstreams.h"

#include <gtest/gtest.h>

#include "support/error_of.h"
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

#include "archive_builders.h"
#include "support/streams.h"

namespace pakmill::testing {
namespace {

// Byte i holds i modulo 256, so a wrong offset shows at once in the bytes a read delivers.
std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

std::vector<uint8_t> Noise(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Makes a single Read call and cuts the buffer to what arrived, so a short read shows as a shorter
// vector. A negative answer such as -1 is raised to 0 first, which makes it look the same as the
// end of the stream; exceptions pass through.
std::vector<uint8_t> ReadN(TStream& st, int64_t n) {
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  const int64_t got = st.Read(buf.data(), n);
  buf.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
  return buf;
}

// Reads to the end in pieces of `piece` bytes.
std::vector<uint8_t> Drain(TStream& st, int64_t piece) {
  // The first empty piece ends the loop. If a read throws, the bytes collected so far are lost
  // with `out`, so a test that needs their count has to read by hand.
  std::vector<uint8_t> out;
  for (;;) {
    const auto part = ReadN(st, piece);
    if (part.empty()) return out;
    out.insert(out.end(), part.begin(), part.end());
  }
}

using ::pakmill::testing::ErrorOf;

// Tells whether it has been destroyed.
class TProbeStream final : public TStream {
 public:
  // Keeps a reference to the caller's flag, so the flag must be declared before whatever owns the
  // probe.
  explicit TProbeStream(bool& destroyed) : FDestroyed(destroyed) {}
  ~TProbeStream() override { FDestroyed = true; }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }

 private:
  bool& FDestroyed;
};

// An origin other than the three the tests use, to make Seek refuse it.
constexpr auto kBadOrigin = static_cast<TSeekOrigin>(7);

// ---- window ----

TEST(PartialStream, StopsAtTheEndOfAShortSource) {
  // The window claims source bytes 10 to 14, but the source ends after byte 11.
  TMemoryStream src(Iota(12));
  TSFSPartialStream w(src, 10, 5);
  EXPECT_EQ(w.Size(), 5);
  // Just 2 of the 5 requested bytes exist, and the read after them gives an empty result rather
  // than an error.
  EXPECT_EQ(ReadN(w, 5), (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(ReadN(w, 5), std::vector<uint8_t>{});
  // Seeks clamp to 0..5, the declared size, and not to the 2 bytes really there: 100 becomes 5,
  // End - 2 gives 3, 3 - 100 becomes 0, and one step on is source byte 10 + 1 = 11.
  EXPECT_EQ(w.Seek(100, TSeekOrigin::Beginning), 5);
  EXPECT_EQ(w.Seek(-2, TSeekOrigin::End), 3);
  EXPECT_EQ(w.Seek(-100, TSeekOrigin::Current), 0);
  EXPECT_EQ(w.Seek(1, TSeekOrigin::Current), 1);
  EXPECT_EQ(ReadN(w, 1), std::vector<uint8_t>{11});
}

TEST(PartialStream, WindowsSharingASourceDeliverTheirOwnBytes) {
  TMemoryStream src(Iota(100));
  TSFSPartialStream a(src, 0, 50);
  TSFSPartialStream b(src, 50, 50);
  // Window a moves 2 bytes a round and b moves 1, so their positions drift apart: in round 3 a
  // must give 6 and 7, and b must give 53. That works only if a window keeps its own position and
  // sets the source to it before reading.
  for (uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ReadN(a, 2), (std::vector<uint8_t>{uint8_t(2 * i), uint8_t(2 * i + 1)}));
    src.Seek(77, TSeekOrigin::Beginning);  // others may move the source in between
    EXPECT_EQ(ReadN(b, 1), std::vector<uint8_t>{uint8_t(50 + i)});
  }
}

// A window over a block in memory is that part of the block, and reads give the same bytes; a
// window that reaches past its source's block, or a source without one, has none.
TEST(PartialStream, IsAPartOfItsSourcesBlock) {
  const std::vector<uint8_t> data = Iota(100);
  TMemoryStream held(data);
  const struct {
    int64_t start, size;
    bool block;
  } kCases[] = {{0, 100, true}, {10, 20, true}, {100, 0, true}, {90, 11, false}, {101, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.size));
    TSFSPartialStream w(held, c.start, c.size);
    const auto block = w.Block();
    ASSERT_EQ(block.has_value(), c.block);
    if (c.block) {
      EXPECT_EQ(std::vector<uint8_t>(block->begin(), block->end()), Drain(w, 7));
      EXPECT_EQ(static_cast<int64_t>(block->size()), w.Size());
    }
  }
  TMemoryStream packed(ZlibCompress(data));
  TUnZStream inflater(packed, -1, false);
  TSFSPartialStream overInflater(inflater, 0, 10);
  EXPECT_FALSE(overInflater.Block().has_value());
}

TEST(PartialStream, ConstructorRules) {
  TMemoryStream src(Iota(20));
  // A negative length gives an empty window, not an error.
  EXPECT_EQ(TSFSPartialStream(src, 3, -7).Size(), 0);
  // The source has to be moved before the window is built, since a start of -1 takes the position
  // found then. Bytes 6 to 9 become window positions 0 to 3.
  src.Seek(6, TSeekOrigin::Beginning);
  TSFSPartialStream here(src, -1, 4);  // a negative start: the source's current position
  EXPECT_EQ(here.Position(), 0);
  EXPECT_EQ(Drain(here, 3), (std::vector<uint8_t>{6, 7, 8, 9}));
  // The typed null pointer selects the owning constructor, which must refuse it at once and not at
  // the first read.
  EXPECT_THROW(TSFSPartialStream(std::unique_ptr<TStream>(), 0, 1), std::invalid_argument);
}

TEST(PartialStream, RefusesBadCallsAndWrites) {
  TMemoryStream src(Iota(20));
  TSFSPartialStream w(src, 0, 20);
  uint8_t b = 0;
  // A negative count is an error, while a count of 0 is a valid call that returns 0.
  EXPECT_EQ(ErrorOf([&] { w.Read(&b, -1); }), "invalid Read() call");
  EXPECT_EQ(w.Read(&b, 0), 0);
  EXPECT_EQ(ErrorOf([&] { w.Seek(0, kBadOrigin); }), "invalid Seek() call");
  EXPECT_EQ(ErrorOf([&] { w.Write(&b, 1); }), "can't write to read-only stream");
  // The refused write must not have reached the source.
  EXPECT_EQ(src.Data(), Iota(20));
}

TEST(PartialStream, PassesShortAndFailingSourceReadsOn) {
  TShortReadStream shortSrc(Iota(30));
  TSFSPartialStream w(shortSrc, 2, 20);
  EXPECT_EQ(ReadN(w, 20).size(), 7u);  // a short read is a short result, not a failure
  // The position advances by the 7 bytes delivered, not by the 20 requested. ReadBuffer then has
  // to gather the other 13, from source byte 2 + 7 = 9 up to 21.
  EXPECT_EQ(w.Position(), 7);
  std::vector<uint8_t> rest(13);
  w.ReadBuffer(rest.data(), 13);
  EXPECT_EQ(rest.front(), 9);
  EXPECT_EQ(rest.back(), 21);

  // Window offset 5 is source byte 10, the figure given to the failing stream. ReadBuffer gets 5
  // good bytes first and turns the failing read after them into an exception, so the position
  // stays at 5.
  TFailingStream failing(Iota(30), 10, /*returnError=*/true);
  TSFSPartialStream f(failing, 5, 20);
  std::vector<uint8_t> buf(20);
  EXPECT_EQ(ErrorOf([&] { f.ReadBuffer(buf.data(), 20); }), "Stream read error");
  EXPECT_EQ(f.Position(), 5);  // a failed read moves nothing
}

TEST(PartialStream, FreesOnlyAnOwnedSource) {
  bool destroyed = false;
  {
    // The window is declared after the probe and so is destroyed before it, while its source is
    // still alive.
    auto probe = std::make_unique<TProbeStream>(destroyed);
    TSFSPartialStream borrowed(*probe, 0, 1);
  }
  EXPECT_TRUE(destroyed);  // by the unique_ptr in the block, not by the window
  // The flag must be cleared by hand because the first probe left it true. The second probe
  // outlives its window, so a flag still false after the window's block shows that a source passed
  // by reference is not freed.
  destroyed = false;
  TProbeStream outer(destroyed);
  { TSFSPartialStream borrowed(outer, 0, 1); }
  EXPECT_FALSE(destroyed);
  // Passing a unique_ptr hands the probe over, so the end of the window must destroy it.
  bool owned = false;
  { TSFSPartialStream w(std::unique_ptr<TStream>(std::make_unique<TProbeStream>(owned)), 0, 1); }
  EXPECT_TRUE(owned);
}

// ---- read-only memory stream ----

TEST(MemoryStreamRO, ReadsAndSeeksOverABlockItDoesNotCopy) {
  const auto data = Iota(10);
  // The stream points into `data`, which must therefore outlive it.
  TSFSMemoryStreamRO m(data.data(), 10);
  EXPECT_EQ(m.Size(), 10);
  EXPECT_EQ(ReadN(m, 4), Iota(4));
  // A position outside the block is accepted and kept. A read from there gives nothing and must
  // not touch memory beyond the block.
  EXPECT_EQ(m.Seek(100, TSeekOrigin::Beginning), 100);  // no clamping
  EXPECT_EQ(ReadN(m, 4), std::vector<uint8_t>{});
  EXPECT_EQ(m.Seek(-3, TSeekOrigin::End), 7);
  EXPECT_EQ(ReadN(m, 10), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(ReadN(m, 1), std::vector<uint8_t>{});
  // The reads before this left the position at 10, so a step of -20 gives -10. The partial stream
  // would stop at 0 here.
  EXPECT_EQ(m.Seek(-20, TSeekOrigin::Current), -10);
  EXPECT_EQ(ReadN(m, 1), std::vector<uint8_t>{});
  uint8_t b = 1;
  EXPECT_EQ(ErrorOf([&] { m.Write(&b, 1); }), "can't write to read-only stream");
  EXPECT_EQ(data, Iota(10));
}

TEST(MemoryStreamRO, FreesTheBlockOnlyWhenTold) {
  void* block = std::malloc(16);  // the "free it" contract is for malloc'd blocks
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 16);
  { TSFSMemoryStreamRO owner(block, 16, true); }  // the sanitizer build reports a leak otherwise
  { TSFSMemoryStreamRO none(nullptr, 0, true); }
  // This memory belongs to the vector, which frees it itself, so the stream is told not to.
  const auto data = Iota(4);
  { TSFSMemoryStreamRO borrowed(data.data(), 4, false); }
  EXPECT_EQ(data, Iota(4));
}

// ---- inflater ----

const std::vector<uint8_t>& Text20() {
  // Twenty letters from a to t, so a letter gives its own offset: d is at 3 and t at 19. Built
  // once and handed out by reference.
  static const std::vector<uint8_t> text = Bytes("abcdefghijklmnopqrst");
  return text;
}

// Returns the base-class pointer type, which picks the inflater's owning constructor without a
// cast.
std::unique_ptr<TStream> Mem(std::vector<uint8_t> v) { return std::make_unique<TMemoryStream>(std::move(v)); }

TEST(UnZStream, LearnsAnUnknownSizeAndThenReadsFromTheStart) {
  const auto content = Noise(70000);  // incompressible: more than two input buffers
  TUnZStream z(Mem(ZlibCompress(content)), -1, false);
  // KnownSize() reports what is known and does not inflate, so it has to be asked before Size(),
  // which must run through the whole stream to count its bytes. Position() then has to be 0 again,
  // as if nothing had been read.
  EXPECT_EQ(z.KnownSize(), -1);
  EXPECT_EQ(z.Size(), 70000);
  EXPECT_EQ(z.KnownSize(), 70000);
  EXPECT_EQ(z.Position(), 0);
  EXPECT_EQ(Drain(z, 1000), content);
  EXPECT_EQ(ReadN(z, 10), std::vector<uint8_t>{});  // after the end
}

TEST(UnZStream, AKnownSizeIsAnUpperLimit) {
  // Without the fourth argument a given size just caps the output: reading stops after 10 of the
  // 20 letters and no error is raised.
  TUnZStream longer(Mem(ZlibCompress(Text20())), 10, false);
  EXPECT_EQ(ReadN(longer, 100), Bytes("abcdefghij"));
  EXPECT_EQ(ReadN(longer, 100), std::vector<uint8_t>{});
  EXPECT_EQ(longer.Size(), 10);

  TUnZStream shorter(Mem(ZlibCompress(Bytes("abcd"))), 10, false);
  EXPECT_EQ(ReadN(shorter, 100), Bytes("abcd"));
  EXPECT_EQ(shorter.Size(), 4);  // the stream's end corrects the size down
  EXPECT_EQ(ReadN(shorter, 100), std::vector<uint8_t>{});
}

TEST(UnZStream, AnExactSizeMustBeWhatTheStreamHolds) {
  // A header's stated size: a longer stream is not cut to it, a shorter one does not shrink it.
  const struct {
    std::vector<uint8_t> content;
    int64_t size;
    int64_t piece;
    std::string want;  // the failure, or "(no error)" when the content reads whole
  } kCases[] = {
      {Text20(), 10, 100, "the deflated data holds more than the 10 bytes its header states"},
      {Text20(), 10, 10, "the deflated data holds more than the 10 bytes its header states"},
      {Text20(), 0, 100, "the deflated data holds more than the 0 bytes its header states"},
      {Bytes("abcd"), 10, 100, "the deflated data ends after 4 of the 10 bytes its header states"},
      {Text20(), 20, 20, "(no error)"},
      {Text20(), 20, 7, "(no error)"},
      {{}, 0, 100, "(no error)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " as " + std::to_string(c.size) + " in " + std::to_string(c.piece));
    // The two flags select raw deflate data and the exact-size check. The cases of 20 letters
    // stated as 10 differ in piece size: a read of exactly 10 bytes can be filled completely, and
    // the excess must still be noticed before Drain sees the end.
    TUnZStream z(Mem(RawDeflate(c.content)), c.size, true, true);
    std::vector<uint8_t> got;
    // When Drain throws, `got` is never assigned and stays empty, so the content is compared only
    // in the cases that expect no error.
    EXPECT_EQ(ErrorOf([&] { got = Drain(z, c.piece); }), c.want);
    if (c.want == "(no error)") {
      EXPECT_EQ(got, c.content);
    }
  }
  // Cut after the stated size's last byte, before the stream's end: cut short.
  const auto packed = RawDeflate(Noise(3000));
  TUnZStream cut(Mem({packed.begin(), packed.end() - 1}), 3000, true, true);
  EXPECT_EQ(ErrorOf([&] { Drain(cut, 1000); }), "buffer error");
  // Read twice, from the start: the check does not get in the way of a restart.
  TUnZStream again(Mem(RawDeflate(Text20())), 20, true, true);
  EXPECT_EQ(Drain(again, 8), Text20());
  again.SetPosition(0);
  EXPECT_EQ(Drain(again, 8), Text20());
}

TEST(UnZStream, ReadsRawDeflate) {
  const auto content = Noise(5000, 3);
  // The third argument says that the data has neither zlib header nor checksum.
  TUnZStream z(Mem(RawDeflate(content)), static_cast<int64_t>(content.size()), true);
  EXPECT_EQ(Drain(z, 333), content);
  TUnZStream withHeader(Mem(ZlibCompress(content)), -1, true);  // wrong mode: a header is no deflate data
  EXPECT_EQ(ErrorOf([&] { Drain(withHeader, 100); }), "data error");
}

TEST(UnZStream, SeeksForwardByInflatingAndBackwardByRestarting) {
  // With -1 the seek from the end below must first find out the size; with 20 it is known from the
  // start. Both must give the same answers.
  for (const int64_t size : {int64_t{-1}, int64_t{20}}) {
    SCOPED_TRACE(size);
    TUnZStream z(Mem(ZlibCompress(Text20())), size, false);
    EXPECT_EQ(ReadN(z, 10), Bytes("abcdefghij"));
    // Going back from 10 to 3 means inflating again from the start and dropping 3 bytes, because
    // deflate data can't be read backwards.
    EXPECT_EQ(z.Seek(3, TSeekOrigin::Beginning), 3);
    EXPECT_EQ(ReadN(z, 2), Bytes("de"));
    // The position is 5 after "de", so 10 more is 15, the letter p.
    EXPECT_EQ(z.Seek(10, TSeekOrigin::Current), 15);
    EXPECT_EQ(ReadN(z, 2), Bytes("pq"));
    EXPECT_EQ(z.Seek(-2, TSeekOrigin::End), 18);
    EXPECT_EQ(ReadN(z, 5), Bytes("st"));
    EXPECT_EQ(z.Seek(-100, TSeekOrigin::Current), 0);  // clamped at 0
    EXPECT_EQ(ReadN(z, 1), Bytes("a"));
    // Pending seeks accumulate without inflating anything.
    z.Seek(5, TSeekOrigin::Beginning);
    // The relative seek counts from the pending target 5, although no byte has been inflated to
    // reach it, and 5 + 2 = 7 is the letter h.
    EXPECT_EQ(z.Seek(2, TSeekOrigin::Current), 7);
    EXPECT_EQ(ReadN(z, 1), Bytes("h"));
    EXPECT_EQ(ErrorOf([&] { z.Seek(0, kBadOrigin); }), "invalid Seek() call");
  }
}

TEST(UnZStream, SeekingBeyondTheEndFailsAtTheNextRead) {
  for (const int64_t size : {int64_t{-1}, int64_t{20}}) {
    SCOPED_TRACE(size);
    TUnZStream z(Mem(ZlibCompress(Text20())), size, false);
    EXPECT_EQ(z.Seek(25, TSeekOrigin::Beginning), 25);  // no upper limit
    EXPECT_EQ(ErrorOf([&] { ReadN(z, 1); }), "seek error");
    // The failed seek must not spoil the stream: a new target is accepted, and position 20 reads
    // as the normal end.
    z.Seek(20, TSeekOrigin::Beginning);  // exactly the end is fine
    EXPECT_EQ(ReadN(z, 1), std::vector<uint8_t>{});
  }
}

TEST(UnZStream, SkipsLongDistancesInSteps) {
  const auto content = Noise(200000, 11);
  TUnZStream z(Mem(ZlibCompress(content)), -1, false);
  // All 150001 bytes before the target have to be inflated and thrown away, far more than one
  // small buffer holds. The second seek goes back from 150004 to 9 and so needs a restart.
  z.Seek(150001, TSeekOrigin::Beginning);
  EXPECT_EQ(ReadN(z, 3), std::vector<uint8_t>(content.begin() + 150001, content.begin() + 150004));
  z.Seek(9, TSeekOrigin::Beginning);
  EXPECT_EQ(ReadN(z, 3), std::vector<uint8_t>(content.begin() + 9, content.begin() + 12));
}

TEST(UnZStream, CompressedDataBeginsAtTheSourcePosition) {
  std::vector<uint8_t> data = Bytes("JUNK");
  const auto packed = ZlibCompress(Text20());
  data.insert(data.end(), packed.begin(), packed.end());
  TMemoryStream src(data);
  // Done before the inflater is built, so that JUNK is not taken for the zlib header.
  src.Seek(4, TSeekOrigin::Beginning);
  TUnZStream z(src, -1, false);
  EXPECT_EQ(ReadN(z, 15), Bytes("abcdefghijklmno"));
  z.Seek(1, TSeekOrigin::Beginning);  // the restart goes back to byte 4 of the source
  EXPECT_EQ(ReadN(z, 2), Bytes("bc"));
}

TEST(UnZStream, ABadHeaderIsADataError) {
  // A zlib header, read as a 16-bit number, must be a multiple of 31. The letters "th" make 0x7468
  // = 29800, which leaves 9, so the very first read fails.
  TUnZStream z(Mem(Bytes("this is not zlib data")), -1, false);
  EXPECT_EQ(ErrorOf([&] { ReadN(z, 1); }), "data error");
}

TEST(UnZStream, AWrongChecksumIsADataError) {
  auto packed = ZlibCompress(Text20());
  // The last byte belongs to the Adler-32 value behind the data. The letters themselves inflate
  // correctly, so the damage shows only when the stream is read to its end.
  packed.back() ^= 0x55;
  TUnZStream z(Mem(packed), -1, false);
  EXPECT_EQ(ErrorOf([&] { Drain(z, 100); }), "data error");
}

TEST(UnZStream, ATruncatedStreamIsABufferErrorNotAHang) {
  const auto content = Noise(40000, 5);
  auto packed = ZlibCompress(content);
  packed.resize(packed.size() / 2);
  // zlib itself, as a control: inflating the same bytes with nothing more to give ends in the
  // code whose text we report (uncompress() would rename it a data error).
  {
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    std::vector<uint8_t> out(content.size());
    zs.next_in = packed.data();
    zs.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // inflate() returns Z_OK as long as it makes progress. Once the input is used up it can do
    // nothing more, and that gives Z_BUF_ERROR. The output is overwritten each time because only
    // the final code matters here.
    while (rc == Z_OK) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
    }
    inflateEnd(&zs);
    EXPECT_EQ(std::string(zError(rc)), "buffer error");
  }

  for (const bool shortReads : {false, true}) {
    SCOPED_TRACE(shortReads);
    // A source that answers with fewer bytes than requested must not be mistaken for one that has
    // ended, so both kinds have to stop with the same error.
    std::unique_ptr<TStream> src = shortReads ? std::unique_ptr<TStream>(std::make_unique<TShortReadStream>(packed))
                                              : Mem(packed);
    TUnZStream z(std::move(src), -1, false);
    std::vector<uint8_t> buf(content.size());
    int64_t got = 0;
    // Reads by hand instead of through Drain, because `got` must survive the exception to show
    // that the bytes before the cut were delivered.
    EXPECT_EQ(ErrorOf([&] {
                for (;;) {
                  const int64_t n = z.Read(buf.data() + got, 1000);
                  if (n == 0) break;
                  got += n;
                }
              }),
              "buffer error");
    EXPECT_GT(got, 0);
    EXPECT_LT(got, static_cast<int64_t>(content.size()));
    // Size() has to inflate to the end as well, so it meets the same cut and must not report a
    // partial count.
    TUnZStream sized(Mem(packed), -1, false);
    EXPECT_EQ(ErrorOf([&] { sized.Size(); }), "buffer error");
  }
  // No input at all is a truncated stream too, not an empty one.
  TUnZStream empty(Mem({}), -1, false);
  EXPECT_EQ(ErrorOf([&] { ReadN(empty, 1); }), "buffer error");
}

TEST(UnZStream, DamagedDataEndsInAFailureOrTheEndNeverInAHang) {
  const auto content = Noise(3000, 21);
  std::vector<uint8_t> text(6000);
  // The phrase is 20 characters long and repeats, so it packs into back-references, which noise
  // hardly offers. Damage therefore hits different kinds of deflate data.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("the quick brown fox "[i % 20]);
  std::mt19937 rng(99);
  // The cast gives both list elements the same pointer type; without it the list's type can't be
  // deduced.
  for (const std::vector<uint8_t>* original : {&content, static_cast<const std::vector<uint8_t>*>(&text)}) {
    for (const bool raw : {false, true}) {
      const auto packed = raw ? RawDeflate(*original) : ZlibCompress(*original);
      for (int round = 0; round < 150; ++round) {
        auto damaged = packed;
        // Every third round cuts the data to between 0 and size - 1 bytes. The others alter 1 to 4
        // randomly chosen bytes, and XOR with 1 to 255 changes a byte at every hit.
        if (round % 3 == 0) {
          damaged.resize(rng() % damaged.size());
        } else {
          for (int k = 0; k < 1 + round % 4; ++k) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // Odd rounds leave the size unknown, even rounds give the true size as an upper limit.
        TUnZStream z(Mem(damaged), round % 2 ? -1 : static_cast<int64_t>(original->size()), raw);
        try {
          std::vector<uint8_t> buf(1000);
          int64_t total = 0;
          for (int guard = 0;; ++guard) {
            // Turns an endless run of non-empty reads into a test failure.
            ASSERT_LT(guard, 10000) << "no end in sight";
            const int64_t n = z.Read(buf.data(), static_cast<int64_t>(buf.size()));
            if (n == 0) break;
            total += n;
          }
          EXPECT_LE(total, int64_t{1} << 24);
          // After a clean end a restart is tried too. It may succeed or throw XStreamError; any
          // other exception type is not caught here and fails the test.
          z.Seek(1, TSeekOrigin::Beginning);
          z.Read(buf.data(), 1);
        } catch (const XStreamError&) {
          // a clear failure is what damaged data gets
        }
      }
    }
  }
}

// What zlib alone makes of `packed`: every byte it inflates (also those of a call that fails) and
// its failure's text, "(no error)" at the stream's end.
std::pair<std::vector<uint8_t>, std::string> ZlibAlone(const std::vector<uint8_t>& packed, bool raw) {
  z_stream zs{};
  EXPECT_EQ(raw ? inflateInit2(&zs, -MAX_WBITS) : inflateInit(&zs), Z_OK);
  std::vector<uint8_t> out;
  zs.next_in = const_cast<uint8_t*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    uint8_t piece[1000];
    zs.next_out = piece;
    zs.avail_out = sizeof piece;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - zs.avail_out));
  }
  inflateEnd(&zs);
  return {out, rc == Z_STREAM_END ? "(no error)" : zError(rc)};
}

// A zlib header for the same deflate data: `cmf`, with the check bits (and `dictionary`) set.
std::vector<uint8_t> WithHeader(std::vector<uint8_t> packed, uint8_t cmf, bool dictionary) {
  packed[0] = cmf;
  unsigned flg = dictionary ? 0x20 : 0;
  flg += 31 - ((cmf << 8) | flg) % 31;
  packed[1] = static_cast<uint8_t>(flg);
  return packed;
}

// Where the build has a faster inflater, it gives zlib's bytes, and every stream it cannot vouch
// for fails as zlib fails it: streams with the usual window and without, whole, damaged and cut,
// long enough for the larger source reads.
TEST(UnZStream, GivesZlibsBytesAndFailuresWhicheverInflaterWorks) {
  std::vector<uint8_t> text(3u << 20);
  std::mt19937 rng(5);
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = i % 61 == 0 ? static_cast<uint8_t>('a' + rng() % 26) : static_cast<uint8_t>("pack the wad, "[i % 14]);
  }
  const std::vector<uint8_t> small(text.begin(), text.begin() + 200000);
  const auto packed = ZlibCompress(small);
  std::vector<uint8_t> trailing = ZlibCompress(Text20());
  trailing.insert(trailing.end(), {'J', 'U', 'N', 'K'});
  const struct {
    const char* what;
    std::vector<uint8_t> stream;
    bool raw;
    bool fast;  // the faster inflater does it all (where the build has one)
  } kCases[] = {
      {"3 MiB of text, zlib", ZlibCompress(text, 1), false, true},
      {"3 MiB of text, raw", RawDeflate(text, 1), true, true},
      {"noise: stored blocks", ZlibCompress(Noise(300000, 8)), false, true},
      {"data after the stream", trailing, false, true},
      {"a 512-byte window", ZlibCompress(small, 6, 9), false, false},
      {"a 32 KiB stream said to have a 512-byte window", WithHeader(packed, 0x18, false), false, false},
      {"a preset dictionary", WithHeader(packed, 0x78, true), false, false},
      {"no compression method 8", WithHeader(packed, 0x77, false), false, false},
      {"a wrong checksum", [&] { auto p = packed; p.back() ^= 1; return p; }(), false, false},
      {"cut in the middle", {packed.begin(), packed.begin() + static_cast<ptrdiff_t>(packed.size() / 2)}, false, false},
      {"cut in the checksum", {packed.begin(), packed.end() - 2}, false, false},
      {"cut, raw", RawDeflate(Noise(40000, 2)), true, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> stream = c.stream;
    if (std::string(c.what) == "cut, raw") stream.resize(stream.size() - 100);
    const auto [want, wantError] = ZlibAlone(stream, c.raw);
    TUnZStream z(Mem(stream), -1, c.raw);
    std::vector<uint8_t> got;
    EXPECT_EQ(ErrorOf([&] {
                for (std::vector<uint8_t> piece; !(piece = ReadN(z, 1000)).empty();) {
                  got.insert(got.end(), piece.begin(), piece.end());
                }
              }),
              wantError);
    if (wantError == "(no error)") {
      EXPECT_EQ(got, want);
      EXPECT_EQ(z.FastInflater(), c.fast && TUnZStream::HaveFastInflater());
    } else {
      ASSERT_LE(got.size(), want.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }
  }
  // Damage anywhere in a stream: the same failure, or the same bytes, as zlib's.
  for (int i = 0; i < 40; ++i) {
    auto damaged = packed;
    damaged[2 + (static_cast<size_t>(i) * 7919) % (damaged.size() - 2)] ^= static_cast<uint8_t>(1 + i % 255);
    SCOPED_TRACE(i);
    const auto [want, wantError] = ZlibAlone(damaged, false);
    TUnZStream z(Mem(damaged), -1, false);
    std::vector<uint8_t> got;
    const std::string error = ErrorOf([&] { got = Drain(z, 4096); });
    EXPECT_EQ(error, wantError);
    if (wantError == "(no error)") {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(UnZStream, SourceFailuresPassOn) {
  const auto packed = ZlibCompress(Noise(40000, 9));
  // This source fails by throwing, and its error must come out of the inflater instead of a zlib
  // error text.
  TUnZStream z(std::unique_ptr<TStream>(std::make_unique<TFailingStream>(packed, 100)), -1, false);
  EXPECT_EQ(ErrorOf([&] { Drain(z, 4096); }), "Stream read error");
  // A disk-like source answering -1 hands over nothing, which ends as a truncation.
  TUnZStream d(std::unique_ptr<TStream>(std::make_unique<TFailingStream>(packed, 100, true)), -1, false);
  EXPECT_EQ(ErrorOf([&] { Drain(d, 4096); }), "buffer error");
}

TEST(UnZStream, RefusesWritesAndFreesAnOwnedSource) {
  bool destroyed = false;
  {
    // Nothing is read here, so it doesn't matter that the probe holds no zlib data.
    TUnZStream z(std::unique_ptr<TStream>(std::make_unique<TProbeStream>(destroyed)), -1, false);
    uint8_t b = 0;
    EXPECT_EQ(ErrorOf([&] { z.Write(&b, 1); }), "can't write to read-only stream");
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace pakmill::testing
