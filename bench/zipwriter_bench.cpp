// Throughput of the ZIP writer on the three kinds of entry data that matter: text that deflates
// well, image-like data that deflates a little, and noise that is abandoned and stored.
#include <benchmark/benchmark.h>

#include <random>

#include "pakmill/console.h"
#include "pakmill/zipwriter.h"

namespace pakmill {
namespace {

std::vector<uint8_t> Data(int kind, size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: d[i] = static_cast<uint8_t>("the wall texture of the door "[(i + rng() % 3) % 29]); break;
      case 1: d[i] = static_cast<uint8_t>((i % 256) + rng() % 8); break;
      default: d[i] = static_cast<uint8_t>(rng()); break;
    }
  }
  return d;
}

void BM_ZipOne(benchmark::State& state) {
  const std::vector<uint8_t> data = Data(static_cast<int>(state.range(0)), 4 << 20);
  TStringConsole console;
  for (auto _ : state) {
    TMemoryStream src(data);
    TMemoryStream out;
    out.Data().reserve(data.size() + 1024);
    benchmark::DoNotOptimize(ZipOne(out, "entry.bin", src, true, console));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZipOne)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"kind"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pakmill
