// The lock journal on real files: the journal a client creates and the
// lines it appends, and what a starting client makes of the journals left
// by others (stale locks, unlocks, expiry, running clients, bad lines).
// Old journals are written here as text, independently of the writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../network/trace_capture.h"
#include "file/posix_dir.h"
#include "network/task_manager.h"
#include "storage/lock_storage.h"
#include "support/temp_dir.h"

namespace {

using namespace QStorage;
namespace fs = std::filesystem;

const bool kLockJournalTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

constexpr int64_t kMinute = 60000;
const char kOldGuid[] = "0A1B2C3D-4E5F-4061-8000-00AABBCCDDEE";

class LockJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTempDir("ov_lockjournal");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<rio_dir> Dir() const { return std::make_unique<posix_dir>(root_); }
  std::shared_ptr<LockStorage> Open() const { return CreateLockStorage(Dir()); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes an old journal and dates its last change `age_ms` back.
  void WriteJournal(const std::string& name, const std::string& text, int64_t age_ms = 0) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    SetAge(name, age_ms);
  }
  void SetAge(const std::string& name, int64_t age_ms) const {
    const int64_t when = Network::Storage::GetTimeMs() - age_ms;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (when % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + name).c_str(), times, 0), 0);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(root_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The journal names that are not in `before`.
  std::vector<std::string> NewNames(const std::vector<std::string>& before) const {
    std::vector<std::string> added;
    for (const std::string& n : Names())
      if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
    return added;
  }

  std::string root_;
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// An upper-case GUID of version 4 followed by ".lockstorage".
bool IsJournalName(const std::string& name) {
  static const char kForm[] = "HHHHHHHH-HHHH-4HHH-VHHH-HHHHHHHHHHHH.lockstorage";
  if (name.size() != sizeof kForm - 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (kForm[i] == 'H' && !std::isdigit(c) && !(c >= 'A' && c <= 'F')) return false;
    if (kForm[i] == 'V' && c != '8' && c != '9' && c != 'A' && c != 'B') return false;
    if (kForm[i] != 'H' && kForm[i] != 'V' && c != kForm[i]) return false;
  }
  return true;
}

// A journal line as the writer would produce it, `age_ms` old.
std::string Line(const char* command, int64_t age_ms, const std::string& name,
                 const std::string& suffix, uint64_t id) {
  return std::string(command) + "\t" + std::to_string(Network::Storage::GetTimeMs() - age_ms) +
         "\t" + name + "\t" + suffix + "\t" + std::to_string(id) + "\n";
}

TEST_F(LockJournalTest, EmptyDirectoryGetsOneNewJournalNamedByAnUpperCaseGuid) {
  auto storage = Open();
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(IsJournalName(names[0])) << names[0];
  EXPECT_TRUE(storage->TakeStaleLocks("a", "s").empty());
  EXPECT_EQ(Read(names[0]), "");
}

TEST_F(LockJournalTest, RecordsAreTabSeparatedLinesWithTheTimeOfWriting) {
  auto storage = Open();
  const int64_t before = Network::Storage::GetTimeMs();
  EXPECT_TRUE(storage->RecordLock("file.ybk", "MyBox", 0x1234).Empty());
  EXPECT_TRUE(storage->RecordUnlock("file.ybk", "", 18446744073709551615ull).Empty());
  const int64_t after = Network::Storage::GetTimeMs();
  std::istringstream text(Read(Names()[0]));
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(text, first));
  ASSERT_TRUE(std::getline(text, second));
  EXPECT_FALSE(std::getline(text, rest));
  const std::vector<std::string> lock = Fields(first), unlock = Fields(second);
  ASSERT_EQ(lock.size(), 5u) << first;
  ASSERT_EQ(unlock.size(), 5u) << second;
  EXPECT_EQ(lock[0], "LOCK");
  EXPECT_EQ(lock[2], "file.ybk");
  EXPECT_EQ(lock[3], "MyBox");
  EXPECT_EQ(lock[4], "4660");
  EXPECT_EQ(unlock[0], "UNLOCK");
  EXPECT_EQ(unlock[3], "");
  EXPECT_EQ(unlock[4], "18446744073709551615");
  for (const std::string& stamp : {lock[1], unlock[1]}) {
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), after);
  }
}

TEST_F(LockJournalTest, NamesThatWouldForgeFieldsOrLinesAreNotRecorded) {
  auto storage = Open();
  EXPECT_EQ(storage->RecordLock("a\nUNLOCK", "s", 1).Code(), 0x40003u);
  EXPECT_EQ(storage->RecordLock("a", "s\tx", 1).Code(), 0x40003u);
  // A line that does not fit the 4096-byte record is refused, not cut.
  EXPECT_EQ(storage->RecordLock(std::string(5000, 'n'), "s", 1).Code(), 0x40003u);
  EXPECT_EQ(Read(Names()[0]), "");
  // The journal goes on working.
  EXPECT_TRUE(storage->RecordLock("a", "s", 2).Empty());
  const std::string text = Read(Names()[0]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Stale locks are the LOCK lines without UNLOCK, recorded within the last
// six minutes; each file's list is handed out once.
TEST_F(LockJournalTest, StaleLocksArePairedAndHandedOutOnce) {
  WriteJournal(std::string(kOldGuid) + ".lockstorage",
               Line("LOCK", 7 * kMinute, "a", "s", 7) + Line("LOCK", 5 * kMinute, "a", "s", 9) +
                   Line("LOCK", 3000, "b", "s", 1) + Line("LOCK", 2000, "b", "s", 1) +
                   Line("UNLOCK", 1000, "b", "s", 1) + Line("LOCK", 1000, "c", "", 5) +
                   Line("LOCK", 1000, "c", "", 3) + Line("UNLOCK", 1000, "c", "", 4) +
                   Line("UNLOCK", 1000, "nobody", "", 4));
  auto storage = Open();
  EXPECT_EQ(storage->TakeStaleLocks("a", "s"), (std::vector<uint64_t>{9}));
  EXPECT_TRUE(storage->TakeStaleLocks("a", "s").empty());
  EXPECT_TRUE(storage->TakeStaleLocks("b", "s").empty());
  EXPECT_EQ(storage->TakeStaleLocks("c", ""), (std::vector<uint64_t>{3, 5}));
  // Keys are name and suffix together.
  EXPECT_TRUE(storage->TakeStaleLocks("a", "").empty());
  // The old journal stays until it expires.
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(LockJournalTest, LockRefreshedLaterCountsFromItsLastLine) {
  WriteJournal(std::string(kOldGuid) + ".lockstorage", Line("LOCK", 7 * kMinute, "a", "s", 7) +
                                                           Line("LOCK", kMinute, "a", "s", 7) +
                                                           Line("LOCK", 8 * kMinute, "a", "s", 7));
  EXPECT_EQ(Open()->TakeStaleLocks("a", "s"), (std::vector<uint64_t>{7}));
}

TEST_F(LockJournalTest, JournalsAreRecognisedByTheirFirst36Characters) {
  const std::string lock = Line("LOCK", 1000, "f", "s", 1);
  WriteJournal("0a1b2c3d-4e5f-4061-8000-00aabbccddee.lockstorage", lock);  // lower case
  WriteJournal("0A1B2C3D 4E5F 4061 8000 00AABBCCDDE1.other", Line("LOCK", 1000, "f", "s", 2));
  WriteJournal("0A1B2C3D-4E5F-4061-8000-00AABBCCDDE2", Line("LOCK", 1000, "f", "s", 3));
  WriteJournal("notaguid.lockstorage", Line("LOCK", 1000, "f", "s", 4));
  WriteJournal("0A1B2C3D-4E5F-4061-8000-00AABBCCDDE", Line("LOCK", 1000, "f", "s", 5));  // 35
  WriteJournal("{0A1B2C3D-4E5F-4061-8000-00AABBCCDDE3}", Line("LOCK", 1000, "f", "s", 6));
  EXPECT_EQ(Open()->TakeStaleLocks("f", "s"), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(LockJournalTest, ExpiredJournalsAreRemovedYoungOnesParsedAndKept) {
  const std::string expired = std::string(kOldGuid) + ".lockstorage";
  const std::string young = "0A1B2C3D-4E5F-4061-8000-00AABBCCDD01.lockstorage";
  const std::string foreign = "notes.txt";
  WriteJournal(expired, Line("LOCK", 1000, "x", "s", 1), 6 * kMinute + 1000);
  WriteJournal(young, Line("LOCK", 1000, "y", "s", 2), 5 * kMinute);
  WriteJournal(foreign, "anything", 60 * kMinute);
  testing_network::TraceCapture capture;
  auto storage = Open();
  EXPECT_EQ(capture.Find("Removing expired file '" + expired + "'").size(), 1u);
  EXPECT_EQ(capture.Find("Parsing lock storage '" + young + "'").size(), 1u);
  EXPECT_FALSE(fs::exists(root_ + "/" + expired));
  EXPECT_TRUE(fs::exists(root_ + "/" + young));
  EXPECT_TRUE(fs::exists(root_ + "/" + foreign));
  EXPECT_TRUE(storage->TakeStaleLocks("x", "s").empty());
  EXPECT_EQ(storage->TakeStaleLocks("y", "s"), (std::vector<uint64_t>{2}));
}

// Line limits: 4096 bytes before the line feed are read, longer lines are
// reported with their full length, even across the 64 KiB read pieces.
TEST_F(LockJournalTest, OverlongLinesAreSkippedAndTheNextOneIsRead) {
  auto line_of = [](size_t length, uint64_t id, const std::string& prefix_name) {
    std::string tail = "\ts\t" + std::to_string(id);
    std::string head =
        "LOCK\t" + std::to_string(Network::Storage::GetTimeMs()) + "\t" + prefix_name;
    return head + std::string(length - head.size() - tail.size(), 'n') + tail + "\n";
  };
  const std::string exact = line_of(4096, 1, "exact");
  const std::string too_long = line_of(4097, 2, "long");
  const std::string huge = line_of(200000, 3, "huge");  // spans several read pieces
  // Padding so that the next line crosses the first 64 KiB boundary.
  const std::string next = Line("LOCK", 1000, "next", "s", 4);
  WriteJournal(std::string(kOldGuid) + ".lockstorage",
               exact + too_long + huge + next + "LOCK\t" +
                   std::to_string(Network::Storage::GetTimeMs()) + "\tafter\ts\t5");  // no LF
  testing_network::TraceCapture capture;
  auto storage = Open();
  EXPECT_EQ(capture.Find("Line #2 is too long (4097 bytes), skipped").size(), 1u);
  EXPECT_EQ(capture.Find("Line #3 is too long (200000 bytes), skipped").size(), 1u);
  const std::string exact_name =
      exact.substr(exact.find("exact"), exact.find("\ts\t") - exact.find("exact"));
  EXPECT_EQ(storage->TakeStaleLocks(exact_name, "s"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(storage->TakeStaleLocks("next", "s"), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(storage->TakeStaleLocks("after", "s").empty());
}

TEST_F(LockJournalTest, MalformedLinesAreTracedAndDropped) {
  const int64_t now = Network::Storage::GetTimeMs();
  const std::string t = std::to_string(now - 1000);
  WriteJournal(std::string(kOldGuid) + ".lockstorage",
               "LOCK\t" + t +
                   "\ta\ts\t1\r\n"  // CR stays in the lock id
                   "LOCK\t" +
                   t +
                   "\ta\ts\n"  // four fields
                   "FREE\t" +
                   t +
                   "\ta\ts\t2\n"            // unknown command
                   "\n"                     // empty line
                   "LOCK\tsoon\ta\ts\t3\n"  // bad time stamp
                   "LOCK\t\ta\ts\t3\n"      // empty time stamp
                   "UNLOCK\t" +
                   t +
                   "\t\ts\t3\n"  // empty name
                   "LOCK\t" +
                   t +
                   "\ta\ts\t-x\n"  // bad lock id
                   "LOCK\t" +
                   t +
                   "\ta\ts\t6\textra\n"  // a sixth field is ignored
                   "LOCK\t" +
                   t +
                   "\ta\ts\t0x10\n"  // hexadecimal id
                   "LOCK\t " +
                   t + "\ta\ts\t010\n");  // blank before the stamp, octal id
  testing_network::TraceCapture capture;
  auto storage = Open();
  EXPECT_EQ(capture.Find("Invalid lock id '1\r' in LOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Wrong amount of arguments (3) in LOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Unknown entry 'FREE'").size(), 1u);
  EXPECT_EQ(capture.Find("Unknown entry ''").size(), 1u);
  EXPECT_EQ(capture.Find("Invalid timestamp 'soon' in LOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Invalid timestamp '' in LOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Empty file name in UNLOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Invalid lock id '-x' in LOCK command").size(), 1u);
  EXPECT_EQ(capture.Find("Got entry: command=LOCK").size(), 3u);
  EXPECT_EQ(storage->TakeStaleLocks("a", "s"), (std::vector<uint64_t>{6, 8, 16}));
}

TEST_F(LockJournalTest, UnlocksWithoutLocksAreTraced) {
  WriteJournal(std::string(kOldGuid) + ".lockstorage", Line("LOCK", 1000, "a", "s", 1) +
                                                           Line("UNLOCK", 1000, "a", "s", 2) +
                                                           Line("UNLOCK", 1000, "b", "s", 3));
  testing_network::TraceCapture capture;
  auto storage = Open();
  EXPECT_EQ(capture.Find("nothing is known about lock 0x2, file {'a', 's'}").size(), 1u);
  EXPECT_EQ(capture.Find("nothing is known about file {'b', 's'}").size(), 1u);
  EXPECT_EQ(storage->TakeStaleLocks("a", "s"), (std::vector<uint64_t>{1}));
}

// A running client holds its journal: another client in the same process
// (the lock registry keeps locks per open file) neither parses nor removes
// it, however old its last change looks.
TEST_F(LockJournalTest, RunningClientsJournalIsSkippedInTheSameProcess) {
  auto running = Open();
  const std::string journal = Names()[0];
  ASSERT_TRUE(running->RecordLock("a", "s", 77).Empty());
  SetAge(journal, 10 * kMinute);
  auto second = Open();
  EXPECT_TRUE(fs::exists(root_ + "/" + journal));
  EXPECT_TRUE(second->TakeStaleLocks("a", "s").empty());
}

// Another process: POSIX record locks belong to processes, so this is the
// case the journal's byte lock exists for.
TEST_F(LockJournalTest, RunningClientsJournalIsSkippedFromAnotherProcess) {
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      auto storage = Open();
      if (storage->RecordLock("a", "s", 77).Empty()) status = 0;
      char c = static_cast<char>(status);
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (read(finish[0], &c, 1) != 1) _exit(4);
    } catch (...) {
      _exit(2);
    }
    _exit(status);
  }
  char c = 9;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 0);
  const std::vector<std::string> before = Names();
  ASSERT_EQ(before.size(), 1u);
  SetAge(before[0], 10 * kMinute);  // would be removed if it were free
  {
    testing_network::TraceCapture capture;
    auto storage = Open();
    EXPECT_TRUE(storage->TakeStaleLocks("a", "s").empty());
    EXPECT_TRUE(fs::exists(root_ + "/" + before[0]));
    EXPECT_EQ(capture.Find("'" + before[0] + "'").size(), 1u);  // the one skip line
    EXPECT_TRUE(capture.Find("Parsing lock storage '" + before[0]).empty());
  }
  ASSERT_EQ(write(finish[1], "x", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The client is gone and its journal is young: its lock is now stale.
  SetAge(before[0], 1000);
  EXPECT_EQ(Open()->TakeStaleLocks("a", "s"), (std::vector<uint64_t>{77}));
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) close(fd);
}

TEST_F(LockJournalTest, UnreadableDirectoryIsAnError) {
  fs::remove_all(root_);
  try {
    Open();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_NE(e.Code(), 0u);
  }
  fs::create_directory(root_);
}

}  // namespace
