// The archive readers on large inputs: mounting (directory reading and normalisation) of
// archives with 65535 entries of each kind, opening and reading every small entry, and the
// throughput of one large entry stored, deflated (with the CRC-32 check) and zlib-compressed.
// The deflated ZIP entry has a twin that inflates the same data with zlib alone, so the cost of
// the stream chain and the CRC check is (reader - zlib only) / reader.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "sfs/sfs.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"

namespace pakmill {
namespace {

// Times the archive readers against in-memory archives that are built once, in function-local
// statics, before a timed loop starts. Mount puts the bytes in a fresh registry under the name
// bench.wad; from there the benchmarks count the listing, open entries by index, or open the
// single large entry by name, with Drain pulling the data through. One control skips the registry
// and calls zlib directly. The count below is the largest a 16-bit field can hold.
constexpr int kManyEntries = 65535;

// The index in the file name keeps names unique while i % 50 spreads them over 50 directories: 123
// gives dir23/file123.txt.
std::string EntryName(int i) {
  std::string s = "dir";
  s += std::to_string(i % 50);
  s += "/file";
  s += std::to_string(i);
  s += ".txt";
  return s;
}

std::string EntryContent(int i) {
  std::string s = "content of ";
  s += EntryName(i);
  return s;
}

TZipEntry BigZipEntry(uint16_t method);

const std::vector<uint8_t>& ManyZip() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<TZipEntry> e;
    for (int i = 0; i < kManyEntries; ++i) e.push_back(ZipDeflated(EntryName(i), EntryContent(i)));
    return BuildZip(e);
  }();
  return bytes;
}

const std::vector<uint8_t>& ManyKvwad() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<TKvwadRecord> r;
    // Section records count towards the limit too. With one before every 1000 entries, the loop
    // ends after i = 65468, with 65469 entries and 66 sections, exactly 65535 records. The resize
    // below matters if the spacing changes, since a pass that adds two records can overshoot by
    // one.
    for (int i = 0; r.size() < kManyEntries; ++i) {
      if (i % 1000 == 0) r.push_back(KvwadSection(std::string("SECTION").append(std::to_string(i / 1000))));
      r.push_back(KvwadEntry(std::string("F").append(std::to_string(i)), EntryContent(i)));
    }
    r.resize(kManyEntries);
    return BuildKvwad(r);
  }();
  return bytes;
}

const std::vector<uint8_t>& ManyPak() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<TPakEntry> e;
    for (int i = 0; i < kManyEntries; ++i) e.push_back(PakEntry(EntryName(i), EntryContent(i)));
    return BuildPak(e);
  }();
  return bytes;
}

// 64 MB of text-like bytes that deflate about 2:1.
const std::vector<uint8_t>& BigContent() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(64 << 20);
    uint32_t x = 1;
    for (auto& b : d) {
      // Unsigned overflow wraps, so the sequence is the same on every run. The letter comes from
      // bits 16 to 19, because the low bits of such a generator repeat quickly; the first x,
      // 1103527590, gives 16838 % 16 = 6, so 'g'. Sixteen letters carry 4 bits per byte, hence the
      // 2:1 ratio. The text repeats only every 1 MB, far outside deflate's 32 KB window.
      x = x * 1103515245 + 12345;
      b = static_cast<uint8_t>('a' + (x >> 16) % 16);
    }
    return d;
  }();
  return data;
}

TZipEntry BigZipEntry(uint16_t method) {
  TZipEntry e;
  e.name = "big";
  e.data = BigContent();
  e.method = method;
  return e;
}

// Members are destroyed in reverse order, so the list goes before the registry it came from. Keep
// reg declared first.
struct TMounted {
  std::unique_ptr<TSFSRegistry> reg = std::make_unique<TSFSRegistry>();
  std::unique_ptr<TSFSFileList> list;
};

TMounted Mount(const std::vector<uint8_t>& bytes) {
  TMounted m;
  m.reg->Settings().sfsDiskEnabled = false;
  m.reg->RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());
  m.reg->RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
  std::unique_ptr<TStream> ds = std::make_unique<TMemoryStream>(bytes);
  // All three formats are mounted under this one name, so the extension does not tell them apart.
  m.reg->AddDataFileEx("bench.wad", &ds, TSFSPlace::AsIs, TSFSLifetime::Permanent);
  m.list = m.reg->FileList("bench.wad");
  return m;
}

int64_t Drain(TStream& st) {
  // The buffer is static and shared by all calls, so Drain must not run on two threads at once.
  // Its contents are discarded.
  static uint8_t buf[1 << 16];
  int64_t total = 0;
  for (int64_t n; (n = st.Read(buf, sizeof buf)) > 0;) total += n;
  return total;
}

void MountBench(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    // m is destroyed at the end of each pass, so tearing down the registry and list is timed along
    // with mounting.
    TMounted m = Mount(bytes);
    benchmark::DoNotOptimize(m.list->Count());
  }
  state.SetItemsProcessed(state.iterations() * kManyEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_MountZip(benchmark::State& state) { MountBench(state, ManyZip()); }
void BM_MountKvwad(benchmark::State& state) { MountBench(state, ManyKvwad()); }
void BM_MountPak(benchmark::State& state) { MountBench(state, ManyPak()); }

void ReadAllBench(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  // Mounted before the loop, so only opening and draining entries is timed.
  TMounted m = Mount(bytes);
  for (auto _ : state) {
    int64_t total = 0;
    for (int32_t i = 0; i < m.list->Count(); ++i) total += Drain(*m.list->Volume()->OpenFileByIndex(i));
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * m.list->Count());
}

void BM_ReadEveryEntryZip(benchmark::State& state) { ReadAllBench(state, ManyZip()); }
void BM_ReadEveryEntryKvwad(benchmark::State& state) { ReadAllBench(state, ManyKvwad()); }
void BM_ReadEveryEntryPak(benchmark::State& state) { ReadAllBench(state, ManyPak()); }

void BigEntryBench(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  TMounted m = Mount(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(Drain(*m.reg->FileOpenEx("bench.wad::big")));
  // Counts uncompressed bytes, as the zlib control does, so the rates compare directly whatever
  // the stored size.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BigContent().size()));
}

void BM_BigEntryZipStored(benchmark::State& state) {
  // Method 0 is stored in the ZIP format; the 8 used below is deflate.
  static const auto bytes = BuildZip({BigZipEntry(0)});
  BigEntryBench(state, bytes);
}
void BM_BigEntryZipDeflated(benchmark::State& state) {
  static const auto bytes = BuildZip({BigZipEntry(8)});
  BigEntryBench(state, bytes);
}
void BM_BigEntryKvwad(benchmark::State& state) {
  static const auto bytes = BuildKvwad({KvwadEntry("big", BigContent())});
  BigEntryBench(state, bytes);
}

// The control: the same raw deflate data inflated by zlib alone into a 64 KB buffer.
void BM_BigEntryZlibOnly(benchmark::State& state) {
  static const auto packed = RawDeflate(BigContent());
  std::vector<uint8_t> out(1 << 16);
  for (auto _ : state) {
    z_stream zs{};
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KB
    // window. Set-up and inflateEnd are inside the timed loop.
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Each pass overwrites the same buffer. The loop ends on Z_STREAM_END, and equally on any
    // error code.
    while (rc == Z_OK) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
    }
    inflateEnd(&zs);
    benchmark::DoNotOptimize(zs.total_out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BigContent().size()));
}

BENCHMARK(BM_MountZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountKvwad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountPak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEveryEntryZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEveryEntryKvwad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEveryEntryPak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigEntryZipStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigEntryZipDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigEntryKvwad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigEntryZlibOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pakmill

BENCHMARK_MAIN();
