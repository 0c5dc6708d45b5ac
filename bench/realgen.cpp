// realgen: writes a large benchmark archive shaped like a real game's resources, and the same
// resources as loose files for `zip -9 -X -r`.
//
//   realgen OUT.wad DIR [SCALE]
//   realgen --large OUT.wad [PERCENT]  the mix of scale 6 (59,916 entries) with every entry PERCENT
//                                 (default 170, at most 180) per cent of its size: about 3.5 GB of
//                                 data, still a ZIP without ZIP64; no loose tree
//   realgen --tiny OUT.wad [N]    N (default 65535) entries of a few bytes each, in sections of
//                                 1024 while the record count allows: the per-entry costs alone
//                                 (look-up by name, headers)
//   realgen --big OUT.wad [MB]    one texture of about MB (default 30) megabytes among 3000 small
//                                 entries, most of them after it: what waits while it is packed
//   realgen --anim OUT.wad [N]    N (default 400) animated-texture packages (for --apng)
//   realgen --huge OUT.wad [MB]   one entry of MB (default 1000) MiB: the realistic resources
//                                 one after the other, as a game's single packed data file
//                                 (what one entry's chunks spread over the cores meet)
//   realgen --bare OUT.wad [N [MB]]    N (default 6) extension-less resources of MB (default
//                                 1024) MiB of zeros, each its own zlib stream: what content
//                                 detection and the memory bounds meet
//   realgen --shared OUT.wad [N [MB]]  N (default 1024) records pointing at one zlib stream of
//                                 MB (default 1024) MiB of zeros: shared stored bytes
//
// At scale 1 (the default) about 10,000 entries and 300 MB of data: thousands of tiny scripts
// and configuration files, text of every size, true-colour and palette textures (some bare-named,
// so that detection has work), binary maps, PCM sounds, already-compressed music and video that
// end up stored, animated-texture packages (nested archives), and a handful of entries of tens
// of megabytes, the slowest to deflate a 27 MB texture atlas. The mix decides how long deflate takes, so it
// follows real data: most of the bytes compress, a fifth does not.
//
// Every byte comes from fixed seeds: two runs write identical files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive_builders.h"

namespace pakmill {
namespace {

using TBytes = std::vector<uint8_t>;

// xorshift64*: fast and good enough for test data; std::mt19937 per byte would dominate.
class TRng {
 public:
  explicit TRng(uint64_t seed) : FState(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    FState ^= FState >> 12;
    FState ^= FState << 25;
    FState ^= FState >> 27;
    return FState * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }

 private:
  uint64_t FState;
};


// ---- Content ----

const char* const kWords[] = {
    "the",    "wall",   "texture", "of",     "door",    "light",  "level",  "monster", "ammo",   "shell",
    "health", "armor",  "key",     "secret", "sky",     "floor",  "ceiling", "switch", "lift",   "water",
    "lava",   "grate",  "metal",   "stone",  "brick",   "wood",   "fire",   "spawn",   "player", "weapon",
    "sound",  "music",  "trigger", "sector", "thing",   "line",   "side",   "flag",    "angle",  "speed",
    "damage", "radius", "frame",   "state",  "sprite",  "model",  "skin",   "effect",  "decal",  "particle"};

// Script-like text: keywords, numbers, indentation, some Windows-1251 words (dialogue lines).
TBytes Text(size_t n, uint64_t seed) {
  TRng rng(seed);
  TBytes s;
  s.reserve(n + 64);
  int col = 0;
  while (s.size() < n) {
    const uint32_t k = rng.Below(20);
    if (k == 0) {
      char num[16];
      std::snprintf(num, sizeof num, "%u", rng.Below(100000));
      PutText(s, num);
    } else if (k == 1) {
      PutText(s, "\xEF\xF0\xE8\xE2\xE5\xF2");  // a Cyrillic word
    } else {
      PutText(s, kWords[rng.Below(std::size(kWords))]);
    }
    col += 6;
    if (col > 60 || rng.Below(9) == 0) {
      PutText(s, "\r\n");
      for (uint32_t i = rng.Below(4); i > 0; --i) PutText(s, "  ");
      col = 0;
    } else {
      s.push_back(rng.Below(7) == 0 ? '=' : ' ');
    }
  }
  s.resize(n);
  return s;
}

TBytes Noise(size_t n, uint64_t seed) {
  TRng rng(seed);
  TBytes r(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng.Next();
    std::memcpy(r.data() + i, &v, 8);
  }
  for (; i < n; ++i) r[i] = static_cast<uint8_t>(rng.Next());
  return r;
}

// A smooth picture with grain, as game textures are: it deflates, but not to nothing.
uint8_t Pixel(int x, int y, int c, TRng& rng, int style) {
  double v;
  if (style == 0) {
    v = 128 + 60 * std::sin((x + 3 * c) * 0.11) + 50 * std::cos((y - c) * 0.07);
  } else {
    v = ((x / 8 + y / 8) % 2 == 0 ? 90 : 160) + 30 * std::sin((x * y + c) * 0.003);  // tiles
  }
  return static_cast<uint8_t>(std::clamp<int>(static_cast<int>(v) + static_cast<int>(rng.Below(5)) - 2, 0, 255));
}

TBytes Targa(int w, int h, bool alpha, uint64_t seed) {
  TRng rng(seed);
  const int style = static_cast<int>(seed % 2);
  TBytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(b, static_cast<uint32_t>(w));
  Put16(b, static_cast<uint32_t>(h));
  b.push_back(alpha ? 32 : 24);
  b.push_back(alpha ? 0x28 : 0x20);
  b.reserve(b.size() + static_cast<size_t>(w) * h * (alpha ? 4 : 3));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) b.push_back(Pixel(x, y, c, rng, style));
      if (alpha) b.push_back(static_cast<uint8_t>((x + y) % 64 < 48 ? 255 : 0));
    }
  }
  return b;
}

// 8-bit palette bitmap (the classic texture format): long runs of equal indices.
TBytes Bitmap8(int w, int h, uint64_t seed) {
  TRng rng(seed);
  const uint32_t row = static_cast<uint32_t>((w + 3) & ~3);
  const uint32_t imageSize = row * static_cast<uint32_t>(h);
  TBytes b;
  PutBmpHeader(b, w, h, 8, 256, imageSize);
  for (int i = 0; i < 256; ++i) Put32(b, static_cast<uint32_t>(i * 0x010203) & 0xFFFFFF);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) b.push_back(static_cast<uint8_t>(((x / 4) ^ (y / 4)) + rng.Below(3)));
    b.insert(b.end(), row - static_cast<uint32_t>(w), 0);
  }
  return b;
}

// 16-bit PCM: tones with hiss; deflate gains little, as on real recordings.
TBytes Wave(size_t samples, uint64_t seed) {
  TRng rng(seed);
  TBytes b = {'R', 'I', 'F', 'F'};
  Put32(b, static_cast<uint32_t>(36 + 2 * samples));
  PutText(b, "WAVEfmt ");
  Put32(b, 16);
  Put16(b, 1);
  Put16(b, 1);
  Put32(b, 22050);
  Put32(b, 44100);
  Put16(b, 2);
  Put16(b, 16);
  PutText(b, "data");
  Put32(b, static_cast<uint32_t>(2 * samples));
  const double f = 200 + static_cast<double>(seed % 600);
  for (size_t i = 0; i < samples; ++i) {
    const double env = (i % 11025) < 8000 ? 1.0 : 0.05;
    const int v = static_cast<int>(env * 9000 * std::sin(static_cast<double>(i) * f * 6.2831853 / 22050)) +
                  static_cast<int>(rng.Below(400)) - 200;
    Put16(b, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(v))));
  }
  return b;
}

// MP3-like: an ID3 header, then incompressible frames.
TBytes Mp3(size_t n, uint64_t seed) {
  TBytes b = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
  TBytes body = Noise(n, seed);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A binary map: a header and records of vertices, lines and sectors (small integers, many
// repeats: compresses well, like real map lumps).
TBytes Map(size_t records, uint64_t seed) {
  TRng rng(seed);
  TBytes b = {'M', 'A', 'P', 1};
  Put32(b, static_cast<uint32_t>(records));
  int x = 0, y = 0;
  for (size_t i = 0; i < records; ++i) {
    x += static_cast<int>(rng.Below(64)) - 32;
    y += static_cast<int>(rng.Below(64)) - 32;
    Put16(b, static_cast<uint32_t>(static_cast<uint16_t>(x)));
    Put16(b, static_cast<uint32_t>(static_cast<uint16_t>(y)));
    Put16(b, rng.Below(8));         // flags
    Put16(b, rng.Below(4) * 16);    // texture index
    Put32(b, rng.Below(3) == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(i / 4));
  }
  return b;
}

// An animated-texture package: a KVWAD holding TEXT/ANIM and a frame sheet under TEXTURES/.
TBytes AnimPackage(int frames, int side, uint64_t seed) {
  char anim[160];
  std::snprintf(anim, sizeof anim,
                "resource=SHEET\r\nframewidth=%d\r\nframeheight=%d\r\nframecount=%d\r\nwaitcount=%d\r\n"
                "backanimation=%s\r\n",
                side, side, frames, 1 + static_cast<int>(seed % 4), seed % 2 == 0 ? "true" : "false");
  std::vector<TKvwadRecord> recs = {KvwadSection("TEXT"), KvwadEntry("ANIM", std::string_view(anim)),
                                    KvwadSection("TEXTURES"), KvwadEntry("SHEET", Targa(side * frames, side, true, seed))};
  return BuildKvwad(recs);
}

// ---- The archive ----

struct TEntry {
  std::string folder;  // KVWAD section, "" for the root
  std::string name;    // at most 16 bytes
  TBytes data;
};

// `grow` multiplies every entry's size (byte, sample and record counts; both sides of an image by
// its square root) and leaves the entry count and the random sequence as they are.
std::vector<TEntry> Resources(int scale, double grow = 1.0) {
  std::vector<TEntry> r;
  TRng rng(20241221);
  char name[32];
  const double side = std::sqrt(grow);
  auto n = [grow](size_t v) { return static_cast<size_t>(static_cast<double>(v) * grow); };
  auto d = [side](int v) { return static_cast<int>(static_cast<double>(v) * side); };
  auto add = [&](const char* folder, TBytes data) { r.push_back({folder, name, std::move(data)}); };
  for (int s = 0; s < scale; ++s) {
    // Tiny scripts, configuration and definition files: the bulk of the entry count.
    for (int i = 0; i < 5400; ++i) {
      std::snprintf(name, sizeof name, "c%d_%05d.cfg", s, i);
      add("scripts", Text(n(rng.Range(40, 1500)), rng.Next()));
    }
    for (int i = 0; i < 1400; ++i) {
      std::snprintf(name, sizeof name, "t%d_%05d", s, i);  // bare: detected as text
      add("scripts", Text(n(rng.Range(1500, 40000)), rng.Next()));
    }
    for (int i = 0; i < 40; ++i) {
      std::snprintf(name, sizeof name, "\xE4\xE8\xE0\xEB%d_%02d.txt", s, i);  // Cyrillic names
      add("text", Text(n(rng.Range(20000, 400000)), rng.Next()));
    }
    for (int i = 0; i < 1300; ++i) {
      const int w = 16 << rng.Below(5), h = 16 << rng.Below(5);
      std::snprintf(name, sizeof name, "w%d_%05d", s, i);  // bare: detected as .tga
      add("textures", Targa(d(w), d(h), rng.Below(3) == 0, rng.Next()));
    }
    for (int i = 0; i < 700; ++i) {
      std::snprintf(name, sizeof name, "f%d_%05d.bmp", s, i);
      add("flats", Bitmap8(d(64 << rng.Below(2)), d(64 << rng.Below(2)), rng.Next()));
    }
    for (int i = 0; i < 300; ++i) {
      std::snprintf(name, sizeof name, "p%d_%05d.png", s, i);  // already compressed images
      add("sprites", Noise(n(rng.Range(500, 60000)), rng.Next()));
    }
    for (int i = 0; i < 700; ++i) {
      std::snprintf(name, sizeof name, "s%d_%05d.wav", s, i);
      add("sounds", Wave(n(rng.Range(1000, 60000)), rng.Next()));
    }
    for (int i = 0; i < 40; ++i) {
      std::snprintf(name, sizeof name, "m%d_%03d.mp3", s, i);
      add("music", Mp3(n(rng.Range(200000, 2500000)), rng.Next()));
    }
    for (int i = 0; i < 60; ++i) {
      std::snprintf(name, sizeof name, "MAP%d%02d", s, i);  // bare: detected as .kvmap
      add("maps", Map(n(rng.Range(2000, 80000)), rng.Next()));
    }
    for (int i = 0; i < 40; ++i) {
      std::snprintf(name, sizeof name, "anim%d_%02d", s, i);  // bare: detected as .wad
      add("textures", AnimPackage(static_cast<int>(rng.Range(2, 8)), d(32 << rng.Below(3)), rng.Next()));
    }
    // The few large ones.
    std::snprintf(name, sizeof name, "atlas%d.tga", s);
    add("textures", Targa(d(2600), d(2600), true, 7 + s));  // 27 MB, the longest single entry
    std::snprintf(name, sizeof name, "intro%d.bik", s);
    add("video", Noise(n(38u << 20), 11 + s));
    std::snprintf(name, sizeof name, "dialog%d.txt", s);
    add("text", Text(n(16u << 20), 13 + s));
    std::snprintf(name, sizeof name, "ambient%d.wav", s);
    add("sounds", Wave(n(9u << 20), 17 + s));
    std::snprintf(name, sizeof name, "WORLD%d", s);
    add("maps", Map(n(1u << 20), 19 + s));
    std::snprintf(name, sizeof name, "sky%d.tga", s);
    add("textures", Targa(d(2048), d(1024), false, 23 + s));
  }
  return r;
}


bool MakeDir(const std::string& dir) { return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST; }

int Tiny(int argc, char** argv) {
  const long n = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 65535;
  if (argc < 3 || argc > 4 || n < 1 || n > 65535) {
    std::fprintf(stderr, "usage: realgen --tiny OUT.wad [N]   (N from 1 to 65535)\n");
    return 2;
  }
  // The record count is 16 bits wide and counts the sections too.
  const bool sections = n + (n + 1023) / 1024 <= 65535;
  std::vector<TKvwadRecord> recs;
  TRng rng(5);
  char name[32];
  for (long i = 0; i < n; ++i) {
    if (sections && i % 1024 == 0) {
      std::snprintf(name, sizeof name, "d%ld", i / 1024);
      recs.push_back(KvwadSection(name));
    }
    std::snprintf(name, sizeof name, "e%ld.txt", i);
    recs.push_back(KvwadEntry(name, Text(rng.Range(1, 40), rng.Next())));
  }
  if (!WriteFile(argv[2], BuildKvwad(recs), "realgen")) return 1;
  std::printf("%ld entries\n", n);
  return 0;
}

// The count or size argument of --big and --anim: `def` when absent, 0 when out of range (the
// usage line is printed then).
long SizeArg(int argc, char** argv, long def, long max, const char* usage) {
  const long n = argc == 4 ? std::strtol(argv[3], nullptr, 10) : def;
  if (argc >= 3 && argc <= 4 && n >= 1 && n <= max) return n;
  std::fprintf(stderr, "usage: realgen %s\n", usage);
  return 0;
}

// Writes the records as a KVWAD archive (quickly compressed: the input's own compression does not
// matter) and says what it holds.
int WriteQuickKvwad(const char* path, const std::vector<TKvwadRecord>& recs, const std::string& summary) {
  TKvwadOptions opt;
  opt.level = 1;
  if (!WriteFile(path, BuildKvwad(recs, opt), "realgen")) return 1;
  std::printf("%s\n", summary.c_str());
  return 0;
}

// --big and --anim: the size argument, records that start with `section` and a generator seeded
// with `seed`; `fill(n, recs, rng)` adds the entries and says what the archive holds.
template <class TFill>
int WriteRun(int argc, char** argv, long def, long max, const char* usage, const char* section, uint64_t seed,
             TFill fill) {
  const long n = SizeArg(argc, argv, def, max, usage);
  if (n == 0) return 2;
  std::vector<TKvwadRecord> recs = {KvwadSection(section)};
  TRng rng(seed);
  const std::string summary = fill(n, recs, rng);
  return WriteQuickKvwad(argv[2], recs, summary);
}

int Big(int argc, char** argv) {
  return WriteRun(argc, argv, 30, 1000, "--big OUT.wad [MB]   (MB from 1 to 1000)", "small", 31,
                  [](long mb, std::vector<TKvwadRecord>& recs, TRng& rng) {
                    char name[32];
                    for (int i = 0; i < 3000; ++i) {
                      if (i == 100) {
                        recs.push_back(KvwadSection("big"));
                        const int side = static_cast<int>(std::sqrt(static_cast<double>(mb << 20) / 4));
                        recs.push_back(KvwadEntry("atlas.tga", Targa(side, side, true, 3)));
                        recs.push_back(KvwadSection("small2"));
                      }
                      std::snprintf(name, sizeof name, "s%04d%s", i, i % 3 == 0 ? ".cfg" : "");
                      recs.push_back(KvwadEntry(name, i % 5 == 0 ? Targa(64, 64, false, rng.Next())
                                                                 : Text(rng.Range(200, 30000), rng.Next())));
                    }
                    return "3001 entries, one of " + std::to_string(mb) + " MB";
                  });
}

int Anim(int argc, char** argv) {
  return WriteRun(argc, argv, 400, 60000, "--anim OUT.wad [N]   (N from 1 to 60000)", "anim", 37,
                  [](long n, std::vector<TKvwadRecord>& recs, TRng& rng) {
                    char name[32];
                    for (long i = 0; i < n; ++i) {
                      std::snprintf(name, sizeof name, "a%05ld", i);  // bare: detected as .wad
                      recs.push_back(KvwadEntry(
                          name, AnimPackage(static_cast<int>(rng.Range(2, 12)), 32 << rng.Below(3), rng.Next())));
                    }
                    return std::to_string(n) + " animated textures";
                  });
}

int Huge(int argc, char** argv) {
  const long mb = SizeArg(argc, argv, 1000, 2000, "--huge OUT.wad [MB]   (MB from 1 to 2000)");
  if (mb == 0) return 2;
  const size_t want = static_cast<size_t>(mb) << 20;
  // Each scale step adds about 350 MB; the last one is cut.
  const std::vector<TEntry> entries = Resources(static_cast<int>(std::min<size_t>(6, want / 300'000'000 + 1)));
  TBytes data;
  data.reserve(want);
  while (data.size() < want) {
    for (const TEntry& e : entries) {
      const size_t n = std::min(e.data.size(), want - data.size());
      data.insert(data.end(), e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(n));
      if (data.size() == want) break;
    }
  }
  std::vector<TKvwadRecord> recs = {KvwadSection("data"), KvwadEntry("game.dat", std::move(data))};
  return WriteQuickKvwad(argv[2], recs, "1 entry of " + std::to_string(mb) + " MiB");
}

// --bare and --shared: N and MB from the command line, and the one stream of MB MiB of zeros.
int Hostile(int argc, char** argv, bool shared) {
  const long n = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : shared ? 1024 : 6;
  const long mb = argc >= 5 ? std::strtol(argv[4], nullptr, 10) : 1024;
  if (argc < 3 || argc > 5 || n < 1 || n > 65535 || mb < 1 || mb > 4000) {
    std::fprintf(stderr, "usage: realgen %s OUT.wad [N [MB]]   (N from 1 to 65535, MB from 1 to 4000)\n",
                 shared ? "--shared" : "--bare");
    return 2;
  }
  const TBytes stored = ZlibCompress(TBytes(static_cast<size_t>(mb) << 20, 0), 9);
  std::vector<TKvwadRecord> recs;
  char name[32];
  for (long i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "r%05ld", i);  // bare: detection reads it
    if (!shared || i == 0) {
      recs.push_back(KvwadStoredEntry(name, stored));
    } else {
      // The first record's data follows the directory.
      recs.push_back(KvwadRaw(name, static_cast<uint32_t>(8 + 24 * n), static_cast<uint32_t>(stored.size())));
    }
  }
  if (!WriteFile(argv[2], BuildKvwad(recs), "realgen")) return 1;
  std::printf("%ld %s of %ld MiB of zeros, %zu bytes stored each\n", n,
              shared ? "records sharing one stream" : "bare-named resources", mb, stored.size());
  return 0;
}

// --large: the scale-6 mix with every entry grown by PERCENT per cent, written straight into the
// archive (no loose tree: it would take as much disk again).
int Large(int argc, char** argv) {
  const long percent = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 170;
  if (argc < 3 || argc > 4 || percent < 100 || percent > 180) {
    std::fprintf(stderr, "usage: realgen --large OUT.wad [PERCENT]   (PERCENT from 100 to 180)\n");
    return 2;
  }
  std::vector<TEntry> entries = Resources(6, static_cast<double>(percent) / 100);
  std::vector<TKvwadRecord> recs;
  std::string folder;
  size_t total = 0;
  for (TEntry& e : entries) {
    if (e.folder != folder) {
      recs.push_back(KvwadSection(e.folder));
      folder = e.folder;
    }
    total += e.data.size();
    recs.push_back(KvwadEntry(std::move(e.name), std::move(e.data)));
  }
  return WriteQuickKvwad(argv[2], recs, std::to_string(entries.size()) + " entries, " + std::to_string(total) + " bytes");
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--large") return Large(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--bare") return Hostile(argc, argv, false);
  if (argc >= 2 && std::string_view(argv[1]) == "--shared") return Hostile(argc, argv, true);
  if (argc >= 2 && std::string_view(argv[1]) == "--tiny") return Tiny(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--big") return Big(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--anim") return Anim(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--huge") return Huge(argc, argv);
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: realgen OUT.wad DIR [SCALE]\n");
    return 2;
  }
  const int scale = argc == 4 ? std::atoi(argv[3]) : 1;
  if (scale < 1 || scale > 6) {  // 6 x 10,000 entries still fits a ZIP without ZIP64
    std::fprintf(stderr, "realgen: SCALE must be 1 to 6\n");
    return 2;
  }
  const std::vector<TEntry> entries = Resources(scale);

  std::vector<TKvwadRecord> recs;
  std::string folder;
  size_t total = 0;
  const std::string dir = argv[2];
  if (!MakeDir(dir)) return 1;
  for (const TEntry& e : entries) {
    if (e.folder != folder) {
      recs.push_back(KvwadSection(e.folder));
      folder = e.folder;
      if (!MakeDir(dir + "/" + folder)) return 1;
    }
    if (!WriteFile(dir + "/" + e.folder + "/" + e.name, e.data, "realgen")) return 1;
    recs.push_back(KvwadEntry(e.name, e.data));
    total += e.data.size();
  }
  TKvwadOptions opt;
  opt.level = 1;  // the input's own compression does not matter; keep generation quick
  if (!WriteFile(argv[1], BuildKvwad(recs, opt), "realgen")) return 1;
  std::printf("%zu entries, %zu bytes\n", entries.size(), total);
  return 0;
}

}  // namespace
}  // namespace pakmill

int main(int argc, char** argv) { return pakmill::Main(argc, argv); }
