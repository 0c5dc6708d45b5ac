#include "pakmill/console.h"

#include <cstdint>
#include <utility>

#include "platform/platform.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& r, unsigned char b) {
  r += "\\x";
  r.push_back(kHex[b >> 4]);
  r.push_back(kHex[b & 0xF]);
}

bool IsAsciiControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// C0 controls and DEL only: the text is Windows-1251, whose bytes from 0x80 are characters.
std::string EscapeAsciiControls(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (IsAsciiControl(b)) {
      AppendByteEscape(r, b);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length, or a
// length of 0 when none starts there.
std::pair<uint32_t, size_t> Utf8SequenceAt(std::string_view s) {
  const int n = Utf8CodeLen(static_cast<unsigned char>(s[0]));
  if (n < 2 || n > 4 || static_cast<size_t>(n) > s.size()) return {0, 0};
  const std::string_view seq = s.substr(0, static_cast<size_t>(n));
  if (!Utf8WellFormed(seq)) return {0, 0};
  return {Utf8CodePoints(seq)[0], seq.size()};
}

// C1 controls and the bidirectional embeddings, overrides and isolates.
bool IsFormatControl(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (IsAsciiControl(b)) {
        AppendByteEscape(r, b);
      } else {
        r.push_back(text[i]);
      }
      ++i;
      continue;
    }
    const auto [cp, len] = Utf8SequenceAt(text.substr(i));
    if (len == 0) {
      // A byte of another encoding (a Windows-1251 name): one from 0x80 to 0x9F is a C1 control
      // to a terminal that reads bytes in ISO 8859.
      if (b <= 0x9F) {
        AppendByteEscape(r, b);
      } else {
        r.push_back(text[i]);
      }
      ++i;
      continue;
    }
    if (IsFormatControl(cp)) {
      r += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) r.push_back(kHex[(cp >> shift) & 0xF]);
    } else {
      r.append(text, i, len);
    }
    i += len;
  }
  return r;
}

std::string RenderName(std::string_view name, TNameStyle style) {
  switch (style) {
    case TNameStyle::Raw:
      return std::string(name);
    case TNameStyle::Escaped: {
      // A terminal whose codeset is not UTF-8 may read the bytes 0x80 to 0x9F as C1 controls
      // (0x9B starts a control sequence, as ESC "[" does).
      std::string r;
      r.reserve(name.size());
      for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (IsAsciiControl(b) || (b >= 0x80 && b <= 0x9F)) {
          AppendByteEscape(r, b);
        } else {
          r.push_back(c);
        }
      }
      return r;
    }
    case TNameStyle::Utf8:
      // Escaped first, so that a zero byte stays visible; Windows-1251 holds no C1 or
      // bidirectional control, so the UTF-8 form has none either.
      return Cp1251ToUtf8(EscapeAsciiControls(name));
  }
  return std::string(name);
}

std::string MessageToUtf8(std::string_view text) {
  std::string r;
  r.reserve(text.size() + text.size() / 2);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    r += Utf8Valid(part) ? std::string(part) : Cp1251ToUtf8(part);
    if (end < text.size()) r.push_back('"');
    start = end + 1;
  }
  return r;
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
                                                 : TNameStyle::Escaped),
      FErrUtf8(platform::StderrIsTerminal() && platform::TerminalShowsUtf8()),
      FOutConsole(platform::IsUnicodeConsole(platform::TStdStream::Output)),
      FErrConsole(platform::IsUnicodeConsole(platform::TStdStream::Error)) {}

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
  if (FOutConsole) {
    if (!platform::WriteUnicodeConsole(platform::TStdStream::Output, text) && FOutError.empty()) {
      FOutError = platform::LastError().Text();
    }
    return;
  }
  std::string error = platform::WriteStdout(text);
  if (!error.empty() && FOutError.empty()) FOutError = std::move(error);
}

// Standard output is flushed first, so that the two streams stay in order on a shared terminal.
void TStdConsole::Err(std::string_view text) {
  const std::string shown = FErrUtf8 ? MessageToUtf8(text) : std::string(text);
  if (FErrConsole) {
    platform::FlushStdout();
    if (platform::WriteUnicodeConsole(platform::TStdStream::Error, shown)) return;
  }
  platform::WriteStderr(shown);
}

void TStdConsole::Flush() {
  std::string error = platform::FlushStdout();
  if (!error.empty() && FOutError.empty()) FOutError = std::move(error);
}

}  // namespace pakmill
