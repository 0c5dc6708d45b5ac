#include "pakmill/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "shared/utils.h"

namespace pakmill {

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      r.push_back(c);
      continue;
    }
    r += "\\x";
    r.push_back(kHex[b >> 4]);
    r.push_back(kHex[b & 0xF]);
  }
  return r;
}

std::string RenderName(std::string_view name, TNameStyle style) {
  switch (style) {
    case TNameStyle::Raw:
      return std::string(name);
    case TNameStyle::Escaped:
      return EscapeControls(name);
    case TNameStyle::Utf8:
      return Cp1251ToUtf8(EscapeControls(name));  // escaped first: a zero byte stays visible
  }
  return std::string(name);
}

void TConsole::Diag(std::string_view message) {
  // One write per line, so that the lines of runs that share a terminal or a log stay whole; a
  // name quoted in the message reaches the terminal with its control bytes made harmless.
  Err("pakmill: " + EscapeControls(message) + "\n");
}

TStdConsole::TStdConsole()
    : FShowErase(platform::PrepareConsole()),
      FNameStyle(!platform::StdoutIsTerminal()     ? TNameStyle::Raw
                 : platform::TerminalShowsUtf8() ? TNameStyle::Utf8
                                                 : TNameStyle::Escaped) {}

void TStdConsole::Out(std::string_view text) {
  if (!FShowErase) {
    const std::string_view erase(kEraseToEol);
    for (size_t at; (at = text.find(erase)) != std::string_view::npos; text.remove_prefix(at + erase.size())) {
      Put(text.substr(0, at));
    }
  }
  Put(text);
}

void TStdConsole::Put(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && FOutError.empty()) {
    FOutError = std::strerror(errno);
  }
}

void TStdConsole::Err(std::string_view text) {
  std::fflush(stdout);  // keep the two streams in order on a shared terminal
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void TStdConsole::Flush() {
  if (std::fflush(stdout) != 0 && FOutError.empty()) FOutError = std::strerror(errno);
}

}  // namespace pakmill
