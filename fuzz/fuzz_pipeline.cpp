// The whole run through the real binary's entry point, as a differential check: the input is
// written to a file and converted by RunPakmill three ways: on one thread, on three threads with
// a read-ahead budget so small that entries wait for their turn, and with every entry opened by
// its name (the reference way). The exit status, everything printed and the archive written
// must be the same every time (of a failed run, the by-name way may give another reason); any
// difference aborts. The first byte picks the options.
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
#include "pakmill/startup.h"
#include "sfs/sfs.h"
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
  settings.byNameOnly = byNameOnly;
  settings.pipelineBudget = budget;
  // A registry of its own per run: the input is mounted afresh and closed with it.
  TSFSRegistry registry;
  InitSubsystems(registry);
  TImagingState imaging;
  TStringConsole console;
  TResult r;
  r.status = RunPakmill(args, {registry, imaging, console}, settings);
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
  Expect(one, Run(options, input, true, 0), "every entry opened by name", false);
  options.back() = "-j3";
  Expect(one, Run(options, input, false, 4096), "-j3", true);
  return 0;
}
