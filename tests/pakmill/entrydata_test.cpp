// The entry's bytes on their way: the memory-or-file holder, and the one source of entries,
// which must give exactly what opening an entry by its name gives, whatever the memory limit,
// the archive kind and whether the volume reads a file or memory.
#include "pakmill/entrydata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "pakmill/startup.h"
#include "sfs/sfs.h"
#include "shared/membudget.h"
#include "shared/xstreams.h"
#include "support/tempdir.h"

namespace pakmill {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes Text(size_t n, uint32_t seed) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    s += "word" + std::to_string(seed >> 28) + (seed % 7 == 0 ? "\r\n" : " ");
  }
  s.resize(n);
  return TBytes(s.begin(), s.end());
}

TEST(EntryData, InMemoryOrSpilledReadsTheSame) {
  const TBytes content = Text(100000, 3);
  for (const int64_t limit : {int64_t{1} << 30, int64_t{1000}}) {
    SCOPED_TRACE(limit);
    for (const int64_t size : {int64_t{-1}, static_cast<int64_t>(content.size())}) {
      TFixedMemoryStream src(content.data(), static_cast<int64_t>(content.size()));
      const std::unique_ptr<TEntryData> d = TEntryData::Read(src, size, limit);
      EXPECT_EQ(d->Size(), static_cast<int64_t>(content.size()));
      EXPECT_EQ(d->InMemory(), limit > 100000);
      // A known size in memory is one block, which detection reads where it is.
      EXPECT_EQ(d->Block().has_value(), limit > 100000 && size >= 0);
      const std::unique_ptr<TStream> st = d->OpenStream();
      EXPECT_EQ(ReadAll(*st), content);
      // Seeks are clamped like those of the window an entry opened by name reads through.
      EXPECT_EQ(st->Seek(500000, TSeekOrigin::Beginning), 100000);
      EXPECT_THROW(st->Write("x", 1), XStreamError);
    }
  }
  // A recorded size the data does not reach.
  TFixedMemoryStream shortSrc(content.data(), 10);
  EXPECT_THROW(TEntryData::Read(shortSrc, 11, 1 << 20), EStreamError);
}

// The packer's output: appended in pieces, moved to the file when it has to wait, written out.
TEST(EntryData, AppendedDataSurvivesTheMoveToTheFile) {
  const TBytes content = Text(300000, 5);
  for (const int64_t limit : {int64_t{1} << 30, int64_t{50000}}) {
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::to_string(limit) + (move ? " moved" : ""));
      TEntryData d(limit);
      {
        TEntryDataWriter writer(d);
        for (size_t at = 0; at < content.size(); at += 7777) {
          writer.WriteBuffer(content.data() + at, static_cast<int64_t>(std::min<size_t>(7777, content.size() - at)));
        }
        EXPECT_EQ(writer.Position(), static_cast<int64_t>(content.size()));
      }
      EXPECT_EQ(d.InMemory(), limit > 300000);
      if (move) d.MoveToFile();
      // What the blocks hold and no more: the writer's end trimmed the last one.
      EXPECT_EQ(d.MemoryBytes(), d.InMemory() ? d.Size() : 0);
      EXPECT_EQ(ReadAll(*d.OpenStream()), content);
      TMemoryStream out;
      out.WriteBuffer("head", 4);
      d.WriteTo(out);
      EXPECT_EQ(TBytes(out.Data().begin() + 4, out.Data().end()), content);
    }
  }
}

// What data holds in memory is charged to the run's buffer allowance: all of it while there is
// room, only the first kKeptInMemory bytes when there is none; beyond that it goes to the file,
// and reads the same.
TEST(EntryData, BeyondWhatEveryEntryKeepsItTakesTheFileWhenTheRunsBuffersAreFull) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const struct {
    int64_t allowance;
    size_t size;
    bool inMemory;
  } kCases[] = {{0, 100000, true},          {0, static_cast<size_t>(kKeptInMemory), true},
                {0, 3 * kMiB, false},       {2 * kMiB, 3 * kMiB, false},
                {8 * kMiB, 3 * kMiB, true}, {8 * kMiB, 12 * kMiB, false}};
  for (const auto& c : kCases) {
    const TBytes content = Text(c.size, 11);
    TMemoryAccount account(int64_t{1} << 30, c.allowance);
    const TMemoryHolder holder(account, TMemoryWait::CheckOnly);
    const TBufferAllowance& buffers = *account.Buffers();
    for (const int way : {0, 1, 2}) {  // read with its size, read to the end, appended in pieces
      SCOPED_TRACE(::testing::Message() << "allowance " << c.allowance << ", " << c.size << " bytes, way " << way);
      std::unique_ptr<TEntryData> d;
      TFixedMemoryStream src(content.data(), static_cast<int64_t>(content.size()));
      if (way < 2) {
        d = TEntryData::Read(src, way == 0 ? static_cast<int64_t>(c.size) : -1, int64_t{1} << 30);
      } else {
        d = std::make_unique<TEntryData>(int64_t{1} << 30);
        TEntryDataWriter writer(*d);
        for (size_t at = 0; at < content.size(); at += 65536) {
          writer.WriteBuffer(content.data() + at, static_cast<int64_t>(std::min<size_t>(65536, content.size() - at)));
        }
      }
      EXPECT_EQ(d->InMemory(), c.inMemory);
      EXPECT_EQ(buffers.Held(), d->MemoryBytes());
      EXPECT_GE(d->MemoryBytes(), c.inMemory ? d->Size() : 0);
      EXPECT_EQ(ReadAll(*d->OpenStream()), content);
      d.reset();
      EXPECT_EQ(buffers.Held(), 0);
    }
  }
}

// Small data is not charged (nor held) for the room its first block had.
TEST(EntryData, TheWritersEndTrimsTheLastBlock) {
  TMemoryAccount account(int64_t{1} << 30);
  const TMemoryHolder holder(account, TMemoryWait::CheckOnly);
  TEntryData d(int64_t{1} << 30);
  {
    TEntryDataWriter writer(d);
    writer.WriteBuffer("a few packed bytes", 18);
    EXPECT_GT(d.MemoryBytes(), 18);
  }
  EXPECT_EQ(d.MemoryBytes(), 18);
  EXPECT_EQ(account.Buffers()->Held(), 18);
  EXPECT_EQ(ReadAll(*d.OpenStream()), TBytes(std::begin("a few packed bytes"), std::end("a few packed bytes") - 1));
}

// ---- The source of entries ----

struct TMounted {
  std::unique_ptr<TSFSRegistry> registry;
  std::string volumeName;
  std::unique_ptr<TSFSFileList> list;
};

// The archive mounted from a file, or from memory (then only the reading thread reads it).
TMounted Mount(const TBytes& archive, bool fromFile, const testing::TTempDir& dir) {
  TMounted m;
  m.registry = std::make_unique<TSFSRegistry>();
  SetUpRegistry(*m.registry);
  m.registry->Settings().sfsDiskEnabled = false;
  if (fromFile) {
    m.volumeName = dir.WriteFile("in.wad", archive);
    m.registry->AddDataFileEx(m.volumeName, nullptr, TSFSPlace::Last, TSFSLifetime::Permanent);
  } else {
    m.volumeName = "memory.wad";
    std::unique_ptr<TStream> st = std::make_unique<TMemoryStream>(archive);
    m.registry->AddDataFileEx(m.volumeName, &st, TSFSPlace::Last, TSFSLifetime::Permanent);
  }
  m.list = m.registry->FileList(m.volumeName);
  return m;
}

TEntryJob JobOf(const TMounted& m, int32_t i) {
  const TSFSFileInfo* f = m.list->File(i);
  return TEntryJob{i, m.list->Count(), m.volumeName, f->Path(), f->Name(), f->Utf8Name()};
}

TEST(EntrySource, GivesWhatOpeningByNameGives) {
  const TBytes big = Text(400000, 9);
  TBytes trailing = ZlibCompress(Text(5000, 4), 9);
  trailing.insert(trailing.end(), {'x', 'y'});
  const TBytes kv = BuildKvwad({KvwadSection("DATA"), KvwadEntry("small.txt", "a few words"), KvwadEntry("big", big),
                                KvwadStoredEntry("window", ZlibCompress(Text(70000, 2), 9, 9)),
                                KvwadStoredEntry("trailing.txt", trailing), KvwadEntry("empty", "")});
  std::vector<TZipEntry> zipEntries = {ZipDeflated("a/deflated.txt", std::string(5000, 'q')),
                                       ZipStored("a/stored.bin", "stored as it is"), ZipDeflated("big.txt", "")};
  zipEntries.back().data = big;
  const TBytes zip = BuildZip(zipEntries);
  testing::TTempDir dir;
  for (const TBytes* archive : {&kv, &zip}) {
    for (const bool fromFile : {true, false}) {
      const TMounted m = Mount(*archive, fromFile, dir);
      ASSERT_TRUE(m.list);
      TInflateAllowance allowance(-1);
      const TEntrySource source(*m.registry, m.volumeName, *m.list->Volume(), allowance);
      for (const int64_t limit : {int64_t{1} << 30, int64_t{4096}}) {
        for (int32_t i = 0; i < m.list->Count(); ++i) {
          const TEntryJob job = JobOf(m, i);
          std::string trace = job.path;
          trace.append(job.name).append(fromFile ? " file " : " memory ").append(std::to_string(limit));
          SCOPED_TRACE(trace);
          const TBytes want = ReadAll(*m.registry->OpenListedEntry(m.volumeName, job.path, job.name));
          TEntryLoad load = source.Locate(job, limit);
          TEntryContent content = TEntrySource::Load(load, limit);
          EXPECT_EQ(ReadAll(*content.stream), want);
          if (content.data) {
            EXPECT_LE(content.data->MemoryBytes(), std::max<int64_t>(limit, 5000));
          }
        }
      }
    }
  }
}

// With the run's buffers taken, a large compressed entry is inflated into a file instead of
// memory, and gives the same bytes; what it held is given back with it.
TEST(EntrySource, ALargeEntryGoesToAFileWhenTheRunsBuffersAreFull) {
  const TBytes big = Text(static_cast<size_t>(kKeptInMemory) * 3 / 2, 13);
  const TBytes kv = BuildKvwad({KvwadSection("DATA"), KvwadEntry("big.txt", big), KvwadEntry("small.txt", "words")});
  testing::TTempDir dir;
  for (const bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "memory");
    const TMounted m = Mount(kv, fromFile, dir);
    ASSERT_TRUE(m.list);
    TInflateAllowance allowance(-1);
    const TEntrySource source(*m.registry, m.volumeName, *m.list->Volume(), allowance);
    for (const int64_t room : {int64_t{0}, int64_t{1} << 30}) {
      TMemoryAccount account(int64_t{1} << 30, room);
      const TMemoryHolder holder(account, TMemoryWait::CheckOnly);
      for (int32_t i = 0; i < m.list->Count(); ++i) {
        const TEntryJob job = JobOf(m, i);
        SCOPED_TRACE(job.name + " room " + std::to_string(room));
        TEntryLoad load = source.Locate(job, int64_t{1} << 30);
        TEntryContent content = TEntrySource::Load(load, int64_t{1} << 30);
        const TBytes want = job.name == "big.txt" ? big : TBytes{'w', 'o', 'r', 'd', 's'};
        EXPECT_EQ(ReadAll(*content.stream), want);
        ASSERT_TRUE(content.data);
        EXPECT_EQ(content.data->InMemory(), room > 0 || job.name != "big.txt");
        content = TEntryContent();
        EXPECT_EQ(account.Buffers()->Held(), 0);
      }
    }
  }
}

// A damaged entry fails when it is loaded, with the reason of what failed, not before.
TEST(EntrySource, DamageIsReportedWhenTheEntryIsLoaded) {
  TBytes damaged = ZlibCompress(Text(20000, 6), 9);
  damaged[10] ^= 0xFF;
  damaged[11] ^= 0x55;
  std::vector<TZipEntry> zipEntries = {ZipDeflated("good.txt", "fine"), ZipDeflated("crc.txt", "checked content")};
  zipEntries[1].crc = 0x12345678;
  const TBytes kv = BuildKvwad({KvwadStoredEntry("broken.txt", damaged), KvwadEntry("good.txt", "fine")});
  const TBytes zip = BuildZip(zipEntries);
  testing::TTempDir dir;
  const struct {
    const TBytes* archive;
    int32_t index;
    const char* message;
  } kCases[] = {{&kv, 0, "data error"}, {&zip, 1, "CRC mismatch in crc.txt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const TMounted m = Mount(*c.archive, true, dir);
    TInflateAllowance allowance(-1);
    const TEntrySource source(*m.registry, m.volumeName, *m.list->Volume(), allowance);
    TEntryLoad load = source.Locate(JobOf(m, c.index), 1 << 20);
    try {
      TEntrySource::Load(load, 1 << 20);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pakmill

namespace pakmill {
namespace {

// Content the volume's inflater streams into a file (its size not recorded) is deflated on the
// crew while it is inflated: finished, it gives what ZPack gives for the loaded content (noise
// ends stored), and content of one chunk or less is left to ZPack. Damage found late fails the load as it does
// without the crew, and the crew's chunks are given back in every case.
TEST(EntrySource, ContentDeflatedWhileItIsInflatedGivesWhatZPackGives) {
  const int64_t chunk = kPackChunkSize;
  TBytes noise;
  for (uint32_t x = 7; noise.size() < static_cast<size_t>(2 * chunk + 5);) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise.push_back(static_cast<uint8_t>(x >> 24));
  }
  TBytes mixed = Text(static_cast<size_t>(chunk), 21);
  mixed.insert(mixed.end(), noise.begin(), noise.begin() + chunk);
  TBytes late = ZlibCompress(Text(static_cast<size_t>(3 * chunk), 22), 6);
  late[late.size() - 2000] ^= 0x55;
  const TBytes kv = BuildKvwad({KvwadSection("DATA"), KvwadEntry("one.txt", Text(static_cast<size_t>(chunk), 23)),
                                KvwadEntry("two.txt", Text(static_cast<size_t>(2 * chunk), 24)),
                                KvwadEntry("more.txt", Text(static_cast<size_t>(3 * chunk + 1), 25)),
                                KvwadEntry("mixed.bin", mixed), KvwadEntry("noise.bin", noise),
                                KvwadStoredEntry("late.txt", late)});
  testing::TTempDir dir;
  const TMounted m = Mount(kv, true, dir);
  ASSERT_TRUE(m.list);
  TInflateAllowance allowance(-1);
  const TEntrySource source(*m.registry, m.volumeName, *m.list->Volume(), allowance);
  TMemoryAccount account(int64_t{1} << 30);
  TPackCrew crew(3);
  const TPackOptions fast{TPackMode::Fast, &crew};
  for (int32_t i = 0; i < m.list->Count(); ++i) {
    const TEntryJob job = JobOf(m, i);
    SCOPED_TRACE(job.name);
    {
      const TMemoryHolder holder(account, TMemoryWait::HandBack);
      TEntryLoad load = source.Locate(job, 4096);
      if (job.name == "late.txt") {
        TEntryLoad plain = source.Locate(job, 4096);
        std::string want, got;
        try {
          TEntrySource::Load(plain, 4096);
        } catch (const std::exception& e) {
          want = e.what();
        }
        try {
          TEntrySource::Load(load, 4096, &fast);
        } catch (const std::exception& e) {
          got = e.what();
        }
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
        continue;
      }
      TEntryContent content = TEntrySource::Load(load, 4096, &fast);
      ASSERT_TRUE(content.data);
      EXPECT_FALSE(content.data->InMemory());
      ASSERT_EQ(content.early != nullptr, content.data->Size() > chunk);
      TMemoryStream want;
      bool wantAborted = false;
      const uint32_t wantCrc = ZPack(want, *content.stream, wantAborted, fast);
      EXPECT_EQ(wantAborted, job.name == "noise.bin");  // it ends stored
      if (content.early) {
        bool aborted = !wantAborted;
        const uint32_t crc = content.early->pack->Finish(aborted);
        EXPECT_EQ(aborted, wantAborted);
        content.early->pack.reset();
        content.early->writer.reset();
        if (!aborted) {  // (an abandoned pack's CRC-32 is of no use)
          EXPECT_EQ(crc, wantCrc);
          EXPECT_EQ(ReadAll(*content.early->packed->OpenStream()), want.Data());
        }
      }
    }
    EXPECT_EQ(account.Buffers()->Held(), 0);
  }
}

}  // namespace
}  // namespace pakmill
