// pakgen: writes sample and test archives for pakmill.
//
//   pakgen sample OUT.wad           a KVWAD archive with sections, Cyrillic names, sub-folders,
//                                   bare-named text, images, audio and nested archives
//   pakgen zip|pack|spak OUT.wad    the same resources as a ZIP, PACK or SPAK archive
//   pakgen fixture KIND OUT         small archives the command-line tests need (see kFixtures)
//   pakgen bench OUT.wad [MB [DIR]] a large mixed archive of at least MB megabytes (default
//                                   120); with DIR, the same resources also as files under DIR
//
// Everything is generated from fixed seeds, so every run writes the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive_builders.h"

namespace pakmill {
namespace {

using TBytes = std::vector<uint8_t>;

// ---- Resource contents ----

const char* const kWords[] = {"the",   "wall",   "texture", "of",    "door",   "light", "level", "monster", "ammo",
                              "shell", "health", "armor",   "key",   "secret", "sky",   "floor", "ceiling", "switch",
                              "lift",  "water",  "lava",    "grate", "metal",  "stone", "brick", "wood",    "fire"};

TBytes Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  int col = 0;
  while (s.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    s += w;
    col += static_cast<int>(std::strlen(w)) + 1;
    if (col > 60 || rng() % 17 == 0) {
      s += "\r\n";
      col = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(n);
  return Bytes(s);
}

TBytes Noise(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  TBytes r(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(r.data() + i, &v, 8);
  }
  for (; i < n; ++i) r[i] = static_cast<uint8_t>(rng());
  return r;
}


// A smooth picture with some grain, as game textures are: it deflates, but not to nothing.
uint8_t Pixel(int x, int y, int channel, std::mt19937& rng) {
  const double v = 128 + 60 * std::sin((x + 3 * channel) * 0.11) + 50 * std::cos((y - channel) * 0.07);
  return static_cast<uint8_t>(std::clamp<int>(static_cast<int>(v) + static_cast<int>(rng() % 3) - 1, 0, 255));
}

// Uncompressed true-colour Targa, top-left origin; 32 bits with an alpha channel.
TBytes Targa(int w, int h, bool alpha, uint32_t seed) {
  std::mt19937 rng(seed);
  TBytes b;
  PutTgaHeader(b, w, h, alpha ? 32 : 24);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) b.push_back(Pixel(x, y, c, rng));
      if (alpha) b.push_back(static_cast<uint8_t>((x + y) % 64 < 48 ? 255 : 0));
    }
  }
  return b;
}

// Uncompressed 24-bit Windows bitmap (rows bottom-up, padded to 4 bytes).
TBytes Bitmap(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t row = static_cast<uint32_t>((w * 3 + 3) & ~3);
  const uint32_t imageSize = row * static_cast<uint32_t>(h);
  TBytes b;
  PutBmpHeader(b, w, h, 24, 0, imageSize);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) b.push_back(Pixel(x, y, c, rng));
    }
    b.insert(b.end(), row - static_cast<uint32_t>(w * 3), 0);
  }
  return b;
}

// 8-bit mono PCM: a tone with hiss.
TBytes Wave(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  TBytes b = {'R', 'I', 'F', 'F'};
  Put32(b, static_cast<uint32_t>(36 + samples));
  PutText(b, "WAVEfmt ");
  Put32(b, 16);
  Put16(b, 1);  // PCM
  Put16(b, 1);  // mono
  Put32(b, 11025);
  Put32(b, 11025);
  Put16(b, 1);
  Put16(b, 8);
  PutText(b, "data");
  Put32(b, static_cast<uint32_t>(samples));
  for (size_t i = 0; i < samples; ++i) {
    const double v = 128 + 90 * std::sin(static_cast<double>(i) * 0.05) * std::sin(static_cast<double>(i) * 0.0007);
    b.push_back(static_cast<uint8_t>(std::clamp<int>(static_cast<int>(v) + static_cast<int>(rng() % 5) - 2, 0, 255)));
  }
  return b;
}

TBytes Midi() {
  TBytes b = {'M', 'T', 'h', 'd'};
  b.insert(b.end(), {0, 0, 0, 6, 0, 0, 0, 1, 0, 96});
  PutText(b, "MTrk");
  b.insert(b.end(), {0, 0, 0, 12, 0, 0x90, 60, 100, 96, 0x80, 60, 0, 0, 0xFF, 0x2F, 0});
  return b;
}

// An animated-texture package: a description and a sheet of four 16x16 frames side by side.
TBytes AnimPackage(uint32_t seed) {
  return BuildKvwad({KvwadSection("TEXT"), KvwadEntry("ANIM",
                                                      "resource=FIRE\r\n"
                                                      "framewidth=16\r\n"
                                                      "frameheight=16\r\n"
                                                      "framecount=4\r\n"
                                                      "waitcount=3\r\n"
                                                      "backanimation=0\r\n"),
                     KvwadSection("TEXTURES"), KvwadEntry("FIRE", Targa(64, 16, true, seed))});
}

// ---- The sample archive ----

struct TResource {
  std::string folder;  // "" or "A/B" (no trailing delimiter)
  std::string name;    // Windows-1251 bytes; KVWAD keeps at most 16 of them
  TBytes data;
};

std::vector<TResource> SampleResources() {
  return {
      {"", "README", Text(900, 1)},
      {"", "\xEE\xEF\xE8\xF1\xE0\xED\xE8\xE5.txt", Text(400, 2)},  // "описание.txt"
      {"TEXTURES", "WALL1", Targa(32, 32, false, 3)},
      {"TEXTURES", "FLOOR.bmp", Bitmap(24, 24, 4)},
      {"TEXTURES", "\xCA\xC8\xD0\xCF\xC8\xD7", Bitmap(16, 16, 5)},  // "КИРПИЧ", bare name
      {"TEXTURES", "anim\\FIRE_ANIM", AnimPackage(6)},              // sub-folder, nested KVWAD
      {"SOUNDS", "DOOR", Wave(6000, 7)},
      {"SOUNDS", "\xC2\xC7\xD0\xDB\xC2.wav", Wave(3000, 8)},  // "ВЗРЫВ.wav"
      {"MUSIC", "THEME", Midi()},
      {"MAPS", "MAP01", [] {
         TBytes b = Bytes(std::string("MAP\x01", 4));
         const TBytes body = Text(2000, 9);
         b.insert(b.end(), body.begin(), body.end());
         return b;
       }()},
      {"\xCA\xE0\xF0\xF2\xFB", "NOISE", Noise(5000, 10)},  // "Карты": incompressible data
      {"\xCA\xE0\xF0\xF2\xFB", "EMPTY.dat", {}},
  };
}

std::string PathName(const TResource& r) { return r.folder.empty() ? r.name : r.folder + "/" + r.name; }

TBytes BuildSampleKvwad(const std::vector<TResource>& res, int level = 6) {
  std::vector<TKvwadRecord> recs;
  std::string folder;
  for (const TResource& r : res) {
    if (r.folder != folder) {
      std::string section = r.folder;
      for (char& c : section) {
        if (c == '/') c = '\\';  // KVWAD reads "\" as the folder delimiter
      }
      recs.push_back(KvwadSection(section));
      folder = r.folder;
    }
    recs.push_back(KvwadEntry(r.name, r.data));
  }
  TKvwadOptions opt;
  opt.level = level;
  return BuildKvwad(recs, opt);
}

std::string Slashed(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

TBytes BuildSampleZip(const std::vector<TResource>& res) {
  std::vector<TZipEntry> entries;
  for (const TResource& r : res) {
    TZipEntry e;
    e.name = Slashed(PathName(r));
    e.data = r.data;
    e.method = r.data.empty() ? 0 : 8;
    entries.push_back(std::move(e));
  }
  return BuildZip(entries);
}

TBytes BuildSamplePak(const std::vector<TResource>& res, bool spak) {
  std::vector<TPakEntry> entries;
  for (const TResource& r : res) {
    TPakEntry e;
    e.name = Slashed(PathName(r));
    e.data = r.data;
    entries.push_back(std::move(e));
  }
  TPakOptions opt;
  opt.spak = spak;
  return BuildPak(entries, opt);
}

// ---- Fixtures for the command-line tests ----

TBytes FixtureCase() {
  return BuildKvwad({KvwadEntry("\xC0\xA8\x80.txt", "abc"), KvwadSection("TEXTURES"), KvwadEntry("WALL", "brick")});
}

// The second record names a folder only ("sub\"): it is listed with an empty name.
TBytes FixtureEmptyName() {
  return BuildKvwad({KvwadEntry("a.txt", "abc"), KvwadEntry("sub\\", "xyz"), KvwadEntry("b.txt", "de")});
}

TBytes FixtureEmpty() { return BuildKvwad({}); }

// The middle entry's zlib stream is damaged: it already fails when it is opened.
TBytes FixtureCorruptKvwad() {
  TBytes bad = ZlibCompress(Text(3000, 11));
  for (size_t i = 2; i < 12; ++i) bad[i] = 0xFF;  // reserved deflate block type
  return BuildKvwad({KvwadEntry("one.txt", "abc"), KvwadStoredEntry("two.txt", bad), KvwadEntry("three.txt", "xy")});
}

// The middle entry's deflate data is damaged but its size is known from the directory: it opens,
// and fails while it is being packed.
TBytes FixtureCorruptZip() {
  std::vector<TZipEntry> entries = {ZipStored("one.txt", "abc"), ZipDeflated("two.txt", std::string(3000, 'q')),
                                    ZipStored("three.txt", "xy")};
  TBytes z = BuildZip(entries);
  const std::string sig = std::string("PK\x03\x04", 4);
  for (size_t p = 0; p + 30 + 7 < z.size(); ++p) {
    if (std::memcmp(z.data() + p, sig.data(), 4) == 0 && std::memcmp(z.data() + p + 30, "two.txt", 7) == 0) {
      z[p + 30 + 7] = 0xFF;  // BTYPE 3: an invalid block
      break;
    }
  }
  return z;
}

// A KVWAD entry in a folder whose zlib stream fails in the middle, between two good entries.
TBytes FixtureBrokenMid() {
  TBytes bad = ZlibCompress(Text(200000, 12));
  for (size_t i = bad.size() / 2; i < bad.size() / 2 + 16; ++i) bad[i] = 0xFF;
  return BuildKvwad({KvwadEntry("one.txt", "abc"), KvwadSection("PICS"), KvwadStoredEntry("broken.txt", bad),
                     KvwadEntry("three.txt", "xy")});
}

// `count` entries named PREFIX0.bin, PREFIX1.bin, ... of `mib` MiB each: a random block of
// `blockSize` bytes over and over, quick to make, one byte changed so that no two are alike.
std::vector<TKvwadRecord> RepeatedBlockEntries(const std::string& prefix, int count, size_t mib, size_t blockSize,
                                               uint32_t seed) {
  const TBytes block = Noise(blockSize, seed);
  std::vector<TKvwadRecord> records;
  for (int i = 0; i < count; ++i) {
    TBytes data;
    data.reserve(mib << 20);
    while (data.size() < (mib << 20)) data.insert(data.end(), block.begin(), block.end());
    data[static_cast<size_t>(i)] ^= 0x5A;
    records.push_back(KvwadEntry(prefix + std::to_string(i) + ".bin", std::move(data)));
  }
  return records;
}

// Twelve entries of 8 MiB each that deflate fast and well (the block is within its window):
// enough for a limit on memory to bite at several threads while the run stays short.
TBytes FixtureLarge() { return BuildKvwad(RepeatedBlockEntries("big", 12, 8, 16 << 10, 5)); }

// Four 30 MiB entries that deflate cannot shrink (the block is beyond the reach of its window):
// stored, each larger than a worker holds in memory.
TBytes FixtureStoredLarge() {
  TKvwadOptions opt;
  opt.level = 1;
  return BuildKvwad(RepeatedBlockEntries("stored", 4, 30, 64 << 10, 6), opt);
}

// Names with "." and ".." segments, whole or in a folder, beside ordinary ones, in each kind of
// archive (a KVWAD folder comes from its section).
const char* const kDotNames[] = {"ok.txt", ".", "..", "S/..", "S/./x.txt", "../up.txt", "a/../b.txt", "..x.txt"};

TBytes FixtureDotsKvwad() {
  return BuildKvwad({KvwadEntry("ok.txt", "1"), KvwadEntry(".", "2"), KvwadEntry("..", "3"), KvwadSection("S"),
                     KvwadEntry("..", "4"), KvwadEntry(".", "5"), KvwadSection(".."), KvwadEntry("up.txt", "6"),
                     KvwadSection(""), KvwadEntry("..x.txt", "7")});
}

TBytes FixtureDotsZip() {
  std::vector<TZipEntry> entries;
  int n = 0;
  for (const char* name : kDotNames) entries.push_back(ZipStored(name, std::to_string(++n)));
  return BuildZip(entries);
}

TBytes FixtureDotsPack() {
  std::vector<TPakEntry> entries;
  int n = 0;
  for (const char* name : kDotNames) entries.push_back(PakEntry(name, std::to_string(++n)));
  return BuildPak(entries);
}

// ---- The benchmark archive ----

struct TBenchEntry {
  std::string path;  // with "/" delimiters
  TBytes data;
};

// A mix like real game data: many small text and script files, textures, sounds, some large
// already-compressed blobs (music, video) that must end up stored.
std::vector<TBenchEntry> BenchResources(size_t targetBytes) {
  std::vector<TBenchEntry> r;
  std::mt19937 rng(2024);
  size_t total = 0;
  for (uint32_t i = 0; total < targetBytes; ++i) {
    const uint32_t kind = rng() % 1000;
    TBenchEntry e;
    char name[64];
    if (kind < 450) {
      std::snprintf(name, sizeof name, "scripts/s%05u.txt", i);
      e.data = Text(500 + rng() % 16000, i);
    } else if (kind < 680) {
      const int w = 32 << (rng() % 4), h = 32 << (rng() % 4);
      std::snprintf(name, sizeof name, "textures/t%05u", i);  // bare: detected as .tga
      e.data = Targa(w, h, rng() % 2 == 0, i);
    } else if (kind < 800) {
      std::snprintf(name, sizeof name, "textures/b%05u.bmp", i);
      e.data = Bitmap(16 << (rng() % 4), 16 << (rng() % 4), i);
    } else if (kind < 920) {
      std::snprintf(name, sizeof name, "sounds/w%05u.wav", i);
      e.data = Wave(2000 + rng() % 80000, i);
    } else if (kind < 995) {
      std::snprintf(name, sizeof name, "music/m%05u.mp3", i);
      e.data = Noise(20000 + rng() % 200000, i);
    } else {
      std::snprintf(name, sizeof name, "video/v%05u.bik", i);
      e.data = Noise(1000000 + rng() % 3000000, i);
    }
    e.path = name;
    total += e.data.size();
    r.push_back(std::move(e));
  }
  return r;
}

TBytes BuildBenchKvwad(const std::vector<TBenchEntry>& entries) {
  std::vector<TKvwadRecord> recs;
  std::string folder;
  for (const TBenchEntry& e : entries) {
    const size_t slash = e.path.rfind('/');
    const std::string dir = e.path.substr(0, slash);
    if (dir != folder) {
      recs.push_back(KvwadSection(dir));
      folder = dir;
    }
    recs.push_back(KvwadEntry(e.path.substr(slash + 1), e.data));
  }
  TKvwadOptions opt;
  opt.level = 1;  // the input's own compression does not matter here; keep generation quick
  return BuildKvwad(recs, opt);
}

// ---- Files ----

bool MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    std::fprintf(stderr, "pakgen: cannot create \"%s\": %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

struct TFixture {
  const char* kind;
  std::function<TBytes()> build;
};

const TFixture kFixtures[] = {
    {"case", FixtureCase},
    {"emptyname", FixtureEmptyName},
    {"empty", FixtureEmpty},
    {"corrupt-kvwad", FixtureCorruptKvwad},
    {"corrupt-zip", FixtureCorruptZip},
    {"broken-mid", FixtureBrokenMid},
    {"large", FixtureLarge},
    {"stored-large", FixtureStoredLarge},
    {"dots-kvwad", FixtureDotsKvwad},
    {"dots-zip", FixtureDotsZip},
    {"dots-pack", FixtureDotsPack},
};

int Usage() {
  std::fprintf(stderr,
               "usage: pakgen sample|zip|pack|spak OUT.wad\n"
               "       pakgen fixture KIND OUT    (KIND: case, emptyname, empty, corrupt-kvwad, corrupt-zip,\n"
               "                                   broken-mid, large, stored-large, dots-kvwad,\n"
               "                                   dots-zip, dots-pack)\n"
               "       pakgen bench OUT.wad [MB [DIR]]\n");
  return 2;
}

int Main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "sample" || mode == "zip" || mode == "pack" || mode == "spak") {
    if (argc != 3) return Usage();
    const std::vector<TResource> res = SampleResources();
    const TBytes data = mode == "sample" ? BuildSampleKvwad(res)
                        : mode == "zip"  ? BuildSampleZip(res)
                                         : BuildSamplePak(res, mode == "spak");
    return WriteFile(argv[2], data, "pakgen") ? 0 : 1;
  }
  if (mode == "fixture") {
    if (argc != 4) return Usage();
    for (const TFixture& f : kFixtures) {
      if (f.kind == std::string_view(argv[2])) return WriteFile(argv[3], f.build(), "pakgen") ? 0 : 1;
    }
    return Usage();
  }
  if (mode == "bench") {
    if (argc > 5) return Usage();
    const long mb = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 120;
    if (mb <= 0) return Usage();
    const std::vector<TBenchEntry> entries = BenchResources(static_cast<size_t>(mb) << 20);
    if (!WriteFile(argv[2], BuildBenchKvwad(entries), "pakgen")) return 1;
    if (argc == 5) {
      const std::string dir = argv[4];
      for (const TBenchEntry& e : entries) {
        const std::string file = dir + "/" + e.path;
        if (!MakeDirs(file.substr(0, file.rfind('/'))) || !WriteFile(file, e.data, "pakgen")) return 1;
      }
    }
    size_t total = 0;
    for (const TBenchEntry& e : entries) total += e.data.size();
    std::printf("%zu entries, %zu bytes\n", entries.size(), total);
    return 0;
  }
  return Usage();
}

}  // namespace
}  // namespace pakmill

int main(int argc, char** argv) { return pakmill::Main(argc, argv); }
