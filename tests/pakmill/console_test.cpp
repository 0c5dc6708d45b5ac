#include "pakmill/console.h"

#include <gtest/gtest.h>

#include <string>

namespace pakmill {
namespace {

// A console that cannot show the erase sequence gets the same text without it, whichever piece
// of the output carries it; one that can gets every byte.
TEST(StdConsole, LeavesTheEraseSequenceOutOnlyWhereItCannotBeShown) {
  const std::string head = std::string("\r[1/2]: a.txt  3 ... ") + kEraseToEol;
  for (const bool showErase : {true, false}) {
    ::testing::internal::CaptureStdout();
    TStdConsole console(showErase);
    console.Out(head);
    console.Out("(S) 3 DONE\n");
    console.Out(std::string(kEraseToEol) + kEraseToEol + "x" + kEraseToEol);
    console.Flush();
    const std::string got = ::testing::internal::GetCapturedStdout();
    const std::string all = head + "(S) 3 DONE\n" + kEraseToEol + kEraseToEol + "x" + kEraseToEol;
    EXPECT_EQ(got, showErase ? all : "\r[1/2]: a.txt  3 ... (S) 3 DONE\nx") << showErase;
  }
}

}  // namespace
}  // namespace pakmill
