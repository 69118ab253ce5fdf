// Broken-down date and time: made from fields or from the clock, converted to
// local time, subtracted.
#include "common/date_time.h"

#include <sys/time.h>

#include <climits>
#include <cstdint>

namespace Common {

namespace {

// The value of an instant broken down in the given kind. Keeping the instant
// as it is (instead of making the value again from its fields) matters in the
// hour that repeats when daylight-saving time ends: its local fields name two
// instants, and reading them back would pick one of them.
DateTime FromEpoch(int32_t kind, time_t epoch, int32_t ms) {
  DateTime value;
  struct tm fields {};
  const bool broken = kind == DateTime::kUtc ? gmtime_r(&epoch, &fields) != nullptr
                                             : localtime_r(&epoch, &fields) != nullptr;
  if (!broken) {
    value.MakeInvalid(kind);
    return value;
  }
  value.fields = fields;
  value.epoch = epoch;
  value.milliseconds = ms;
  value.kind = kind;
  value.valid = true;
  return value;
}

DateTime Now(int32_t kind) {
  struct timeval now {};
  time_t seconds;
  int32_t ms = 0;
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    ms = static_cast<int32_t>(now.tv_usec / 1000);
  } else {
    seconds = time(nullptr);
  }
  return FromEpoch(kind, seconds, ms);
}

}  // namespace

void DateTime::Make(int32_t new_kind, int year, int month, int day, int hour, int minute,
                    int second, int32_t ms) {
  kind = new_kind;
  valid = true;
  milliseconds = ms;
  fields = {};
  // The C library's fields count years from 1900 and months from 0.
  if (year < INT_MIN + 1900 || month == INT_MIN) {
    valid = false;
    return;
  }
  fields.tm_sec = second;
  fields.tm_min = minute;
  fields.tm_hour = hour;
  fields.tm_mday = day;
  fields.tm_mon = month - 1;
  fields.tm_year = year - 1900;
  fields.tm_wday = -1;
  fields.tm_yday = -1;
  fields.tm_isdst = -1;  // let the C library decide
  // UTC fields are read as UTC directly: reading them as local time and
  // correcting by the zone offset goes wrong when they fall into the hour
  // that local time skips.
  epoch = kind == kUtc ? timegm(&fields) : mktime(&fields);
  if (epoch == static_cast<time_t>(-1)) valid = false;
  struct tm again {};
  const bool broken =
      kind == kUtc ? gmtime_r(&epoch, &again) != nullptr : localtime_r(&epoch, &again) != nullptr;
  if (broken) {
    fields = again;
  } else {
    valid = false;
  }
}

void DateTime::MakeInvalid(int32_t new_kind) {
  kind = new_kind;
  valid = false;
}

DateTime DateTime::NowLocal() {
  return Now(kLocal);
}

DateTime DateTime::NowUtc() {
  return Now(kUtc);
}

DateTime DateTime::ToLocal(const DateTime& value) {
  if (!value.valid) {
    DateTime invalid;
    invalid.MakeInvalid(kLocal);
    return invalid;
  }
  if (value.kind == kLocal) return value;
  return FromEpoch(kLocal, value.epoch, value.milliseconds);
}

DateTime DateTime::DateOnly(const DateTime& value) {
  const DateTime local = ToLocal(value);
  DateTime day;
  if (!local.valid) {
    day.MakeInvalid(kLocal);
    return day;
  }
  day.Make(kLocal, local.Year(), local.Month(), local.Day(), 0, 0, 0, 0);
  return day;
}

int64_t DateTime::ElapsedMs(const DateTime& later, const DateTime& earlier) {
  // Epochs far apart would overflow the milliseconds: hold them at the limits.
  const double ms = difftime(later.epoch, earlier.epoch) * 1000;
  constexpr double kLimit = 9.2e18;
  if (ms >= kLimit) return INT64_MAX;
  if (ms <= -kLimit) return INT64_MIN;
  return static_cast<int64_t>(ms) + later.milliseconds - earlier.milliseconds;
}

}  // namespace Common
