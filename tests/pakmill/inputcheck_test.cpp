/*
 * Checks the messages that tell why a path was not taken as an archive. One temporary file is
 * rewritten for each case, and the message has to follow from its first bytes.
 */
#include "pakmill/inputcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pakmill {
namespace {

TEST(UnrecognisedInputMessage, SaysWhatTheFirstBytesTell) {
  const std::string readable = "; pakmill reads KVWAD, ZIP and PACK/SPAK archives";
  // Cases with zero bytes give their length, since a plain literal would end at the first zero.
  const struct {
    std::string bytes;
    std::string says;  // after the quoted name
  } kCases[] = {
      {"", " is empty" + readable},
      {std::string("IWAD\x02\0\0\0", 8), " is an IWAD lump archive" + readable},
      {std::string("PWAD\0\0\0\0", 8), " is a PWAD lump archive" + readable},
      {"KVWAD\x02", " is a KVWAD archive of version 2; pakmill reads version 1"},
      {"KVWAD\x01\x05", " starts as a KVWAD archive, but its directory cannot be read (the file is damaged or cut short)"},
      {"KVWA", " is not an archive pakmill reads; it reads KVWAD, ZIP and PACK/SPAK archives"},
      {"PK\x03\x04zz", " starts as a ZIP archive, but its directory cannot be read (the file is damaged or cut short)"},
      {"SPAK", " starts as a SPAK archive, but its directory cannot be read (the file is damaged or cut short)"},
      {"PACK\x0c", " starts as a PACK archive, but its directory cannot be read (the file is damaged or cut short)"},
      {"plain words", " is not an archive pakmill reads; it reads KVWAD, ZIP and PACK/SPAK archives"},
  };
  char tmpl[] = "/tmp/pakmill-inputcheck-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string quoted = std::string(1, '"').append(tmpl).append(1, '"');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is examined; truncating removes the previous case's bytes.
    std::ofstream(tmpl, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(UnrecognisedInputMessage(tmpl), quoted + c.says);
  }
  ::unlink(tmpl);
  // The file is already unlinked here: a path that does not exist gives no directory message.
  EXPECT_EQ(DirectoryInputMessage(tmpl), std::nullopt);
  EXPECT_EQ(DirectoryInputMessage("/tmp"), "\"/tmp\" is a directory, not an archive file");
}

}  // namespace
}  // namespace pakmill
