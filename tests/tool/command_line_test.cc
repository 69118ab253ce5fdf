// The command line as a table of argument vectors with the exit code and the
// exact texts on standard output and standard error, over stand-in transfer
// modes; the exit-code mapping as a table of error chains; the statistics
// line; and the built program itself for the answers it gives before any
// connection and for the parameters of sample archives.
#include "tool/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/posix_dir.h"
#include "support/captured_console.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "tool/error_summary.h"
#include "tool/exit_codes.h"

namespace {

using Capture = TestSupport::CapturedStream;

using TestSupport::TempDir;

// The codes are listed from the outermost error inwards: Chain({0x1, 0x4000D}) is 0x1 caused by
// 0x4000D. An empty list gives an empty error.
Common::Error Chain(std::initializer_list<Common::ErrorCode> codes) {
  Common::Error result;
  std::vector<Common::ErrorCode> list(codes);
  // Walks the list from its end, since a cause must be complete before the error around it takes
  // it. The first error built has nothing beneath it, so it gets no cause.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Common::Error outer(*it, OV_PLACE("Chain"));
    if (!result.Empty()) outer.SetCause(result);
    result = outer;
  }
  return result;
}

// A complete command line of 14 words, the program's name included. Tests change words by their
// index (2 is --server, 4 is --port, 8 is --account), so a word added or moved here changes what
// those cases check.
std::vector<std::string> Full(const char* mode) {
  return {"ov_tool", mode,        "--server", "gw.example", "--port", "443",     "--brand",
          "7",       "--account", "acct",     "--box",      "MyBox",  "--vault", "dir"};
}

// What one call of RunMain gave. `connected` says that the connection was asked for, not that it
// succeeded, and `vsdArgc` stays 0 unless the --vsd mode was reached.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  bool connected = false;
  int vsdArgc = 0;
};

// What the stand-in modes do in one case.
struct Behaviour {
  int64_t bytes = 0;
  Common::Error ovError;
  bool ovBadAlloc = false;
  // Thrown in place of a connection when it is not empty, so neither mode gets to run.
  Common::Error connectError;
};

RunResult RunWith(std::vector<std::string> args, const Behaviour& b, const std::string& root_path) {
  RunResult run;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer as main's does; argc is taken from `args` and does not count it.
  argv.push_back(nullptr);
  Tool::TransferModes modes;
  modes.connectToStorage = [&](char**) {
    // Noted before the throw, so a refused connection still counts as tried: the "unreadable key"
    // case expects `connected` to be true.
    run.connected = true;
    if (b.connectError) throw b.connectError;
    return std::make_pair(std::unique_ptr<rio_dir>(new posix_dir(root_path)), WString(u"box"));
  };
  // The path is taken relative to the case's root, so the word "archive" on a command line opens
  // <root>/archive.
  modes.openSourceArchive = [&](const std::string& word, const std::string& path) {
    EXPECT_EQ(word, "--vault");
    return std::unique_ptr<ri_dir>(new posix_dir(root_path + "/" + path));
  };
  modes.runOvMode = [&](char**, rio_dir&, const WString& box) -> int64_t {
    EXPECT_EQ(box, u"box");
    // This is no Common::Error, so it checks how RunMain handles a standard exception: exit code 9
    // and the text of what().
    if (b.ovBadAlloc) throw std::bad_alloc();
    if (b.ovError) throw b.ovError;
    return b.bytes;
  };
  modes.runVsdMode =
      [&](int argc, char**, std::unique_ptr<i_dir> box,
          const std::function<Tool::RefusedArchives(const std::vector<WString>&)>&) -> int64_t {
    EXPECT_NE(box, nullptr);
    // Kept so that a test can check that the mode gets the whole argument count, with the words
    // after the archive included.
    run.vsdArgc = argc;
    return b.bytes;
  };
  Capture out, err;
  Tool::Console console{out.get(), err.get()};
  run.code = Tool::RunMain(static_cast<int>(args.size()), argv.data(), modes, console);
  run.out = out.Text();
  run.err = err.Text();
  return run;
}

// Runs each row through RunWith over one shared root and compares the exit code, both texts and
// whether a connection was tried. A row that is refused for its words must show `connected` false:
// the check has to come before the connection.
TEST(CommandLine, TableOfArgumentVectors) {
  TempDir root;
  std::filesystem::create_directory(root.path() + "/box");
  std::filesystem::create_directory(root.path() + "/archive");
  {
    std::ofstream params(root.path() + "/archive/OV_parameters", std::ios::binary);
    // The length is given because a plain literal would end at the NUL: 10 bytes of text, the NUL
    // and "tail" make 15. The "parameters" case expects just the 10 bytes, so what follows the NUL
    // must not be printed.
    params << std::string("<p a=\"1\"/>\0tail", 15);
  }
  const std::string kDone =
      "Totally copied 512 bytes in 0 seconds with average speed of 0 Kbps.\n"
      "Completed successfully.\n";
  auto wrong_port = Full("--ov");
  // Differs from --port in one capital letter: option words are matched by case.
  wrong_port[4] = "--Port";
  auto twelve = Full("--ov");
  // Leaves 13 words, twelve after the program's name, one short of what a transfer needs.
  twelve.pop_back();
  auto vsd_files = Full("--vsd");
  // A download may name files after its archive, which an upload may not; the rows with --ov and
  // the same pair are refused.
  vsd_files.insert(vsd_files.end(), {"--file", "a.ybk"});
  const auto full_with = [](const char* mode, std::vector<std::string> more) {
    std::vector<std::string> words = Full(mode);
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  auto vsd_mode_first = Full("--vsd");
  // Puts the second --vsd where --server belongs, so the row shows that the repeated mode is
  // reported rather than the general "Incorrect arguments."
  vsd_mode_first[2] = "--vsd";
  // Long enough and with the right option words, so it passes the checks made before connecting;
  // the unknown mode is refused after the connection. The five words of `version_plus` already
  // fail on their count.
  auto version_full = Full("--version");
  std::vector<std::string> version_plus = {"ov_tool", "--version", "a", "b", "c"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Behaviour behaviour;
    int code;
    std::string out;
    std::string err;
    bool connected;
  };
  Behaviour ok;
  ok.bytes = 512;
  Behaviour corrupt;
  // The outer 0x1 alone would exit with 8; the cause beneath it must be found for the expected 12.
  corrupt.ovError = Chain({0x1, 0x4000D});
  Behaviour bad_cert;
  bad_cert.connectError = Chain({0x303F0});
  Behaviour no_memory;
  no_memory.ovBadAlloc = true;
  const Case cases[] = {
      {"version", {"ov_tool", "--version"}, ok, 0, "Orvane tool version 3.1.79\n", "", false},
      {"version with more words", version_plus, ok, 9, "", "Too few arguments.\n", false},
      {"no arguments", {"ov_tool"}, ok, 9, "", "Too few arguments.\n", false},
      {"twelve arguments", twelve, ok, 9, "", "Too few arguments.\n", false},
      {"three without --parameters",
       {"ov_tool", "--vault", "archive", "x"},
       ok,
       9,
       "",
       "Too few arguments.\n",
       false},
      {"wrong option word", wrong_port, ok, 9, "", "Incorrect arguments.\n", false},
      // Nothing follows an upload's archive, and a run has one mode: each
      // word that would be dropped or leave the mode open is named, before
      // anything connects.
      {"a word after an upload's archive", full_with("--ov", {"extra"}), ok, 9, "",
       "Incorrect arguments: extra after the upload's archive, where nothing may follow.\n", false},
      {"a pair after an upload's archive", full_with("--ov", {"--file", "a.ybk"}), ok, 9, "",
       "Incorrect arguments: --file after the upload's archive, where nothing may follow.\n",
       false},
      {"--ov twice", full_with("--ov", {"--ov"}), ok, 9, "",
       "Incorrect arguments: --ov is given twice.\n", false},
      {"--vsd twice", full_with("--vsd", {"--vsd"}), ok, 9, "",
       "Incorrect arguments: --vsd is given twice.\n", false},
      {"--vsd twice, where --server belongs", vsd_mode_first, ok, 9, "",
       "Incorrect arguments: --vsd is given twice.\n", false},
      {"--vsd after --ov", full_with("--ov", {"--vsd"}), ok, 9, "",
       "Incorrect arguments: --vsd after --ov: a run has one mode.\n", false},
      {"--ov in a download's pair", full_with("--vsd", {"--file", "a.ybk", "--ov", "b.ybk"}), ok, 9,
       "", "Incorrect arguments: --ov after --vsd: a run has one mode.\n", false},
      {"unknown mode after connecting", version_full, ok, 9, "", "Invalid argument --version\n",
       true},
      {"upload", Full("--ov"), ok, 0, "", kDone, true},
      {"download with files", vsd_files, ok, 0, "", kDone, true},
      {"corrupt cause", Full("--ov"), corrupt, 12, "", "\nThe backup is corrupted.\n", true},
      {"unreadable key", Full("--ov"), bad_cert, 11, "",
       "\nThe certificate is malformed.\nReason: error 0x303F0. This run has no log file.\n", true},
      {"standard exception", Full("--ov"), no_memory, 9, "", "std::bad_alloc\n", true},
      {"parameters",
       {"ov_tool", "--parameters", "--vault", "archive"},
       ok,
       0,
       "<p a=\"1\"/>",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = RunWith(c.args, c.behaviour, root.path());
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.connected, c.connected);
  }
  // The 14 words of Full and the pair "--file a.ybk" make 16: the mode gets the count with the
  // program's name and the options before the archive still in it.
  EXPECT_EQ(RunWith(vsd_files, ok, root.path()).vsdArgc, 16);
}

// The archive folder exists but has no OV_parameters file. The test leaves the exact code and
// wording open and asks for a failure, an empty standard output and a message that starts on a new
// line.
TEST(CommandLine, ParametersOfAnArchiveWithoutThemFail) {
  TempDir root;
  std::filesystem::create_directory(root.path() + "/archive");
  const RunResult run =
      RunWith({"ov_tool", "--parameters", "--vault", "archive"}, Behaviour(), root.path());
  EXPECT_NE(run.code, 0);
  EXPECT_EQ(run.out, "");
  // substr(0, 1) of an empty text is empty, so a missing message fails the comparison instead of
  // throwing.
  EXPECT_EQ(run.err.substr(0, 1), "\n");
}

// Checks which record of a chain decides the exit code and the message. For example, 0x40004 alone
// gives 7, but with 0x980410 deeper in the chain the result is 5, as that entry is looked for
// earlier. The codes 0x2 to 0x6 follow another rule and count as the outermost record: {0x3,
// 0x980410} gives 16, while {0x1, 0x3} gives the general 8.
TEST(ExitCodes, ChainsAreSearchedInTableOrder) {
  struct Case {
    Common::Error error;
    int code;
  };
  const Case cases[] = {
      {Chain({0x980410}), 5},
      {Chain({0x98041A}), 6},
      {Chain({0x40004}), 7},
      {Chain({0x40004, 0x98005D}), 7},
      {Chain({0x2030010}), 10},
      {Chain({0x303F0}), 11},
      {Chain({0x1, 0x4000D}), 12},
      {Chain({0x4000E}), 13},
      {Chain({0x4000F}), 14},
      {Chain({0x303EB}), 8},
      {Chain({0x1}), 8},
      // The table's order decides, not the depth in the chain.
      {Chain({0x40004, 0x1, 0x980410}), 5},
      {Chain({0x4000F, 0x4000D}), 12},
      // The commit's own outcomes decide as the outermost record, whatever
      // the failure that led to them.
      {Chain({0x2, 0x980410}), 15},
      {Chain({0x4, 0x980410}), 15},
      {Chain({0x3, 0x980410}), 16},
      {Chain({0x1, 0x3}), 8},
      {Chain({0x5, 0x980410}), 8},
      {Chain({0x6}), 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Code());
    EXPECT_EQ(Tool::ExitOutcomeFor(c.error).code, c.code);
  }
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x980410})).message,
               "\nThe user files are currently locked (probably because of an ongoing backup). "
               "Try again in 10-20 minutes.\n");
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x98041A})).message,
               "\nThe user's account already has backups with the same name as in Orvane. These "
               "backups will be skipped.\n");
  // Exit code 7 has two messages. Without a quota error beneath it, 0x40004 means the local disk;
  // the chains below with the same code must name the online storage instead.
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x40004})).message,
               "\nNot enough disk space for Vessadra.\n");
  // The storage client keeps the failed certificate renewal in place of the
  // gateway's "full" status when the account's quota of files is used up:
  // that is the storage, not the local disk.
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x40004, 0x2030010, 0x4000E})).message,
               Tool::ExitOutcomeFor(Chain({0x40004, 0x98005D})).message);
  // On their own 0x2030010 gives 10 and 0x4000E gives 13; under 0x40004 neither may take over.
  EXPECT_EQ(Tool::ExitOutcomeFor(Chain({0x40004, 0x2030010, 0x4000E})).code, 7);
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x40004, 0x98005D})).message,
               "\nNot enough space in the online storage for this backup: the account's storage "
               "quota is used up.\n");
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x2030010})).message,
               "\nThe certificate is invalid. It might be expired or issued for another data "
               "center.\n");
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x4000E})).message,
               "\nThis is not an orvane backup. An orvane backup must be created with the Orvane "
               "option enabled.\n");
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x4000F})).message, "\nThe operation was canceled.\n");
  EXPECT_STREQ(Tool::ExitOutcomeFor(Chain({0x1})).message,
               "\nFailed to perform the operation. For the details, check the log files.\n");
}

// The line after the generic failure message gives a reason a user can
// act on: a gateway status without a text of its own still says where it
// came from.
TEST(ExitCodes, ReasonLineOfErrorsWithoutText) {
  EXPECT_EQ(Tool::FailureDetailLine(Chain({0x980003}), ""),
            "Reason: The storage gateway answered with status 0x980003. This run has no log "
            "file.\n");
  // DescribeError gives the bare sentence; FailureDetailLine above puts "Reason: " before it and
  // the remark about the log file after it. A code not taken for a gateway status, as 0x12345
  // below, is shown as a plain number.
  EXPECT_EQ(Tool::DescribeError(Chain({0x9800E0})),
            "The storage gateway answered with status 0x9800E0.");
  EXPECT_EQ(Tool::DescribeError(Chain({0x12345})), "error 0x12345.");
  // An error that carries a text of its own is described by that text, not by its code, with a
  // full stop added.
  EXPECT_EQ(Tool::DescribeError(
                Common::Error(0x30067, "Failed to resolve hostname gw.example", OV_PLACE("Test"))),
            "Failed to resolve hostname gw.example.");
}

// Every text of a reason line comes out as UTF-8 through one conversion: a
// record made from 16-bit text (Cyrillic, Latin-1) and one made from UTF-8
// bytes alike.
TEST(ExitCodes, ReasonLineWritesEveryTextAsUtf8) {
  const std::string key = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";  // Ключ
  // The same four letters as 16-bit units here and as UTF-8 bytes in the next check; both must
  // come out as the 8 bytes of `key`.
  EXPECT_EQ(Tool::DescribeError(Common::Error(0x1, u"\u041A\u043B\u044E\u0447", OV_PLACE("T"))),
            key + ".");
  EXPECT_EQ(Tool::DescribeError(Common::Error(0x1, key.c_str(), OV_PLACE("T"))), key + ".");
  // U+00E9 fits in one byte as Latin-1 but takes two in UTF-8, C3 A9, so a conversion that merely
  // narrowed each unit would fail here.
  EXPECT_EQ(Tool::DescribeError(Common::Error(0x1, u"caf\u00E9", OV_PLACE("T"))), "caf\xC3\xA9.");
  EXPECT_EQ(Tool::Utf8(u"\u041A\u043B\u044E\u0447.ybk"), key + ".ybk");
}

TEST(StatisticsLine, SpeedAndTemplate) {
  // The speed is in bits: 512 bytes are 4096 bits, over 2 seconds about 2 kilobits a second. The
  // 300 bytes of the next line are 2400 bits, which comes out as the whole number 2. Zero seconds
  // must give 0 rather than a division by zero.
  EXPECT_EQ(Tool::StatisticsSpeed(512, 2), 2);
  EXPECT_EQ(Tool::StatisticsSpeed(300, 1), 2);
  EXPECT_EQ(Tool::StatisticsSpeed(12345, 0), 0);
  // The placeholders go by argument, not by place in the text: {0} is the bytes, {1} the speed,
  // {2} the seconds, so 2000 is printed before 19. The byte count is larger than 32 bits can hold.
  EXPECT_EQ(Tool::FormatStatisticsLine(
                u"Totally copied {0} bytes in {2} seconds with average speed of {1} Kbps.\n",
                5000000000LL, 19, 2000),
            u"Totally copied 5000000000 bytes in 2000 seconds with average speed of 19 Kbps.\n");
}

// ---- The built program.

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which a pipe reports once every copy of its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs the built ov_tool in a child process with its outputs on pipes. args[0] is not used: the
// path in the build tree takes its place. The code stays -1 when the pipes cannot be made or a
// signal ends the child.
ChildRun RunProgram(const std::vector<std::string>& args, const std::string& home) {
  ChildRun run;
  const std::string program = TestSupport::BinaryPath("ov_tool");
  int out[2], err[2];
  // The pipe ends close by themselves at exec, while the copies dup2 makes on 1 and 2 stay open,
  // so the program holds no other end of either pipe.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when exec failed. _exit leaves out the exit handlers and buffered output that the
    // child inherited from the test program.
    _exit(127);
  }
  // The parent's own write ends must go first, or the reads below would never see the end of file.
  close(out[1]);
  close(err[1]);
  // The outputs are small; read one after the other.
  run.out = ReadAll(out[0]);
  run.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ToolProgram, AnswersBeforeAnyConnection) {
  // The tests above link the code in; this one needs the program file, so a build tree without it
  // skips the test rather than failing it.
  if (access(TestSupport::BinaryPath("ov_tool").c_str(), X_OK) != 0)
    GTEST_SKIP() << "ov_tool is not built in " << TestSupport::BinaryDir();
  TempDir home;
  auto wrong = Full("--ov");
  wrong[8] = "--acount";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"ov_tool", "--version"}, 0, "Orvane tool version 3.1.79\n", ""},
      {{"ov_tool", "--version", "x"}, 9, "", "Too few arguments.\n"},
      {{"ov_tool"}, 9, "", "Too few arguments.\n"},
      {wrong, 9, "", "Incorrect arguments.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
    const ChildRun run = RunProgram(c.args, home.path());
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The parameters of a sample archive, printed by the built program: the
// text stored in the archive exactly, or, for an archive made without any
// (as the README's sample and every downloaded archive are), a line on
// standard error saying so, the standard output left empty.
TEST(ToolProgram, ParametersOfSampleArchives) {
  if (access(TestSupport::BinaryPath("ov_tool").c_str(), X_OK) != 0)
    GTEST_SKIP() << "ov_tool is not built in " << TestSupport::BinaryDir();
  TempDir home;
  const std::string top = home.path();
  const std::string params = "<OV_parameters Box=\"MyBox\" Kind=\"disk\"/>\n";
  {
    // The block closes the script, and so flushes it, before python3 reads it.
    std::ofstream script(top + "/make.py");
    // The script builds a stream of 5000 image bytes, 300 journal bytes and the given file as
    // metadata, then cuts it into volumes at 3000, inside the image. The parameters must therefore
    // be found past a volume's end.
    script << "import sys\n"
           << "sys.path.insert(0, '" << TestSupport::SourcePath("testing/online") << "')\n"
           << "import packed_stream as p\n"
           << "meta = open(sys.argv[1], 'rb').read()\n"
           << "p.write_stream(sys.argv[2] + '/stream', [b'i' * 5000], [b'j' * 300], meta,\n"
           << "                p.standard_trailer(300, len(meta)))\n"
           << "p.volumes(sys.argv[2] + '/stream', sys.argv[2] + '/vault', 'BackupD.ybk', [3000])\n";
    std::ofstream(top + "/params") << params;
    // An empty file: its archive gets metadata of length 0.
    std::ofstream(top + "/none");
  }
  const struct {
    const char* meta;
    std::string out, err;
  } cases[] = {
      {"params", params, ""},
      {"none", "", "The archive holds no parameters.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    const std::string made = top + "/" + c.meta + ".made";
    std::filesystem::create_directories(made);
    ASSERT_EQ(
        std::system(("python3 " + top + "/make.py " + top + "/" + c.meta + " " + made).c_str()), 0);
    const ChildRun run = RunProgram({"ov_tool", "--parameters", "--vault", made + "/vault"}, top);
    // Both cases exit with 0: an archive that holds no parameters is an answer, not a failure.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
