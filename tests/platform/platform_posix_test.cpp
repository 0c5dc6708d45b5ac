// The platform layer's POSIX-only behaviour: signal dispositions and the locale variables.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "temp_beside.h"

namespace pakmill::platform {
namespace {

volatile sig_atomic_t gHostSignals = 0;
extern "C" void CountHostSignal(int) { gHostSignals = gHostSignals + 1; }

// A program that converts in-process and handles a signal itself (a fuzzer's timer) keeps its
// handler while an output is being written: the signal neither ends it nor takes the file.
TEST(Platform, TempBesideLeavesAHandledSignalToItsHandler) {
  struct sigaction mine {}, old {};
  mine.sa_handler = CountHostSignal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &mine, &old), 0);
  TTempBesideOld out;
  ASSERT_FALSE(out.err) << out.err.Text();
  ::raise(SIGALRM);
  EXPECT_EQ(gHostSignals, 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.dir.Path()), {}), 2);  // the temporary file is still there
  DisarmInterruptCleanup();
  RemoveFile(out.temp);
  struct sigaction now {};
  ::sigaction(SIGALRM, &old, &now);
  EXPECT_EQ(now.sa_handler, &CountHostSignal);
}

TEST(Platform, TheTerminalShowsUtf8AsTheLocaleVariablesSay) {
  struct TEnv {
    const char* all;
    const char* ctype;
    const char* lang;
    bool utf8;
  };
  const TEnv kCases[] = {
      {nullptr, nullptr, "ru_RU.UTF-8", true},
      {"", "", "en_US.utf8@euro", true},
      {nullptr, "UTF-8", "C", true},  // the codeset alone, as macOS sets it
      {"C", nullptr, "ru_RU.UTF-8", false},
      {nullptr, "ru_RU.CP1251", "en_US.UTF-8", false},
      {"POSIX", nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, false},
  };
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
  }
  for (const TEnv& c : kCases) {
    const char* values[] = {c.all, c.ctype, c.lang};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        ::unsetenv(names[i]);
      } else {
        ::setenv(names[i], values[i], 1);
      }
    }
    EXPECT_EQ(TerminalShowsUtf8(), c.utf8) << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
                                           << (c.lang ? c.lang : "-");
  }
  for (const char* n : names) ::unsetenv(n);
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
}

}  // namespace
}  // namespace pakmill::platform
