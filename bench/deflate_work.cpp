// deflate_work: the bare deflate work of a conversion, as the yardstick for pakmill's own time.
//
//   deflate_work IN.wad
//
// Reads every entry of the archive into memory first (not timed), then deflates each one with
// the parameters the ZIP writer uses (level 9, raw deflate, memory level 9, default strategy)
// through 64 KiB output buffers, giving up like the writer does as soon as the output reaches
// the entry's size. Prints the total time, the slowest entry and its time, and the sizes.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pakmill/startup.h"
#include "sfs/sfs.h"

namespace pakmill {
namespace {

using TClock = std::chrono::steady_clock;

// Deflated size, or -1 when the attempt was given up (the entry is stored). The same calls as the
// packer: Z_NO_FLUSH over 64 KiB pieces, then Z_FINISH, the size test before every write.
int64_t DeflateLikeTheWriter(const std::vector<uint8_t>& data) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  static uint8_t out[65536];
  const int64_t size = static_cast<int64_t>(data.size());
  int64_t written = 0;
  auto step = [&]() {
    written += static_cast<int64_t>(sizeof out - s.avail_out);
    s.next_out = out;
    s.avail_out = sizeof out;
    return written < size;
  };
  s.next_out = out;
  s.avail_out = sizeof out;
  bool ok = true;
  for (size_t at = 0; ok && at < data.size();) {
    const size_t chunk = std::min<size_t>(65536, data.size() - at);
    s.next_in = const_cast<Bytef*>(data.data() + at);
    s.avail_in = static_cast<uInt>(chunk);
    at += chunk;
    while (ok && s.avail_in > 0) {
      deflate(&s, Z_NO_FLUSH);
      ok = step();
    }
  }
  for (int rc = Z_OK; ok && rc != Z_STREAM_END;) {
    rc = deflate(&s, Z_FINISH);
    ok = step();
  }
  deflateEnd(&s);
  return ok ? written : -1;
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deflate_work IN.wad\n");
    return 2;
  }
  TSFSRegistry registry;  // as the program makes its own
  SetUpRegistry(registry);
  const std::string in = argv[1];
  if (!registry.AddDataFile(in, false)) {
    std::fprintf(stderr, "deflate_work: cannot mount %s\n", in.c_str());
    return 1;
  }
  const std::string vol = sfsGetLastVirtualName(in);
  const std::unique_ptr<TSFSFileList> list = registry.FileList(vol);
  if (!list) return 1;

  std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
  for (int32_t i = 0; i < list->Count(); ++i) {
    const TSFSFileInfo* f = list->File(i);
    if (f == nullptr || f->Name().empty()) continue;
    std::unique_ptr<TStream> st = list->Volume()->OpenFileByIndex(i);
    if (!st) return 1;
    entries.emplace_back(f->Path() + f->Name(), ReadAll(*st));
  }

  int64_t inBytes = 0, outBytes = 0, stored = 0;
  double slowest = 0;
  std::string slowestName;
  const TClock::time_point t0 = TClock::now();
  for (const auto& [name, data] : entries) {
    const TClock::time_point a = TClock::now();
    int64_t n = data.empty() ? 0 : DeflateLikeTheWriter(data);
    const double secs = std::chrono::duration<double>(TClock::now() - a).count();
    if (n < 0) {
      n = static_cast<int64_t>(data.size());
      ++stored;
    }
    inBytes += static_cast<int64_t>(data.size());
    outBytes += n;
    if (secs > slowest) {
      slowest = secs;
      slowestName = name;
    }
  }
  const double total = std::chrono::duration<double>(TClock::now() - t0).count();
  std::printf("entries %zu stored %lld in %lld out %lld\n", entries.size(), static_cast<long long>(stored),
              static_cast<long long>(inBytes), static_cast<long long>(outBytes));
  std::printf("deflate %.3f s\nslowest %.3f s %s\n", total, slowest, slowestName.c_str());
  return 0;
}

}  // namespace
}  // namespace pakmill

int main(int argc, char** argv) { return pakmill::Main(argc, argv); }
