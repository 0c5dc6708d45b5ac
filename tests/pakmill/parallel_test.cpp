// Whole runs at every thread count write the same bytes and print the same text as the plain
// sequential run that opens every entry by its virtual name: on archives of every kind, with
// every option, with failures in the middle, with entries that must go the ordinary way, and
// with a memory budget so small that entries wait for it or are streamed alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_builders.h"
#include "pakmill/pakmill.h"
#include "pakmill/pipeline.h"
#include "pakmill/reference.h"
#include "platform/platform.h"
#include "sfs/sfs.h"
#include "pakmill/startup.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace pakmill {
namespace {

using TBytes = std::vector<uint8_t>;

// ---- Content ----

TBytes Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"wall", "door", "light", "\xEF\xF0\xE8", "level", "=", "12", "\r\n"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    s += kWords[(seed >> 24) % std::size(kWords)];
    s += ' ';
  }
  s.resize(n);
  return TBytes(s.begin(), s.end());
}

TBytes Noise(size_t n, uint32_t seed) {
  TBytes d(n);
  for (auto& b : d) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return d;
}

TBytes Tga(int w, int h, int bits, uint32_t seed) {
  TBytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
              static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(bits),
              static_cast<uint8_t>(bits == 32 ? 0x28 : 0x20)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      b.push_back(static_cast<uint8_t>(x * 3 + (seed >> 30)));
      b.push_back(static_cast<uint8_t>(y * 5));
      b.push_back(static_cast<uint8_t>(128 + 100 * std::sin((x + y) * 0.2)));
      if (bits == 32) b.push_back(static_cast<uint8_t>((x + y) % 7 == 0 ? 0 : 255));
    }
  }
  return b;
}

TBytes Bmp(int w, int h) {
  const uint32_t row = static_cast<uint32_t>((w * 3 + 3) & ~3), image = row * static_cast<uint32_t>(h);
  TBytes b;
  PutBmpHeader(b, w, h, 24, 0, image);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 3; ++x) b.push_back(static_cast<uint8_t>(x ^ y));
    b.insert(b.end(), row - static_cast<uint32_t>(w * 3), 0);
  }
  return b;
}

TBytes AnimPackage(int frames, int side) {
  char desc[160];
  std::snprintf(desc, sizeof desc, "resource=SHEET\r\nframewidth=%d\r\nframeheight=%d\r\nframecount=%d\r\nwaitcount=2\r\n",
                side, side, frames);
  return BuildKvwad({KvwadSection("TEXT"), KvwadEntry("ANIM", std::string_view(desc)), KvwadSection("TEXTURES"),
                     KvwadEntry("SHEET", Tga(side * frames, side, 32, 5))});
}

struct TItem {
  std::string folder;
  std::string name;
  TBytes data;
};

// Every kind of entry the driver treats differently, many small ones between them (so that the
// workers finish out of order), and a few above a MiB (read ahead of their turn).
std::vector<TItem> Items() {
  std::vector<TItem> r = {
      {"TEXT", "readme", Text(3000, 1)},
      {"TEXT", "\xD2\xE5\xEA\xF1\xF2", Text(700, 2)},  // Cyrillic, bare
      {"TEXT", "notes.txt", Text(90, 3)},
      {"TEXTURES", "WALL1", Tga(64, 48, 32, 4)},  // bare: .tga
      {"TEXTURES", "wall2.tga", Tga(40, 40, 24, 5)},
      {"TEXTURES", "FLOOR.bmp", Bmp(33, 17)},
      {"TEXTURES", "DUP.txt", Text(100, 6)},
      {"ANIM", "FIRE", AnimPackage(4, 16)},  // bare: .wad, an animated texture
      {"ANIM", "broken.wad", BuildKvwad({KvwadEntry("X", std::string_view("no description"))})},
      {"DATA", "empty.dat", {}},
      {"DATA", "tiny", Text(5, 7)},
      {"DATA", "noise.bin", Noise(300000, 8)},  // stored
      {"DATA", "big.txt", Text((1u << 20) + 5000, 9)},
      {"DATA", "big2", Noise((1u << 20) + 7000, 10)},
      {"TEXTURES", "dup.TXT", Text(120, 11)},  // the same name again: both open the later one
      {"DATA", "sub\\deep", Text(400, 12)},
  };
  for (int i = 0; i < 120; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%d", i);
    r.push_back({"MANY", name, i % 3 == 0 ? Noise(50 + i * 7, i) : Text(30 + i * 11, i)});
  }
  return r;
}

TBytes AsKvwad(const std::vector<TItem>& items) {
  std::vector<TKvwadRecord> recs;
  std::string folder = "?";
  for (const TItem& it : items) {
    if (it.folder != folder) recs.push_back(KvwadSection(folder = it.folder));
    recs.push_back(KvwadEntry(it.name, it.data));
  }
  return BuildKvwad(recs);
}

TZipEntry ZipOf(std::string name, TBytes data, uint16_t method = 8) {
  TZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

TBytes AsZip(const std::vector<TItem>& items) {
  std::vector<TZipEntry> entries;
  entries.push_back(ZipOf("folder/", {}, 0));  // listed with an empty name
  for (size_t i = 0; i < items.size(); ++i) {
    std::string name = items[i].folder + "/" + items[i].name;
    std::replace(name.begin(), name.end(), '\\', '/');
    entries.push_back(ZipOf(name, items[i].data, static_cast<uint16_t>(i % 4 == 0 ? 0 : 8)));
  }
  return BuildZip(entries);
}

TBytes AsPak(const std::vector<TItem>& items) {
  std::vector<TPakEntry> entries;
  for (const TItem& it : items) {
    std::string name = it.folder + "/" + it.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    TPakEntry e;
    e.name = name;
    e.data = it.data;
    entries.push_back(std::move(e));
  }
  return BuildPak(entries);
}

// ---- Runs ----

// What a run tells its observer, one line per call.
class TRecordingObserver final : public TRunObserver {
 public:
  void Started(int64_t listed, int64_t entries) override {
    FLog += "started " + std::to_string(listed) + " " + std::to_string(entries) + "\n";
  }
  void EntryWritten(int64_t index, const TFileInfo& r) override {
    FLog += std::to_string(index) + " " + r.name + " in " + std::to_string(r.sourceSize) + " out " +
            std::to_string(r.size) + " packed " + std::to_string(r.pksize) + " at " + std::to_string(r.pkofs) +
            " method " + std::to_string(r.method) + " " + (r.mark != nullptr ? r.mark : "-") + "\n";
  }
  std::string FLog;
};

struct TResult {
  int status = 0;
  std::string out, err;
  bool written = false;
  TBytes archive;
  std::string observed;  // what the observer was told
  bool operator==(const TResult&) const = default;
};

class ParallelRun : public ::testing::Test {
 protected:
  // `mode`: "reference" is the plain conversion step (reference.h); anything else is an option.
  TResult RunWith(const std::string& input, const std::vector<std::string>& options, const std::string& mode,
                  int64_t budget = 0) {
    const std::string out = FDir.Path() + "/out" + std::to_string(FRuns++) + ".pk3";
    std::vector<std::string> args = options;
    TRunSettings settings;
    settings.pipelineBudget = budget;
    if (mode != "reference") args.push_back(mode);
    args.push_back(input);
    args.push_back(out);
    TStringConsole console;
    TImagingState imaging;
    TSFSRegistry registry;  // as the program makes its own
    SetUpRegistry(registry);
    TRecordingObserver observer;
    settings.observer = &observer;
    TResult r;
    const TConvertEntries step = mode == "reference" ? ConvertEachByName : nullptr;
    r.status = RunPakmill(args, {registry, imaging, console, step}, settings);
    r.observed = observer.FLog;
    r.out = console.FOut;
    // The output name differs from run to run; so do the names of the temporary files.
    for (size_t at; (at = r.out.find(out)) != std::string::npos;) r.out.replace(at, out.size(), "OUT");
    r.err = console.FErr;
    for (size_t at; (at = r.err.find(out)) != std::string::npos;) r.err.replace(at, out.size(), "OUT");
    std::ifstream f(out, std::ios::binary);
    r.written = f.good();
    if (r.written) r.archive.assign(std::istreambuf_iterator<char>(f), {});
    return r;
  }

  // Every thread count and a budget that makes entries wait, against the reference.
  void ExpectSameEverywhere(const std::string& input, const std::vector<std::string>& options) {
    const TResult ref = RunWith(input, options, "reference");
    struct {
      const char* mode;
      int64_t budget;
    } const kModes[] = {{"--jobs=1", 0}, {"-j2", 0}, {"--jobs=8", 0}, {"-j3", 4096}, {"--jobs=1", 4096}};
    for (const auto& m : kModes) {
      SCOPED_TRACE(std::string(m.mode) + " budget " + std::to_string(m.budget));
      const TResult got = RunWith(input, options, m.mode, m.budget);
      EXPECT_EQ(got.status, ref.status);
      EXPECT_EQ(got.out, ref.out);
      EXPECT_EQ(got.err, ref.err);
      EXPECT_EQ(got.written, ref.written);
      EXPECT_EQ(got.observed, ref.observed);
      EXPECT_TRUE(got.archive == ref.archive) << "the archives differ";
    }
    FLast = ref;
  }

  testing::TTempDir FDir;
  int FRuns = 0;
  TResult FLast;
};

// Each archive kind with each option set, as a case of its own, so that ctest runs them at once.
struct TKindAndOptions {
  const char* kind;  // "kv", "zip" or "pak"
  std::vector<std::string> options;
};

void PrintTo(const TKindAndOptions& c, std::ostream* os) {
  *os << c.kind;
  for (const std::string& o : c.options) *os << " " << o;
}

class ParallelRunOfEveryKind : public ParallelRun, public ::testing::WithParamInterface<TKindAndOptions> {};

TEST_P(ParallelRunOfEveryKind, SameBytesAndText) {
  const std::vector<TItem> items = Items();
  const std::string kind = GetParam().kind;
  const TBytes data = kind == "kv" ? AsKvwad(items) : kind == "zip" ? AsZip(items) : AsPak(items);
  const std::vector<std::string>& options = GetParam().options;
  ExpectSameEverywhere(FDir.WriteFile(kind + ".wad", data), options);
  EXPECT_EQ(FLast.status, 0) << FLast.err;
  EXPECT_NE(FLast.out.find(" files processed."), std::string::npos);
  // The observer heard of the start and then of every entry, in order; an APNG only when asked.
  const std::string& seen = FLast.observed;
  ASSERT_EQ(seen.rfind("started ", 0), 0u) << seen;
  const int64_t entries = std::stoll(seen.substr(seen.find(' ', 8) + 1));
  EXPECT_GE(entries, static_cast<int64_t>(items.size()));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), entries + 1) << seen;
  EXPECT_NE(seen.find("\n0 "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" at 0 method "), std::string::npos) << seen;
  if (options.empty()) {
    EXPECT_EQ(seen.find(" APNG\n"), std::string::npos) << seen;
    return;
  }
  EXPECT_NE(seen.find(" APNG\n"), std::string::npos) << seen;
  // The options did something: the animated texture became an APNG, the broken package's
  // rejection is inside its line.
  EXPECT_NE(FLast.out.find("ANIM/FIRE.wad  "), std::string::npos);
  EXPECT_NE(FLast.out.find("APNG "), std::string::npos);
  EXPECT_NE(FLast.out.find("has invalid INI"), std::string::npos);
}

std::vector<TKindAndOptions> EveryKindAndOptionSet() {
  const std::vector<std::vector<std::string>> kOptionSets = {
      {"--apng", "--tga"}, {"--apng", "--tga", "--recompress", "--aggressive", "--locase"}, {}};
  std::vector<TKindAndOptions> r;
  for (const char* kind : {"kv", "zip", "pak"}) {
    for (const auto& options : kOptionSets) r.push_back({kind, options});
  }
  return r;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelRunOfEveryKind, ::testing::ValuesIn(EveryKindAndOptionSet()),
                         [](const ::testing::TestParamInfo<TKindAndOptions>& p) {
                           const size_t n = p.param.options.size();
                           return std::string(p.param.kind) + (n == 0 ? "_plain" : n == 2 ? "_apng_tga" : "_every_option");
                         });

// Where the stored data of the entry record `name` begins in a KVWAD archive.
uint32_t StoredOffset(const TBytes& kv, std::string_view name) {
  const size_t count = kv[6] | kv[7] << 8;
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = kv.data() + 8 + 24 * r;
    if (std::string_view(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 16)) == name) {
      return rec[16] | rec[17] << 8 | rec[18] << 16 | static_cast<uint32_t>(rec[19]) << 24;
    }
  }
  ADD_FAILURE() << "no record " << name;
  return 0;
}

// A damaged entry in the middle: the run stops there with the same text and status, and writes
// nothing, however many entries after it were already done.
TEST_F(ParallelRun, FailureInTheMiddleEndsTheSameWay) {
  const TBytes good = AsKvwad(Items());
  TBytes kv = good;
  // Corrupt zlib data of "notes.txt", a small entry read in its turn.
  const uint32_t ofs = StoredOffset(kv, "notes.txt");
  kv[ofs + 4] ^= 0xFF;
  kv[ofs + 5] ^= 0x55;
  const std::string input = FDir.WriteFile("bad.wad", kv);
  ExpectSameEverywhere(input, {});
  EXPECT_EQ(FLast.status, 1);
  EXPECT_FALSE(FLast.written);
  EXPECT_NE(FLast.out.find("TEXT/\xD2\xE5\xEA\xF1\xF2.txt"), std::string::npos);
  EXPECT_EQ(FLast.out.find("notes.txt"), std::string::npos);

  // A wrong Adler-32 at the end of "big2", one of the largest entries, which a worker inflates
  // ahead of its turn: the run still stops at that entry, after everything before it.
  kv = good;
  const uint32_t big = StoredOffset(kv, "big2");
  kv[big + 600000] ^= 0x01;
  ExpectSameEverywhere(FDir.WriteFile("bad2.wad", kv), {"--tga"});
  EXPECT_EQ(FLast.status, 1);
  EXPECT_NE(FLast.out.find("DATA/big.txt"), std::string::npos);
  EXPECT_EQ(FLast.out.find("DATA/big2"), std::string::npos);
  // The entry's own fault, not the registry's "file not found".
  EXPECT_NE(FLast.err.find("pakmill: DATA/big2: data error"), std::string::npos) << FLast.err;

  // A ZIP entry whose recorded CRC is wrong fails while it is packed, after its progress head.
  std::vector<TZipEntry> zip = {ZipDeflated("a.txt", "first entry, fine"), ZipDeflated("b.txt", "second entry"),
                                ZipDeflated("c.txt", "third entry")};
  zip[1].crc = 0x12345678;
  ExpectSameEverywhere(FDir.WriteFile("crc.wad", BuildZip(zip)), {});
  EXPECT_EQ(FLast.status, 1);
  EXPECT_NE(FLast.out.find("b.txt  12 ... "), std::string::npos);
  EXPECT_NE(FLast.err.find("CRC mismatch"), std::string::npos);
}

// With no temporary file to be had, entries beyond the memory limits are done again by the
// reading thread and streamed in their turn, with the same bytes and text at every thread count.
TEST_F(ParallelRun, EntriesThatCannotBeHeldAreStreamedTheSame) {
  {
    const testing::TScopedEnv noTemp(platform::TempFolderVariable(), FDir.Path() + "/no-such-folder");
    ExpectSameEverywhere(FDir.WriteFile("nospill.wad", AsKvwad(Items())), {"--apng", "--tga"});
  }
  EXPECT_EQ(FLast.status, 0) << FLast.err;
  EXPECT_NE(FLast.out.find("DATA/big.txt  "), std::string::npos) << FLast.out;
}

// An entry whose own name holds the name separator ("inner.wad::x.txt") is written with its own
// data, not with that of x.txt inside the nested inner.wad, the same way on every path.
TEST_F(ParallelRun, NamesHoldingTheSeparatorKeepTheirOwnData) {
  const TBytes inner = BuildKvwad({KvwadEntry("x.txt", std::string_view("inside the nested archive"))});
  std::vector<TZipEntry> zip = {ZipDeflated("first.txt", "one"), ZipOf("inner.wad", inner),
                                ZipDeflated("inner.wad::x.txt", "the outer entry of that name"),
                                ZipDeflated(":lead.txt", "a leading colon")};
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "after%d.txt", i);
    zip.push_back(ZipDeflated(name, std::string(static_cast<size_t>(i) * 13, 'z')));
  }
  ExpectSameEverywhere(FDir.WriteFile("nested.wad", BuildZip(zip)), {});
  EXPECT_EQ(FLast.status, 0) << FLast.err;
  EXPECT_NE(FLast.out.find("[3/44]: inner.wad::x.txt  28 ... "), std::string::npos) << FLast.out;
  EXPECT_NE(FLast.out.find("[4/44]: :lead.txt  15 ... "), std::string::npos) << FLast.out;
}

// zlib streams that the one-call inflater leaves to the streaming one (a header asking for a
// small window, a preset dictionary), or that it must take only up to their end (bytes after
// it), convert as they do when opened by name, on every path.
TEST_F(ParallelRun, StreamsLeftToTheStreamingInflaterConvertTheSame) {
  const TBytes text = Text(300000, 21);
  TBytes trailing = ZlibCompress(text, 9);
  trailing.insert(trailing.end(), {'P', 'K', 1, 2});
  TBytes dictionary = ZlibCompress(text, 9);
  dictionary.at(1) = 0xBB;  // FDICT, check bits still right: inflating stops there
  std::vector<TKvwadRecord> recs = {KvwadSection("DATA"),
                                    KvwadStoredEntry("small_window.txt", ZlibCompress(text, 9, 9)),
                                    KvwadStoredEntry("trailing.txt", trailing), KvwadEntry("plain.txt", text)};
  for (int i = 0; i < 30; ++i) recs.push_back(KvwadEntry(std::string("t") + std::to_string(i) + ".txt", Text(500 + i, i)));
  ExpectSameEverywhere(FDir.WriteFile("windows.wad", BuildKvwad(recs)), {});
  EXPECT_EQ(FLast.status, 0) << FLast.err;
  const std::string size = std::to_string(text.size());
  for (const char* name : {"small_window.txt", "trailing.txt", "plain.txt"}) {
    EXPECT_NE(FLast.out.find(std::string("DATA/") + name + "  " + size + " ... "), std::string::npos) << name;
  }

  recs.push_back(KvwadStoredEntry("dictionary.txt", dictionary));
  ExpectSameEverywhere(FDir.WriteFile("dictionary.wad", BuildKvwad(recs)), {});
  EXPECT_EQ(FLast.status, 1);
  EXPECT_NE(FLast.out.find("DATA/t29.txt"), std::string::npos);
}

// ---- The thread count on the command line ----

TEST(ParseJobs, ValidCountsAndEverythingElseUnknown) {
  const struct {
    const char* arg;
    int jobs;  // 0: the argument is an unknown option
  } kCases[] = {{"--jobs=1", 1}, {"--jobs=16", 16}, {"-j3", 3}, {"-j1024", 1024}, {"--jobs=007", 7},
                {"--jobs=0", 0}, {"--jobs=-2", 0}, {"--jobs=", 0},   {"--jobs=x", 0},   {"--jobs=2x", 0},
                {"--jobs=+2", 0}, {"--jobs= 2", 0}, {"-j", 0},       {"-j0", 0},        {"-j-1", 0},
                {"-jx", 0},       {"--jobs", 0},    {"--jobs=1025", 0}, {"--jobs=99999999999", 0}, {"-J2", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    TRunSettings s;
    TStringConsole console;
    TImagingState imaging;
    const std::vector<std::string> args = {c.arg, "a.wad"};
    const std::optional<int> status = ParseCommandLine(args, s, console, imaging);
    if (c.jobs == 0) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(console.FOut, std::string("unknown option: \"") + c.arg + "\"\n");
    } else {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(s.jobs, c.jobs);
      EXPECT_EQ(s.infname, "a.wad");
      EXPECT_EQ(console.FOut, "");
    }
  }
  // The later one wins, like any setting given twice; after "--" it is a file name.
  TRunSettings s;
  TStringConsole console;
  TImagingState imaging;
  const std::vector<std::string> args = {"-j2", "--jobs=5", "a.wad", "--", "-j3"};
  EXPECT_EQ(ParseCommandLine(args, s, console, imaging), std::nullopt);
  EXPECT_EQ(s.jobs, 5);
  EXPECT_EQ(s.outfname, "-j3");
  EXPECT_GE(EffectiveJobs(0), 1);
  EXPECT_EQ(EffectiveJobs(7), 7);
}

// ---- Several runs in one process ----

// POSIX only: the reference is the program started as a process of its own, through the shell.
// (The Windows build's command-line tests compare its program with the Linux one.)
#ifndef _WIN32

// A run holds no state but what its caller gives it: runs with different options and thread
// counts, one after the other in one process and two at once on two threads, each write the
// bytes and print the text that the program writes and prints when it is started afresh.
class RunsInOneProcess : public ParallelRun {
 protected:
  // The program itself, as a process of its own, on the same input and output names.
  TResult Fresh(const std::vector<std::string>& args, const std::string& out) {
    const char* bin = std::getenv("PAKMILL_BIN");
    std::string cmd = std::string("'") + bin + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " '" + out + "' >'" + out + ".stdout' 2>'" + out + ".stderr' </dev/null";
    TResult r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out + ".stdout");
    r.err = Slurp(out + ".stderr");
    std::ifstream f(out, std::ios::binary);
    r.written = f.good();
    if (r.written) r.archive.assign(std::istreambuf_iterator<char>(f), {});
    Normalise(r, out);
    return r;
  }
  // The same arguments through RunPakmill, on a registry and an imaging state of its own.
  static TResult InProcess(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all = args;
    all.push_back(out);
    TStringConsole console;
    TImagingState imaging;
    TSFSRegistry registry;
    SetUpRegistry(registry);
    TResult r;
    r.status = RunPakmill(all, {registry, imaging, console});
    r.out = console.FOut;
    r.err = console.FErr;
    std::ifstream f(out, std::ios::binary);
    r.written = f.good();
    if (r.written) r.archive.assign(std::istreambuf_iterator<char>(f), {});
    Normalise(r, out);
    return r;
  }
  static std::string Slurp(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Normalise(TResult& r, const std::string& out) {
    for (std::string* text : {&r.out, &r.err}) {
      for (size_t at; (at = text->find(out)) != std::string::npos;) text->replace(at, out.size(), "OUT");
    }
  }
  static void ExpectSame(const TResult& got, const TResult& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.written, want.written);
    EXPECT_TRUE(got.archive == want.archive) << "the archives differ";
  }
};

TEST_F(RunsInOneProcess, EachRunEqualsAFreshProcess) {
  ASSERT_NE(std::getenv("PAKMILL_BIN"), nullptr);
  // Every kind of entry, without the largest ones and most of the many small ones: what is
  // tested here is what a run keeps between runs, not the pipeline.
  std::vector<TItem> items;
  for (TItem& it : Items()) {
    if (it.data.size() < 200000 && (it.folder != "MANY" || items.size() % 8 == 0)) items.push_back(std::move(it));
  }
  const std::string kv = FDir.WriteFile("in.wad", AsKvwad(items));
  const std::string zip = FDir.WriteFile("zip.wad", AsZip(items));
  const std::string pak = FDir.WriteFile("pak.wad", AsPak(items));
  // Options that set the imaging state ("--aggressive"), the converters, the names, the thread
  // count and the kind of input all differ from one run to the next.
  const std::vector<std::vector<std::string>> kRuns = {
      {"--apng", "--tga", "--aggressive", "-j3", kv},
      {"-j1", kv},
      {"--recompress", "--locase", "-j2", zip},
      {"--apng", "--tga", "--recompress", "--jobs=4", pak},
      {"--tga", "--nocase", "-j1", zip},
      {"--apng", "--aggressive", "--recompress", "-j2", kv},
  };
  std::vector<TResult> fresh;
  for (size_t i = 0; i < kRuns.size(); ++i) {
    fresh.push_back(Fresh(kRuns[i], FDir.Path() + "/fresh" + std::to_string(i) + ".pk3"));
    ASSERT_EQ(fresh.back().status, 0) << fresh.back().err;
  }
  // The options do something, so a run that kept another's would be seen.
  EXPECT_NE(fresh[0].out.find("APNG "), std::string::npos);
  EXPECT_FALSE(fresh[0].archive == fresh[1].archive);
  EXPECT_FALSE(fresh[1].archive == fresh[5].archive);
  // One after the other, twice over, so that every run follows one with other options.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kRuns.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i) + " of round " + std::to_string(round));
      ExpectSame(InProcess(kRuns[i], FDir.Path() + "/seq" + std::to_string(round) + "_" + std::to_string(i) + ".pk3"),
                 fresh[i]);
    }
  }
  // Two at once, each pair of different runs.
  for (size_t i = 0; i + 1 < kRuns.size(); ++i) {
    const size_t j = i + 1;
    SCOPED_TRACE("runs " + std::to_string(i) + " and " + std::to_string(j) + " at once");
    TResult a, b;
    std::thread other([&] { b = InProcess(kRuns[j], FDir.Path() + "/par_b" + std::to_string(j) + ".pk3"); });
    a = InProcess(kRuns[i], FDir.Path() + "/par_a" + std::to_string(i) + ".pk3");
    other.join();
    ExpectSame(a, fresh[i]);
    ExpectSame(b, fresh[j]);
  }
}
#endif  // _WIN32

// Holds the run at its first written entry until released: its temporary file exists meanwhile.
class TPausingObserver final : public TRunObserver {
 public:
  void Started(int64_t, int64_t) override {}
  void EntryWritten(int64_t, const TFileInfo&) override {
    std::unique_lock lock(FMutex);
    FPaused = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FReleased; });
  }
  void WaitUntilPaused() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return FPaused; });
  }
  void Release() {
    std::lock_guard lock(FMutex);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FPaused = false;
  bool FReleased = false;
};

// Two runs at once in one process, the one started first still writing when the other has
// finished: the interrupt cleanup then removes the unfinished run's temporary file, and leaves
// the finished run's archive and the unfinished run's old output alone.
TEST(RunsAtOnce, TheInterruptCleanupRemovesOnlyTheUnfinishedRunsFile) {
  testing::TTempDir dir;
  std::vector<TItem> items;
  for (uint32_t i = 0; i < 24; ++i) items.push_back({"TEXT", "t" + std::to_string(i) + ".txt", Text(20000, i)});
  const std::string input = dir.WriteFile("in.wad", AsKvwad(items));
  const std::string finished = dir.Path() + "/finished.pk3";
  const std::string unfinished = dir.WriteFile("unfinished.pk3", "old");
  // The status and standard error of a run writing `out`.
  auto run = [&](const std::string& out, TRunObserver* observer) {
    TStringConsole console;
    TImagingState imaging;
    TSFSRegistry registry;
    SetUpRegistry(registry);
    TRunSettings settings;
    settings.observer = observer;
    const std::vector<std::string> args = {"-j2", input, out};
    const int status = RunPakmill(args, {registry, imaging, console}, settings);
    return std::pair(status, console.FErr);
  };
  TPausingObserver pause;
  std::pair<int, std::string> unfinishedRun;
  std::thread first([&] { unfinishedRun = run(unfinished, &pause); });
  pause.WaitUntilPaused();
  EXPECT_EQ(run(finished, nullptr), std::pair(0, std::string()));
  platform::internal::RemoveLiveTempFiles();
  pause.Release();
  first.join();
  // Its file gone, the unfinished run cannot put its archive in place: it fails, and the old
  // output stays. (The names are looked at once it has ended: Windows keeps a deleted file's
  // name until its last handle closes.)
  EXPECT_NE(unfinishedRun.first, 0);
  EXPECT_NE(unfinishedRun.second.find("its temporary file"), std::string::npos) << unfinishedRun.second;
  std::ifstream old(std::filesystem::u8path(unfinished), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir.Path()))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"finished.pk3", "in.wad", "unfinished.pk3"}));
}

}  // namespace
}  // namespace pakmill
