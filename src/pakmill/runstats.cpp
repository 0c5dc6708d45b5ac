/*
 * Counts the written entries' records, then formats those counts, with sizes and times set
 * elsewhere, as one line of text.
 */
#include "pakmill/runstats.h"

#include <cstdio>

namespace pakmill {

TRunStats TallyRecords(std::span<const TFileInfo> files) {
  TRunStats s;
  for (const TFileInfo& f : files) {
    // Both arms are lvalues, so the increment hits the chosen counter; an empty entry has method 0
    // and counts as stored.
    ++(f.method == 0 ? s.stored : s.deflated);
    if (f.converted) ++s.converted;
  }
  // Sizes and seconds are still 0 and `verified` -1 here.
  return s;
}

std::string StatsLine(const TRunStats& stats) {
  // "-" stays when the input size is 0, which avoids dividing by zero.
  char ratio[32] = "-";
  if (stats.inputBytes > 0) {
    std::snprintf(ratio, sizeof ratio, "%.1f %%",
                  100.0 * static_cast<double>(stats.outputBytes) / static_cast<double>(stats.inputBytes));
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", stats.seconds);
  std::string line = "stats: " + std::to_string(stats.deflated + stats.stored) + " entries written (" +
                     std::to_string(stats.deflated) + " deflated, " + std::to_string(stats.stored) + " stored, " +
                     std::to_string(stats.converted) + " converted), " + std::to_string(stats.inputBytes) +
                     " bytes in, " + std::to_string(stats.outputBytes) + " bytes out (" + ratio + "), " + seconds;
  // Zero checked entries still print; only a negative count drops the part.
  if (stats.verified >= 0) line += ", read back: " + std::to_string(stats.verified) + " entries checked";
  return line;
}

}  // namespace pakmill
