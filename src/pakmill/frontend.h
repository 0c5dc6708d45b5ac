// What the process does with its command line before a run: on Windows, a console that belongs
// to pakmill alone means that Explorer started it, for files dropped onto pakmill.exe or for a
// double-click, and that its window closes the moment pakmill ends. Then every dropped archive
// is converted beside itself, each gets a line that says how it went, and the window waits for
// a key. Started from a shell (and always on POSIX), the command line is run as it is.
//
// Thread safety: one call at a time; the runs use the context as RunPakmill does.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "pakmill/pakmill.h"

namespace pakmill {

// How the process was started.
struct TLaunch {
  bool ownConsole = false;           // platform::OwnsConsoleAlone()
  std::function<void()> waitForKey;  // platform::WaitForKey
  TRunSettings settings;             // what every run starts from (what main read of the environment)
};

// The line that ends every drop-and-double-click session, before the wait.
inline constexpr char kPressAnyKey[] = "Press any key to close";

// The whole process after start-up: RunPakmill on the command line, or, with a console of its
// own, the dropped files one by one (DropSession). Returns the exit status.
int RunFrontEnd(std::span<const std::string> args, const TRunContext& ctx, const TLaunch& launch);

// Files dropped onto the program (arguments beginning with "-", which a shortcut may add, are
// options for every file): each archive converted to NAME.pk3 beside it, with a result line, or
// with no file, a few lines on what to do; then kPressAnyKey and the wait. Exit status 0 when
// every file converted, 1 otherwise (and for no file).
int DropSession(std::span<const std::string> args, const TRunContext& ctx, const std::function<void()>& waitForKey,
                const TRunSettings& settings = {});

}  // namespace pakmill
