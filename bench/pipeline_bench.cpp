// The steps one entry goes through on its way from the input archive to the output, each on its
// own: opening by name in a large volume, inflating a KVWAD entry (in one call, streamed once,
// and the three times that taking the size first costs), content detection, and the deflate
// packer next to the bare zlib calls it makes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "pakmill/detectext.h"
#include "pakmill/zpack.h"
#include "sfs/sfs.h"
#include "sfs/sfsZipFS.h"
#include "shared/stream.h"
#include "shared/wholeinflate.h"
#include "shared/xstreams.h"

namespace pakmill {
namespace {

constexpr size_t kSize = 8u << 20;

std::vector<uint8_t> TextData(size_t n) {
  static const char* const kWords[] = {"wall", "door", "light", "level", "monster", "=", "12", "sector", "\r\n"};
  std::vector<uint8_t> d;
  uint32_t seed = 1;
  while (d.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    const char* w = kWords[(seed >> 24) % std::size(kWords)];
    d.insert(d.end(), w, w + std::strlen(w));
    d.push_back(' ');
  }
  d.resize(n);
  return d;
}

std::vector<uint8_t> TextureData(size_t n) {
  std::vector<uint8_t> d(n);
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const size_t x = (i / 4) % 1024, y = i / 4096;
    d[i] = static_cast<uint8_t>(128 + 60 * std::sin(static_cast<double>(x) * 0.11) +
                                50 * std::cos(static_cast<double>(y) * 0.07) + (seed >> 30));
  }
  return d;
}

std::vector<uint8_t> NoiseData(size_t n) {
  std::vector<uint8_t> d(n);
  uint64_t s = 88172645463325252ull;
  for (auto& b : d) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    b = static_cast<uint8_t>(s);
  }
  return d;
}

const std::vector<uint8_t>& Sample(int kind) {
  static const std::vector<uint8_t> text = TextData(kSize), tex = TextureData(kSize), noise = NoiseData(kSize);
  return kind == 0 ? text : kind == 1 ? tex : noise;
}
const char* KindName(int kind) { return kind == 0 ? "text" : kind == 1 ? "texture" : "noise"; }

// ---- Opening by name: the look-up of every entry of a 65,535-entry volume ----

class TFlatVolume final : public TSFSVolume {
 public:
  explicit TFlatVolume(int n) : TSFSVolume("", nullptr) {
    for (int i = 0; i < n; ++i) {
      TSFSFileInfo& f = AddFile();
      f.FPath = "dir" + std::to_string(i % 37) + "/";
      f.FName = "entry" + std::to_string(i) + ".dat";
    }
  }
  void ReadDirectory() override {}
  std::unique_ptr<TStream> OpenFileByIndex(int32_t) override { return nullptr; }
};

void BM_FindEveryEntry(benchmark::State& state) {
  TFlatVolume vol(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t i = 0; i < vol.GetFileCount(); ++i) {
      const TSFSFileInfo* f = vol.GetFile(i);
      sum += vol.FindFile(f->FPath, f->FName);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindEveryEntry)->Arg(1000)->Arg(65535)->Unit(benchmark::kMillisecond);

// ---- Inflating a KVWAD entry (zlib stream of unknown inflated size) ----

std::unique_ptr<TStream> OpenKvwadEntry(const std::vector<uint8_t>& zlib) {
  std::unique_ptr<TStream> mem = std::make_unique<TFixedMemoryStream>(zlib.data(), static_cast<int64_t>(zlib.size()));
  std::unique_ptr<TStream> window =
      std::make_unique<TSFSPartialStream>(std::move(mem), 0, static_cast<int64_t>(zlib.size()));
  return std::make_unique<TUnZStream>(std::move(window), -1, false);
}

// Read to the end in large pieces, never asking the size: one inflation.
void BM_InflateOnce(benchmark::State& state) {
  const std::vector<uint8_t> zlib = ZlibCompress(Sample(static_cast<int>(state.range(0))), 6);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    std::unique_ptr<TStream> st = OpenKvwadEntry(zlib);
    int64_t total = 0;
    for (int64_t n; (n = st->Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_InflateOnce)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The whole stream in one call, as the driver inflates an entry it holds in memory.
void BM_InflateWhole(benchmark::State& state) {
  const std::vector<uint8_t> zlib = ZlibCompress(Sample(static_cast<int>(state.range(0))), 6);
  for (auto _ : state) {
    std::optional<TWholeInflated> r = InflateWhole(zlib, true, -1, int64_t{1} << 30);
    benchmark::DoNotOptimize(r->size);
  }
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_InflateWhole)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The size first (an inflation), then a read from 0 for detection and one for packing.
void BM_InflateSizeDetectPack(benchmark::State& state) {
  const std::vector<uint8_t> zlib = ZlibCompress(Sample(static_cast<int>(state.range(0))), 6);
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    std::unique_ptr<TStream> st = OpenKvwadEntry(zlib);
    int64_t total = st->Size();
    for (int pass = 0; pass < 2; ++pass) {
      st->SetPosition(0);
      for (int64_t n; (n = st->Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) total += n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_InflateSizeDetectPack)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- Content detection of an extension-less entry ----

void BM_DetectExt(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> d = kind < 3 ? Sample(kind) : BuildKvwad({KvwadEntry("A", Sample(1))});
  if (kind == 1) {  // a Targa header in front of the texture bytes
    const uint8_t tga[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 32, 0x28};
    std::memcpy(d.data(), tga, sizeof tga);
  }
  for (auto _ : state) {
    TFixedMemoryStream st(d.data(), static_cast<int64_t>(d.size()));
    benchmark::DoNotOptimize(DetectExt("bare", st));
  }
  state.SetLabel(kind < 3 ? KindName(kind) : "kvwad");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_DetectExt)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- The deflate packer, and the bare zlib work it stands for ----

void BM_ZPackToMemory(benchmark::State& state) {
  const std::vector<uint8_t>& d = Sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TFixedMemoryStream src(d.data(), static_cast<int64_t>(d.size()));
    TMemoryStream out;
    bool aborted = false;
    benchmark::DoNotOptimize(ZPack(out, src, aborted));
    state.counters["ratio"] = aborted ? 1.0 : static_cast<double>(out.Data().size()) / static_cast<double>(d.size());
  }
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_ZPackToMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_DeflateOnly(benchmark::State& state) {
  const std::vector<uint8_t>& d = Sample(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(d.size())));
  for (auto _ : state) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    s.next_in = const_cast<Bytef*>(d.data());
    s.avail_in = static_cast<uInt>(d.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    deflateEnd(&s);
    benchmark::DoNotOptimize(s.total_out);
  }
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_DeflateOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pakmill

BENCHMARK_MAIN();
