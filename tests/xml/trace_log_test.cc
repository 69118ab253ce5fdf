// The XML trace log: the file a run writes, checked with xmllint and an
// independent base64 decoder, its names, modes and failure behaviour.
#include "xml/trace_log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "support/temp_dir.h"
#include "xml_test_util.h"

namespace {

// Each test gets its own temporary directory in place of the system's log directory. A test opens
// a log below it, traces through the process-wide Common functions, and destroys the log so that
// the file is finished before its bytes are read back.
class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed mask makes the modes checked later independent of the caller's. Under 022 a
    // directory asked for with 0777 would come out as 0755 and fail the check for 0750.
    umask(022);
    root_ = TestSupport::MakeTempDir("ov_tracelog");
    ASSERT_FALSE(root_.empty());
    system_logs_ = std::make_unique<posix_dir>(root_);
    // These variables feed attributes of the root element. One test sets them and leaves them set,
    // so they are cleared here; otherwise the comparisons with kRootStart would depend on the
    // order of the tests.
    unsetenv("ENV_TRACE_PRODUCT_NAME");
    unsetenv("ENV_TRACE_TASK_GUID");
    unsetenv("ENV_TRACE_PROCESS_GUID");
    // At this level, events traced with a first argument of 1 or 2 are written and those with 0
    // are dropped.
    Common::SetTraceLevel(1);
  }
  void TearDown() override {
    system_logs_.reset();
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string LogDir() const { return root_ + "/Quandor/OrvaneTool/Logs"; }
  std::string ReadLog(const std::string& name) const {
    std::ifstream in(LogDir() + "/" + name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Null means that no log could be opened. With `reopen`, an existing file with numbered events
  // is continued instead of a new name being chosen.
  std::unique_ptr<Common::FileTrace> Open(const char16_t* name, bool reopen = false) {
    return OpenTraceFileUnder(*system_logs_, name, reopen);
  }

  std::string root_;
  std::unique_ptr<posix_dir> system_logs_;
};

// Three bytes of byte order mark and 41 characters, CR LF included, give the 44 bytes that the
// first test checks.
const std::string kHeader = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
// The root as written with the environment variables unset: uuid is empty and there is no task
// attribute.
const std::string kRootStart =
    "<log uuid=\"\" product=\"Orvane\" version=\"3.1\" build=\"79\" >\r\n";

// Decodes base64 with OpenSSL, independently of the program's encoder.
std::string DecodeBase64(const std::string& text) {
  // Decoding yields three bytes for every four characters, so a buffer as long as the text is
  // large enough.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<invalid>";
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "QQ==" it returns 3; the two '=' are
  // taken off and one byte is left.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// An error of three records: the outermost, a cause with parameters, and
// the operating-system record.
Common::Error ThreeRecordChain() {
  Common::Error middle = Common::Error::WithParams(
      kFileOpenError, u"Error occurred while opening the file.", OV_PLACE("Open"),
      {Common::ErrorParam::Wide("path", u"/tmp/<a & b>"), Common::ErrorParam::Number("n", 7)});
  // The system error goes below `middle`, so once `outer` has its cause the order is outer,
  // middle, posix. The tests rely on this order for the events.
  middle.AddPosixError(ENOENT);
  // The code is split in the log: 0x980410 becomes module 0x98 (the upper bits) and code 0x410
  // (the low 16 bits).
  Common::Error outer(0x980410, u"locked \"x\"", OV_PLACE("Outer"));
  outer.SetCause(middle);
  return outer;
}

TEST_F(TraceLogTest, RunWithEventsAndAnErrorChain) {
  auto log = Open(u"run.log");
  ASSERT_NE(log, nullptr);
  // Registering twice must not deliver events twice, or the count of six below would not hold.
  log->Register();  // the program's entry registers it a second time
  Common::TraceText(1, 4, 2, u" a  b ");
  Common::TraceText(0, 4, 3, u"below the level: not written");
  Common::TraceTextNarrow(2, 0x203, 9, "narrow <text> & more");
  Common::Error chain = ThreeRecordChain();
  // One call writes three events, one for each record. With two texts before it and one after it,
  // that makes six, and the chain has ids 3 to 5.
  Common::TraceError(1, chain);
  Common::TraceText(1, 0, 0, u"\u00E9\U0001F600 after");
  // Destroying the log writes the closing tag and ends its part as a sink, so it has to come
  // before the file is read.
  log.reset();
  // Events traced after the end reach no sink.
  Common::TraceText(1, 4, 2, u"too late");

  std::string text = ReadLog("run.log");
  ASSERT_EQ(text.compare(0, kHeader.size(), kHeader), 0);
  EXPECT_EQ(kHeader.size(), 44u);
  EXPECT_EQ(text.compare(kHeader.size(), kRootStart.size(), kRootStart), 0) << text;
  EXPECT_TRUE(text.size() > 8 && text.compare(text.size() - 8, 8, "</log>\r\n") == 0);
  EXPECT_EQ(Xmllint(text), 0) << text;
  EXPECT_EQ(text.find("too late"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_NE(text.find("message=\"&#32;a &#32;b&#32;\" />\r\n"), std::string::npos);

  LoadResult r = Load(text);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.tree->name, "log");
  ASSERT_EQ(r.tree->children.size(), 6u);
  for (size_t i = 0; i < r.tree->children.size(); ++i) {
    const xml_element& e = *r.tree->children[i];
    EXPECT_EQ(e.name, "event");
    EXPECT_EQ(e.GetAttributeUInt("id", 0), i + 1);  // consecutive from 1
  }
  const xml_element& narrow = *r.tree->children[1];
  EXPECT_EQ(narrow.GetAttributeUInt("module", 0), 0x203u);
  EXPECT_EQ(*narrow.FindAttribute("message"), u"narrow <text> & more");

  // The chain: the outermost event carries the byte form, causes are hidden.
  const xml_element& outer = *r.tree->children[2];
  EXPECT_EQ(outer.GetAttributeUInt("module", 0), 0x98u);
  EXPECT_EQ(outer.GetAttributeUInt("code", 0), 0x410u);
  EXPECT_EQ(*outer.FindAttribute("message"), u"locked \"x\"");
  EXPECT_EQ(outer.FindAttribute("hide"), nullptr);
  char tag[40];
  std::snprintf(tag, sizeof tag, "0x%llX",
                static_cast<unsigned long long>(chain.Record()->place_id));
  EXPECT_EQ(Common::ToUtf8(*outer.FindAttribute("line_tag")), tag);
  ASSERT_EQ(outer.children.size(), 1u);
  ASSERT_EQ(outer.children[0]->name, "error");
  std::string base64 = Common::ToUtf8(outer.children[0]->texts[0]);
  uint32_t length = 0;
  // The byte form is made again from the same chain and compared with the decoded text, so the log
  // must carry the whole chain and not just its outermost record.
  std::unique_ptr<unsigned char[]> form(Common::Error::Serialize(chain, length));
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(DecodeBase64(base64), std::string(reinterpret_cast<char*>(form.get()), length));
  for (size_t i = 3; i <= 4; ++i) {
    const xml_element& cause = *r.tree->children[i];
    EXPECT_NE(cause.FindAttribute("hide"), nullptr);
    EXPECT_TRUE(cause.children.empty());
  }
  EXPECT_EQ(r.tree->children[3]->GetAttributeUInt("code", 0), 7u);
  EXPECT_EQ(r.tree->children[4]->GetAttributeUInt("code", 0), Common::kErrPosix);
  // Causes are indented one tab deeper for each step down the chain, but in the tree they remain
  // siblings directly under the root.
  EXPECT_NE(text.find("\r\n\t\t<event id=\"4\""), std::string::npos);
  EXPECT_NE(text.find("\r\n\t\t\t<event id=\"5\""), std::string::npos);
  EXPECT_NE(text.find("\r\n\t\t<error>" + base64 + "</error>\r\n\t</event>\r\n"),
            std::string::npos);
  EXPECT_EQ(*r.tree->children[5]->FindAttribute("message"), u"\u00E9\U0001F600 after");
}

TEST_F(TraceLogTest, DirectoriesAndFileAreGroupOnly) {
  auto log = Open(u"modes.log");
  ASSERT_NE(log, nullptr);
  struct stat st;
  for (const std::string& d : {root_ + "/Quandor", root_ + "/Quandor/OrvaneTool", LogDir()}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    // The mask 07777 takes in the set-id and sticky bits too, so none of these may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  ASSERT_EQ(stat((LogDir() + "/modes.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TraceLogTest, RunsInTheSameSecondKeepTheirOwnLogs) {
  auto first = Open(u"2026-12-10-17-46-58.log");
  ASSERT_NE(first, nullptr);
  Common::TraceText(1, 1, 1, u"first run");
  auto second = Open(u"2026-12-10-17-46-58.log");
  auto third = Open(u"2026-12-10-17-46-58.log");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  // Every open log receives each event, whichever run traced it. "first run" was traced before the
  // other two existed, so it is in the first file only.
  Common::TraceText(1, 1, 2, u"all runs");
  second.reset();
  third.reset();
  first.reset();
  std::string a = ReadLog("2026-12-10-17-46-58.log");
  std::string b = ReadLog("2026-12-10-17-46-58-2.log");
  std::string c = ReadLog("2026-12-10-17-46-58-3.log");
  EXPECT_NE(a.find("first run"), std::string::npos);
  EXPECT_EQ(b.find("first run"), std::string::npos);
  for (const std::string* log : {&a, &b, &c}) {
    EXPECT_NE(log->find("all runs"), std::string::npos);
    EXPECT_EQ(Xmllint(*log), 0);
  }
}

TEST_F(TraceLogTest, EnvironmentValuesAreEscaped) {
  setenv("ENV_TRACE_PRODUCT_NAME", "P \"<&>\" Q", 1);
  // Left unescaped, the quote in this value would end the task attribute and start another one
  // named evil.
  setenv("ENV_TRACE_TASK_GUID", "task\" evil=\"1", 1);
  setenv("ENV_TRACE_PROCESS_GUID", "<uuid>", 1);
  auto log = Open(u"env.log");
  ASSERT_NE(log, nullptr);
  log.reset();
  std::string text = ReadLog("env.log");
  EXPECT_EQ(Xmllint(text), 0) << text;
  LoadResult r = Load(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.tree->FindAttribute("product"), u"P \"<&>\" Q");
  EXPECT_EQ(*r.tree->FindAttribute("task"), u"task\" evil=\"1");
  EXPECT_EQ(*r.tree->FindAttribute("uuid"), u"<uuid>");
  EXPECT_EQ(r.tree->FindAttribute("evil"), nullptr);
}

TEST_F(TraceLogTest, ReopenContinuesAfterTheLastId) {
  auto log = Open(u"again.log");
  ASSERT_NE(log, nullptr);
  log.reset();
  // A log whose last event is 41.
  std::string text = kHeader + kRootStart + "\t<event id=\"40\" />\r\n\t<event id=\"41\" />\r\n";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is opened again. The text has no closing tag, and new events can follow directly.
  std::ofstream(LogDir() + "/again.log", std::ios::binary) << text;
  log = Open(u"again.log", true);
  ASSERT_NE(log, nullptr);
  Common::TraceText(1, 1, 1, u"continued");
  log->SetCloseTag(false);
  log.reset();
  std::string after = ReadLog("again.log");
  // The old bytes must stay as they were, with no second header; the next event then takes id 41 +
  // 1 = 42.
  ASSERT_EQ(after.compare(0, text.size(), text), 0);
  EXPECT_EQ(after.compare(text.size(), 18, "\t<event id=\"42\" le"), 0) << after;
  EXPECT_EQ(after.find("</log>"), std::string::npos);  // close tag cleared

  // A log without numbered events is not continued: a new file is made.
  std::ofstream(LogDir() + "/empty.log", std::ios::binary) << kHeader + kRootStart;
  log = Open(u"empty.log", true);
  ASSERT_NE(log, nullptr);
  log.reset();
  // The file that was not continued keeps its content, and the new log gets the next free name.
  EXPECT_EQ(ReadLog("empty.log"), kHeader + kRootStart);
  EXPECT_EQ(ReadLog("empty-2.log"), kHeader + kRootStart + "</log>\r\n");
}

TEST_F(TraceLogTest, NoLogWhereTheDirectoryCannotBeMade) {
  // A regular file with the name of the first directory makes creating the path fail, even for
  // root.
  std::ofstream(root_ + "/Quandor") << "a file in the way";
  EXPECT_EQ(Open(u"x.log"), nullptr);
  Common::TraceText(1, 1, 1, u"traced without a log");
}

TEST_F(TraceLogTest, FullDiskEndsTheLogQuietly) {
  // In a child limited to a small file size, writes past it fail like a
  // full disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit holds for the child alone. Header and root start take 44 + 58 = 102 bytes, so a
    // few events fit before writes begin to fail.
    struct rlimit limit = {600, 600};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto log = Open(u"full.log");
    if (!log) _exit(2);
    for (int i = 0; i < 50; ++i)
      Common::TraceText(1, 1, static_cast<uint32_t>(i), u"filling the disk");
    // _exit runs no destructors, so the log is ended explicitly; this also tries the closing steps
    // on the full file.
    log.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Going past the limit also raises SIGXFSZ, which ends a process by default. A normal exit shows
  // that the run outlived it.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text = ReadLog("full.log");
  EXPECT_LE(text.size(), 600u);
  EXPECT_GT(text.size(), kHeader.size() + kRootStart.size());
  EXPECT_EQ(text.find("</log>"), std::string::npos);
}

TEST_F(TraceLogTest, EventsFromManyThreadsKeepTheirChainsTogether) {
  auto log = Open(u"threads.log");
  ASSERT_NE(log, nullptr);
  Common::Error chain = ThreeRecordChain();
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it. The chain is shared by
  // reference and outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&chain, t] {
      for (int i = 0; i < 100; ++i) {
        Common::TraceText(1, static_cast<uint32_t>(t), static_cast<uint32_t>(i), u"event");
        if (i % 10 == 0) Common::TraceError(1, chain);
      }
    });
  for (std::thread& t : threads) t.join();
  log.reset();
  LoadResult r = Load(ReadLog("threads.log"));
  ASSERT_TRUE(r.ok);
  const auto& events = r.tree->children;
  // Each thread writes 100 texts and, at i = 0, 10, ... 90, ten chains of three records: 4 * 130 =
  // 520 events.
  ASSERT_EQ(events.size(), 4u * (100 + 10 * 3));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]->GetAttributeUInt("id", 0), i + 1);
    // Events of other threads may come between chains but not inside one, and ids must still
    // follow the order in the file.
    if (!events[i]->children.empty()) {  // an outermost record: its causes follow at once
      ASSERT_LT(i + 2, events.size());
      EXPECT_NE(events[i + 1]->FindAttribute("hide"), nullptr);
      EXPECT_NE(events[i + 2]->FindAttribute("hide"), nullptr);
    }
  }
}

TEST(TraceLogName, LocalTimeStamp) {
  // With the zone set to UTC, local time equals what gmtime_r gives below.
  setenv("TZ", "UTC", 1);
  tzset();
  time_t before = time(nullptr);
  std::string name = Common::ToUtf8(MakeTraceFileName());
  time_t after = time(nullptr);
  bool matches = false;
  // The clock may pass to the next second during the call, so a name for any second from `before`
  // to `after` is accepted.
  for (time_t t = before; t <= after; ++t) {
    char expected[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(expected, sizeof expected, "%Y-%m-%d-%H-%M-%S.log", &tm);
    matches = matches || name == expected;
  }
  EXPECT_TRUE(matches) << name;
}

TEST(TraceLogEscape, SpacesAndMarkup) {
  // A space stays plain only inside the text and after a character that is not a space. Control
  // characters, a lone surrogate (0xDC00 is 56320) and U+FFFF become decimal references, while a
  // proper surrogate pair is written as four UTF-8 bytes.
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u" a  b ", "&#32;a &#32;b&#32;"},
      {u"<&\">'", "&lt;&amp;&quot;>'"},
      {u"]]>", "]]>"},
      {u"\t\n\x01", "&#9;&#10;&#1;"},
      {WString(1, char16_t(0xDC00)) + u"\uFFFF\U0001F600", "&#56320;&#65535;\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    EscapeTraceText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
