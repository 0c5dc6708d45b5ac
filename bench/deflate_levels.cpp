// deflate_levels: what each deflater makes of an archive's entries, to choose the levels of
// --fast and --best from.
//
//   deflate_levels IN.wad [LEVEL...]    LEVEL: a libdeflate level 1-12, "zlib9", or
//                                       "zopfli:N" (zopfli on the entries up to N bytes)
//
// Reads every entry into memory first (not timed), then deflates each one on one thread the
// way pakmill's packer cuts it (entries above 1 MiB in 1 MiB chunks, each at the level given);
// "zopfli:N" keeps per entry the smaller of zopfli and libdeflate 12. Prints per deflater the
// CPU time, the payload (per entry the smaller of stored and deflated) and, by entry size
// class, the payload against zlib level 9's.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pakmill/startup.h"
#include "pakmill/zpack.h"
#include "sfs/sfs.h"
#include "shared/deflaters.h"

namespace pakmill {
namespace {

using TClock = std::chrono::steady_clock;

int64_t Zlib9(const std::vector<uint8_t>& data) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  const int64_t n = static_cast<int64_t>(s.total_out);
  deflateEnd(&s);
  return n;
}

constexpr int kClasses = 4;
const char* const kClassNames[kClasses] = {"<=64K", "<=1M", "<=8M", ">8M"};
int ClassOf(size_t n) { return n <= 65536 ? 0 : n <= (1u << 20) ? 1 : n <= (8u << 20) ? 2 : 3; }

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deflate_levels IN.wad [LEVEL...]\n");
    return 2;
  }
  TSFSRegistry registry;  // as the program makes its own
  SetUpRegistry(registry);
  const std::string in = argv[1];
  if (!registry.AddDataFile(in, false)) {
    std::fprintf(stderr, "deflate_levels: cannot mount %s\n", in.c_str());
    return 1;
  }
  const std::unique_ptr<TSFSFileList> list = registry.FileList(sfsGetLastVirtualName(in));
  if (!list) return 1;
  std::vector<std::vector<uint8_t>> entries;
  for (int32_t i = 0; i < list->Count(); ++i) {
    const TSFSFileInfo* f = list->File(i);
    if (f == nullptr || f->Name().empty()) continue;
    std::unique_ptr<TStream> st = list->Volume()->OpenFileByIndex(i);
    if (!st) return 1;
    entries.push_back(ReadAll(*st));
  }
  std::vector<std::string> levels;
  for (int i = 2; i < argc; ++i) levels.emplace_back(argv[i]);
  if (levels.empty()) levels = {"zlib9", "6", "7", "8", "9", "12"};

  int64_t ref[kClasses] = {};
  for (const auto& e : entries) {
    if (!e.empty()) ref[ClassOf(e.size())] += std::min<int64_t>(Zlib9(e), static_cast<int64_t>(e.size()));
  }
  for (const std::string& level : levels) {
    int64_t payload[kClasses] = {};
    const TClock::time_point t0 = TClock::now();
    for (const auto& e : entries) {
      if (e.empty()) continue;
      int64_t n;
      if (level == "zlib9") {
        n = Zlib9(e);
      } else if (level.starts_with("zopfli")) {
        // "zopfli:N": zopfli on the entries up to N bytes only.
        const size_t most = level.size() > 7 ? std::stoul(level.substr(7)) : kZopfliMaxSize;
        if (e.size() <= static_cast<size_t>(kPackChunkSize)) {
          TLibDeflater strong(kLibDeflateBestLevel);
          std::vector<uint8_t> out;
          n = CompressSmallest(strong, e, TDeflateWrap::Raw, e.size(), out, most) ? static_cast<int64_t>(out.size())
                                                                                   : static_cast<int64_t>(e.size());
        } else {
          n = static_cast<int64_t>(PackChunked(e, TPackMode::Best, nullptr).size());
        }
      } else {
        const int l = std::atoi(level.c_str());
        if (e.size() <= static_cast<size_t>(kPackChunkSize)) {
          TLibDeflater d(l);
          std::vector<uint8_t> out;
          d.Compress(e, TDeflateWrap::Raw, SIZE_MAX, out);
          n = static_cast<int64_t>(out.size());
        } else {
          // PackChunked at the mode's own level only: other levels through the same cuts.
          n = 0;
          for (size_t at = 0; at < e.size(); at += static_cast<size_t>(kPackChunkSize)) {
            const size_t len = std::min(e.size() - at, static_cast<size_t>(kPackChunkSize));
            TLibDeflater d(l);
            std::vector<uint8_t> out;
            d.Compress(std::span<const uint8_t>(e.data() + at, len), TDeflateWrap::Raw, SIZE_MAX, out);
            n += static_cast<int64_t>(out.size()) + 5;
          }
        }
      }
      payload[ClassOf(e.size())] += std::min<int64_t>(n, static_cast<int64_t>(e.size()));
    }
    const double secs = std::chrono::duration<double>(TClock::now() - t0).count();
    int64_t total = 0, totalRef = 0;
    std::printf("%-7s %8.2f s cpu", level.c_str(), secs);
    for (int c = 0; c < kClasses; ++c) {
      total += payload[c];
      totalRef += ref[c];
      std::printf("  %s %+.3f%%", kClassNames[c], ref[c] ? 100.0 * (double(payload[c]) / double(ref[c]) - 1) : 0.0);
    }
    std::printf("  payload %lld (%+.3f%% vs zlib 9)\n", static_cast<long long>(total),
                100.0 * (double(total) / double(totalRef) - 1));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace pakmill

int main(int argc, char** argv) { return pakmill::Main(argc, argv); }
