#include "pakmill/console.h"

#include <cstdio>

namespace pakmill {

void TConsole::Diag(std::string_view message) {
  Err("pakmill: ");
  Err(message);
  Err("\n");
}

void TStdConsole::Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void TStdConsole::Err(std::string_view text) {
  std::fflush(stdout);  // keep the two streams in order on a shared terminal
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void TStdConsole::Flush() { std::fflush(stdout); }

}  // namespace pakmill
