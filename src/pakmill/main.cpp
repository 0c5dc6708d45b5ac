#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/frontend.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"
#include "shared/membudget.h"
#include "platform/platform.h"

namespace {

// Whether Explorer started pakmill with a console of its own (see frontend.h).
bool OwnsConsole() {
#ifdef PAKMILL_CONSOLE_OVERRIDE
  // Only in the test build of the program (pakmill_consoletest): the tests, run with pipes or
  // under Wine, answer the question that only Explorer's console can.
  if (const char* own = std::getenv("PAKMILL_TEST_OWN_CONSOLE")) return std::string_view(own) == "1";
#endif
  return pakmill::platform::OwnsConsoleAlone();
}

}  // namespace

int main(int argc, char** argv) {
  pakmill::platform::OccupyClosedStandardStreams();
  pakmill::platform::TuneAllocatorForLargeBuffers();
  pakmill::TStdConsole console;
  try {
    // The run's registry, which it mounts the input in, and its imaging state: the run holds
    // no state but what it is given here.
    pakmill::TSFSRegistry registry;
    pakmill::SetUpRegistry(registry);
    pakmill::TImagingState imaging;
    const std::vector<std::string> args = pakmill::platform::Arguments(argc, argv);
    pakmill::TLaunch launch;
    launch.ownConsole = OwnsConsole();
    launch.waitForKey = pakmill::platform::WaitForKey;
    // Read once, here: every run of the process is given the same setting.
    launch.settings.memoryBudgetSetting = pakmill::platform::EnvironmentVariable(pakmill::kMemoryBudgetVariable);
    const int status = pakmill::RunFrontEnd(args, {registry, imaging, console}, launch);
    console.Flush();
    // Lost progress lines or listing are a failure too, told like any other.
    if (!console.OutError().empty()) {
      console.Diag("cannot write standard output: " + console.OutError());
      return 1;
    }
    return status;
  } catch (const std::exception& e) {
    console.Diag(pakmill::FailureMessage(e));
    return 1;
  }
}
