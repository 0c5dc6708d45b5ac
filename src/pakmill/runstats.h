// The totals "--stats" prints after the count line: the entries written, by how they were
// written, the archives' sizes, the time the run took and, with "--verify", the read-back.
//
// Thread safety: TRunStats is a plain record, filled by the thread that writes the archive and
// printed by it after the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pakmill/zipwriter.h"

namespace pakmill {

struct TRunStats {
  int64_t deflated = 0;
  int64_t stored = 0;
  int64_t converted = 0;  // by a converter, whichever way they were then written
  int64_t inputBytes = 0;   // the input archive's size
  int64_t outputBytes = 0;  // the output archive's size
  double seconds = 0;       // wall time from the start of the run
  int64_t verified = -1;    // entries read back and checked; -1 when the archive was not read back
};

// The counts of the written entries' records.
TRunStats TallyRecords(std::span<const TFileInfo> files);

// "stats: 12 entries written (9 deflated, 3 stored, 2 converted), 3456789 bytes in, 1234567
// bytes out (35.7 %), 2.41 s", and ", read back: 12 entries checked" after a read-back.
std::string StatsLine(const TRunStats& stats);

}  // namespace pakmill
