// The one sink for everything a run prints. Standard output carries the texts whose bytes are
// fixed: the usage line and the help, the refusals of the command line and of the input (too
// many arguments, an unknown option, an input not named ".wad" or one that cannot be mounted), the
// progress line of each entry with its "(S) " mark, the converters' rejection lines, the closing
// count, the "--list" listing and the "--stats" totals. Scripts and front ends read them from a
// pipe or a file, so there they are written byte for byte, names as the archive's own bytes (a
// terminal gets the names rendered safely, see TNameStyle). Standard error carries everything
// else, as diagnostics prefixed "pakmill: ", which are free to become more helpful. Tests pass a
// string console; a parallel pipeline can buffer one entry's output and replay it in order.
//
// Thread safety: none; a console is written by one thread at a time (the pipeline's workers
// print into buffers of their own, which the writer replays on the run's console).
#pragma once

#include <string>
#include <string_view>

namespace pakmill {

// The terminal's erase-to-end-of-line sequence, ending the head of each progress line.
inline constexpr char kEraseToEol[] = "\x1b[K";

// How names from an archive are shown on standard output: as their bytes (into a pipe or a file,
// where they are data), or for a terminal with control bytes escaped (0x00 to 0x1F and 0x7F,
// and 0x80 to 0x9F, C1 controls in ISO 8859, unless the name is shown in UTF-8), and converted
// from Windows-1251 to UTF-8 when the terminal shows UTF-8.
enum class TNameStyle { Raw, Escaped, Utf8 };

std::string RenderName(std::string_view name, TNameStyle style);

// A line of standard error as a terminal that shows UTF-8 shows it. Messages quote names of two
// kinds: file names and system texts, which are UTF-8, and names from archives, which are
// Windows-1251. Each stretch between two double quotes (a quoted name, or the text around it)
// that is not valid UTF-8 is taken as Windows-1251 and converted; the rest stays as it is.
std::string MessageToUtf8(std::string_view text);

class TConsole {
 public:
  virtual ~TConsole() = default;
  virtual void Out(std::string_view text) = 0;  // standard output, raw bytes
  virtual void Err(std::string_view text) = 0;  // standard error, raw bytes
  virtual void Flush() {}
  virtual TNameStyle NameStyle() const { return TNameStyle::Raw; }
  // A Windows-1251 name as standard output shows it.
  std::string ShowName(std::string_view name) const { return RenderName(name, NameStyle()); }
  void OutLine(std::string_view text) {
    Out(text);
    Out("\n");
  }
  // Whether standard output is a terminal, where a person reads it rather than a program.
  virtual bool OutIsTerminal() const { return false; }
  // One of the legacy one-word failure lines ("wtf?!", "shit!", ...) of standard output, for a
  // failure that a Diag line explains: kept byte for byte for scripts, left out on a terminal,
  // where it would stand above the explanation and may contradict it.
  void LegacyFailureLine(std::string_view text) {
    if (!OutIsTerminal()) OutLine(text);
  }
  // "pakmill: " + message + line break on standard error, the message's control bytes escaped.
  void Diag(std::string_view message);
};

// `text` (a message: UTF-8, with names of other encodings quoted in it) with every control a
// terminal acts on written out, so that text from an archive cannot move the cursor, retitle the
// window, clear the screen or reorder what is shown: the bytes below 0x20 and 0x7F as "\x1b" and
// the like; C1 controls (U+0080 to U+009F) and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) as "\u009b" and the like; and a byte from 0x80
// to 0x9F that is not part of well-formed UTF-8 (a C1 control in ISO 8859) as "\x9b".
std::string EscapeControls(std::string_view text);

// Writes to the process's standard output and error. A console that cannot interpret the
// erase sequence (an old Windows console) gets the text without it rather than as litter.
class TStdConsole final : public TConsole {
 public:
  // The erase sequence and the names as standard output can show them.
  TStdConsole();
  // showErase: false for a console that cannot interpret the erase sequence (PrepareConsole).
  explicit TStdConsole(bool showErase, TNameStyle names = TNameStyle::Raw) : FShowErase(showErase), FNameStyle(names) {}
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  void Flush() override;
  TNameStyle NameStyle() const override { return FNameStyle; }
  bool OutIsTerminal() const override { return FNameStyle != TNameStyle::Raw; }
  // The system's reason why standard output lost text (a full disk, a closed pipe with SIGPIPE
  // ignored), or empty when it took everything so far.
  const std::string& OutError() const { return FOutError; }

 private:
  void Put(std::string_view text);
  bool FShowErase;
  TNameStyle FNameStyle;  // fixed at the start: where standard output goes does not change
  bool FErrUtf8 = false;      // standard error is a terminal that shows UTF-8 (MessageToUtf8)
  bool FOutConsole = false;   // standard output, and error, are Windows consoles: text goes
  bool FErrConsole = false;   // to them as UTF-16, so that every name shows whatever the code page
  std::string FOutError;
};

// Passes standard error on and drops standard output (a run with "--quiet").
class TQuietConsole final : public TConsole {
 public:
  explicit TQuietConsole(TConsole& target) : FTarget(target) {}
  void Out(std::string_view) override {}
  void Err(std::string_view text) override { FTarget.Err(text); }
  void Flush() override { FTarget.Flush(); }
  TNameStyle NameStyle() const override { return FTarget.NameStyle(); }
  bool OutIsTerminal() const override { return FTarget.OutIsTerminal(); }

 private:
  TConsole& FTarget;
};

// Collects both streams in strings.
class TStringConsole final : public TConsole {
 public:
  void Out(std::string_view text) override { FOut.append(text); }
  void Err(std::string_view text) override { FErr.append(text); }
  bool OutIsTerminal() const override { return FTerminal; }
  std::string FOut;
  std::string FErr;
  bool FTerminal = false;  // stands in for standard output on a terminal
};

}  // namespace pakmill
