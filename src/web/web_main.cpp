// The page's entry point into the core: one conversion per module instance, the same run as the
// command line's (same arguments, same texts), with what the run prints and what its observer
// hears handed to the page's script as they happen. The script mounts the input and the output
// folder and calls pakmill_web_run once; the module is then dropped.
#include <emscripten.h>
#include <sys/stat.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"
#include "pakmill/zipwriter.h"
#include "platform/platform.h"
#include "sfs/sfs.h"
#include "shared/membudget.h"

// The script's side (web/pakmill-module.js sets Module.pakmill to an object with these).
// Sizes and offsets go as doubles: they are below 2^53, and need no 64-bit integers in the page.
// clang-format off
EM_JS(void, pakmill_js_text, (int stream, const char* text, int length), {
  if (Module.pakmill) Module.pakmill.text(stream, HEAPU8.slice(text, text + length));
});
EM_JS(void, pakmill_js_started, (double listed, double entries), {
  if (Module.pakmill) Module.pakmill.started(listed, entries);
});
EM_JS(void, pakmill_js_entry, (double index, const char* name, int nameLength, const char* unicodeName,
                               int unicodeLength, double sourceSize, double size, double packed, double offset,
                               int method, const char* mark), {
  if (Module.pakmill) {
    Module.pakmill.entry({
      index: index,
      name: HEAPU8.slice(name, name + nameLength),
      unicodeName: HEAPU8.slice(unicodeName, unicodeName + unicodeLength),
      sourceSize: sourceSize, size: size, packed: packed, offset: offset, method: method,
      mark: mark ? UTF8ToString(mark) : ""
    });
  }
});
// clang-format on

namespace {

// Standard output and error, byte for byte, as the page's script gets them; names as into a
// file (raw Windows-1251), the script shows them in its own way.
class TPageConsole final : public pakmill::TConsole {
 public:
  void Out(std::string_view text) override { Put(1, text); }
  void Err(std::string_view text) override { Put(2, text); }

 private:
  static void Put(int stream, std::string_view text) {
    if (!text.empty()) pakmill_js_text(stream, text.data(), static_cast<int>(text.size()));
  }
};

class TPageObserver final : public pakmill::TRunObserver {
 public:
  void Started(int64_t listed, int64_t entries) override {
    pakmill_js_started(static_cast<double>(listed), static_cast<double>(entries));
  }
  void EntryWritten(int64_t index, const pakmill::TFileInfo& r) override {
    pakmill_js_entry(static_cast<double>(index), r.name.data(), static_cast<int>(r.name.size()),
                     r.unicodeName.data(), static_cast<int>(r.unicodeName.size()),
                     static_cast<double>(r.sourceSize), static_cast<double>(r.size), static_cast<double>(r.pksize),
                     static_cast<double>(r.pkofs), r.method, r.mark);
  }
};

}  // namespace

// `args`: the command line's arguments after the program name, each ended by a zero byte, and
// the list by an empty one. Returns the run's exit status.
extern "C" EMSCRIPTEN_KEEPALIVE int pakmill_web_run(const char* args) {
  // The file system starts with a umask of 0777, which would give the archive mode 0000.
  ::umask(022);
  std::vector<std::string> argv;
  for (const char* p = args; *p != '\0'; p += argv.back().size() + 1) argv.emplace_back(p);
  TPageConsole console;
  try {
    pakmill::TSFSRegistry registry;
    pakmill::SetUpRegistry(registry);
    pakmill::TImagingState imaging;
    TPageObserver observer;
    pakmill::TRunSettings settings;
    settings.observer = &observer;
    // The module's environment (Module.ENV, set by the script before the run) has the same
    // memory budget setting as the command line's.
    settings.memoryBudgetSetting = pakmill::platform::EnvironmentVariable(pakmill::kMemoryBudgetVariable);
    const int status = pakmill::RunPakmill(argv, {registry, imaging, console}, settings);
    console.Flush();
    return status;
  } catch (const std::exception& e) {
    console.Diag(pakmill::FailureMessage(e));
    return 1;
  }
}
