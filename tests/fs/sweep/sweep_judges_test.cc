// The sweeps' judges, driven with fake programs so that each verdict they
// must reach is shown without a volume or a gateway:
//  - the FAT judge of the file-system sweep (testing/fs_sweep/fs_fat.py)
//    reads fsck.fat -n's report line by line: the states of a volume the
//    kernel mounts and reads whole (the dirty flag, a free-count hint, a
//    FAT32 backup boot sector unlike sector 0 outside the layout bytes, a
//    boot-sector label unlike the root's) are healthy, so a check that
//    refuses them is a false refusal; a backup unlike sector 0 in a layout
//    byte, a line it names over exit 0 (a long-name run) and an exit of 1
//    with nothing read are damage, so a check that passes them is a miss;
//    a volume this system wrote may carry no state a write mends; a label
//    line is a state only where the root's label-bit entry is a label: a
//    folder or file with the bit (which the kernel hides) is damage;
//  - the healthy judge (testing/fs_sweep/judge.py) counts a healthy volume
//    that check calls "unrecognised" as a false refusal;
//  - the XFS field sweep's judges of refusals (testing/fs_sweep/
//    xfs_fields.py) take only the kernel's own word for agreement: a
//    guest boot that dies before the judge of a disk answers, and a host
//    mount that never gets a loop device, leave the refusal not judged (a
//    finding), where the old judge read both as the kernel refusing;
//  - scripts/sweep-transfer counts a sequence that its test program ended
//    with a failure but no failing step (a fatal assertion: the simulator
//    did not start) as failed, and one that never finished.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace {

using TestSupport::SourcePath;

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) chmod(path.c_str(), 0755);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// key=value lines of a run's output.
std::map<std::string, std::string> Keys(const std::string& out) {
  std::map<std::string, std::string> keys;
  for (const std::string& line : TestSupport::Lines(out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

// Volumes for the judge to read where a report's label line sends it to
// the root (made by mkfs.fat, then patched from the format's tables): a
// FAT12 volume labelled ROOTLBL, and ones whose root's first entry has the
// label bit: a folder (attribute 0x18, first cluster 2) and a file of 5
// bytes whose attribute 0x2F is no long-name slot (that is 0x0F exactly).
// Empty: zeros.
const char kLabelledVolume[] =
    "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 12 -n ROOTLBL -C \"$V\" 1024 >/dev/null";
std::string RootEntryVolume(const std::string& attr, const std::string& size) {
  return "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 12 -C \"$V\" 1024 >/dev/null && python3 -c '"
         "import struct, sys\n"
         "f = open(sys.argv[1], \"r+b\"); b = f.read(512)\n"
         "root = (struct.unpack_from(\"<H\", b, 14)[0]\n"
         "        + b[16] * struct.unpack_from(\"<H\", b, 22)[0]) * 512\n"
         "f.seek(root); f.write(b\"HXDH8Z~1   \\x" +
         attr + "\" + bytes(14) + b\"\\x02\\x00\" + struct.pack(\"<I\", " + size +
         "))\n"
         "' \"$V\"";
}
const std::string kFolderWithLabelBit = RootEntryVolume("18", "0");
const std::string kFileWithLabelAndLongNameBits = RootEntryVolume("2f", "5");

// A folder with a fake fsck.fat (it prints $FAKE_REPORT's text and exits
// with $FAKE_RC) and a fake ov_fsproc (check prints $FAKE_VERDICT; every
// request that writes or lists is refused), and an image: of zeros, or the
// one `makeVolume` (a shell line writing "$V") makes.
class FakeTools {
 public:
  explicit FakeTools(const char* makeVolume = "") {
    WriteFile(dir_ / "fsck.fat", "#!/bin/sh\ncat \"$FAKE_REPORT\"\nexit $FAKE_RC\n", true);
    WriteFile(dir_ / "ov_fsproc", R"sh(#!/bin/sh
if [ "$1" = check ]; then
  echo mode=0
  case $FAKE_VERDICT in
    clean) echo type=fat32; echo verdict=clean; echo result=0x0; echo message=; exit 0 ;;
    unrecognised) echo type=none; echo verdict=unrecognised; echo result=0x70005
                  echo message=Invalid format.; exit 1 ;;
    *) echo type=fat32; echo verdict=$FAKE_VERDICT; echo result=0x70005
       echo message=Invalid format.; exit 1 ;;
  esac
fi
echo result=0x70005
echo message=Invalid format.
exit 1
)sh",
              true);
    if (*makeVolume == '\0') {
      TestSupport::Shell("truncate -s 1M " + Quote(dir_ / "volume.img"));
      return;
    }
    int status = -1;
    const std::string out = TestSupport::Shell(
        "V=" + Quote(dir_ / "volume.img") + "; " + makeVolume + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }

  // What the judge makes of `report` with exit `rc`, and of check's
  // `verdict`: `what` is checker, healthy or damage.
  std::map<std::string, std::string> Judge(const std::string& what, const std::string& report,
                                           int rc, const std::string& verdict = "clean") const {
    WriteFile(dir_ / "report.txt", report);
    int status = -1;
    const std::string out = TestSupport::Shell(
        "PATH=" + Quote(dir_.path()) + ":$PATH FAKE_REPORT=" + Quote(dir_ / "report.txt") +
            " FAKE_RC=" + std::to_string(rc) + " FAKE_VERDICT=" + verdict + " python3 " +
            Quote(SourcePath("tests/fs/sweep/judge_driver.py")) + " " +
            Quote(SourcePath("testing/fs_sweep")) + " fat32 " + what + " " +
            Quote(dir_ / "volume.img") + " " + Quote(dir_ / "ov_fsproc") + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    return Keys(out);
  }

 private:
  TestSupport::TempDir dir_{"sweep_judges"};
};

// fsck.fat 4.2's own words for what the rows report.
const char kMountedVolume[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "There are differences between boot sector and its backup.\n"
    "This is mostly harmless. Differences: (offset:original/backup)\n"
    "  65:01/00\n"
    "  Not automatically fixing this.\n"
    "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n"
    " Automatically removing dirty bit.\n"
    "\n"
    "Leaving filesystem unchanged.\n"
    "v.img: 3 files, 589/129022 clusters\n";
const char kBootCode[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "There are differences between boot sector and its backup.\n"
    "This is mostly harmless. Differences: (offset:original/backup)\n"
    "  200:42/74, 201:4f/6f, 202:4f/20, 203:54/74, 204:4c/72, 205:4f/79, 206:41/20\n"
    "  , 207:44/61, 208:45/67, 209:52/61\n"
    "  Not automatically fixing this.\n"
    "v.img: 0 files, 1/129022 clusters\n";
const char kFreeCount[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "Free cluster summary wrong (1234 vs. really 129021)\n"
    "  Auto-correcting.\n"
    "\n"
    "Leaving filesystem unchanged.\n"
    "v.img: 0 files, 1/129022 clusters\n";
const char kLabels[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "Volume label 'ROOTLBL' stored in root directory and label 'BOOTLBL' stored in boot "
    "sector and different.\n"
    "  Auto-copying volume label from root directory to boot sector.\n"
    "\n"
    "Leaving filesystem unchanged.\n"
    "v.img: 2 files, 1/16343 clusters\n";
const char kDirtyOnly[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n"
    " Automatically removing dirty bit.\n"
    "\n"
    "Leaving filesystem unchanged.\n"
    "v.img: 1 files, 1/129022 clusters\n";
const char kFreeCountUnknown[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "Free cluster summary uninitialized (should be 129021)\n"
    "v.img: 0 files, 1/129022 clusters\n";
const char kLayoutByte[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "There are differences between boot sector and its backup.\n"
    "This is mostly harmless. Differences: (offset:original/backup)\n"
    "  13:01/07\n"
    "  Not automatically fixing this.\n"
    "v.img: 0 files, 1/129022 clusters\n";
const char kLongNameSequence[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "Unexpected long filename sequence number (1 vs. expected 4).\n"
    "  It could be that just the number is wrong\n"
    "  if \"a long file n\" seems to match \"ame.txt\".\n"
    "  Not auto-correcting this.\n"
    "v.img: 1 files, 1/8167 clusters\n";
const char kNothingRead[] = "fsck.fat 4.2 (2021-01-31)\nv.img: 1 files, 1/8167 clusters\n";
// What fsck.fat says of a root folder entry given the label bit on a volume
// without a label: it takes the entry for the label.
const char kFolderAsLabel[] =
    "fsck.fat 4.2 (2021-01-31)\n"
    "There is no label in boot sector, but there is volume label 'HXDH8Z~1' stored in root "
    "directory\n"
    "  Auto-copying volume label from root directory to boot sector.\n"
    "\n"
    "Leaving filesystem unchanged.\n"
    "v.img: 40 files, 300/2036 clusters\n";

struct CheckerCase {
  const char* name;
  const char* report;
  int rc;
  bool reports;        // the checker names damage
  const char* states;  // the states it names, comma-separated
  bool resultReports;  // the same report on a volume this system wrote
  // The image's maker (see FakeTools).
  const char* volume = "";
};

const CheckerCase kCheckerCases[] = {
    {"MountedVolume", kMountedVolume, 1, false, "backup,dirty", true},
    {"BootCode", kBootCode, 0, false, "backup", true},
    {"FreeCountHint", kFreeCount, 1, false, "free-count", true},
    {"Labels", kLabels, 1, false, "label", true, kLabelledVolume},
    {"DirtyOnly", kDirtyOnly, 1, false, "dirty", false},
    {"FreeCountUnknown", kFreeCountUnknown, 0, false, "free-count-unknown", false},
    {"BackupLayoutByte", kLayoutByte, 0, true, "", true},
    {"LongNameSequenceOverExit0", kLongNameSequence, 0, true, "", true},
    {"Exit1WithNothingRead", kNothingRead, 1, true, "", true},
    {"FreeCountHintOverExit2", kFreeCount, 2, true, "free-count", true},
    // The old judge took any label line for a state.
    {"FolderWithTheLabelBit", kFolderAsLabel, 1, true, "label", true, kFolderWithLabelBit.c_str()},
    {"FileWithTheLabelAndLongNameBits", kFolderAsLabel, 1, true, "label", true,
     kFileWithLabelAndLongNameBits.c_str()},
    // A label line whose root the judge cannot read is no state either.
    {"LabelLineOverAnUnreadRoot", kLabels, 1, true, "label", true},
};

class FatCheckerJudge : public testing::TestWithParam<CheckerCase> {};

TEST_P(FatCheckerJudge, ReadsStatesApartFromDamage) {
  const CheckerCase& c = GetParam();
  FakeTools tools(c.volume);
  std::map<std::string, std::string> keys = tools.Judge("checker", c.report, c.rc);
  EXPECT_EQ(keys["reports"], c.reports ? "1" : "0");
  EXPECT_EQ(keys["states"], c.states);
  EXPECT_EQ(keys["result_reports"], c.resultReports ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Reports, FatCheckerJudge, testing::ValuesIn(kCheckerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the records say when check refuses what the checker calls a state,
// or passes what it calls damage: the old judge counted every state line as
// damage, so it took these refusals for right ones (a healthy volume "not
// made", a damaged one refused) and found nothing.
struct RecordCase {
  const char* name;
  const char* report;
  int rc;
  const char* verdict;  // check's
  const char* healthy;  // the healthy record's findings; "not made" when skipped
  const char* damage;   // the damaged record's findings
  // The image's maker (see FakeTools).
  const char* volume = "";
};

const RecordCase kRecordCases[] = {
    {"MountedVolumeRefused", kMountedVolume, 1, "errors", "FALSE-REFUSAL", "STATE-REFUSED"},
    {"BootCodeRefused", kBootCode, 0, "errors", "FALSE-REFUSAL", "STATE-REFUSED"},
    {"FreeCountHintRefused", kFreeCount, 1, "errors", "FALSE-REFUSAL", "STATE-REFUSED"},
    {"LabelsRefused", kLabels, 1, "errors", "FALSE-REFUSAL", "STATE-REFUSED", kLabelledVolume},
    // A folder the kernel hides behind the label bit: refusing it is right
    // (the old judge counted a state refused), passing it a miss (the old
    // judge found nothing).
    {"FolderWithTheLabelBitRefused", kFolderAsLabel, 1, "errors", "not made", "",
     kFolderWithLabelBit.c_str()},
    {"FolderWithTheLabelBitPassed", kFolderAsLabel, 1, "clean", "not made", "MISS",
     kFolderWithLabelBit.c_str()},
    // A report of damage leaves no healthy volume to judge.
    {"BackupLayoutBytePassed", kLayoutByte, 0, "clean", "not made", "MISS"},
    {"LongNameSequencePassed", kLongNameSequence, 0, "clean", "not made", "MISS"},
    {"Exit1WithNothingReadPassed", kNothingRead, 1, "clean", "not made", "MISS"},
    // A healthy volume the detection no longer knows is refused as much
    // as one called damaged.
    {"HealthyUnrecognised", kNothingRead, 0, "unrecognised", "FALSE-REFUSAL", ""},
};

class SweepRecordJudge : public testing::TestWithParam<RecordCase> {};

TEST_P(SweepRecordJudge, CountsWhatCheckGetsWrong) {
  const RecordCase& c = GetParam();
  FakeTools tools(c.volume);
  std::map<std::string, std::string> healthy = tools.Judge("healthy", c.report, c.rc, c.verdict);
  if (std::string(c.healthy) == "not made") {
    EXPECT_NE(healthy["skipped"], "");
    EXPECT_EQ(healthy["findings"], "");
  } else {
    EXPECT_EQ(healthy["skipped"], "");
    EXPECT_EQ(healthy["findings"], c.healthy);
  }
  std::map<std::string, std::string> damage = tools.Judge("damage", c.report, c.rc, c.verdict);
  EXPECT_EQ(damage["findings"], c.damage);
}

INSTANTIATE_TEST_SUITE_P(Records, SweepRecordJudge, testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The field sweep's judge of refusals by the guest's kernel, over two
// disks, with a stand-in guest: what it prints (the judge's "@@ N"
// sections and answers) and its exit status.
struct GuestJudgeCase {
  const char* name;
  const char* guest;   // the stand-in's shell text
  const char* first;   // the findings of the refusal of disk 0
  const char* second;  // and of disk 1
};

const GuestJudgeCase kGuestJudgeCases[] = {
    // Killed (137: out of memory, or stopped) before a word.
    {"DiesBeforeAnyAnswer", "exit 137\n", "NOT-JUDGED", "NOT-JUDGED"},
    {"DiesInTheSecondDisk", "printf '@@ 0\\nmount refused: bad magic\\n@@ 1\\n'\nexit 137\n",
     "KERNEL-AGREES", "NOT-JUDGED"},
    // A kernel message is no answer of the judge's.
    {"DiesAfterAKernelMessage", "printf '@@ 0\\nXFS (vda): Mounting V4 Filesystem\\n'\nexit 137\n",
     "NOT-JUDGED", "NOT-JUDGED"},
    {"AnswersEveryDisk",
     "printf '@@ 0\\nmount refused: bad magic\\n@@ 1\\nwrite failed: I/O error\\n'\n",
     "KERNEL-AGREES", "KERNEL-AGREES"},
};

class FieldSweepGuestJudge : public testing::TestWithParam<GuestJudgeCase> {};

TEST_P(FieldSweepGuestJudge, OnlyTheKernelsAnswerJudges) {
  const GuestJudgeCase& c = GetParam();
  TestSupport::TempDir dir("sweep_guest_judge");
  WriteFile(dir / "ov_guest", std::string("#!/bin/sh\n") + c.guest, true);
  TestSupport::Shell("truncate -s 64K " + Quote(dir / "a.img") + " " + Quote(dir / "b.img"));
  int status = -1;
  const std::string out = TestSupport::Shell(
      "python3 " + Quote(SourcePath("tests/fs/sweep/judge_driver.py")) + " " +
          Quote(SourcePath("testing/fs_sweep")) + " xfs4 guest-judge " + Quote(dir / "ov_guest") +
          " " + Quote(dir / "a.img") + " " + Quote(dir / "b.img") + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, std::string> keys = Keys(out);
  EXPECT_EQ(keys["findings0"], c.first) << out;
  EXPECT_EQ(keys["findings1"], c.second) << out;
}

INSTANTIATE_TEST_SUITE_P(Boots, FieldSweepGuestJudge, testing::ValuesIn(kGuestJudgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same judge on the host, where no loop device can be had (a losetup
// that fails): the kernel never saw the volume.
TEST(FieldSweepHostJudge, NoLoopDeviceIsNoVerdict) {
  TestSupport::TempDir dir("sweep_host_judge");
  WriteFile(dir / "losetup",
            "#!/bin/sh\necho 'losetup: cannot find an unused loop device' >&2\n"
            "exit 1\n",
            true);
  TestSupport::Shell("truncate -s 64K " + Quote(dir / "a.img"));
  int status = -1;
  const std::string out =
      TestSupport::Shell("PATH=" + Quote(dir.path()) + ":$PATH python3 " +
                             Quote(SourcePath("tests/fs/sweep/judge_driver.py")) + " " +
                             Quote(SourcePath("testing/fs_sweep")) + " xfs5 host-judge " +
                             Quote(dir / "a.img") + " 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, std::string> keys = Keys(out);
  EXPECT_EQ(keys["findings0"], "NOT-JUDGED") << out;
  EXPECT_NE(keys["kernel0"].find("losetup"), std::string::npos) << out;
}

// scripts/sweep-transfer over a fake test program: what it counts and how
// it ends.
struct TransferCase {
  const char* name;
  const char* program;  // the fake's shell text
  int exit;             // the script's
  const char* summary;  // its last line
  const char* said;     // a line it prints about a sequence, when given
};

const TransferCase kTransferCases[] = {
    {"AllStepsPassed",
     "echo \"SEQUENCE RAN seed=$OV_SEQUENCE_SEED steps=3 failed=0 outcomes=\"\nexit 0\n", 0,
     "Ran 6 steps in 2 sequences: 0 failures (0 sequences stopped by a test failure, 0 "
     "unfinished).",
     nullptr},
    // The simulator did not start: the test's assertion ended the sequence
    // after its first step, and no step failed.
    {"StoppedByAFatalAssertion",
     "echo 'transfer_sequence_test.cc:624: Failure'\n"
     "echo \"SEQUENCE RAN seed=$OV_SEQUENCE_SEED steps=1 failed=0 outcomes=\"\nexit 1\n",
     1,
     "Ran 2 steps in 2 sequences: 2 failures (2 sequences stopped by a test failure, 0 "
     "unfinished).",
     "was stopped by a test failure (exit 1)"},
    {"FailingSteps",
     "echo \"SEQUENCE FAIL seed=$OV_SEQUENCE_SEED step=2 check=store hints=none :: x\"\n"
     "echo \"SEQUENCE RAN seed=$OV_SEQUENCE_SEED steps=2 failed=1 outcomes=\"\nexit 1\n",
     1,
     "Ran 4 steps in 2 sequences: 2 failures (0 sequences stopped by a test failure, 0 "
     "unfinished).",
     nullptr},
    {"Crashed", "kill -ABRT $$\n", 1,
     "Ran 0 steps in 0 sequences: 2 failures (0 sequences stopped by a test failure, 2 "
     "unfinished).",
     "did not finish (exit 134"},
};

class TransferSweepCount : public testing::TestWithParam<TransferCase> {};

TEST_P(TransferSweepCount, EveryWayASequenceEndsIsCounted) {
  const TransferCase& c = GetParam();
  TestSupport::TempDir dir("sweep_transfer");
  WriteFile(dir / "tool_tests", std::string("#!/bin/sh\n") + c.program, true);
  int status = -1;
  const std::string out = TestSupport::Shell(
      Quote(SourcePath("scripts/sweep-transfer")) + " --test-program " + Quote(dir / "tool_tests") +
          " --seeds 2 --first-seed 7 --jobs 1 --out " + Quote(dir / "logs") + " 2>&1",
      &status);
  const std::vector<std::string> lines = TestSupport::Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.summary) << out;
  EXPECT_EQ(status, c.exit) << out;
  if (c.said != nullptr) {
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TransferSweepCount, testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
