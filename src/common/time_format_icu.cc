// Dates and times as text through ICU's date formats and Gregorian calendars.
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/date_time.h"

namespace Common {

namespace {

// Styles 1 to 3 select longer forms; 0 and every other value, negative ones included, fall to the
// short form.
icu::DateFormat::EStyle IcuStyle(int style) {
  switch (style) {
    case 1:
      return icu::DateFormat::kMedium;
    case 2:
      return icu::DateFormat::kLong;
    case 3:
      return icu::DateFormat::kFull;
    default:
      return icu::DateFormat::kShort;
  }
}

// The locale of calendars: ICU's default locale, or "en_US" when the default
// has no calendar data of its own. Chosen once, on the first use.
const icu::Locale& CalendarLocale() {
  static const icu::Locale chosen = [] {
    const icu::Locale fallback_name("en_US");
    const icu::Locale standard = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar first(standard, status);
    const bool first_failed = U_FAILURE(status);
    // U_USING_DEFAULT_WARNING means ICU opened the calendar from root data, having found none for
    // the locale. The fallback is taken when it opens without even a warning, or when the default
    // failed outright and the fallback opens at all. If both merely warn, the default locale
    // stays.
    if ((first_failed || status == U_USING_DEFAULT_WARNING) && standard != fallback_name) {
      UErrorCode other = U_ZERO_ERROR;
      icu::GregorianCalendar second(fallback_name, other);
      if (other == U_ZERO_ERROR || (first_failed && U_SUCCESS(other))) return fallback_name;
    }
    return standard;
  }();
  return chosen;
}

// A calendar holding the fields of `value` in ICU's default time zone.
std::unique_ptr<icu::Calendar> MakeCalendar(const DateTime& value) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(CalendarLocale(), status);
  if (U_FAILURE(status)) return nullptr;
  calendar->set(UCAL_YEAR, value.Year());
  // ICU counts months from 0 as tm_mon does, so March is 2 in both and needs no adjustment here,
  // unlike in Parse.
  calendar->set(UCAL_MONTH, value.fields.tm_mon);
  calendar->set(UCAL_DATE, value.Day());
  calendar->set(UCAL_HOUR_OF_DAY, value.Hour());
  calendar->set(UCAL_MINUTE, value.Minute());
  calendar->set(UCAL_SECOND, value.Second());
  // A new calendar starts at the current time, so without this the present milliseconds would
  // remain in the value.
  calendar->set(UCAL_MILLISECOND, 0);
  return calendar;
}

}  // namespace

TimeFormatIcu::TimeFormatIcu(int style, int kind) : kind_(kind), style_(style) {
  const icu::DateFormat::EStyle icu_style = IcuStyle(style);
  if (kind == 0) {
    format_ = icu::DateFormat::createDateInstance(icu_style);
  } else if (kind == 1) {
    format_ = icu::DateFormat::createTimeInstance(icu_style);
  } else {
    // Reached for any kind other than 0 and 1. The style shapes only the date half; the time half
    // is always medium.
    format_ = icu::DateFormat::createDateTimeInstance(icu_style, icu::DateFormat::kMedium);
  }
}

TimeFormatIcu::~TimeFormatIcu() {
  delete format_;
}

// Returns the length in UTF-16 units, or 0 with `out` untouched when the format or calendar could
// not be created.
int32_t TimeFormatIcu::Format(const DateTime& value, WString& out) {
  if (format_ == nullptr) return 0;
  std::unique_ptr<icu::Calendar> calendar = MakeCalendar(value);
  if (calendar == nullptr) return 0;
  icu::UnicodeString text;
  icu::FieldPosition position;
  format_->format(*calendar, text, position);
  out.assign(text.getBuffer(), static_cast<size_t>(text.length()));
  return text.length();
}

int32_t TimeFormatIcu::Parse(const WString& text, DateTime& out) {
  if (format_ == nullptr) return -1;
  // ICU lengths are int32_t, so a longer text would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // ICU keeps the calendar's fields for whatever the text does not supply, so a time-only format
  // parsing 14:30 yields today's date at 14:30.
  std::unique_ptr<icu::Calendar> calendar = MakeCalendar(DateTime::DateOnly(DateTime::NowLocal()));
  if (calendar == nullptr) return -1;
  const icu::UnicodeString source(text.data(), static_cast<int32_t>(text.size()));
  icu::ParsePosition position(0);
  format_->parse(source, *calendar, position);
  // On failure ICU leaves the position at the start. Text after the parsed part is not an error.
  // Every -1 return leaves `out` unchanged.
  if (position.getIndex() == 0) return -1;
  auto field = [&calendar](UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t v = calendar->get(which, status);
    return U_SUCCESS(status) ? v : 0;
  };
  DateTime value;
  value.Make(DateTime::kLocal, field(UCAL_YEAR), field(UCAL_MONTH) + 1, field(UCAL_DATE),
             field(UCAL_HOUR_OF_DAY), field(UCAL_MINUTE), field(UCAL_SECOND), 0);
  out = value;
  return 0;
}

std::unique_ptr<TimeFormat> CreateTimeFormatIcu(int style, int kind) {
  return std::make_unique<TimeFormatIcu>(style, kind);
}

}  // namespace Common
