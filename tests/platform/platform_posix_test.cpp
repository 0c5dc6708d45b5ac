// The platform layer's POSIX-only behaviour: signal dispositions, the locale variables, the CPUs
// the process may run on.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/env.h"
#include "temp_beside.h"

namespace pakmill::platform {
namespace {

std::string Contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

// Two runs in one process: the first finishes, the second is interrupted by a signal. The
// signal still removes the second's temporary file, and the process ends by that signal; the
// handlers stay installed until the last live file is done with, and are then put back.
TEST(Platform, TempBesideSignalRemovesTheFileOfEveryLiveRun) {
  testing::TTempDir dir;
  const std::string a = dir.WriteFile("a.pk3", "old a"), b = dir.WriteFile("b.pk3", "old b");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TFile fa, fb;
    TSysError err;
    TTempBeside ta(a, fa, err);
    if (err) _exit(100);
    TTempBeside tb(b, fb, err);
    if (err || fa.Write("new", 3) != 3 || fb.Write("new", 3) != 3) _exit(101);
    if (ta.Replace(fa, err) != TReplaceOutcome::Done) _exit(102);
    ::raise(SIGTERM);
    _exit(103);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pk3", "b.pk3"}));
  EXPECT_EQ(Contents(a), "new");
  EXPECT_EQ(Contents(b), "old b");

  struct sigaction now {};
  {
    TTempBesideOld first;
    ASSERT_FALSE(first.err) << first.err.Text();
    {
      TTempBesideOld second;
      ASSERT_FALSE(second.err) << second.err.Text();
    }
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);  // the first file is still live
  }
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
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

#ifdef __linux__
// The thread count follows the affinity mask (taskset, a container's CPU set), not the count of
// online CPUs: a child process narrowed to one CPU, and to two where there are two, sees as many.
TEST(Platform, UsableCpusFollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
  EXPECT_EQ(CPU_COUNT(&mine), UsableCpuCount());
  EXPECT_LE(UsableCpuCount(), OnlineCpuCount());
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  for (size_t want = 1; want <= std::min<size_t>(2, cpus.size()); ++want) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &narrow);
      if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) _exit(100);
      _exit(UsableCpuCount());
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<int>(want), WEXITSTATUS(status));
  }
}
#endif

}  // namespace
}  // namespace pakmill::platform
