/*
 * Checks that an output file appears under its name at Commit and not before. Each test works in a
 * directory of its own and lists it afterwards, so a temporary file left behind would show. An
 * object destroyed without Commit, a failed creation and a terminating signal are covered as well.
 */
#include "pakmill/outfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace pakmill {
namespace {

class AtomicOutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pakmill-outfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
  }
  void TearDown() override {
    for (const std::string& n : Names()) ::unlink((FDir + "/" + n).c_str());
    ::rmdir(FDir.c_str());
  }
  // The order is whatever readdir gives, so the tests compare lists of at most one name.
  std::vector<std::string> Names() const {
    std::vector<std::string> r;
    if (DIR* d = ::opendir(FDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") r.push_back(n);
      }
      ::closedir(d);
    }
    return r;
  }
  std::string Path(const std::string& n) const { return FDir + "/" + n; }
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string FDir;
};

TEST_F(AtomicOutputFile, CommitReplacesTheTargetWithNewFilePermissions) {
  Write(Path("out.pk3"), "old contents");
  ::chmod(Path("out.pk3").c_str(), 0600);
  // The mask applies to the whole process and is put back after the commit. 0666 without 027 is
  // 0640, the mode expected below; the old file's 0600 is not carried over.
  const mode_t oldMask = ::umask(027);
  {
    TAtomicOutputFile out(Path("out.pk3"));
    out.Stream().WriteBuffer("new", 3);
    EXPECT_EQ(Read(Path("out.pk3")), "old contents");  // untouched until the commit
    out.Commit();
  }
  ::umask(oldMask);
  EXPECT_EQ(Read(Path("out.pk3")), "new");
  struct stat sb {};
  ASSERT_EQ(::stat(Path("out.pk3").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"out.pk3"});
}

TEST_F(AtomicOutputFile, WithoutCommitNothingChangesAndNothingRemains) {
  Write(Path("out.pk3"), "precious");
  {
    TAtomicOutputFile out(Path("out.pk3"));
    out.Stream().WriteBuffer("partial", 7);
  }
  EXPECT_EQ(Read(Path("out.pk3")), "precious");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.pk3"});
  {
    // Nothing is written here, and still no empty file may appear under the name.
    TAtomicOutputFile out(Path("fresh.pk3"));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"out.pk3"});
}

TEST_F(AtomicOutputFile, CreationFailuresNameTheTarget) {
  ::mkdir(Path("dir.pk3").c_str(), 0777);
  // One target lies in a directory that does not exist, the other is itself a directory. The
  // message has to quote the path asked for.
  for (const std::string& target : {Path("missing/out.pk3"), Path("dir.pk3")}) {
    SCOPED_TRACE(target);
    try {
      TAtomicOutputFile out(target);
      FAIL() << "no failure";
    } catch (const EPakmillError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + target + "\""), std::string::npos) << e.what();
    }
  }
}

TEST_F(AtomicOutputFile, TerminationSignalRemovesTheTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    // A child process takes the signal, so the test program survives it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TAtomicOutputFile out(Path("out.pk3"));
      out.Stream().WriteBuffer("partial", 7);
      ::raise(sig);
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The file has to go, yet the child must still die of the signal and not exit normally.
    // Destructors do not run on such a death, so the clean-up cannot rely on them.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Names().empty());
  }
}

}  // namespace
}  // namespace pakmill
