/*
 * Checks the command line and then whole runs, from an archive on disk to the ZIP written from it.
 * The parsing tests compare the returned status, the printed text and the settings; a status ends
 * the program, and no status lets the run go on. The run tests put a built archive into a
 * temporary directory, call Pakmill, and read back the console text and the output's entries. Each
 * such call gets a new registry and console, but the imaging state lives as long as the test, so
 * an option leaking from one run into the next would show.
 */
#include "pakmill/pakmill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "archive_builders.h"
#include "pakmill/startup.h"
#include "sfs/sfs.h"
#include "zip_test_util.h"
#include "support/files.h"

namespace pakmill {
namespace {

// ---- The command line ----

struct TParseCase {
  std::vector<std::string> args{};
  // Empty when parsing succeeds and the run may go on; otherwise the exit status, and the settings
  // below are not compared.
  std::optional<int> status{};
  std::string out{};  // what parsing printed
  std::string err{};  // and its diagnostic
  std::string infname{};
  std::string outfname{};
  bool atx = false, tga = false, locase = false, aggressive = false, recompress = false;
};

TEST(ParseCommandLine, Table) {
  // The first four lines are fixed; every other option follows them.
  const std::string help =
      "usage: pakmill [options] file.wad\noptions:\n"
      "  --apng    convert animated textures to APNG format\n"
      "  --tga     convert Targa images to PNG format\n";
  // Begins with the closing quote, so a case puts the program's name, an opening quote and the
  // option in front of it.
  const std::string notAnOption = "\" is not an option of pakmill; \"pakmill --help\" lists them\n";
  const std::string badJobs = "pakmill: --jobs takes a whole number from 1 to 1024\n";
  // A refused option is reported twice, on the output and as a diagnostic. The job counts 0 and
  // 1025 lie just outside the range. Of --locase and --nocase the later one wins, empty arguments
  // are skipped, and after "--" even "--apng" is a file name.
  const TParseCase kCases[] = {
      {.args = {"-x", "a.wad"}, .status = 1, .out = "unknown option: \"-x\"\n", .err = "pakmill: \"-x" + notAnOption},
      {.args = {"-"}, .status = 1, .out = "unknown option: \"-\"\n", .err = "pakmill: \"-" + notAnOption},
      {.args = {"--Apng"}, .status = 1, .out = "unknown option: \"--Apng\"\n", .err = "pakmill: \"--Apng" + notAnOption},
      {.args = {"-j0"}, .status = 1, .out = "unknown option: \"-j0\"\n", .err = badJobs},
      {.args = {"--jobs=1025"}, .status = 1, .out = "unknown option: \"--jobs=1025\"\n", .err = badJobs},
      {.args = {"--jobs=two"}, .status = 1, .out = "unknown option: \"--jobs=two\"\n", .err = badJobs},
      {.args = {"--jobs"}, .status = 1, .out = "unknown option: \"--jobs\"\n", .err = badJobs},
      {.args = {"a.wad", "b.pk3", "c"},
       .status = 1,
       .out = "FATAL: too many arguments!\n",
       .err = "pakmill: at most two file names are taken, the input and the output; \"c\" is a third\n"},
      {.args = {"--", "-odd.wad"}, .infname = "-odd.wad"},
      {.args = {"a.wad", "--", "--apng"}, .infname = "a.wad", .outfname = "--apng"},
      {.args = {"", "a.wad", "", "o.zip"}, .infname = "a.wad", .outfname = "o.zip"},
      {.args = {"--apng"}, .atx = true},
      {.args = {"--tga", "a.wad", "--recompress"}, .infname = "a.wad", .tga = true, .recompress = true},
      {.args = {"--locase", "--nocase", "a.wad"}, .infname = "a.wad", .locase = false},
      {.args = {"--nocase", "--locase", "a.wad"}, .infname = "a.wad", .locase = true},
      {.args = {"--aggressive", "--aggressive"}, .aggressive = true},
  };
  // Help ends parsing with status 1. In the second list the unknown "-x" after it is not reported,
  // so the diagnostic stays empty.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"a.wad", "--help", "-x"}}) {
    TRunSettings s;
    TStringConsole console;
    TImagingState imaging;
    EXPECT_EQ(ParseCommandLine(args, s, console, imaging), 1);
    EXPECT_EQ(console.FOut.substr(0, help.size()), help);
    for (const char* option : {"--recompress", "--aggressive", "--locase", "--nocase", "--list", "--verify",
                               "--jobs=N, -jN", "--quiet, -q", "--stats", "--version", "--help, -h", "--  "}) {
      // The line break and two spaces in front make sure that the option starts a line of its own
      // and is not just mentioned in another's description.
      EXPECT_NE(console.FOut.find("\n  " + std::string(option)), std::string::npos) << option;
    }
    EXPECT_EQ(console.FErr, "");
  }
  for (const TParseCase& c : kCases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    TRunSettings s;
    TStringConsole console;
    TImagingState imaging;
    EXPECT_EQ(ParseCommandLine(c.args, s, console, imaging), c.status);
    EXPECT_EQ(console.FOut, c.out);
    EXPECT_EQ(console.FErr, c.err);
    if (c.status) continue;
    EXPECT_EQ(s.infname, c.infname);
    EXPECT_EQ(s.outfname, c.outfname);
    EXPECT_EQ(s.optConvertAnimTextures, c.atx);
    EXPECT_EQ(s.optConvertTgaBmp, c.tga);
    EXPECT_EQ(s.optLoCaseNames, c.locase);
    EXPECT_EQ(s.optAggressivePng, c.aggressive);
    EXPECT_EQ(s.optRecompress, c.recompress);
    // Without --aggressive the value has to equal that of a newly made state, so the test does not
    // fix the library's default as a number.
    EXPECT_EQ(imaging.GetOption(ImagingPNGPreFilter), c.aggressive ? 6 : TImagingState().GetOption(ImagingPNGPreFilter));
  }
}

// ---- Whole runs, each on a registry of its own as the program makes it ----

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pakmill-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
  }
  // Removes the directory with whatever the runs left in it. The exit status is dropped, so a
  // failed clean-up does not fail the test.
  void TearDown() override { [[maybe_unused]] const int rc = std::system(("rm -rf '" + FDir + "'").c_str()); }
  std::string Path(const std::string& n) const { return FDir + "/" + n; }
  std::string Put(const std::string& n, const std::vector<uint8_t>& data) const {
    // The unnamed stream is closed at the end of this statement, so a run started next sees all
    // the bytes. An existing file of that name is replaced.
    std::ofstream(Path(n), std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
    return Path(n);
  }
  static std::vector<uint8_t> Read(const std::string& p) {
    return ::pakmill::testing::ReadFileBytes(p);
  }
  // Every run of a test on the same imaging state, as runs in one process would share it.
  int Pakmill(std::vector<std::string> args) {
    // After a call the console holds the text of that run alone; a test that needs an earlier
    // run's text has to copy it first.
    FConsole = TStringConsole();
    TSFSRegistry registry;
    SetUpRegistry(registry);
    return RunPakmill(args, {registry, FImaging, FConsole});
  }
  std::string FDir;
  TImagingState FImaging;
  TStringConsole FConsole;
};

TEST_F(Run, NoArgumentsPrintsUsage) {
  EXPECT_EQ(Pakmill({}), 1);
  EXPECT_EQ(FConsole.FOut, "usage: pakmill file.wad\n");
  EXPECT_EQ(FConsole.FErr, "pakmill: try \"pakmill --help\"\n");
}

TEST_F(Run, StartUpAndAggressiveOptions) {
  // The test does not create x.zip, so the run fails with status 1, but the imaging options have
  // been set by then.
  EXPECT_EQ(Pakmill({"--aggressive", "x.zip"}), 1);
  EXPECT_EQ(FImaging.GetOption(ImagingPNGCompressLevel), 9);
  EXPECT_EQ(FImaging.GetOption(ImagingPNGLoadAnimated), 1);
  EXPECT_EQ(FImaging.GetOption(ImagingGifLoadAnimated), 1);
  EXPECT_EQ(FImaging.GetOption(ImagingPNGPreFilter), 6);
  // The next run starts from the library's defaults again.
  EXPECT_EQ(Pakmill({"x.zip"}), 1);
  EXPECT_EQ(FImaging.GetOption(ImagingPNGPreFilter), TImagingState().GetOption(ImagingPNGPreFilter));
  EXPECT_EQ(FImaging.GetOption(ImagingPNGCompressLevel), 9);
}

TEST_F(Run, ProgressLinesAndArchive) {
  // The section gives the entries after it their path and is not counted as a file, hence "[1/2]"
  // and "[2/2]".
  const std::string in = Put("case.wad", BuildKvwad({KvwadEntry("\xC0\xA8\x80.txt", "abc"), KvwadSection("TEXTURES"),
                                                      KvwadEntry("WALL", "brick")}));
  ASSERT_EQ(Pakmill({"--locase", in}), 0) << FConsole.FErr;
  // Progress lines show the names as the input has them; lower case applies to the names in the
  // archive. "(S)" stands before the packed size of an entry that was stored, here 3 bytes for 3.
  EXPECT_EQ(FConsole.FOut,
            "\r[1/2]: \xC0\xA8\x80.txt  3 ... \x1b[K(S) 3 DONE\n"
            "\r[2/2]: TEXTURES/WALL  5 ... \x1b[K(S) 5 DONE\n"
            "2 files processed.\n");
  EXPECT_EQ(FConsole.FErr, "");
  const auto entries = testing_util::ParseZip(Read(Path("case.pk3")));
  ASSERT_EQ(entries.size(), 2u);
  // Folding works on single bytes of the name: 0xC0 becomes 0xE0, 0xA8 becomes 0xB8, and 0x80
  // stays.
  EXPECT_EQ(entries[0].name, "\xE0\xB8\x80.txt");
  EXPECT_EQ(entries[0].data, Bytes("abc"));
  EXPECT_EQ(entries[1].name, "textures/wall");
  EXPECT_EQ(entries[1].data, Bytes("brick"));
}

std::vector<uint8_t> TinyTarga() {
  // An 18-byte header for an uncompressed true-colour image, 4 by 2 pixels at 24 bits, top row
  // first. The 8 pixels add 24 bytes, which makes the 42 that the progress line shows.
  std::vector<uint8_t> t = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 24, 0x20};
  for (int i = 0; i < 8; ++i) t.insert(t.end(), {static_cast<uint8_t>(i * 30), 0x80, 0x40});
  return t;
}

TEST_F(Run, ConvertersAreChosenByTheDetectedName) {
  // A KVWAD inside the archive is detected as ".wad" and, with --apng, tried as an animated
  // texture. This one holds no description, so it is rejected.
  const std::vector<uint8_t> notAnimation = BuildKvwad({KvwadEntry("README", "no description here")});
  const std::string in = Put("conv.wad", BuildKvwad({KvwadSection("pics"), KvwadEntry("x", TinyTarga()),
                                                     KvwadEntry("pkg", notAnimation)}));
  // The last case has no --tga and still turns the Targa into a PNG: --apng and --recompress
  // together do that too.
  struct {
    std::vector<std::string> opts;
    std::string name0, mark0, mark1;
  } const kCases[] = {
      {{}, "pics/x.tga", "", ""},
      {{"--tga"}, "pics/x.png", "PNG ", ""},
      {{"--apng", "--recompress"}, "pics/x.png", "PNG ", "Animated texture file \"pkg.wad\" has invalid INI\n"},
  };
  for (const auto& c : kCases) {
    // The cases have 0, 1 and 2 options, so the number is enough to tell which one failed.
    SCOPED_TRACE(c.opts.size());
    std::vector<std::string> args = c.opts;
    args.push_back(in);
    ASSERT_EQ(Pakmill(args), 0) << FConsole.FErr;
    const auto entries = testing_util::ParseZip(Read(Path("conv.pk3")));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, c.name0);
    EXPECT_EQ(entries[1].name, "pics/pkg.wad");  // a rejected package keeps its data and name
    EXPECT_EQ(entries[1].data, notAnimation);
    // The mark (or the converter's own message) comes right after the erase sequence, and the
    // packed size right after the mark.
    const std::string& out = FConsole.FOut;
    // The line shows the detected name and the size before conversion, so it says "x.tga" and 42
    // even where the archive gets "x.png".
    const std::string head0 = "]: pics/x.tga  42 ... \x1b[K" + c.mark0 + std::to_string(entries[0].pksize) + " DONE\n";
    EXPECT_NE(out.find(head0), std::string::npos) << out;
    const std::string head1 = "]: pics/pkg.wad  " + std::to_string(notAnimation.size()) + " ... \x1b[K" + c.mark1 +
                              std::to_string(entries[1].pksize) + " DONE\n";
    EXPECT_NE(out.find(head1), std::string::npos) << out;
  }
}

// A 64 x 64 colour Targa whose rows the adaptive filter choice encodes differently from Paeth.
std::vector<uint8_t> GradientTarga() {
  std::vector<uint8_t> t = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 64, 0, 24, 0x20};
  // A fixed seed gives the same pixels on every call, which the comparison of whole archives
  // depends on.
  uint32_t seed = 7;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // No channel wraps around: the largest values are 63 * 4 = 252, 63 * 3 + 3 = 192 and (63 *
      // 63) >> 4 = 248. The top two bits of the seed add a noise of 0 to 3.
      t.insert(t.end(), {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 3 + (seed >> 30)),
                         static_cast<uint8_t>((x * y) >> 4)});
    }
  }
  return t;
}

// Two runs in one process on one imaging state: "--aggressive" of the first does not reach the
// second, which writes what a run on a fresh state writes.
TEST_F(Run, ASecondRunDoesNotInheritTheFirstRunsOptions) {
  const std::string in = Put("two.wad", BuildKvwad({KvwadSection("pics"), KvwadEntry("grad.tga", GradientTarga())}));
  ASSERT_EQ(Pakmill({"--tga", "--aggressive", in, Path("aggressive.pk3")}), 0) << FConsole.FErr;
  ASSERT_EQ(Pakmill({"--tga", in, Path("second.pk3")}), 0) << FConsole.FErr;
  TImagingState fresh;
  TStringConsole console;
  const std::vector<std::string> args = {"--tga", in, Path("fresh.pk3")};
  TSFSRegistry registry;
  SetUpRegistry(registry);
  // Called directly, because Pakmill would pass the imaging state that the two runs above have
  // already used.
  ASSERT_EQ(RunPakmill(args, {registry, fresh, console}), 0) << console.FErr;
  // This has to hold for the next check to mean anything: if --aggressive made no difference for
  // this image, equal files would not show that it was reset.
  EXPECT_NE(Read(Path("aggressive.pk3")), Read(Path("second.pk3")));
  EXPECT_EQ(Read(Path("second.pk3")), Read(Path("fresh.pk3")));
}

// The memory budget is the run's own, given in its settings: an earlier run's does not stick.
TEST_F(Run, EachRunKeepsTheMemoryBudgetItIsGiven) {
  const std::string in = Put("budget.wad", BuildKvwad({KvwadSection("pics"), KvwadEntry("grad.tga", GradientTarga())}));
  const std::vector<std::string> args = {"--tga", in, Path("budget.pk3")};
  // One registry serves all six runs of this test, so a budget kept there would also reach the
  // next run.
  TSFSRegistry registry;
  SetUpRegistry(registry);
  for (const int jobs : {1, 3}) {
    TRunSettings tight;
    tight.jobs = jobs;
    // The image has 64 * 64 pixels of 3 bytes, 12288 bytes in all.
    tight.memoryBudget = 64;  // bytes: less than the decoded image
    TStringConsole console;
    EXPECT_EQ(RunPakmill(args, {registry, FImaging, console}, tight), 1);
    EXPECT_NE(console.FErr.find("memory budget exceeded: "), std::string::npos) << console.FErr;
    EXPECT_NE(console.FErr.find(" bytes needed, budget 64 bytes (set PAKMILL_MEMORY_BUDGET_MB)"), std::string::npos)
        << console.FErr;
    TRunSettings roomy;
    roomy.jobs = jobs;
    // The setting is text in mebibytes, unlike the number of bytes above. It has to work right
    // after a run that failed for lack of memory.
    roomy.memoryBudgetSetting = "8192";
    console = TStringConsole();
    EXPECT_EQ(RunPakmill(args, {registry, FImaging, console}, roomy), 0) << console.FErr;
    // Digits followed by a unit are refused as a whole, not read as 8192.
    roomy.memoryBudgetSetting = "8192 MiB";
    console = TStringConsole();
    EXPECT_EQ(RunPakmill(args, {registry, FImaging, console}, roomy), 1);
    EXPECT_EQ(console.FErr, "pakmill: PAKMILL_MEMORY_BUDGET_MB must be a whole number of mebibytes from 1 up (digits "
                            "only), not \"8192 MiB\"\n");
  }
}

// A second run on an input of the same name reads the file as it is now, not as the first run
// found it.
TEST_F(Run, ASecondRunReadsItsInputAfresh) {
  const std::string in = Put("again.wad", BuildKvwad({KvwadEntry("one.txt", "first")}));
  ASSERT_EQ(Pakmill({in, Path("first.pk3")}), 0) << FConsole.FErr;
  // Overwrites the same path with one more entry. A listing kept from the first run would give one
  // entry, and kept data would give "first".
  Put("again.wad", BuildKvwad({KvwadEntry("one.txt", "second"), KvwadEntry("two.txt", "new")}));
  ASSERT_EQ(Pakmill({in, Path("second.pk3")}), 0) << FConsole.FErr;
  const auto entries = testing_util::ParseZip(Read(Path("second.pk3")));
  ASSERT_EQ(entries.size(), 2u) << FConsole.FOut;
  EXPECT_EQ(entries[0].data, Bytes("second"));
  EXPECT_EQ(entries[1].name, "two.txt");
}

TEST_F(Run, EmptyListingWritesTheEndRecordAlone) {
  const std::string in = Put("empty.wad", BuildKvwad({}));
  ASSERT_EQ(Pakmill({in, Path("e.zip")}), 0) << FConsole.FErr;
  EXPECT_EQ(FConsole.FOut, "0 files processed.\n");
  // 22 bytes is the size of a ZIP end of central directory record without a comment, so there is
  // nothing else in the file.
  EXPECT_EQ(Read(Path("e.zip")).size(), 22u);
}

TEST_F(Run, DeflatedEntriesReportTheirPackedSize) {
  const std::vector<uint8_t> text = testing_util::TextBytes(50000);
  const std::string in = Put("big.wad", BuildKvwad({KvwadEntry("big.txt", text)}));
  ASSERT_EQ(Pakmill({in}), 0) << FConsole.FErr;
  const auto entries = testing_util::ParseZip(Read(Path("big.pk3")));
  ASSERT_EQ(entries.size(), 1u);
  // Method 8 is deflate. The progress line then carries the packed size without the "(S)" of a
  // stored entry.
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].data, text);
  EXPECT_EQ(FConsole.FOut, "\r[1/1]: big.txt  50000 ... \x1b[K" + std::to_string(entries[0].pksize) +
                               " DONE\n1 files processed.\n");
}

TEST_F(Run, FailureInTheLoopStopsRemovesTheOutputAndExitsOne) {
  std::vector<uint8_t> bad = ZlibCompress(testing_util::TextBytes(3000));
  // The two bytes of the zlib header stay intact, and the damage starts with the compressed data.
  // The low three bits of 0xFF announce a last block of the reserved type 3, so inflating fails at
  // once.
  for (size_t i = 2; i < 12; ++i) bad[i] = 0xFF;
  const std::string in =
      Put("bad.wad", BuildKvwad({KvwadEntry("one.txt", "abc"), KvwadStoredEntry("two.txt", bad), KvwadEntry("z", "x")}));
  Put("bad.pk3", Bytes("precious"));
  EXPECT_EQ(Pakmill({in}), 1);
  // The line of the first entry stays, while the failing second entry and the third leave nothing
  // on the output.
  EXPECT_EQ(FConsole.FOut, "\r[1/3]: one.txt  3 ... \x1b[K(S) 3 DONE\n");
  EXPECT_EQ(FConsole.FErr.rfind("pakmill: ", 0), 0u) << FConsole.FErr;
  EXPECT_EQ(FConsole.FErr.back(), '\n');
  // A file that already had the output's name keeps its contents when the run fails.
  EXPECT_EQ(Read(Path("bad.pk3")), Bytes("precious"));
}

TEST_F(Run, MoreEntriesThanZipCanHoldAreRefusedBeforeAnyIsWritten) {
  std::vector<TPakEntry> entries;
  // One entry more than 65535, the largest number the 16-bit count in the end record can hold. No
  // progress line may appear and no output may be created.
  for (int i = 0; i < 65536; ++i) entries.push_back(PakEntry(std::to_string(i) + ".txt", ""));
  const std::string in = Put("many.wad", BuildPak(entries));
  EXPECT_EQ(Pakmill({in}), 1);
  EXPECT_EQ(FConsole.FOut, "");
  EXPECT_EQ(FConsole.FErr, "pakmill: cannot write without ZIP64: more than 65535 entries\n");
  EXPECT_EQ(::access(Path("many.pk3").c_str(), F_OK), -1);
}

TEST_F(Run, MountFailuresSayWhy) {
  Put("junk.wad", Bytes("this is not an archive at all"));
  EXPECT_EQ(Pakmill({Path("junk.wad")}), 1);
  // The output is the same for all three failures of this test; the reason is in the diagnostic.
  EXPECT_EQ(FConsole.FOut, "shit!\n");
  EXPECT_EQ(FConsole.FErr, "pakmill: \"" + Path("junk.wad") +
                               "\" is not an archive pakmill reads; it reads KVWAD, ZIP and PACK/SPAK archives\n");
  ASSERT_EQ(::mkdir(Path("dir.wad").c_str(), 0755), 0);
  EXPECT_EQ(Pakmill({Path("dir.wad")}), 1);
  EXPECT_EQ(FConsole.FOut, "shit!\n");
  EXPECT_EQ(FConsole.FErr, "pakmill: \"" + Path("dir.wad") + "\" is a directory, not an archive file\n");
  EXPECT_EQ(Pakmill({Path("missing.wad")}), 1);
  EXPECT_EQ(FConsole.FOut, "shit!\n");
  // For a missing file the test asks just that the diagnostic names it and leaves the rest of the
  // wording open.
  EXPECT_NE(FConsole.FErr.find("missing.wad"), std::string::npos);
  EXPECT_EQ(::access(Path("junk.pk3").c_str(), F_OK), -1);
}

TEST_F(Run, OutputThatIsTheInputIsRefused) {
  const std::vector<uint8_t> wad = BuildKvwad({KvwadEntry("a.txt", "abc")});
  const std::string in = Put("same.wad", wad);
  EXPECT_EQ(Pakmill({in, in}), 1);
  EXPECT_EQ(FConsole.FOut, "");
  EXPECT_EQ(FConsole.FErr, "pakmill: the output file is the input file: \"" + in + "\"\n");
  // The link has another path but leads to the same file, so comparing names would not catch it;
  // writing through it would destroy the input.
  ASSERT_EQ(::symlink(in.c_str(), Path("link.pk3").c_str()), 0);
  EXPECT_EQ(Pakmill({in, Path("link.pk3")}), 1);
  EXPECT_EQ(Read(in), wad);
}

}  // namespace
}  // namespace pakmill

// ---- Additions: --version, --list, --verify ----

namespace pakmill {
namespace {

TEST(ParseCommandLine, VersionPrintsTheBuildsVersionAndEndsTheRun) {
  TRunSettings s;
  TStringConsole console;
  TImagingState imaging;
  const std::vector<std::string> args = {"--apng", "--version", "--bogus"};
  // Parsing ends at --version with status 0, unlike help with its 1, and the unknown option after
  // it is not reported.
  EXPECT_EQ(ParseCommandLine(args, s, console, imaging), 0);
  EXPECT_EQ(console.FOut.rfind("pakmill ", 0), 0u) << console.FOut;
  EXPECT_EQ(console.FOut.back(), '\n');
  // Something has to stand between the program's name and the line break, whatever the version is.
  EXPECT_GT(console.FOut.size(), std::string("pakmill \n").size());
}

TEST(ParseCommandLine, ListAndVerifyAreFlags) {
  TRunSettings s;
  TStringConsole console;
  TImagingState imaging;
  const std::vector<std::string> args = {"--list", "a.wad", "--verify"};
  EXPECT_EQ(ParseCommandLine(args, s, console, imaging), std::nullopt);
  EXPECT_TRUE(s.optList);
  EXPECT_TRUE(s.optVerify);
  EXPECT_EQ(s.infname, "a.wad");
}

TEST_F(Run, ListPrintsFinalNamesSizesAndActionsAndWritesNothing) {
  // A bare Targa (detected, then converted with --tga), a text, and an empty-name record.
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 1, 2, 3, 4, 5, 6};
  // The record with the empty name is in the archive but gets no line in the listing. The Targa is
  // 18 bytes of header plus 2 pixels of 3 bytes, 24 in all.
  const std::string in =
      Put("list.wad", BuildKvwad({KvwadSection("PICS"), KvwadEntry("X", tga), KvwadRaw("", 1, 1),
                                  KvwadEntry("Note.TXT", "just some words of text")}));
  ASSERT_EQ(Pakmill({"--list", "--tga", "--locase", in}), 0) << FConsole.FErr;
  // The fields are the final name, the size before conversion and the action, separated by tabs,
  // with "-" where nothing is converted.
  EXPECT_EQ(FConsole.FOut, "pics/x.png\t24\tPNG\npics/note.txt\t23\t-\n");
  EXPECT_EQ(FConsole.FErr, "");
  EXPECT_NE(::access(Path("list.pk3").c_str(), F_OK), 0) << "--list must not write an output";

  ASSERT_EQ(Pakmill({"--list", in}), 0);
  // Without --tga and --locase the detected extension is still appended, but the letter case stays
  // as it was in the input.
  EXPECT_EQ(FConsole.FOut, "PICS/X.tga\t24\t-\nPICS/Note.TXT\t23\t-\n");
}

TEST_F(Run, ListFailsLikeARunOnABadEntry) {
  // The bytes 1, 2, 3 are no zlib stream, and since "bad" has no extension, its final name cannot
  // be told without its content. The line printed before the failure remains.
  const std::string in = Put("bad.wad", BuildKvwad({KvwadEntry("ok.txt", "fine"), KvwadStoredEntry("bad", {1, 2, 3})}));
  EXPECT_EQ(Pakmill({"--list", in}), 1);
  EXPECT_EQ(FConsole.FOut, "ok.txt\t4\t-\n");
  EXPECT_EQ(FConsole.FErr.rfind("pakmill: ", 0), 0u) << FConsole.FErr;
}

TEST_F(Run, VerifiedRunWritesTheSameArchive) {
  // The mix has a compressible entry outside any section, a section name with bytes above 0x7F, a
  // tiny entry and an empty one.
  const std::string in =
      Put("v.wad", BuildKvwad({KvwadEntry("a.txt", std::string(5000, 'a')), KvwadSection("\xCA\xE0\xF0\xF2\xFB"),
                               KvwadEntry("b.bin", "xyz"), KvwadEntry("empty", "")}));
  ASSERT_EQ(Pakmill({in, Path("plain.pk3")}), 0) << FConsole.FErr;
  // Copied now, since the next run replaces the console.
  const std::string plainOut = FConsole.FOut;
  ASSERT_EQ(Pakmill({"--verify", in, Path("verified.pk3")}), 0) << FConsole.FErr;
  EXPECT_EQ(FConsole.FOut, plainOut);
  // Verifying may change neither the console text nor a single byte of the archive.
  EXPECT_EQ(Read(Path("verified.pk3")), Read(Path("plain.pk3")));
}

}  // namespace
}  // namespace pakmill
