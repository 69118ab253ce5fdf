#include "tool/file_copy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/token_replacer.h"
#include "file/file_delegate.h"
#include "file/file_error.h"
#include "network/tls/ssl_client.h"
#include "network/tls/ssl_error.h"
#include "tool/cancellation.h"
#include "tool/exit_codes.h"

namespace Tool {
namespace {

// Chunk buffers of the upload's read-ahead.
constexpr uint32_t kUploadBuffers = 2;
// Chunk buffers of the download's read-ahead: a chunk for each of the two
// connections the tool reads a file over and one that the disk writes. The
// disk may take chunks slower than the network gives them; a deeper ring
// would fill while it lags and hold up to the ring's whole size (800 MiB
// with the default geometry) for the rest of the run, so what is read ahead
// waits for the disk instead.
constexpr uint32_t kDownloadBuffers = 3;

// Progress of writing one file: one dot per 5 % step, with the marks 0 %,
// 25 %, 50 %, 75 % and 100 % in between. The line has no end of its own.
class WritingProgressOutput : public ro_file_delegate_base {
 public:
  WritingProgressOutput(int64_t expected_size, ro_file& target, std::FILE* progress)
      : ro_file_delegate_base(&target), onePercent_(expected_size / 100), progress_(progress) {}

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    // Every chunk of a copy passes here: the place to stop on a cancel.
    if (!InError() && CancelRequested()) SetError(CanceledError(OV_PLACE("Write")));
    if (InError()) {
      count = 0;
      return;
    }
    ro_file_delegate_base::Write(data, size, count);
    position_ += static_cast<int64_t>(count);
    UpdateMarks();
  }

  int64_t SeekRel(int64_t distance) override {
    if (InError()) return position_;
    const int64_t reached = ro_file_delegate_base::SeekRel(distance);
    if (InError()) return reached;
    position_ = reached;
    UpdateMarks();
    return reached;
  }

  int64_t Seek(int64_t position) override { return SeekRel(position - position_); }

  void Rewind() override {
    if (InError()) return;
    SetFileError(kFileNotSupported, OV_PLACE("Rewind"));
  }

  int64_t SeekEnd(int64_t distance) override {
    if (InError() && distance == 0) return position_;
    SetFileError(kFileNotSupported, OV_PLACE("SeekEnd"));
    return position_;
  }

 private:
  void Put(const std::string& text) { WriteText(progress_, text); }
  void Dots(int32_t n) {
    if (n > 0) Put(std::string(static_cast<size_t>(n), '.'));
  }

  void UpdateMarks() {
    const int32_t steps =
        onePercent_ == 0 ? 20
                         : static_cast<int32_t>(static_cast<uint32_t>(position_ / onePercent_) / 5);
    if (marksShown_ < 0) {
      Put("0%");
      marksShown_ = 0;
    }
    static constexpr struct {
      int32_t last;
      const char* mark;
    } kMarks[] = {{4, "25%"}, {9, "50%"}, {14, "75%"}, {19, "100%"}};
    for (const auto& m : kMarks) {
      if (steps > m.last && marksShown_ <= m.last) {
        Dots(m.last - marksShown_);
        Put(m.mark);
        marksShown_ = m.last + 1;
      }
    }
    if (steps > marksShown_) {
      Dots(steps - marksShown_);
      marksShown_ = steps;
    }
  }

  const int64_t onePercent_;
  int64_t position_ = 0;
  int32_t marksShown_ = -1;
  std::FILE* progress_;
};

WString Fill(const WString& pattern,
             std::initializer_list<std::pair<const char16_t*, WString>> values) {
  Core::TokenReplacer replacer;
  for (const auto& [token, value] : values) replacer.AddToken(token, value);
  Core::AnalyzeTemplate(pattern, replacer.GetTokenNames(), replacer);
  return replacer.GetResult();
}

WString Decimal(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
  return Widen(text);
}

void ThrowIfError(const Common::Error& e) {
  if (e) throw e;
}

// Whether the gateway refused the connection by a TLS alert: one that
// refuses this client's certificate (GatewayRefusedTheCertificate), or
// handshake failure, access denied, protocol version, insufficient security.
bool IsRefusedByTheGateway(const Common::Error& error) {
  if (GatewayRefusedTheCertificate(error)) return true;
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    const int alert = Network::ReceivedTlsAlert(*r).value_or(0);
    if (alert == 40 || alert == 49 || alert == 70 || alert == 71) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<ro_file> CreateWritingProgressOutput(int64_t expected_size, ro_file& target,
                                                     std::FILE* progress) {
  return std::make_unique<WritingProgressOutput>(expected_size, target, progress);
}

WString FormatConsoleDateTime(const Common::DateTime& when) {
  if (!when.valid) return WString();
  // Short date and medium time of the current locale.
  WString date;
  WString time;
  std::unique_ptr<Common::TimeFormat> date_format = Common::CreateTimeFormatIcu(0, 0);
  std::unique_ptr<Common::TimeFormat> time_format = Common::CreateTimeFormatIcu(1, 1);
  if (date_format) date_format->Format(when, date);
  if (time_format) time_format->Format(when, time);
  WString text = date.empty() ? time : time.empty() ? date : date + u", " + time;
  // ICU's formats separate parts with no-break spaces (U+202F before "PM"
  // in current locale data); the console keeps only the low byte of each
  // unit, which would print them as "/" or 0xA0. They are plain spaces here.
  for (char16_t& unit : text)
    if (unit == u'\u202F' || unit == u'\u00A0' || unit == u'\u2009') unit = u' ';
  return text;
}

WString FormatCopyingLine(const WString& pattern, const WString& name,
                          const Common::DateTime& when) {
  return Fill(pattern, {{u"{0}", name}, {u"{1}", FormatConsoleDateTime(when)}});
}

WString FormatCopiedLine(const WString& pattern, const WString& name, int64_t bytes,
                         const Common::DateTime& when) {
  return Fill(pattern,
              {{u"{0}", name}, {u"{1}", Decimal(bytes)}, {u"{2}", FormatConsoleDateTime(when)}});
}

static const char16_t kCopyingPattern[] = u"Copying file {0} [{1}]\n";
static const char16_t kCopiedPattern[] =
    u"\nFile {0} copied successfuly.\nTransmitted {1} bytes [{2}].\n";

int64_t UploadFile(ri_file& source, ro_file& target, const WString& name, const Console& console,
                   const CopyGeometry& geometry) {
  WriteUtf8(console.out, FormatCopyingLine(kCopyingPattern, name, Common::DateTime::NowLocal()));
  std::unique_ptr<ro_file> wrapper =
      CreateWritingProgressOutput(source.Size(), target, console.out);
  // The network takes chunks slower than the archive gives them: two
  // buffers keep reading and sending at work together, and a deeper ring
  // would only hold memory (up to 800 MiB with the default geometry).
  CopyGeometry ring = geometry;
  ring.bufferCount = std::min<uint32_t>(geometry.bufferCount, kUploadBuffers);
  uint64_t copied = 0;
  ThrowIfError(CopyWithReadAhead(source, *wrapper, copied, ring));
  target.Flush();
  ThrowIfError(target.TakeError());
  WriteUtf8(console.out, FormatCopiedLine(kCopiedPattern, name, static_cast<int64_t>(copied),
                                          Common::DateTime::NowLocal()));
  return static_cast<int64_t>(copied);
}

int64_t DownloadFile(i_dir& box, ro_file& target, const WString& name,
                     std::unique_ptr<ri_file> handle, const Console& console,
                     const CopyGeometry& geometry, HeldClosingLines* held, bool hold_line,
                     const std::function<void()>& settle) {
  WriteUtf8(console.out, FormatCopyingLine(kCopyingPattern, name, Common::DateTime::NowLocal()));
  int64_t expected = 0;
  {
    // Opened only to learn the size for the progress line.
    std::unique_ptr<i_file> sizer(box.OpenI(name.c_str(), true));
    ThrowIfError(box.TakeError());
    auto* sized = dynamic_cast<sized_file*>(sizer.get());
    if (sized == nullptr) throw MakeFileError(kFileNotSupported, OV_PLACE("DownloadFile"));
    expected = sized->Size();
    ThrowIfError(sizer->TakeError());
  }
  std::unique_ptr<ro_file> wrapper = CreateWritingProgressOutput(expected, target, console.out);
  CopyGeometry ring = geometry;
  ring.bufferCount = std::min<uint32_t>(geometry.bufferCount, kDownloadBuffers);
  uint64_t copied = 0;
  ThrowIfError(CopyWithReadAheadMultiStream(box, name, *wrapper, copied, std::move(handle), ring));
  target.Flush();
  ThrowIfError(target.TakeError());
  // A cancel asked for as the last chunk went out (its progress marks met
  // a reader that went) is seen before the file counts as whole: once it
  // is, the run's work may be whole, and a cancel then finds nothing left
  // to cancel.
  ThrowIfCanceled(OV_PLACE("DownloadFile"));
  if (held != nullptr && hold_line) {
    held->emplace_back(name, static_cast<int64_t>(copied));
    WriteText(console.out, "\n");
    return static_cast<int64_t>(copied);
  }
  if (settle) settle();
  // The first closing line ends the progress line; the ones after it follow
  // on lines of their own.
  bool first = true;
  const auto closing = [&](const WString& file, int64_t bytes) {
    const WString line =
        FormatCopiedLine(kCopiedPattern, file, bytes, Common::DateTime::NowLocal());
    WriteUtf8(console.out, first ? line : line.substr(1));
    first = false;
  };
  if (held != nullptr) {
    for (const auto& [file, bytes] : *held) closing(file, bytes);
    held->clear();
  }
  closing(name, static_cast<int64_t>(copied));
  return static_cast<int64_t>(copied);
}

bool IsTransientError(const Common::Error& error) {
  // A gateway whose certificate does not verify, or that refuses this
  // client's certificate or connection, fails every try alike.
  if (Network::IsPeerVerificationFailure(error) || IsRefusedByTheGateway(error)) return false;
  switch (error.Code()) {
    case 0x2030013:
      // A handshake the gateway refused (its status the cause), or whose
      // gateway lacks what this client needs, is refused again; one cut
      // short on its way is worth another try.
      return error.Record()->cause != nullptr && IsTransientError(error.Cause());
    case 0x30412:
    case 0x3043D:
    case 0x307D4:
    case 0x40007:
    case 0x9800E0:
    case 0x2030002:
    case 0x2030003:
    case 0x2030004:
    case 0x2030005:
    case 0x2030006:
    case 0x2030008:
    case 0x2030009:
      return true;
    default:
      return false;
  }
}

}  // namespace Tool
