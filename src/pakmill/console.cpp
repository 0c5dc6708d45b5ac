#include "pakmill/console.h"

#include <cstdio>

namespace pakmill {

void TConsole::Diag(std::string_view message) {
  Err("pakmill: ");
  Err(message);
  Err("\n");
}

void TStdConsole::Out(std::string_view text) {
  if (!FShowErase) {
    const std::string_view erase(kEraseToEol);
    for (size_t at; (at = text.find(erase)) != std::string_view::npos; text.remove_prefix(at + erase.size())) {
      std::fwrite(text.data(), 1, at, stdout);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void TStdConsole::Err(std::string_view text) {
  std::fflush(stdout);  // keep the two streams in order on a shared terminal
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void TStdConsole::Flush() { std::fflush(stdout); }

}  // namespace pakmill
