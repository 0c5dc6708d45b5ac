// The platform layer's POSIX-only behaviour: signal dispositions and the locale variables.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/env.h"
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
  {
    TTempBesideOld out;
    ASSERT_FALSE(out.err) << out.err.Text();
    ::raise(SIGALRM);
    EXPECT_EQ(gHostSignals, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.dir.Path()), {}), 2);  // the temporary file is still there
  }
  struct sigaction now {};
  ::sigaction(SIGALRM, &old, &now);
  EXPECT_EQ(now.sa_handler, &CountHostSignal);
}

// A failed run in a folder renamed meanwhile still removes its file from there (relative to the
// folder's descriptor). POSIX only: Wine deletes a file by the name it was opened under, and so
// leaves it in the renamed folder.
TEST(Platform, TempBesideIsRemovedFromAMovedFolder) {
  testing::TTempDir dir;
  std::filesystem::create_directory(std::filesystem::u8path(dir.Path() + "/moving"));
  TFile f;
  TSysError err;
  TTempBeside temp(dir.Path() + "/moving/out.pk3", f, err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(f.Write("new", 3), 3);
  std::filesystem::rename(std::filesystem::u8path(dir.Path() + "/moving"), std::filesystem::u8path(dir.Path() + "/moved"));
  temp.Abandon(f);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/moved"), {}), 0);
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
  // Each case sets all three; the scoped values put the test's environment back afterwards.
  const testing::TScopedEnv kept[] = {{names[0], ""}, {names[1], ""}, {names[2], ""}};
  for (const TEnv& c : kCases) {
    const char* values[] = {c.all, c.ctype, c.lang};
    for (size_t i = 0; i < 3; ++i) {
      testing::SetEnv(names[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
    EXPECT_EQ(TerminalShowsUtf8(), c.utf8) << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
                                           << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace pakmill::platform
