/*
 * Checks how per-entry records are tallied and how the totals are worded in the summary line.
 */
#include "pakmill/runstats.h"

#include <gtest/gtest.h>

namespace pakmill {
namespace {

TEST(RunStats, TallyCountsHowEachEntryWasWritten) {
  std::vector<TFileInfo> files(5);
  files[0].method = 8;
  files[1].method = 8;
  files[1].converted = true;
  files[3].converted = true;  // converted, then stored
  const TRunStats s = TallyRecords(files);
  EXPECT_EQ(s.deflated, 2);
  // Entries 2, 3 and 4 do not have method 8. Conversion is counted separately, so entry 3 is in
  // both totals.
  EXPECT_EQ(s.stored, 3);
  EXPECT_EQ(s.converted, 2);
}

TEST(RunStats, TheLineGivesCountsSizesRatioTimeAndTheReadBack) {
  TRunStats s;
  s.deflated = 9;
  s.stored = 3;
  s.converted = 2;
  s.inputBytes = 3456789;
  s.outputBytes = 1234567;
  s.seconds = 2.414;
  // 12 is 9 + 3, without adding the converted ones; 1234567 / 3456789 gives 35.7 %.
  EXPECT_EQ(StatsLine(s),
            "stats: 12 entries written (9 deflated, 3 stored, 2 converted), 3456789 bytes in, 1234567 bytes out "
            "(35.7 %), 2.41 s");
  s.verified = 12;
  EXPECT_EQ(StatsLine(s).substr(StatsLine(s).find(" s, ")), " s, read back: 12 entries checked");
  // With 0 bytes in there is no ratio, hence the dash.
  EXPECT_NE(StatsLine(TRunStats{}).find("0 bytes in, 0 bytes out (-)"), std::string::npos);
}

}  // namespace
}  // namespace pakmill
