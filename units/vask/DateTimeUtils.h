#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The system's date-time is a day count: whole days since 30 December 1899 with the time of day as the
// fraction. Every conversion between it, clock time and the system's text formats lives here.
using TDateTime = double;

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

// Throws std::invalid_argument on a date or time that does not exist.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
TDateTime EncodeDateTime(const TDateTimeParts& parts);
// A day (a whole number, negative before day 0) with a time of day (the fraction, from 0 up to 1) as one value.
// Before day 0 the fraction is subtracted, so that it still counts forward in the day: 29.12.1899 18:00 is
// -1.75, not -1 + 0.75 (which is 30.12.1899 06:00). Every place that joins a date and a time goes through here.
TDateTime ComposeDateTime(TDateTime day, TDateTime timeOfDay);
// Negative values count back from day 0 for the date, while the fraction is taken as positive time.
TDateTimeParts DecodeDateTime(TDateTime value);

TDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point tp, bool local);
std::chrono::system_clock::time_point TimePointFromDateTime(TDateTime value, bool local);
// The UTC times at which this machine's clock shows the local wall time, earlier first: two (an offset change
// apart) in the hour that the change back from summer time repeats, else twice the same. A wall time that the
// change to summer time skips gives what TimePointFromDateTime gives it, twice.
std::pair<TDateTime, TDateTime> UtcTimesOfLocal(TDateTime local);
// The UTC times of wall times that a clock on this machine's zone wrote one after another (a device's log, in the
// order of its lines), none of them taken after aLatest (when the log arrived: it cannot hold the future). In the
// hour that the change back from summer time repeats, a line takes the pass that is not before the line before it
// and not after aLatest, the first pass when both are (the log goes on in the pass it is in); a first line takes
// the pass that the rest of the log and aLatest agree with, the second when both do. A wall time equal to the
// line before it stays in that line's pass.
std::vector<TDateTime> UtcTimesOfLocalLines(const std::vector<TDateTime>& aLocal, TDateTime aLatest);
TDateTime Now();     // local time
TDateTime NowUTC();  // coordinated universal time

// Formats with the tokens yyyy, yy, mm, dd, hh, nn, ss, zzz; every other character is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);
// The database's text form of a time stamp: "dd.mm.yyyy hh:nn:ss".
inline constexpr std::string_view DBTimestampFormat = "dd.mm.yyyy hh:nn:ss";
std::string FormatDBTimestamp(TDateTime value);
// Parses "dd.mm.yyyy hh:nn:ss" (the time part may be left out); false on anything else.
bool TryParseDBTimestamp(std::string_view text, TDateTime& result);
// Only "dd.mm.yyyy hh:nn:ss" with every digit in place, as the service writes it, optionally with a fraction of a
// second of one to three digits (".5" is half a second); false on anything else, the time part left out too.
bool TryParseCanonicalDBTimestamp(std::string_view text, TDateTime& result);
// The time stamp text moved by minutes, in the same format; false (result untouched) when the text is no
// time stamp. Serialisers use it to show stored UTC times in the viewer's time zone.
bool TryShiftDBTimestamp(std::string_view text, int minutes, std::string& result);

// Reads a text split at every ".", ":" and " " whose first six parts are day, month, year, hour, minute and
// second; later parts (a fraction of a second) are ignored. False with fewer parts or a part that is no number.
bool TryParseDateTimeParts(std::string_view text, TDateTime& result);

// ISO 8601 week number (1 to 53) of the date.
int IsoWeekNumber(TDateTime value);

// Offset in minutes of local time from UTC at the given moment (positive east of Greenwich).
int LocalUtcOffsetMinutes(TDateTime utc);
