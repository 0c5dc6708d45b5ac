// The log call has no sink: reports are accepted and dropped without any output.
#include "shared/e_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pakmill {
namespace {

// Capture has to start before the first call. Each category is tried with both values of the last
// argument.
TEST(Log, ReportsLeaveTheConsoleUntouched) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const TMsgType category : {Fatal, Warning, Notify}) {
    e_WriteLog("KVWAD: file [x] not found in [y]", category, true);
    e_WriteLog("no time", category, false);
    e_WriteLog("", category, true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Log, TheTestHookSeesReportsWhileSet) {
  // Holds strings, not views, since the text handed to the observer need not outlive the call.
  std::vector<std::pair<std::string, TMsgType>> seen;
  SetLogObserverForTesting([&](std::string_view text, TMsgType category) { seen.emplace_back(text, category); });
  e_WriteLog("one", Warning, true);
  SetLogObserverForTesting([](std::string_view, TMsgType) { throw std::runtime_error("observer fails"); });
  e_WriteLog("two", Fatal, false);  // the log never fails its caller
  // An empty function removes the observer, so later tests are not left with the throwing one.
  SetLogObserverForTesting({});
  e_WriteLog("three", Notify, false);
  // "two" went to the observer that throws and "three" to none, so the list still holds only the
  // first report.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "one");
  EXPECT_EQ(seen[0].second, Warning);
  EXPECT_EQ(static_cast<int>(Fatal), 0);
  EXPECT_EQ(static_cast<int>(Notify), 2);
}

}  // namespace
}  // namespace pakmill
