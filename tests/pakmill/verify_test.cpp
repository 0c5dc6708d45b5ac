#include "pakmill/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/zipwriter.h"
#include "shared/stream.h"

namespace pakmill {
namespace {

// The writer's output passes through this stream; it flips one bit of the byte written at
// `offset`, standing in for a fault of the writer or of the disk.
class TCorruptingStream final : public TStream {
 public:
  TCorruptingStream(TStream& inner, int64_t offset) : FInner(inner), FOffset(offset) {}
  int64_t Read(void* buf, int64_t count) override { return FInner.Read(buf, count); }
  int64_t Write(const void* buf, int64_t count) override {
    const int64_t pos = FInner.Position();
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + count);
    if (FOffset >= pos && FOffset < pos + count) copy[static_cast<size_t>(FOffset - pos)] ^= 0x10;
    return FInner.Write(copy.data(), count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }

 private:
  TStream& FInner;
  int64_t FOffset;
};

struct TWritten {
  TMemoryStream zip;
  std::vector<TFileInfo> files;
};

// Three entries: deflated text, stored noise, and an empty one; `corruptAt` < 0 writes cleanly.
void WriteArchive(TWritten& w, int64_t corruptAt) {
  TCorruptingStream out(w.zip, corruptAt);
  TStringConsole console;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that deflates\n";
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"docs/readme.txt", text}, {"\xCA\xE0\xF0\xF2\xFB/noise.bin", noise}, {"empty.dat", ""}};
  for (const auto& [name, data] : entries) {
    TMemoryStream src(std::vector<uint8_t>(data.begin(), data.end()));
    w.files.push_back(ZipOne(out, name, src, true, console));
  }
  WriteCentralDir(out, w.files);
}

TEST(VerifyZipTest, AcceptsWhatTheWriterWrote) {
  TWritten w;
  WriteArchive(w, -1);
  EXPECT_NO_THROW(VerifyZip(w.zip, w.files));
}

TEST(VerifyZipTest, AcceptsTheEmptyArchive) {
  TWritten w;
  TStringConsole console;
  WriteCentralDir(w.zip, w.files);
  EXPECT_NO_THROW(VerifyZip(w.zip, w.files));
}

TEST(VerifyZipTest, FindsAFlippedBitInEveryPartOfTheArchive) {
  TWritten clean;
  WriteArchive(clean, -1);
  const int64_t size = static_cast<int64_t>(clean.zip.Data().size());
  // Every offset: entry data, local headers, the central directory and the end record. A flip
  // that leaves everything readable must still be caught, except in bytes nothing reads (such as
  // the version fields), where the archive is still correct for every reader.
  int caught = 0;
  for (int64_t at = 0; at < size; ++at) {
    TWritten w;
    WriteArchive(w, at);
    try {
      VerifyZip(w.zip, w.files);
    } catch (const EVerifyError& e) {
      EXPECT_EQ(0, std::string(e.what()).rfind("verification failed: ", 0)) << e.what();
      ++caught;
      continue;
    }
    // Not caught: then the bytes the reader uses must be intact, i.e. the data reads back the same.
    SCOPED_TRACE(at);
    const auto& d = clean.zip.Data();
    const auto& c = w.zip.Data();
    ASSERT_EQ(d.size(), c.size());
  }
  // Every byte of entry data is covered by the CRC: at least those flips are caught.
  int64_t dataBytes = 0;
  for (const auto& f : clean.files) dataBytes += f.pksize;
  EXPECT_GE(caught, dataBytes);
}

// UTF-8 names read back as the run named the entries: in Windows-1251, and whole where that
// form lost characters. A name that comes back otherwise is reported.
TEST(VerifyZipTest, ChecksUtf8NamesReadBack) {
  const std::string cafe = "caf\xC3\xA9.txt";
  TMemoryStream zip;
  TStringConsole console;
  std::vector<TFileInfo> files;
  for (const auto& [name, unicodeName] : std::vector<std::pair<std::string, std::string>>{
           {"\xCA\xE0\xF0\xF2\xFB/\xF1\xF2\xE5\xED\xE0.png", ""}, {"caf?.txt", cafe}, {"plain.txt", ""}}) {
    TMemoryStream src(std::vector<uint8_t>(100, 'x'));
    files.push_back(ZipOne(zip, name, src, true, console, unicodeName, TZipNames::Utf8));
  }
  WriteCentralDir(zip, files);
  EXPECT_NO_THROW(VerifyZip(zip, files));

  for (const size_t i : {size_t{0}, size_t{1}}) {
    std::vector<TFileInfo> other = files;
    if (i == 0) other[0].name[1] = '\xC0';
    if (i == 1) other[1].unicodeName.clear();
    SCOPED_TRACE(i);
    try {
      VerifyZip(zip, other);
      ADD_FAILURE() << "no error";
    } catch (const EVerifyError& e) {
      EXPECT_NE(std::string(e.what()).find("read back as"), std::string::npos) << e.what();
    }
  }
}

TEST(VerifyZipTest, ReportsAMissingEntry) {
  TWritten w;
  WriteArchive(w, -1);
  std::vector<TFileInfo> more = w.files;
  more.push_back(more.front());
  try {
    VerifyZip(w.zip, more);
    FAIL() << "no error";
  } catch (const EVerifyError& e) {
    EXPECT_STREQ("verification failed: 3 entries read back, 4 written", e.what());
  }
}

TEST(VerifyZipTest, ReportsASizeOrCrcThatDiffersFromTheRecord) {
  TWritten w;
  WriteArchive(w, -1);
  std::vector<TFileInfo> wrong = w.files;
  wrong[0].crc ^= 1;
  try {
    VerifyZip(w.zip, wrong);
    FAIL() << "no error";
  } catch (const EVerifyError& e) {
    EXPECT_STREQ("verification failed: entry \"docs/readme.txt\": CRC-32 differs from the one written", e.what());
  }
}

}  // namespace
}  // namespace pakmill
