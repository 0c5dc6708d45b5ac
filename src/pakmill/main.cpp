#include <exception>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"
#include "platform/platform.h"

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
    const int status = pakmill::RunPakmill(args, {registry, imaging, console});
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
