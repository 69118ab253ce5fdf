// Copying one file: the progress marks, the start and closing lines, the
// errors that end a copy, and which failures count as transient.
#include "tool/file_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "copy_test_files.h"
#include "support/captured_console.h"

using tool_test::ByteSource;
using tool_test::Pattern;
using tool_test::ReadLog;
using tool_test::RecordingTarget;
using tool_test::SourceDir;

namespace {

using Capture = TestSupport::CapturedStream;

Tool::CopyGeometry Small() {
  Tool::CopyGeometry g;
  g.chunkSize = 4 * 4096;
  g.bufferCount = 3;
  g.multiStreamThreshold = 2 * g.chunkSize;
  return g;
}

TEST(ProgressMarks, LinesForWritesAndSeeks) {
  struct Case {
    const char* what;
    int64_t expected;
    std::vector<int64_t> steps;  // > 0: write so many bytes; < 0: seek forward
    const char* line;
  };
  const Case cases[] = {
      {"small file shows the whole line at once", 50, {50}, "0%....25%....50%....75%....100%"},
      {"one write past the expected size", 150, {150}, "0%....25%....50%....75%....100%.........."},
      {"ten percent", 400, {40}, "0%.."},
      {"half in steps", 400, {40, 40, 40, 40, 40}, "0%....25%....50%"},
      {"seeks count like writes", 400, {100, -100}, "0%....25%....50%"},
      {"empty write shows the start mark", 400, {0}, "0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTarget target;
    Capture progress;
    auto wrapper = Tool::CreateWritingProgressOutput(c.expected, target, progress.get());
    for (int64_t step : c.steps) {
      if (step >= 0) {
        std::vector<uint8_t> bytes(static_cast<size_t>(step), 1);
        uint64_t count = 0;
        wrapper->Write(bytes.data(), bytes.size(), count);
        EXPECT_EQ(count, bytes.size());
      } else {
        wrapper->SeekRel(-step);
      }
    }
    EXPECT_FALSE(wrapper->InError());
    EXPECT_EQ(progress.Text(), c.line);
  }
}

TEST(ProgressMarks, RewindAndSeekFromEndAreRefused) {
  RecordingTarget target;
  Capture progress;
  auto wrapper = Tool::CreateWritingProgressOutput(100, target, progress.get());
  wrapper->Rewind();
  EXPECT_EQ(wrapper->TakeError().Code(), 0x4000Eu);
  EXPECT_EQ(wrapper->SeekEnd(0), 0);
  EXPECT_EQ(wrapper->TakeError().Code(), 0x4000Eu);
  // Seek goes forward through SeekRel from the tracked position.
  EXPECT_EQ(wrapper->Seek(30), 30);
  EXPECT_EQ(target.ops, std::vector<std::string>{"S30"});
}

TEST(UploadFile, PrintsTheLinesAndReturnsTheBytes) {
  const auto data = Pattern(3 * 4096 * 4 + 7);
  ByteSource source(&data, nullptr, 1);
  RecordingTarget target;
  Capture out, err;
  const int64_t copied =
      Tool::UploadFile(source, target, u"image.ybk", Tool::Console{out.get(), err.get()}, Small());
  EXPECT_EQ(copied, static_cast<int64_t>(data.size()));
  EXPECT_EQ(target.bytes, data);
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("Copying file image.ybk [", 0), 0u) << text;
  EXPECT_NE(text.find("]\n0%....25%....50%....75%....100%\nFile image.ybk copied successfuly.\n"
                      "Transmitted " +
                      std::to_string(data.size()) + " bytes ["),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 3), "].\n");
  EXPECT_EQ(err.Text(), "");
}

TEST(UploadFile, CopyErrorIsThrownWithoutClosingLine) {
  const auto data = Pattern(100000);
  ByteSource source(&data, nullptr, 1);
  RecordingTarget target;
  target.failWrite = 0;
  target.shortInsteadOfError = true;
  Capture out, err;
  try {
    Tool::UploadFile(source, target, u"m", Tool::Console{out.get(), err.get()}, Small());
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40004u);
  }
  EXPECT_EQ(out.Text().find("copied successfuly"), std::string::npos);
}

TEST(DownloadFile, CopiesOverTheBoxDirectory) {
  const auto data = Pattern(5 * 4096 * 4);
  SourceDir box(&data, nullptr);
  box.maxOpens = 3;
  RecordingTarget target;
  Capture out, err;
  const int64_t copied = Tool::DownloadFile(box, target, u"f.ybk", nullptr,
                                            Tool::Console{out.get(), err.get()}, Small());
  EXPECT_EQ(copied, static_cast<int64_t>(data.size()));
  EXPECT_EQ(target.bytes, data);
  // One shared open for the size, then the copy's own opens.
  EXPECT_EQ(box.shares.front(), true);
  EXPECT_NE(out.Text().find("File f.ybk copied successfuly.\nTransmitted 81920 bytes ["),
            std::string::npos);
}

// A target whose first write waits until it is let go: a disk that lags.
class StalledTarget : public RecordingTarget {
 public:
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      resumed_.wait(hold, [this] { return going_; });
    }
    RecordingTarget::Write(data, size, count);
  }
  void Resume() {
    std::lock_guard<std::mutex> hold(mutex_);
    going_ = true;
    resumed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool going_ = false;
};

// While the disk takes no chunk, the download reads no more than a few
// chunks ahead, with the product's ring of 20 buffers and over one handle
// or several: its memory does not grow with the file while the disk lags.
TEST(DownloadFile, ReadAheadWaitsForAStalledDisk) {
  constexpr size_t kMostAhead = 3;
  for (int handles : {1, 2, 4}) {
    SCOPED_TRACE("handles " + std::to_string(handles));
    Tool::CopyGeometry geometry = Small();
    geometry.bufferCount = Tool::CopyGeometry().bufferCount;
    const auto data = Pattern(30 * geometry.chunkSize);
    ReadLog log;
    SourceDir box(&data, &log);
    // The open for the size, then the copy's handles.
    box.maxOpens = 1 + handles;
    StalledTarget target;
    Capture out, err;
    auto copy = std::async(std::launch::async, [&] {
      return Tool::DownloadFile(box, target, u"f.ybk", nullptr, Tool::Console{out.get(), err.get()},
                                geometry);
    });
    // Time for the reader side to fill every buffer it may take.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    size_t reads = 0;
    while (std::chrono::steady_clock::now() < until && reads <= kMostAhead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> hold(log.mutex);
      reads = log.reads.size();
    }
    EXPECT_LE(reads, kMostAhead);
    target.Resume();
    EXPECT_EQ(copy.get(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(target.bytes, data);
  }
}

TEST(DownloadFile, FailedOpenForTheSizeIsThrown) {
  const auto data = Pattern(10);
  SourceDir box(&data, nullptr);
  box.failOpen = 1;
  RecordingTarget target;
  Capture out, err;
  try {
    Tool::DownloadFile(box, target, u"f", nullptr, Tool::Console{out.get(), err.get()}, Small());
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x2030008u);
  }
  EXPECT_TRUE(target.ops.empty());
}

TEST(CopyLines, Templates) {
  Common::DateTime invalid;
  EXPECT_EQ(Tool::FormatCopyingLine(u"Copying file {0} [{1}]\n", u"a", invalid),
            u"Copying file a []\n");
  EXPECT_EQ(
      Tool::FormatCopiedLine(u"\nFile {0} copied successfuly.\nTransmitted {1} bytes [{2}].\n",
                             u"b", 1234567890123LL, invalid),
      u"\nFile b copied successfuly.\nTransmitted 1234567890123 bytes [].\n");
  EXPECT_FALSE(Tool::FormatConsoleDateTime(Common::DateTime::NowLocal()).empty());
}

// The console prints the low byte of each unit, so the no-break spaces of
// ICU's time formats must reach it as plain spaces ("3:18:06/PM" otherwise).
TEST(CopyLines, DateTimeHasNoNoBreakSpaces) {
  Common::DateTime afternoon;
  afternoon.Make(Common::DateTime::kLocal, 2026, 12, 12, 15, 18, 6, 0);
  const WString text = Tool::FormatConsoleDateTime(afternoon);
  ASSERT_FALSE(text.empty());
  for (char16_t unit : {u'\u202F', u'\u00A0', u'\u2009'})
    EXPECT_EQ(text.find(unit), WString::npos) << static_cast<int>(unit);
}

TEST(TransientErrors, OutermostRecordDecides) {
  const Common::ErrorCode transient[] = {0x30412,   0x3043D,   0x307D4,   0x40007,
                                         0x9800E0,  0x2030002, 0x2030003, 0x2030004,
                                         0x2030005, 0x2030006, 0x2030008, 0x2030009};
  for (Common::ErrorCode code : transient)
    EXPECT_TRUE(Tool::IsTransientError(Common::Error(code, OV_PLACE("T")))) << std::hex << code;
  const Common::ErrorCode lasting[] = {0x2030010, 0x2030007, 0x980410, 0x4000B, 0x40004, 0x1};
  for (Common::ErrorCode code : lasting)
    EXPECT_FALSE(Tool::IsTransientError(Common::Error(code, OV_PLACE("T")))) << std::hex << code;
  EXPECT_FALSE(Tool::IsTransientError(Common::Error()));
  Common::Error wrapped(0x4000B, OV_PLACE("T"));
  wrapped.SetCause(Common::Error(0x2030008, OV_PLACE("T")));
  EXPECT_FALSE(Tool::IsTransientError(wrapped));
  // A refused handshake is worth another try only when what ended it was:
  // not the gateway's refusal, nor a gateway that lacks what is needed.
  const struct {
    Common::ErrorCode cause;  // 0: none
    bool transient;
  } handshakes[] = {{0, false}, {0x98AB12, false}, {0x2030003, true}, {0x2030009, true}};
  for (const auto& h : handshakes) {
    Common::Error refused(0x2030013, OV_PLACE("T"));
    if (h.cause != 0) refused.SetCause(Common::Error(h.cause, OV_PLACE("T")));
    EXPECT_EQ(Tool::IsTransientError(refused), h.transient) << std::hex << h.cause;
  }
}

}  // namespace
