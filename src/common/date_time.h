// Broken-down date and time with milliseconds, local or UTC, and its ICU
// formats in four styles.
#pragma once

#include <time.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <memory>

#include "common/noncopyable.h"
#include "common/wstring.h"

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace Common {

struct DateTime {
  struct tm fields {};
  time_t epoch = 0;
  int32_t milliseconds = 0;
  int32_t kind = 1;  // 1 local, 2 UTC
  bool valid = false;

  static constexpr int32_t kLocal = 1;
  static constexpr int32_t kUtc = 2;

  // Month 1..12; out-of-range fields are normalised.
  void Make(int32_t kind, int year, int month, int day, int hour, int minute, int second,
            int32_t ms);
  void MakeInvalid(int32_t kind);
  int Second() const { return fields.tm_sec; }
  int Minute() const { return fields.tm_min; }
  int Hour() const { return fields.tm_hour; }
  int Day() const { return fields.tm_mday; }
  int Month() const { return fields.tm_mon + 1; }
  int Year() const { return fields.tm_year + 1900; }

  static DateTime NowLocal();
  static DateTime NowUtc();
  static DateTime ToLocal(const DateTime& value);
  static DateTime DateOnly(const DateTime& value);
  static int64_t ElapsedMs(const DateTime& later, const DateTime& earlier);
};

class TimeFormat {
 public:
  virtual int32_t Format(const DateTime& value, WString& out) = 0;
  // 0 on success, -1 when nothing could be read.
  virtual int32_t Parse(const WString& text, DateTime& out) = 0;
  virtual ~TimeFormat() = default;
};

// Dates and times as text through ICU's date formats for ICU's default locale;
// calendars fall back to "en_US" when the default locale has no calendar data.
class TimeFormatIcu : public TimeFormat, Common::NonCopyable {
 public:
  // style: 1 medium, 2 long, 3 full, else short; kind: 0 date, 1 time, else both.
  TimeFormatIcu(int style, int kind);
  ~TimeFormatIcu() override;
  // The length of the text; 0 (text unchanged) when no calendar can be made.
  int32_t Format(const DateTime& value, WString& out) override;
  // Fields the text does not give keep today's local date and midnight.
  int32_t Parse(const WString& text, DateTime& out) override;

 private:
  icu::DateFormat* format_ = nullptr;  // owned; null when ICU could not make it
  int kind_;
  int style_;
};

std::unique_ptr<TimeFormat> CreateTimeFormatIcu(int style, int kind);

}  // namespace Common
