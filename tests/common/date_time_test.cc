// Date and time: values made from fields and from the clock, checked against
// date(1) in UTC and in a zone with daylight-saving time around its switch
// days; ICU formats checked by round trips.
#include "common/date_time.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <optional>
#include <string>

namespace {

using Common::DateTime;

// Sets TZ for the life of the object and restores it after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied into saved_ before setenv runs, because a later setenv may change or free
    // the string getenv points to.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Changing the variable alone is not enough: localtime_r need not reread TZ, so tzset makes
    // the C library take up the new zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was never set has to be unset again, since an empty TZ means UTC while a missing
      // one means the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The first line printed by a command; the command is a fixed text of the test.
std::string CommandLine(const std::string& command) {
  // popen hands the text to the shell, so quotes and a leading TZ= assignment work as on a command
  // line, and that assignment does not touch this process's zone.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char buffer[256] = {};
  // fgets returns null when the command prints nothing, and the result is then an empty string.
  // Longer lines are cut at 255 characters.
  std::string line = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The fields of a value as date(1) prints them with "+%F %T".
std::string FieldsText(const DateTime& v) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", v.Year(), v.Month(), v.Day(),
           v.Hour(), v.Minute(), v.Second());
  return text;
}

// What date(1) prints for an instant in a zone.
std::string DateOfEpoch(const char* zone, time_t epoch) {
  // The @ makes date take the number as seconds since 1970, so the zone affects only the printing.
  // Epoch 1616893200 is 2021-03-28 01:00:00 in UTC and 03:00:00 the same day in Europe/Berlin.
  return CommandLine(std::string("TZ=") + zone + " date -d @" + std::to_string(epoch) +
                     " '+%F %T'");
}

// The instant date(1) reads from a text in a zone.
time_t EpochOfDate(const char* zone, const std::string& text) {
  // The text names no zone, so date reads it in the one from TZ. Callers pass only times that
  // exist exactly once there. If date rejects the text, nothing reaches the pipe and stoll throws,
  // which fails the test.
  return std::stoll(CommandLine(std::string("TZ=") + zone + " date -d '" + text + "' +%s"));
}

struct Fields {
  int year, month, day, hour, minute, second;
  // Prints the fields exactly as given, without normalising them, so the result equals FieldsText
  // of a made value only when each field is in range.
  std::string Text() const {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
             second);
    return text;
  }
};

// Instants around the switch days of Central European time in 2021 and 2012
// (spring: 01:00 UTC, local 02:00 -> 03:00; autumn: 01:00 UTC, 03:00 -> 02:00).
const Fields kUtcFields[] = {
    {2021, 3, 27, 23, 59, 59}, {2021, 3, 28, 0, 30, 0},  {2021, 3, 28, 0, 59, 59},
    {2021, 3, 28, 1, 0, 0},    {2021, 3, 28, 1, 30, 0},  {2021, 3, 28, 2, 0, 0},
    {2021, 3, 28, 2, 30, 0},   {2021, 3, 28, 3, 0, 0},   {2021, 10, 30, 23, 30, 0},
    {2021, 10, 31, 0, 0, 0},   {2021, 10, 31, 0, 30, 0}, {2021, 10, 31, 0, 59, 59},
    {2021, 10, 31, 1, 0, 0},   {2021, 10, 31, 1, 30, 0}, {2021, 10, 31, 2, 30, 0},
    {2012, 3, 25, 1, 30, 0},   {2012, 10, 28, 0, 45, 0}, {2000, 1, 1, 0, 0, 0},
    {1970, 1, 1, 0, 0, 0},     {2038, 1, 19, 3, 14, 8},  {2100, 2, 28, 12, 0, 0},
};

// The expected epoch is always computed in UTC while the process zone changes, so a UTC value that
// picked up the local offset would fail in the Berlin round. The table also reaches 2038-01-19
// 03:14:08, which is 2^31 seconds and one more than a signed 32-bit count can hold.
TEST(DateTimeTest, UtcValuesMatchDateInEveryZone) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone tz(zone);
    for (const Fields& f : kUtcFields) {
      SCOPED_TRACE(std::string(zone) + " " + f.Text());
      DateTime utc;
      utc.Make(DateTime::kUtc, f.year, f.month, f.day, f.hour, f.minute, f.second, 250);
      // A failed ASSERT returns from the whole test, and the ScopedTimeZone destructor still puts
      // TZ back.
      ASSERT_TRUE(utc.valid);
      EXPECT_EQ(utc.kind, DateTime::kUtc);
      EXPECT_EQ(utc.epoch, EpochOfDate("UTC", f.Text()));
      EXPECT_EQ(FieldsText(utc), f.Text());
      EXPECT_EQ(utc.milliseconds, 250);

      // Conversion may change only the kind and the calendar fields. In Berlin 2021-03-28 00:59:59
      // UTC becomes 01:59:59 and one second later 01:00:00 UTC becomes 03:00:00, while epoch and
      // milliseconds stay as they were.
      const DateTime local = DateTime::ToLocal(utc);
      ASSERT_TRUE(local.valid);
      EXPECT_EQ(local.kind, DateTime::kLocal);
      EXPECT_EQ(local.epoch, utc.epoch);
      EXPECT_EQ(local.milliseconds, 250);
      EXPECT_EQ(FieldsText(local), DateOfEpoch(zone, utc.epoch));
    }
  }
}

TEST(DateTimeTest, LocalValuesMatchDate) {
  // Local times that exist exactly once in both zones.
  const Fields fields[] = {
      {2021, 3, 28, 1, 59, 59},  {2021, 3, 28, 3, 0, 0},     {2021, 3, 28, 4, 15, 0},
      {2021, 10, 31, 1, 59, 59}, {2021, 10, 31, 3, 0, 0},    {2021, 10, 30, 2, 30, 0},
      {2012, 7, 1, 12, 0, 0},    {2012, 12, 31, 23, 59, 59},
  };
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone tz(zone);
    for (const Fields& f : fields) {
      SCOPED_TRACE(std::string(zone) + " " + f.Text());
      DateTime local;
      local.Make(DateTime::kLocal, f.year, f.month, f.day, f.hour, f.minute, f.second, 0);
      ASSERT_TRUE(local.valid);
      // The same zone name goes to the process and to date, so both resolve the local text by the
      // same rules.
      EXPECT_EQ(local.epoch, EpochOfDate(zone, f.Text()));
      EXPECT_EQ(FieldsText(local), f.Text());
      // Converting a value that is already local must not apply the offset a second time.
      EXPECT_EQ(DateTime::ToLocal(local).epoch, local.epoch);
    }
  }
}

TEST(DateTimeTest, SkippedLocalHourIsNormalisedConsistently) {
  ScopedTimeZone tz("Europe/Berlin");
  DateTime v;
  // 02:30 falls in the gap between 02:00 and 03:00. Read with the winter offset it is 01:30 UTC,
  // shown as 03:30; read with the summer offset it is 00:30 UTC, shown as 01:30. Fields left at
  // 02:30 would match neither.
  v.Make(DateTime::kLocal, 2021, 3, 28, 2, 30, 0, 0);
  ASSERT_TRUE(v.valid);
  // Whatever instant the C library picks, the fields are that instant's.
  EXPECT_EQ(FieldsText(v), DateOfEpoch("Europe/Berlin", v.epoch));
}

TEST(DateTimeTest, RepeatedLocalHourKeepsItsInstant) {
  ScopedTimeZone tz("Europe/Berlin");
  // 00:30 and 01:30 UTC are both 02:30 local on the autumn switch day.
  struct Case {
    int utc_hour;
    const char* text;
    // Expected tm_isdst: 1 for the first pass through the hour, in summer time, and 0 for the
    // second.
    int dst;
  };
  for (const Case& c : {Case{0, "2021-10-31 00:30:00", 1}, Case{1, "2021-10-31 01:30:00", 0}}) {
    SCOPED_TRACE(c.text);
    DateTime utc;
    // Starting from UTC avoids the ambiguity, because the local text 02:30 alone cannot say which
    // of the two instants is meant.
    utc.Make(DateTime::kUtc, 2021, 10, 31, c.utc_hour, 30, 0, 0);
    ASSERT_EQ(utc.epoch, EpochOfDate("UTC", c.text));
    const DateTime local = DateTime::ToLocal(utc);
    EXPECT_EQ(local.epoch, utc.epoch);
    EXPECT_EQ(FieldsText(local), "2021-10-31 02:30:00");
    // Both cases give the same local text, so among the checked fields only this flag tells the
    // two passes apart; the epochs differ by 3600.
    EXPECT_EQ(local.fields.tm_isdst, c.dst);
  }
}

// Fields outside their range carry into the next larger one: month 13 becomes January of the next
// year, month 0 December of the year before, and second -1 borrows back to 23:59:59. Calendar
// arithmetic does not depend on the zone, so the same text is expected for both kinds in both
// zones.
TEST(DateTimeTest, OutOfRangeFieldsAreNormalised) {
  struct Case {
    Fields in;
    const char* expected;
  };
  const Case cases[] = {
      {{2012, 2, 30, 0, 0, 0}, "2012-03-01 00:00:00"},
      {{2011, 2, 29, 0, 0, 0}, "2011-03-01 00:00:00"},
      {{2012, 13, 1, 0, 0, 0}, "2013-01-01 00:00:00"},
      {{2012, 1, 1, 24, 0, 0}, "2012-01-02 00:00:00"},
      {{2012, 1, 1, 0, 0, -1}, "2011-12-31 23:59:59"},
      {{2012, 0, 1, 0, 0, 0}, "2011-12-01 00:00:00"},
  };
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone tz(zone);
    for (int kind : {DateTime::kLocal, DateTime::kUtc}) {
      for (const Case& c : cases) {
        // The input text serves only as a label here; it shows the raw fields, such as -1 for the
        // seconds.
        SCOPED_TRACE(std::string(zone) + " " + c.in.Text());
        DateTime v;
        v.Make(kind, c.in.year, c.in.month, c.in.day, c.in.hour, c.in.minute, c.in.second, 0);
        EXPECT_TRUE(v.valid);
        EXPECT_EQ(FieldsText(v), c.expected);
      }
    }
  }
}

TEST(DateTimeTest, ExtremeFieldsNeverCrash) {
  for (int kind : {DateTime::kLocal, DateTime::kUtc}) {
    DateTime v;
    // struct tm counts years from 1900 and months from 0, and INT_MIN less either offset does not
    // fit in an int. Such input has to end as an invalid value.
    v.Make(kind, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN);
    EXPECT_FALSE(v.valid);
    v.Make(kind, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX);
    // Either outcome is accepted for the largest fields, but a valid value must not carry -1,
    // which mktime returns on failure.
    if (v.valid) {
      EXPECT_NE(v.epoch, static_cast<time_t>(-1));
    }
    v.MakeInvalid(kind);
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.kind, kind);
    // Invalidity has to pass through the conversions, so that a caller may check only the final
    // value.
    EXPECT_FALSE(DateTime::ToLocal(v).valid);
    EXPECT_FALSE(DateTime::DateOnly(v).valid);
  }
}

TEST(DateTimeTest, NowAndElapsed) {
  ScopedTimeZone tz("Europe/Berlin");
  const time_t before = time(nullptr);
  // The local value is taken first, so that ElapsedMs(utc, local), later less earlier, is not
  // negative as long as the system clock is not set back in between.
  const DateTime local = DateTime::NowLocal();
  const DateTime utc = DateTime::NowUtc();
  const time_t after = time(nullptr);
  ASSERT_TRUE(local.valid);
  ASSERT_TRUE(utc.valid);
  EXPECT_EQ(local.kind, DateTime::kLocal);
  EXPECT_EQ(utc.kind, DateTime::kUtc);
  for (const DateTime* v : {&local, &utc}) {
    // The bounds are whole seconds and include equality, since all four readings usually fall
    // within the same second.
    EXPECT_GE(v->epoch, before);
    EXPECT_LE(v->epoch, after);
    EXPECT_GE(v->milliseconds, 0);
    EXPECT_LT(v->milliseconds, 1000);
  }
  EXPECT_EQ(FieldsText(utc), DateOfEpoch("UTC", utc.epoch));
  EXPECT_EQ(FieldsText(local), DateOfEpoch("Europe/Berlin", local.epoch));
  const int64_t elapsed = DateTime::ElapsedMs(utc, local);
  EXPECT_GE(elapsed, 0);
  EXPECT_LT(elapsed, 60000);  // generous: only the order matters
}

TEST(DateTimeTest, ElapsedMsCountsMilliseconds) {
  ScopedTimeZone tz("Europe/Berlin");
  struct Case {
    int second_a, ms_a, second_b, ms_b;
    int64_t expected;  // b - a
  };
  // The second row needs a borrow: 3.400 less 1.900 is 2 seconds less 500 ms, or 1500. The third
  // row has the later time first and must come out negative.
  const Case cases[] = {
      {1, 200, 2, 700, 1500}, {1, 900, 3, 400, 1500}, {2, 700, 1, 200, -1500}, {5, 0, 5, 0, 0}};
  for (const Case& c : cases) {
    DateTime a, b;
    // Adding 58 pushes most seconds past 59, so Make has to normalise them first. In the first row
    // a is 01:59:59.200 and b is second 60, which becomes 02:00:00.700.
    a.Make(DateTime::kUtc, 2021, 3, 28, 1, 59, 58 + c.second_a, c.ms_a);
    b.Make(DateTime::kUtc, 2021, 3, 28, 1, 59, 58 + c.second_b, c.ms_b);
    EXPECT_EQ(DateTime::ElapsedMs(b, a), c.expected);
    // A local and a UTC value of the same instants count the same.
    EXPECT_EQ(DateTime::ElapsedMs(DateTime::ToLocal(b), a), c.expected);
  }
  // Across the skipped local hour: two local instants one real hour apart.
  DateTime early, late;
  early.Make(DateTime::kLocal, 2021, 3, 28, 1, 30, 0, 0);
  late.Make(DateTime::kLocal, 2021, 3, 28, 3, 30, 0, 0);
  // The wall clocks differ by two hours, but 01:30 is 00:30 UTC and 03:30 is 01:30 UTC, so 3600000
  // ms have passed.
  EXPECT_EQ(DateTime::ElapsedMs(late, early), 3600000);
}

TEST(DateTimeTest, DateOnlyIsLocalMidnight) {
  ScopedTimeZone tz("Europe/Berlin");
  DateTime utc;
  utc.Make(DateTime::kUtc, 2021, 3, 27, 23, 30, 15, 500);  // 00:30 local on the 28th
  // The day is cut in local time: the UTC date of this value is still the 27th, and midnight of
  // the 28th in Berlin is 23:00 UTC on the 27th.
  const DateTime day = DateTime::DateOnly(utc);
  ASSERT_TRUE(day.valid);
  EXPECT_EQ(day.kind, DateTime::kLocal);
  EXPECT_EQ(FieldsText(day), "2021-03-28 00:00:00");
  EXPECT_EQ(day.milliseconds, 0);
  EXPECT_EQ(day.epoch, EpochOfDate("Europe/Berlin", "2021-03-28 00:00:00"));
}

// ICU formats: compared with themselves only, since the text depends on the
// locale's data.
TEST(TimeFormatIcuTest, FormattedValuesParseBack) {
  DateTime value;
  value.Make(DateTime::kLocal, 2021, 7, 15, 13, 45, 30, 0);
  // Read before the loop and compared again with a reading after each parse, so a run that crosses
  // midnight still finds a matching day.
  const DateTime today = DateTime::DateOnly(DateTime::NowLocal());
  // Kind 0 stands for a date alone, 1 for a time alone and 2 for both, as the checks on the parsed
  // fields show.
  for (int kind : {0, 1, 2}) {
    for (int style : {0, 1, 2, 3}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " style " + std::to_string(style));
      auto format = Common::CreateTimeFormatIcu(style, kind);
      WString text;
      const int32_t length = format->Format(value, text);
      ASSERT_GT(length, 0);
      EXPECT_EQ(static_cast<size_t>(length), text.size());
      DateTime parsed;
      ASSERT_EQ(format->Parse(text, parsed), 0);
      EXPECT_TRUE(parsed.valid);
      EXPECT_EQ(parsed.kind, DateTime::kLocal);
      EXPECT_EQ(parsed.milliseconds, 0);
      if (kind == 1) {
        // A time alone keeps today's date (or tomorrow's across midnight).
        const DateTime now_day = DateTime::DateOnly(DateTime::NowLocal());
        EXPECT_TRUE(parsed.Day() == today.Day() || parsed.Day() == now_day.Day());
      } else {
        EXPECT_EQ(parsed.Year(), 2021);
        EXPECT_EQ(parsed.Month(), 7);
        EXPECT_EQ(parsed.Day(), 15);
      }
      if (kind == 0) {
        // A date alone parses to midnight.
        EXPECT_EQ(parsed.Hour(), 0);
        EXPECT_EQ(parsed.Minute(), 0);
        EXPECT_EQ(parsed.Second(), 0);
      } else {
        // Within this loop only kind 1 with style 0 loses its seconds; kind 2 must give back 30 in
        // each of the four styles.
        EXPECT_EQ(parsed.Hour(), 13);
        EXPECT_EQ(parsed.Minute(), 45);
        // Short time style shows no seconds.
        EXPECT_EQ(parsed.Second(), kind == 1 && (style < 1 || style > 3) ? 0 : 30);
      }
    }
  }
}

TEST(TimeFormatIcuTest, OtherStylesAreShort) {
  DateTime value;
  value.Make(DateTime::kLocal, 2021, 7, 15, 13, 45, 30, 0);
  for (int kind : {0, 1, 2}) {
    WString short_text, other_text, full_text;
    Common::CreateTimeFormatIcu(0, kind)->Format(value, short_text);
    // Style 7 is outside 0 to 3 and must fall back to the text of style 0. The comparison with
    // style 3 shows that styles do differ, so equal texts mean something.
    Common::CreateTimeFormatIcu(7, kind)->Format(value, other_text);
    Common::CreateTimeFormatIcu(3, kind)->Format(value, full_text);
    EXPECT_EQ(short_text, other_text);
    EXPECT_NE(short_text, full_text);
  }
}

TEST(TimeFormatIcuTest, UnreadableTextLeavesTheOutput) {
  DateTime out;
  // A successful parse gives a local value, so starting from a UTC one makes an overwritten output
  // visible in its kind as well as its epoch.
  out.Make(DateTime::kUtc, 2001, 2, 3, 4, 5, 6, 7);
  const DateTime before = out;
  for (int kind : {0, 1, 2}) {
    auto format = Common::CreateTimeFormatIcu(1, kind);
    // The last text holds a noncharacter and a high surrogate without its partner, so it is not
    // well-formed UTF-16. The same output object goes through all rounds.
    for (const WString& text : {WString(u"not a date"), WString(u""),
                                WString{u'\uFFFF', static_cast<char16_t>(0xD800)}}) {
      EXPECT_EQ(format->Parse(text, out), -1);
      EXPECT_EQ(out.epoch, before.epoch);
      EXPECT_EQ(out.kind, DateTime::kUtc);
    }
  }
}

}  // namespace
