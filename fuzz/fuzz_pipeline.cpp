// The whole run through the real binary's entry point, as a differential check: the input is
// written to a file and converted by RunPakmill three ways: on one thread, on three threads with
// a read-ahead budget so small that entries wait for their turn, and with every entry opened by
// its name (the reference way). The exit status, everything printed and the archive written
// must be the same every time (of a failed run, the by-name way may give another reason); any
// difference aborts. Every archive written must hold only safe names: each header name and
// Unicode Path name relative, without dot segments, drives or control bytes, and the two forms
// of each name agreeing (the Unicode Path name, mapped to Windows-1251, is the header name).
// The first byte picks the options.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/reference.h"
#include "pakmill/startup.h"
#include "sfs/sfs.h"
#include "shared/checksum.h"
#include "shared/safenames.h"
#include "shared/utils.h"
#include "support.h"

namespace {

struct TResult {
  int status = 0;
  std::string out, err, archive;
  bool written = false;
  bool operator==(const TResult&) const = default;
};

// A folder of this process's own for the input and the outputs, removed at exit.
struct TWorkDir {
  TWorkDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    do {
      path = (base / ("pakmill-fuzz-" + std::to_string(random()))).string();
    } while (!std::filesystem::create_directory(path));
  }
  ~TWorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& WorkDir() {
  static const TWorkDir dir;
  return dir.path;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
  return text;
}

TResult Run(const std::vector<std::string>& options, const std::string& input, bool byNameOnly, int64_t budget) {
  using namespace pakmill;
  const std::string out = WorkDir() + "/out.pk3";
  std::remove(out.c_str());
  std::vector<std::string> args = options;
  args.push_back(input);
  args.push_back(out);
  TRunSettings settings;
  settings.pipelineBudget = budget;
  settings.memoryBudget = fuzz::kFuzzMemoryBudget;
  // A registry of its own per run: the input is mounted afresh and closed with it.
  TSFSRegistry registry;
  SetUpRegistry(registry);
  TImagingState imaging;
  TStringConsole console;
  TResult r;
  r.status = RunPakmill(args, {registry, imaging, console, byNameOnly ? ConvertEachByName : nullptr}, settings);
  r.out = Replaced(console.FOut, out, "OUT");
  r.err = Replaced(console.FErr, out, "OUT");
  std::ifstream f(out, std::ios::binary);
  r.written = f.good();
  if (r.written) r.archive.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

// `got` must be `want` byte for byte; the reason a failure is given with may differ from the
// by-name reference (it meets the damage at another step) unless `exact`.
void Expect(const TResult& want, const TResult& got, const char* what, bool exact) {
  if (got.status == want.status && got.out == want.out && got.written == want.written &&
      got.archive == want.archive && (got.err == want.err || (!exact && want.status != 0))) {
    return;
  }
  std::fprintf(stderr, "%s differs from -j1\nstatus %d, %d\nstdout %s\n    vs %s\nstderr %s\n    vs %s\n", what,
               got.status, want.status, got.out.c_str(), want.out.c_str(), got.err.c_str(), want.err.c_str());
  std::abort();
}

[[noreturn]] void BadName(const char* what, std::string_view name) {
  std::fprintf(stderr, "archive written with %s: \"%.*s\"\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

// Walks the central directory of an archive pakmill wrote (no comment, no ZIP64) and checks the
// name rules on every entry, with the local header's copy of the name and extra field.
void CheckWrittenNames(std::string_view zip) {
  using namespace pakmill;
  auto u16 = [&](size_t at) {
    if (at + 2 > zip.size()) BadName("a cut header", "");
    return GetLE16(reinterpret_cast<const uint8_t*>(zip.data() + at));
  };
  auto u32 = [&](size_t at) {
    if (at + 4 > zip.size()) BadName("a cut header", "");
    return GetLE32(reinterpret_cast<const uint8_t*>(zip.data() + at));
  };
  if (zip.size() < 22) BadName("no end record", "");
  const size_t end = zip.size() - 22;
  const size_t count = u16(end + 10);
  size_t p = u32(end + 16);
  for (size_t i = 0; i < count; ++i) {
    const size_t nameLen = u16(p + 28), extraLen = u16(p + 30), commentLen = u16(p + 32);
    const size_t local = u32(p + 42);
    if (p + 46 + nameLen + extraLen > zip.size()) BadName("a cut central header", "");
    const std::string_view name = zip.substr(p + 46, nameLen);
    const std::string_view extra = zip.substr(p + 46 + nameLen, extraLen);
    if (u16(local + 26) != nameLen || u16(local + 28) != extraLen || local + 30 + nameLen + extraLen > zip.size() ||
        zip.substr(local + 30, nameLen) != name || zip.substr(local + 30 + nameLen, extraLen) != extra) {
      BadName("local and central names that differ", name);
    }
    if (!IsSafeEntryName(name)) BadName("an unsafe header name", name);
    std::string_view unicode;
    bool hasUnicode = false;
    for (size_t q = 0; q + 4 <= extra.size();) {
      const size_t len = u16(p + 46 + nameLen + q + 2);
      if (u16(p + 46 + nameLen + q) == 0x7075) {
        if (len < 5 || q + 4 + len > extra.size() || extra[q + 4] != 1) BadName("a bad Unicode Path field", name);
        if (u32(p + 46 + nameLen + q + 5) != Crc32(0, name.data(), name.size())) BadName("a wrong name CRC", name);
        unicode = extra.substr(q + 9, len - 5);
        hasUnicode = true;
      }
      q += 4 + len;
    }
    if (hasUnicode) {
      if (!IsSafeEntryName(unicode)) BadName("an unsafe Unicode Path name", unicode);
      if (!Utf8Matches1251(unicode, name)) BadName("a Unicode Path name that says another name", unicode);
    } else if (Cp1251ToUtf8(name) != name) {
      BadName("a name that is not ASCII but has no Unicode Path field", name);
    }
    p += 46 + nameLen + extraLen + commentLen;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pakmill::fuzz::FuzzInit();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<std::string> options;
  if (flags & 1) options.push_back("--apng");
  if (flags & 2) options.push_back("--tga");
  if (flags & 4) options.push_back("--recompress");
  if (flags & 8) options.push_back("--locase");
  if (flags & 16) options.push_back("--list");

  const std::string input = WorkDir() + "/in.wad";
  {
    std::ofstream f(input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    if (!f) std::abort();
  }
  options.push_back("-j1");
  const TResult one = Run(options, input, false, 0);
  if (one.written) CheckWrittenNames(one.archive);
  Expect(one, Run(options, input, true, 0), "every entry opened by name", false);
  options.back() = "-j3";
  Expect(one, Run(options, input, false, 4096), "-j3", true);
  return 0;
}
