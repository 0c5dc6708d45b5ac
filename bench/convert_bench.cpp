// The image converters on large inputs: an animated-texture package of 64 frames of 256 x 256
// and a 4096 x 4096 RGBA Targa. Each has a twin that runs only the deflate calls the PNG writer
// made for it (the same filtered rows, the same zlib parameters), so the share of time spent
// outside deflate is (converter - deflate only) / converter. A third twin runs the PNG writer
// alone on the same images, which splits that share between the converter and the writer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "imaging/imaging.h"
#include "pakmill/animtex.h"
#include "pakmill/console.h"
#include "pakmill/pngrecomp.h"
#include "sfs/sfs.h"

namespace pakmill {
namespace {

// Content kinds: 0 a smooth picture with a little noise, like a real texture (deflate at level 9
// works hard on it); 1 the same without the noise (deflate is fast, so our own share shows most).
std::vector<uint8_t> MakeTga32(int w, int h, int kind) {
  std::vector<uint8_t> t;
  PutTgaHeader(t, w, h, 32);
  t.resize(18 + size_t(w) * h * 4);
  uint32_t seed = 12345;
  uint8_t* p = t.data() + 18;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Smooth content with a little noise, like a real texture: neither trivial nor random.
      seed = seed * 1664525u + 1013904223u;
      const uint8_t n = kind == 0 ? uint8_t(seed >> 29) : 0;
      *p++ = uint8_t(x / 3 + n);
      *p++ = uint8_t(y / 2 + n);
      *p++ = uint8_t((x + y) / 5);
      *p++ = uint8_t(200 + (n & 3));
    }
  return t;
}

uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The inflated (filtered) image data of every frame of a PNG/APNG: what its writer deflated.
std::vector<std::vector<uint8_t>> FilteredFrames(const std::vector<uint8_t>& png) {
  std::vector<std::vector<uint8_t>> zdata;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = BE32(&png[pos]);
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    const uint8_t* d = &png[pos + 8];
    if (type == "fcTL" || (type == "IDAT" && zdata.empty())) zdata.emplace_back();
    if (type == "IDAT") zdata.back().insert(zdata.back().end(), d, d + len);
    if (type == "fdAT") zdata.back().insert(zdata.back().end(), d + 4, d + len);
    pos += 12 + len;
  }
  if (zdata.size() > 1 && zdata.front().empty()) zdata.erase(zdata.begin());
  std::vector<std::vector<uint8_t>> out;
  for (const auto& z : zdata) {
    std::vector<uint8_t> raw(1 << 20);
    z_stream s{};
    inflateInit(&s);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    size_t have = 0;
    int rc;
    do {
      if (have == raw.size()) raw.resize(raw.size() * 2);
      s.next_out = raw.data() + have;
      s.avail_out = uInt(raw.size() - have);
      rc = inflate(&s, Z_NO_FLUSH);
      have = raw.size() - s.avail_out;
    } while (rc == Z_OK);
    inflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("bench: the converter's output does not inflate");
    raw.resize(have);
    out.push_back(std::move(raw));
  }
  return out;
}

// One zlib stream per frame, as the PNG writer makes them: level 9, 32 KiB window, memory level
// 8, Z_FILTERED.
size_t DeflateFrames(const std::vector<std::vector<uint8_t>>& frames) {
  size_t total = 0;
  std::vector<uint8_t> out;
  for (const auto& f : frames) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, 15, 8, Z_FILTERED);
    out.resize(deflateBound(&s, uLong(f.size())));
    s.next_in = const_cast<Bytef*>(f.data());
    s.avail_in = uInt(f.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    total += s.total_out;
    deflateEnd(&s);
  }
  return total;
}

struct TAnimInput {
  std::vector<uint8_t> wad;
  std::vector<std::vector<uint8_t>> filtered;
  std::vector<TImageData> frames;  // what the converter hands to the PNG writer
};

// The PNG writer alone, on images already in memory: the converter's time minus this is what the
// converter spends before the save (reading, mounting, decoding, cutting frames).
size_t SaveOnly(const std::vector<TImageData>& images, double delayMs) {
  TImagingState state;
  state.SetOption(ImagingPNGCompressLevel, 9);
  for (size_t i = 0; i < images.size() && images.size() > 1; ++i) {
    state.Metadata().SetMetaItemForSaving(kMetaFrameDelay, delayMs, int(i));
  }
  TMemoryStream out;
  if (!SaveMultiImageToStream("png", out, images, state)) throw std::runtime_error("bench: save failed");
  return out.Data().size();
}

// Decodes the frames of a PNG/APNG we wrote back into images.
std::vector<TImageData> LoadFrames(const std::vector<uint8_t>& png) {
  TImagingState state;
  state.SetOption(ImagingPNGLoadAnimated, 1);
  std::vector<TImageData> images;
  if (!LoadMultiImageFromMemory(png, images, state)) throw std::runtime_error("bench: output does not load");
  return images;
}

std::unique_ptr<TStream> RunAnim(const std::vector<uint8_t>& wad) {
  TImagingState state;
  TStringConsole console;
  TConvertContext ctx{console, state, false};
  TMemoryStream st(wad);
  auto out = ConvertAnimTexture(st, "fire.wad", ctx);
  if (!out) throw std::runtime_error("bench: the package was rejected: " + console.FOut);
  return out;
}

const TAnimInput& AnimInput(int kind) {
  static TAnimInput cache[2];
  TAnimInput& in = cache[kind];
  if (in.wad.empty()) {
    const std::string desc = "resource=fire\r\nframewidth=256\r\nframeheight=256\r\nframecount=64\r\nwaitcount=2\r\n";
    const auto sheet = MakeTga32(64 * 256, 256, kind);
    TKvwadOptions opt;
    opt.level = 1;
    in.wad = BuildKvwad({KvwadSection("TEXT"), KvwadEntry("ANIM", desc), KvwadSection("TEXTURES"),
                         KvwadEntry("FIRE", sheet)},
                        opt);
    auto out = RunAnim(in.wad);
    in.filtered = FilteredFrames(static_cast<TMemoryStream&>(*out).Data());
    in.frames = LoadFrames(static_cast<TMemoryStream&>(*out).Data());
  }
  return in;
}

struct TTgaInput {
  std::vector<uint8_t> tga;
  std::vector<std::vector<uint8_t>> filtered;
  std::vector<TImageData> images;
};

std::unique_ptr<TStream> RunRecompress(const std::vector<uint8_t>& tga) {
  TImagingState state;
  state.SetOption(ImagingPNGCompressLevel, 9);
  TStringConsole console;
  TConvertContext ctx{console, state, false};
  TFixedMemoryStream st(tga.data(), int64_t(tga.size()));
  auto out = RecompressImageToPng(st, ctx);
  if (!out) throw std::runtime_error("bench: the Targa image was not converted");
  return out;
}

const TTgaInput& TgaInput(int kind) {
  static TTgaInput cache[2];
  TTgaInput& in = cache[kind];
  if (in.tga.empty()) {
    in.tga = MakeTga32(4096, 4096, kind);
    auto out = RunRecompress(in.tga);
    in.filtered = FilteredFrames(static_cast<TMemoryStream&>(*out).Data());
    in.images = LoadFrames(static_cast<TMemoryStream&>(*out).Data());
  }
  return in;
}

void BM_AnimTexture64x256(benchmark::State& state) {
  const auto& in = AnimInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RunAnim(in.wad));
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 256 * 256 * 4);
}

void BM_AnimTexture64x256_DeflateOnly(benchmark::State& state) {
  const auto& in = AnimInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DeflateFrames(in.filtered));
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 256 * 256 * 4);
}

void BM_AnimTexture64x256_SaveOnly(benchmark::State& state) {
  const auto& in = AnimInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SaveOnly(in.frames, 56));
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 256 * 256 * 4);
}

void BM_RecompressTga4096(benchmark::State& state) {
  const auto& in = TgaInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RunRecompress(in.tga));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096 * 4096 * 4);
}

void BM_RecompressTga4096_SaveOnly(benchmark::State& state) {
  const auto& in = TgaInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SaveOnly(in.images, 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096 * 4096 * 4);
}

void BM_RecompressTga4096_DeflateOnly(benchmark::State& state) {
  const auto& in = TgaInput(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DeflateFrames(in.filtered));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096 * 4096 * 4);
}

BENCHMARK(BM_AnimTexture64x256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnimTexture64x256_SaveOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnimTexture64x256_DeflateOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecompressTga4096)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecompressTga4096_SaveOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecompressTga4096_DeflateOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pakmill

BENCHMARK_MAIN();
