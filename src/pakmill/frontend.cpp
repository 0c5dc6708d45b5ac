/*
 * Splits a dropped command line into options and files, then makes a separate RunPakmill call for
 * each file with the same options and starting settings. Before a run, the output name derived
 * from an archive is compared with the outputs already written and with the dropped files, and a
 * clash skips that run. A failed file does not stop the ones after it; the count of successes
 * decides the exit status. A launch without its own console goes straight to RunPakmill.
 */
#include "pakmill/frontend.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pakmill/extension.h"
#include "platform/platform.h"
#include "shared/errors.h"

namespace pakmill {

namespace {

// What a double-click shows: the window would otherwise flash and close with nothing read.
constexpr const char* kHowToUse[] = {
    "pakmill converts game resource archives (*.wad, *.kvwad) into ZIP archives (*.pk3).",
    "",
    "To convert, drag one or more archives onto pakmill.exe (or onto a shortcut to it) in",
    "Explorer: each one is written beside itself as NAME.pk3, and this window says how it went.",
    "",
    "For the options (--apng, --tga, --locase, ...) run pakmill from a command prompt:",
    "  pakmill --help",
    "README-Windows.txt, next to pakmill.exe, tells more.",
};

// The flush comes before the wait, so the prompt is not left in a buffer while the program blocks.
// An empty waitForKey is skipped, since calling an empty std::function throws.
void EndSession(TConsole& console, const std::function<void()>& waitForKey) {
  console.OutLine("");
  console.OutLine(kPressAnyKey);
  console.Flush();
  if (waitForKey) waitForKey();
}

bool AnySameFile(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return platform::SameFile(n, name); });
}

}  // namespace

int DropSession(std::span<const std::string> args, const TRunContext& ctx, const std::function<void()>& waitForKey,
                const TRunSettings& settings) {
  TConsole& console = ctx.console;
  std::vector<std::string> options;
  std::vector<std::string> files;
  bool noMoreOpts = false;
  for (const std::string& arg : args) {
    // An empty argument would otherwise count as a file, and the arg[0] test below relies on at
    // least one character.
    if (arg.empty()) continue;
    if (!noMoreOpts && arg == "--") {
      noMoreOpts = true;
    } else if (!noMoreOpts && arg[0] == '-') {
      options.push_back(arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    for (const char* line : kHowToUse) console.OutLine(line);
    EndSession(console, waitForKey);
    return kExitFailure;
  }

  size_t converted = 0;
  std::vector<std::string> written;  // the outputs of this session so far
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    if (i > 0) console.OutLine("");
    console.OutLine(files.size() == 1 ? file
                                      : file + "  (" + std::to_string(i + 1) + " of " + std::to_string(files.size()) + ")");
    // Empty for a name without an archive extension; the clash test is then skipped and RunPakmill
    // decides what to do with the file.
    const std::string output = IsArchiveName(file) ? ChangeExt(file, ".pk3") : std::string();
    int status = kExitFailure;
    if (!output.empty() && (AnySameFile(written, output) || AnySameFile(files, output))) {
      // Two archives of one name (a.wad and a.kvwad), or an archive dropped with the .pk3 it
      // would replace: one of the files the user gave would be lost.
      console.Diag("not converted: " + Quoted(output) + " is " +
                   (AnySameFile(written, output) ? "the output of an archive converted a moment ago"
                                                 : "one of the files dropped") +
                   "; convert it from a command prompt with an output name of its own");
    } else {
      // The options are copied afresh for each file, and "--" keeps a file name that begins with
      // "-" from being read as an option.
      std::vector<std::string> run = options;
      run.push_back("--");
      run.push_back(file);
      status = RunPakmill(run, ctx, settings);
    }
    console.Flush();
    if (status == kExitOk) {
      ++converted;
      // Outputs are recorded after success, so if a.wad fails, a.kvwad may still be written to
      // a.pk3.
      written.push_back(output);
      console.OutLine("converted: " + file + " -> " + output);
    } else {
      console.OutLine("NOT converted: " + file + " (the reason is above)");
    }
  }
  if (files.size() > 1) {
    console.OutLine("");
    console.OutLine(std::to_string(converted) + " of " + std::to_string(files.size()) + " files converted.");
  }
  EndSession(console, waitForKey);
  // An empty file list has returned earlier, so equal counts here mean at least one conversion.
  return converted == files.size() ? kExitOk : kExitFailure;
}

int RunFrontEnd(std::span<const std::string> args, const TRunContext& ctx, const TLaunch& launch) {
  if (launch.ownConsole) return DropSession(args, ctx, launch.waitForKey, launch.settings);
  return RunPakmill(args, ctx, launch.settings);
}

}  // namespace pakmill
