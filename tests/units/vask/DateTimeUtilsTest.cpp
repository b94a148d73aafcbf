/*
 * Pins down date values that count days from 30.12.1899 and carry the time of day as a fraction,
 * along with their text forms, week numbers and conversions to and from UTC. Many tests walk a
 * table and send one moment through several functions, so that encoding, parsing and formatting
 * have to agree. The last two tests switch the process's time zone through TZ and tzset, and put
 * the former setting back at the end.
 */
#include "vask/DateTimeUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "vask/XMLUtils.h"

namespace {

TEST(DateTime, DayCountsAndRoundTrips) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2024, 3, 5), 45356.0);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
  // Impossible dates and times are refused by an exception, not rolled over into the next month or
  // day.
  EXPECT_THROW(EncodeDate(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), std::invalid_argument);

  const TDateTimeParts parts{2024, 3, 5, 7, 8, 9, 10};
  const auto back = DecodeDateTime(EncodeDateTime(parts));
  // Minutes are written nn in the format, since mm stands for the month.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(parts)), "2024-03-05 07:08:09.010");
  // Ten milliseconds are about 0.000000116 of a day, so decoding has to round the fraction well
  // enough to get them back.
  EXPECT_EQ(back.msec, 10);
  // The milliseconds are dropped, not rounded: rounding 23:59:59.999 up would move the text to
  // 01.01.2025.
  EXPECT_EQ(FormatDBTimestamp(EncodeDate(2024, 12, 31) + EncodeTime(23, 59, 59, 999)), "31.12.2024 23:59:59");
}

// Before day 0 the time of day is subtracted from the day: a reading stamped there keeps its day and its hour
// through every path that joins or splits a date and a time.
TEST(DateTime, DayAndTimeOfDayOnBothSidesOfDayZero) {
  // The three fields are forms of one moment. For 29.12.1899 18:00 the day is -1 and the time
  // 0.75, so the value is -1 - 0.75 = -1.75; plain addition would give -0.25, which stands for
  // 06:00 on 30.12.1899.
  struct Case {
    const char* text;
    TDateTimeParts parts;
    TDateTime value;
  } cases[] = {{"01.01.1850 12:00:00", {1850, 1, 1, 12, 0, 0, 0}, EncodeDate(1850, 1, 1) - 0.5},
               {"28.12.1899 00:00:00", {1899, 12, 28, 0, 0, 0, 0}, -2.0},
               {"29.12.1899 18:00:00", {1899, 12, 29, 18, 0, 0, 0}, -1.75},
               {"29.12.1899 23:59:59", {1899, 12, 29, 23, 59, 59, 0}, -1.0 - EncodeTime(23, 59, 59, 0)},
               {"30.12.1899 00:00:00", {1899, 12, 30, 0, 0, 0, 0}, 0.0},
               {"30.12.1899 06:00:00", {1899, 12, 30, 6, 0, 0, 0}, 0.25},
               {"31.12.1899 12:00:00", {1899, 12, 31, 12, 0, 0, 0}, 1.5}};
  for (const auto& c : cases) {
    const TDateTimeParts& p = c.parts;
    EXPECT_DOUBLE_EQ(ComposeDateTime(EncodeDate(p.year, p.month, p.day), EncodeTime(p.hour, p.minute, p.second, 0)),
                     c.value)
        << c.text;
    EXPECT_DOUBLE_EQ(EncodeDateTime(p), c.value) << c.text;
    EXPECT_EQ(FormatDBTimestamp(c.value), c.text);
    // 99 is none of the expected values, so a parser that reports success without storing a result
    // is caught.
    TDateTime parsed = 99;
    ASSERT_TRUE(TryParseDBTimestamp(c.text, parsed)) << c.text;
    EXPECT_DOUBLE_EQ(parsed, c.value) << c.text;
    parsed = 99;
    ASSERT_TRUE(TryParseDateTimeParts(c.text, parsed)) << c.text;
    EXPECT_DOUBLE_EQ(parsed, c.value) << c.text;
    // The settings file's ISO form of the same moment.
    char iso[32];
    // The ISO text takes 19 characters and the closing null, which fits the buffer.
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    parsed = 99;
    ASSERT_TRUE(TIniXMLFile::TryISOToDateTime(iso, parsed)) << iso;
    EXPECT_DOUBLE_EQ(parsed, c.value) << iso;
    ASSERT_TRUE(TIniXMLFile::TryISOToDateTime(TIniXMLFile::DateTimeToISO(c.value), parsed)) << iso;
    EXPECT_DOUBLE_EQ(parsed, c.value) << iso;
  }
}

TEST(DateTime, ParsesTheDatabaseTimestampFormOnly) {
  TDateTime v;
  ASSERT_TRUE(TryParseDBTimestamp("05.03.2024 07:08:09", v));
  EXPECT_EQ(FormatDBTimestamp(v), "05.03.2024 07:08:09");
  // A date without a time is accepted here and means midnight; TryParseCanonicalDBTimestamp
  // refuses the same text.
  ASSERT_TRUE(TryParseDBTimestamp("05.03.2024", v));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5));
  // The refused texts are an empty one, another field order, a day and an hour out of range, and a
  // trailing character.
  for (const char* bad : {"", "2024-03-05", "32.01.2024 00:00:00", "05.03.2024 24:00:00", "05.03.2024 07:08:09x"})
    EXPECT_FALSE(TryParseDBTimestamp(bad, v)) << bad;
}

TEST(DateTime, ReadsTheCanonicalTimestampWithItsFraction) {
  // The digits after the point are a decimal fraction of a second, not a count of milliseconds: .5
  // is 500 ms, .25 is 250 ms and .007 is 7 ms. More than three digits, a bare point or a comma
  // make the text invalid. Year 0 can serve as the mark for refusal because the parser refuses
  // that year itself, as the row for 01.01.0000 shows.
  struct Case {
    const char* text;
    TDateTimeParts parts;  // year 0: refused
  } cases[] = {{"05.03.2024 07:08:09", {2024, 3, 5, 7, 8, 9, 0}},
               {"05.03.2024 07:08:09.5", {2024, 3, 5, 7, 8, 9, 500}},
               {"05.03.2024 07:08:09.25", {2024, 3, 5, 7, 8, 9, 250}},
               {"05.03.2024 07:08:09.007", {2024, 3, 5, 7, 8, 9, 7}},
               {"31.12.9999 23:59:59.999", {9999, 12, 31, 23, 59, 59, 999}},
               {"29.12.1899 18:00:00.250", {1899, 12, 29, 18, 0, 0, 250}},
               {"01.01.0001 00:00:00", {1, 1, 1, 0, 0, 0, 0}},
               {"05.03.2024 07:08:09.", {0}},
               {"05.03.2024 07:08:09.1234", {0}},
               {"05.03.2024 07:08:09,5", {0}},
               {"05.03.2024 07:08:09.5x", {0}},
               {"05.03.2024 07:08:09 ", {0}},
               {"05.03.2024", {0}},
               {"5.03.2024 07:08:09", {0}},
               {"2024-03-05 07:08:09", {0}},
               {"29.02.2023 07:08:09", {0}},
               {"05.03.2024 24:00:00", {0}},
               {"01.01.0000 00:00:00", {0}},
               {"", {0}}};
  for (const auto& c : cases) {
    TDateTime value = 99;
    EXPECT_EQ(TryParseCanonicalDBTimestamp(c.text, value), c.parts.year != 0) << c.text;
    if (c.parts.year == 0) {
      // A refused text must leave the caller's variable as it was.
      EXPECT_EQ(value, 99) << c.text;
      continue;
    }
    EXPECT_DOUBLE_EQ(value, EncodeDateTime(c.parts)) << c.text;
    const TDateTimeParts back = DecodeDateTime(value);
    // Comparing whole lists checks the seven parts at once and prints both sides on a mismatch. It
    // would show a fraction that came back one millisecond short.
    EXPECT_EQ(std::vector<int>({back.year, back.month, back.day, back.hour, back.minute, back.second, back.msec}),
              std::vector<int>({c.parts.year, c.parts.month, c.parts.day, c.parts.hour, c.parts.minute, c.parts.second,
                                c.parts.msec}))
        << c.text;
  }
}

TEST(DateTime, ShiftsTimestampTextsAcrossDayMonthAndYearEnds) {
  // Shifts near day 0 cannot simply add minutes/1440 to the value. 29.12.1899 23:30 is about
  // -1.9792; adding 60 minutes, 0.0417, gives -1.9375, which reads as 22:30 of the same day
  // instead of 00:30 on the next.
  struct Case {
    const char* text;
    int minutes;
    const char* expected;  // null: no time stamp
  } cases[] = {{"01.03.2024 22:30:00", 120, "02.03.2024 00:30:00"},
               {"01.03.2024 00:10:05", -15, "29.02.2024 23:55:05"},
               {"31.12.2023 23:59:59", 1, "01.01.2024 00:00:59"},
               {"15.06.2024 12:00:00", 0, "15.06.2024 12:00:00"},
               {"15.06.2024 12:00:00", -720, "15.06.2024 00:00:00"},
               {"29.12.1899 23:30:00", 60, "30.12.1899 00:30:00"},
               {"30.12.1899 00:30:00", -60, "29.12.1899 23:30:00"},
               {"01.01.1850 12:00:00", 90, "01.01.1850 13:30:00"},
               {"01.01.1850 00:30:00", -60, "31.12.1849 23:30:00"},
               {"", 60, nullptr},
               {"-", 60, nullptr},
               {"2024-03-01 10:00:00", 60, nullptr}};
  for (const auto& c : cases) {
    // The marker shows that a refused text leaves the result alone.
    std::string result = "untouched";
    EXPECT_EQ(TryShiftDBTimestamp(c.text, c.minutes, result), c.expected != nullptr) << c.text;
    EXPECT_EQ(result, c.expected ? c.expected : "untouched") << c.text << " " << c.minutes;
  }
}

TEST(DateTime, IsoWeekNumbers) {
  // An ISO week belongs to the year that holds its Thursday. 01.01.2023 is a Sunday and so still
  // in week 52 of 2022, while 30.12.2024 is a Monday and already in week 1 of 2025.
  struct Case {
    int y, m, d, week;
  } cases[] = {{2024, 1, 1, 1},   {2023, 1, 1, 52}, {2021, 1, 3, 53},  {2020, 12, 31, 53},
               {2024, 12, 30, 1}, {2024, 2, 14, 7}, {2026, 12, 12, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(IsoWeekNumber(EncodeDate(c.y, c.m, c.d)), c.week) << c.y << "-" << c.m << "-" << c.d;
}

TEST(DateTime, ClockConversionsAgree) {
  // Both values come from one clock reading, so their difference is the zone offset alone; times
  // 1440 it is in minutes.
  const auto now = std::chrono::system_clock::now();
  const TDateTime utc = DateTimeFromTimePoint(now, false);
  const TDateTime local = DateTimeFromTimePoint(now, true);
  EXPECT_NEAR((local - utc) * 1440.0, LocalUtcOffsetMinutes(utc), 0.01);
  const auto back = TimePointFromDateTime(local, true);
  EXPECT_LE(std::chrono::abs(back - now), std::chrono::milliseconds(1));
}

// The wall times of a machine in central Europe around its clock changes (26.10.2025 back, 30.03.2025 forward).
TEST(DateTime, UtcTimesOfALocalWallTime) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer from getenv. Afterwards the
  // pointer serves just to tell whether TZ was set.
  const std::string saved = old ? old : "";
  // POSIX zone texts count offsets westward, so CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday in March to the last Sunday in October, ending at 03:00 local time.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    TDateTimeParts local;
    std::string first, second;
  };
  // Local 02:00 on 26.10.2025 is 00:00 UTC at two hours ahead and 01:00 UTC at one hour ahead.
  // From 03:00 on there is a single reading again, so both results are equal, as they are for
  // ordinary times.
  const Case cases[] = {
      {{2025, 10, 26, 1, 45, 0, 0}, "25.10.2025 23:45:00", "25.10.2025 23:45:00"},
      // The repeated hour: summer time first, then standard time.
      {{2025, 10, 26, 2, 0, 0, 0}, "26.10.2025 00:00:00", "26.10.2025 01:00:00"},
      {{2025, 10, 26, 2, 59, 59, 0}, "26.10.2025 00:59:59", "26.10.2025 01:59:59"},
      {{2025, 10, 26, 3, 0, 0, 0}, "26.10.2025 02:00:00", "26.10.2025 02:00:00"},
      {{2025, 7, 15, 12, 0, 0, 0}, "15.07.2025 10:00:00", "15.07.2025 10:00:00"},
      {{2025, 1, 15, 12, 0, 0, 0}, "15.01.2025 11:00:00", "15.01.2025 11:00:00"},
      {{2025, 3, 30, 1, 59, 0, 0}, "30.03.2025 00:59:00", "30.03.2025 00:59:00"},
      {{2025, 3, 30, 3, 0, 0, 0}, "30.03.2025 01:00:00", "30.03.2025 01:00:00"},
  };
  for (const Case& c : cases) {
    const auto [first, second] = UtcTimesOfLocal(EncodeDateTime(c.local));
    EXPECT_EQ(FormatDBTimestamp(first), c.first) << c.first;
    EXPECT_EQ(FormatDBTimestamp(second), c.second) << c.first;
  }
  // The skipped hour has no UTC time of its own: both are the usual reading of it.
  const TDateTime skipped = EncodeDateTime({2025, 3, 30, 2, 30, 0, 0});
  const auto [first, second] = UtcTimesOfLocal(skipped);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, DateTimeFromTimePoint(TimePointFromDateTime(skipped, true), false));
  // The zone belongs to the whole process, so a leftover setting would reach other tests. A TZ
  // that was absent is removed again.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// A device on this machine's clock logs its lines in wall time; across the autumn change each line must get its
// true UTC time back, judged by the lines before it and by when the log arrived. Every case is written as the true
// times, which the test turns into the wall times the device writes.
TEST(DateTime, UtcTimesOfALogsLinesAcrossTheAutumnChange) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const std::string berlin = "CET-1CEST,M3.5.0,M10.5.0/3";              // 26.10.2025: 03:00 -> 02:00, at 01:00 UTC
  // Names with digits or signs need the angle brackets. The clock goes back by just 30 minutes
  // here, so code that assumes a full hour would fail.
  const std::string lordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";  // 06.04.2025: 02:00 -> 01:30, at 15:00 UTC
  const std::string newYork = "EST5EDT,M3.2.0,M11.1.0";                 // 02.11.2025: 02:00 -> 01:00, at 06:00 UTC
  const auto at = [](const std::string& aText) {
    TDateTime value = 0;
    // EXPECT is needed because ASSERT returns without a value, which a lambda returning one does
    // not allow.
    EXPECT_TRUE(TryParseDBTimestamp(aText, value)) << aText;
    return value;
  };
  // aCount lines aStep seconds apart from aFirst, then aMore.
  const auto every = [&](const std::string& aFirst, int aStep, int aCount, std::vector<std::string> aMore = {}) {
    std::vector<TDateTime> times;
    // Dividing by 86400.0 turns seconds into days without integer division: two steps of 900 give
    // 0.0208, half an hour.
    for (int i = 0; i < aCount; ++i) times.push_back(at(aFirst) + i * aStep / 86400.0);
    for (const auto& more : aMore) times.push_back(at(more));
    return times;
  };
  struct Case {
    std::string what;
    std::string zone;
    std::vector<TDateTime> utc;  // the lines' true times, in file order
    std::string upload;          // when the log arrived
  };
  // A step back in wall time marks the second pass: Lord Howe's 25-minute lines read 01:35 and
  // then 01:30. Where no step back shows, the upload time limits the choice: lines at 02:05 to
  // 02:50 in Berlin that arrived at 00:55 UTC must be from the first pass, since the second would
  // put them after their arrival. With an arrival at 01:55 UTC both passes are possible, and the
  // later one is expected.
  const Case cases[] = {
      {"Berlin, every 15 minutes across the change", berlin, every("25.10.2025 23:30:00", 900, 13),
       "27.10.2025 00:00:00"},
      {"Berlin, the first line in the first pass", berlin, every("26.10.2025 00:00:00", 900, 10),
       "27.10.2025 00:00:00"},
      {"Berlin, the first line in the second pass", berlin, every("26.10.2025 01:00:00", 900, 6),
       "27.10.2025 00:00:00"},
      {"Berlin, every 40 minutes", berlin, every("25.10.2025 23:40:00", 2400, 6), "27.10.2025 00:00:00"},
      {"Berlin, uploaded during the first pass", berlin, every("26.10.2025 00:05:00", 900, 4), "26.10.2025 00:55:00"},
      {"Berlin, uploaded during the second pass", berlin, every("26.10.2025 01:05:00", 900, 4), "26.10.2025 01:55:00"},
      {"Berlin, an hourly upload of the first pass", berlin, every("25.10.2025 23:15:00", 900, 4),
       "26.10.2025 00:01:00"},
      {"Berlin, 02:00:00 then 02:59:59 in the second pass after a line of the first", berlin,
       every("26.10.2025 00:30:00", 0, 1, {"26.10.2025 01:00:00", "26.10.2025 01:59:59", "26.10.2025 02:00:00"}),
       "27.10.2025 00:00:00"},
      {"Berlin, 02:00:00 then 02:59:59 in the second pass alone", berlin, every("26.10.2025 01:00:00", 3599, 2),
       "26.10.2025 02:00:00"},
      {"Lord Howe, every 15 minutes", lordHowe, every("05.04.2025 14:00:00", 900, 7), "06.04.2025 00:00:00"},
      {"Lord Howe, every 25 minutes", lordHowe, every("05.04.2025 14:10:00", 1500, 5), "06.04.2025 00:00:00"},
      {"New York, every 15 minutes", newYork, every("02.11.2025 04:45:00", 900, 10), "03.11.2025 00:00:00"},
      {"New York, every 50 minutes", newYork, every("02.11.2025 04:20:00", 3000, 5), "03.11.2025 00:00:00"},
      {"New York, uploaded during the first pass", newYork, every("02.11.2025 05:10:00", 600, 4),
       "02.11.2025 05:45:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The zone must be in force before the wall times are made, and stay so while they are turned
    // back.
    setenv("TZ", c.zone.c_str(), 1);
    tzset();
    std::vector<TDateTime> wall;
    std::vector<std::string> expected, written;
    for (const TDateTime utc : c.utc) {
      // The value is read as UTC and the same instant is then written in local time, which makes
      // the wall time ambiguous just as a device's would be.
      wall.push_back(DateTimeFromTimePoint(TimePointFromDateTime(utc, false), true));
      expected.push_back(FormatDBTimestamp(utc));
      written.push_back(FormatDBTimestamp(wall.back()));
    }
    std::vector<std::string> got;
    // Texts are compared, to the second, so the results need not match the true times bit for bit.
    for (const TDateTime utc : UtcTimesOfLocalLines(wall, at(c.upload))) got.push_back(FormatDBTimestamp(utc));
    EXPECT_EQ(got, expected) << "wall times " << testing::PrintToString(written);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
