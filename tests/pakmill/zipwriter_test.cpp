/*
 * Writes archives, mostly to memory, checks them byte by byte or through ParseZip, and makes sure
 * that whatever would need ZIP64 is refused. Entries come first, each from one ZipOne call or from
 * ZipPackedHeader followed by data deflated beforehand, and each call returns a record.
 * WriteCentralDir then turns the collected records into the directory and end record, so it has to
 * run last on the same stream; TWriter wraps that order. The 4 GiB limits are reached with a
 * stream that merely tracks positions or a source that merely claims a size, so no such amount of
 * data is moved.
 */
#include "pakmill/zipwriter.h"

#include <gtest/gtest.h>

#include "pakmill/zpack.h"
#include "zip_test_util.h"

namespace pakmill {
namespace {

using namespace testing_util;

// Takes ints so that character literals and numbers can share one list; each value is reduced to a
// byte.
std::vector<uint8_t> Hex(std::initializer_list<int> bytes) {
  std::vector<uint8_t> r;
  for (int b : bytes) r.push_back(static_cast<uint8_t>(b));
  return r;
}

void Append(std::vector<uint8_t>& v, std::initializer_list<int> bytes) {
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
}
void Append(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }

// Writes the given entries and the central directory to memory.
struct TWriter {
  TMemoryStream out;
  TStringConsole console;
  std::vector<TFileInfo> files;
  // Returns a copy of the record, so a test can keep it while later calls make `files` grow.
  TFileInfo Add(const std::string& name, std::vector<uint8_t> data) {
    TMemoryStream src(std::move(data));
    files.push_back(ZipOne(out, name, src, true, console));
    return files.back();
  }
  // Call it once, after the last Add: it appends the directory to `out`, and an entry added later
  // would not be listed in it.
  std::vector<uint8_t> Finish() {
    WriteCentralDir(out, files);
    return out.Data();
  }
};

TEST(ZipWriter, ThreeByteEntryIsStoredAndTheArchiveIsExact) {
  TWriter w;
  const TFileInfo fi = w.Add("a.txt", Bytes("abc"));
  // The mark shows that the entry was stored; three bytes do not get smaller when deflated.
  EXPECT_EQ(w.console.FOut, "(S) ");
  EXPECT_EQ(fi.method, 0);
  EXPECT_EQ(fi.pksize, 3);
  EXPECT_EQ(fi.crc, 0x352441C2u);

  std::vector<uint8_t> want;
  Append(want, {'P', 'K', 3, 4, 0x10, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0, 3, 0, 0,
                0, 5, 0, 0, 0});
  Append(want, "a.txt");
  Append(want, "abc");
  Append(want, {'P', 'K', 1, 2, 0x10, 0x0A, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0,
                3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Append(want, "a.txt");
  // The directory takes 46 + 5 = 51 bytes and starts at 38, after a 30-byte header, 5 bytes of
  // name and 3 of data. With the 22-byte end record the archive has 38 + 51 + 22 = 111 bytes.
  Append(want, {'P', 'K', 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, 51, 0, 0, 0, 38, 0, 0, 0, 0, 0});
  EXPECT_EQ(w.Finish(), want);
  EXPECT_EQ(want.size(), 111u);
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  TWriter w;
  EXPECT_EQ(w.Finish(), Hex({'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ZipWriter, ZeroLengthEntryHasNoDataAndNoStoredMark) {
  TWriter w;
  const TFileInfo fi = w.Add("empty", {});
  // Method 0 alone does not cause the mark; an entry without data prints nothing.
  EXPECT_EQ(w.console.FOut, "");
  EXPECT_EQ(fi.method, 0);
  EXPECT_EQ(fi.crc, 0u);
  EXPECT_EQ(fi.size, 0);
  EXPECT_EQ(fi.pksize, 0);
  const std::vector<uint8_t> z = w.Finish();
  EXPECT_EQ(GetLE16(z.data() + 8), 0);         // method
  EXPECT_EQ(GetLE32(z.data() + 14), 0u);       // CRC
  EXPECT_EQ(GetLE32(z.data() + 18), 0u);       // compressed size
  EXPECT_EQ(GetLE32(z.data() + 22), 0u);       // size
  EXPECT_EQ(GetLE32(z.data() + 35), 0x02014B50u);  // the central header follows the 35-byte local header
}

TEST(ZipWriter, UnicodePathExtraField) {
  struct {
    std::string name;
    std::vector<uint8_t> extra;
  } const kCases[] = {
      {"plain/ascii.txt", {}},
      {"\xD2\xE5", Hex({0x75, 0x70, 0x09, 0x00, 0x01, 0x95, 0xA3, 0xB7, 0x22, 0xD0, 0xA2, 0xD0, 0xB5})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildUtfExtra(c.name), c.extra);
    TWriter w;
    w.Add(c.name, TextBytes(1000));
    const auto entries = ParseZip(w.Finish());  // checks the local header carries the same field
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
    EXPECT_EQ(entries[0].extra, c.extra);
  }
}

TEST(ZipWriter, UnassignedByteBecomesQuestionMarkInTheUtf8Name) {
  // Windows-1251 assigns no character to 0x98.
  EXPECT_EQ(toUtf8("a\x98z"), "a?z");
  const std::vector<uint8_t> extra = buildUtfExtra("a\x98z");
  // 2 bytes of id, 2 of length, 1 of version and 4 of CRC come before the 3-byte name, so the CRC
  // is at offset 5 and the name at 9.
  ASSERT_EQ(extra.size(), 12u);
  EXPECT_EQ(std::string(extra.begin() + 9, extra.end()), "a?z");
  EXPECT_EQ(GetLE32(extra.data() + 5), Crc32(Bytes("a\x98z")));  // CRC of the name as written
}

TEST(ZipWriter, AUnicodeNameGivenReplacesTheNamesOwnUtf8FormInBothHeaders) {
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  const std::vector<uint8_t> extra = buildUtfExtra("??.txt", nihon);
  ASSERT_EQ(extra.size(), 9 + nihon.size());
  EXPECT_EQ(std::string(extra.begin() + 9, extra.end()), nihon);
  EXPECT_EQ(GetLE32(extra.data() + 5), Crc32(Bytes("??.txt")));  // CRC of the header name
  EXPECT_EQ(buildUtfExtra("plain.txt", ""), std::vector<uint8_t>{});

  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    TMemoryStream out;
    TStringConsole console;
    // 5000 bytes of text for the packed path, and 3 bytes that ZipOne will store for the other.
    TMemoryStream src(TextBytes(packed ? 5000 : 3));
    std::vector<TFileInfo> files;
    if (packed) {
      TMemoryStream deflated;
      bool aborted = false;
      // Deflating comes first because the header needs the CRC and the packed size before any data
      // is written. ZipPackedHeader writes the header alone; the caller has to put exactly `n`
      // bytes behind it.
      const uint32_t crc = ZPack(deflated, src, aborted);
      const int64_t n = static_cast<int64_t>(deflated.Data().size());
      files.push_back(ZipPackedHeader(out, "??.txt", src.Size(), crc, n, nihon));
      out.WriteBuffer(deflated.Data().data(), n);
    } else {
      files.push_back(ZipOne(out, "??.txt", src, true, console, nihon));
    }
    EXPECT_EQ(files[0].unicodeName, nihon);
    WriteCentralDir(out, files);
    const auto entries = ParseZip(out.Data());  // the local header carries the same field
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "??.txt");
    EXPECT_EQ(entries[0].extra, extra);
  }
}

// With UTF-8 names both headers hold the UTF-8 form (the given Unicode name where Windows-1251
// lost characters), flag bit 11 and no extra field; an ASCII name is the same bytes, flagged.
TEST(ZipWriter, Utf8NamesAreFlaggedAndNeedNoUnicodePathField) {
  const std::string nihon = "\xE6\x97\xA5.txt";
  struct {
    std::string name, unicodeName, written;
  } const kCases[] = {
      {"plain/ascii.txt", "", "plain/ascii.txt"},
      {"\xD2\xE5/a\x98z", "", "\xD0\xA2\xD0\xB5/a?z"},
      {"?.txt", nihon, nihon},
  };
  for (const auto& c : kCases) {
    for (const bool packed : {false, true}) {
      SCOPED_TRACE(c.name + (packed ? " packed" : " stored"));
      TMemoryStream out;
      TStringConsole console;
      TMemoryStream src(TextBytes(packed ? 5000 : 3));
      std::vector<TFileInfo> files;
      if (packed) {
        TMemoryStream deflated;
        bool aborted = false;
        const uint32_t crc = ZPack(deflated, src, aborted);
        const int64_t n = static_cast<int64_t>(deflated.Data().size());
        files.push_back(ZipPackedHeader(out, c.name, src.Size(), crc, n, c.unicodeName, TZipNames::Utf8));
        out.WriteBuffer(deflated.Data().data(), n);
      } else {
        files.push_back(ZipOne(out, c.name, src, true, console, c.unicodeName, TZipNames::Utf8));
      }
      EXPECT_EQ(files[0].name, c.name);  // the record keeps the run's Windows-1251 name
      EXPECT_EQ(HeaderName(files[0]), c.written);
      WriteCentralDir(out, files);
      const std::vector<uint8_t>& z = out.Data();
      EXPECT_EQ(GetLE16(z.data() + 6), 0x0800);  // local header flags
      // Counted back from the end: 22 bytes of end record, and before it the single central record
      // of 46 bytes plus the name, with no extra field. For the 15-byte ASCII name that is 83
      // bytes before the end.
      const size_t central = z.size() - 22 - (46 + c.written.size());
      ASSERT_EQ(GetLE32(z.data() + central), 0x02014B50u);
      EXPECT_EQ(GetLE16(z.data() + central + 8), 0x0800);  // central header flags
      const auto entries = ParseZip(z);  // both headers: the same name and extra field
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, c.written);
      EXPECT_TRUE(entries[0].extra.empty());
    }
  }
}

TEST(ZipWriter, IncompressibleEntryIsStoredInPlaceWithNothingLeftBehind) {
  TWriter w;
  const std::vector<uint8_t> noise = RandomBytes(300000, 2);
  const std::vector<uint8_t> text = TextBytes(200000);
  w.Add("first.txt", text);
  const TFileInfo stored = w.Add("noise.bin", noise);
  const TFileInfo after = w.Add("after.txt", text);
  // One mark for three entries: neither of the two deflated texts prints anything.
  EXPECT_EQ(w.console.FOut, "(S) ");
  EXPECT_EQ(stored.method, 0);
  EXPECT_EQ(stored.pksize, static_cast<int64_t>(noise.size()));
  // The next local header starts right behind the stored data: 30 bytes of header, 9 of name,
  // 300000 of noise. Bytes left over from a longer deflate attempt would move it.
  EXPECT_EQ(after.pkofs, stored.pkofs + 30 + 9 + static_cast<int64_t>(noise.size()));

  const auto entries = ParseZip(w.Finish());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "first.txt");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].data, text);
  EXPECT_EQ(entries[1].name, "noise.bin");
  EXPECT_EQ(entries[1].data, noise);
  EXPECT_EQ(entries[2].name, "after.txt");
  EXPECT_EQ(entries[2].data, text);
  EXPECT_LT(entries[0].pkofs, entries[1].pkofs);
  EXPECT_LT(entries[1].pkofs, entries[2].pkofs);
}

TEST(ZipWriter, StoredEntryLargerThanTheCopyBuffer) {
  TWriter w;
  // Two full buffers and 12345 bytes more, so the copy loop has to go round at least three times.
  const std::vector<uint8_t> noise = RandomBytes(kStoreBufferSize * 2 + 12345, 3);
  TPieceStream src(noise, 7777);
  w.files.push_back(ZipOne(w.out, "big.bin", src, true, w.console));
  const auto entries = ParseZip(w.Finish());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, noise);
}

TEST(ZipWriter, ShortSourceFailsInsteadOfWritingAWrongSize) {
  struct {
    const char* what;
    std::vector<uint8_t> data;
  } const kCases[] = {{"packed", TextBytes(100000)}, {"stored", RandomBytes(100000, 4)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The source claims 50 bytes more than it can deliver. Both ways of writing must report a read
    // error, since a header with the claimed size would not match the data.
    TPieceStream src(c.data, 5000, static_cast<int64_t>(c.data.size()) + 50);
    TMemoryStream out;
    TStringConsole console;
    try {
      ZipOne(out, "x", src, true, console);
      FAIL() << "no failure";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), kMsgStreamRead);
    }
  }
}

TEST(ZipWriter, ArchivesThatNeedZip64AreRefused) {
  TStringConsole console;
  {
    SCOPED_TRACE("entry of 4 GiB");
    // 1 << 32 is one more than a 32-bit size field can hold. The entry is refused before its
    // header is written, so `out` stays empty.
    TPieceStream src({}, 1, int64_t{1} << 32);
    TMemoryStream out;
    EXPECT_THROW(ZipOne(out, "huge", src, true, console), EZipLimitError);
    EXPECT_TRUE(out.Data().empty());
  }
  {
    SCOPED_TRACE("local header beyond 4 GiB");
    TNullStream out;
    out.Seek(int64_t{1} << 32, TSeekOrigin::Beginning);
    TMemoryStream src(Bytes("abc"));
    EXPECT_THROW(ZipOne(out, "late", src, true, console), EZipLimitError);
    // Seeking does not move FEnd, so 0 means that not one byte was written.
    EXPECT_EQ(out.FEnd, 0);
  }
  {
    SCOPED_TRACE("name of 65536 bytes");
    TMemoryStream src(Bytes("abc"));
    TMemoryStream out;
    // The name length is a 16-bit field, which ends at 65535.
    EXPECT_THROW(ZipOne(out, std::string(65536, 'n'), src, true, console), EZipLimitError);
  }
  {
    SCOPED_TRACE("65536 entries");
    const std::vector<TFileInfo> files(65536);
    TMemoryStream out;
    try {
      WriteCentralDir(out, files);
      FAIL() << "no failure";
    } catch (const EZipLimitError& e) {
      EXPECT_STREQ(e.what(), "cannot write without ZIP64: more than 65535 entries");
    }
    // The largest count that fits the 16-bit field is still accepted.
    EXPECT_NO_THROW(WriteCentralDir(out, std::span(files).first(65535)));
  }
  {
    SCOPED_TRACE("central directory beyond 4 GiB");
    TNullStream out;
    out.Seek(int64_t{1} << 32, TSeekOrigin::Beginning);
    // Even an empty directory is refused here, because its own offset no longer fits in 32 bits.
    EXPECT_THROW(WriteCentralDir(out, {}), EZipLimitError);
  }
}

// An archive that grows past 4 GiB while an entry is written fails at that write, with nothing
// more written, whether the entry is deflated, stored, or already packed.
TEST(ZipWriter, TheOutputRefusesAWriteBeyond4GiB) {
  TStringConsole console;
  const std::vector<uint8_t> text(300000, 'a');
  std::vector<uint8_t> noise(300000);
  uint32_t x = 1;
  // Uses the top byte of the generator's state, since the low bits of such a generator repeat
  // after short periods and could be deflated.
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (const auto& [what, data] : {std::pair{"deflated", text}, std::pair{"stored", noise}}) {
    SCOPED_TRACE(what);
    TNullStream raw;
    // The 34-byte local header fits into the 200 bytes left, and 166 remain. At deflate's best
    // ratio of about 1032 to 1, the 300000 equal letters still need some 290 bytes, so the
    // deflated case crosses the limit too.
    raw.Seek(kZipMax32 - 200, TSeekOrigin::Beginning);
    TZipOutput out(raw);
    TMemoryStream src(data);
    const int64_t end = raw.FEnd;
    try {
      ZipOne(out, "late", src, true, console);
      FAIL() << "no failure";
    } catch (const EZipLimitError& e) {
      EXPECT_STREQ(e.what(), "cannot write without ZIP64: the archive reaches 4 GiB");
    }
    EXPECT_LE(raw.FEnd, kZipMax32);
    EXPECT_GE(raw.FEnd, end);
  }
  {
    SCOPED_TRACE("packed");
    TNullStream raw;
    // After the 34-byte header 66 bytes remain, too few for the 200 bytes of packed data.
    raw.Seek(kZipMax32 - 100, TSeekOrigin::Beginning);
    TZipOutput out(raw);
    EXPECT_THROW(
        {
          ZipPackedHeader(out, "late", 1000, 0, 200);
          out.WriteBuffer(std::vector<uint8_t>(200).data(), 200);
        },
        EZipLimitError);
    EXPECT_LE(raw.FEnd, kZipMax32);
  }
  {
    SCOPED_TRACE("up to the last offset");
    TNullStream raw;
    raw.Seek(kZipMax32 - 34, TSeekOrigin::Beginning);
    TZipOutput out(raw);
    TMemoryStream src(Bytes("ab"));
    EXPECT_NO_THROW(ZipOne(out, "x", src, true, console));  // 31 bytes of header, 2 of data
    // 34 bytes before the limit plus 33 written leaves the position one short of it, and a
    // directory starting there is still accepted.
    EXPECT_EQ(out.Position(), kZipMax32 - 1);
    EXPECT_NO_THROW(CentralDirectory(out.Position(), {}));
  }
}

}  // namespace
}  // namespace pakmill
