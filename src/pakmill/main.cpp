#include <exception>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"

int main(int argc, char** argv) {
  pakmill::TStdConsole console;
  try {
    pakmill::InitSubsystems(pakmill::sfsRegistry());
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = pakmill::RunPakmill(args, console);
    console.Flush();
    return status;
  } catch (const std::exception& e) {
    console.Diag(e.what());
    return 1;
  }
}
