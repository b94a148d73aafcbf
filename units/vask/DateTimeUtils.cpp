/*
 * Converts between calendar fields, text, system time points and TDateTime, a count of days from
 * 30.12.1899 with the time of day as its fraction. Calendar arithmetic goes through DaysFromCivil
 * and CivilFromDays, and the text parsers leave range checks to TryEncodeDate and TryEncodeTime.
 * Before day 0 an encoded value carries its time away from zero, a rule ComposeDateTime and
 * DecodeDateTime share and sums across that point must respect. Local conversions follow the
 * system's time zone, where a wall time can occur twice or not at all.
 */
#include "vask/DateTimeUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr double MSecsPerDay = 86400000.0;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year and the month
  // lengths follow one formula: January 1970 belongs to 1969 as its eleventh month.
  y -= m <= 2;
  // Rounded down for negative years too, where plain division would round toward zero; yoe then
  // stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years: z = 0 gives doe 135080, yoe
// 369, doy 306 and mp 10, which is 1 January, and the last step moves the year from 1969 to 1970.
constexpr void CivilFromDays(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// This is -25569, so 1970-01-01 is day 25569 of the scale.
constexpr long long DayZero = DaysFromCivil(1899, 12, 30);  // day 0 of the scale, in days since 1970

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; TryEncodeDate tests it before calling.
int DaysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

void Put(std::string& out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  out += buf;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<double>(DaysFromCivil(year, month, day) - DayZero);
  return true;
}

// 24:00 and a leap second of 60 are refused, leaving result as it was. 06:00 gives 21600000 /
// 86400000 = 0.25.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw std::invalid_argument("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r)) throw std::invalid_argument("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  const TDateTime date = EncodeDate(p.year, p.month, p.day);
  return ComposeDateTime(date, EncodeTime(p.hour, p.minute, p.second, p.msec));
}

// Before day 0 the time is subtracted, so that the whole part stays the day and the size of the
// fraction stays the time: day -1 at 06:00 is -1.25, which DecodeDateTime splits back into the
// same two.
TDateTime ComposeDateTime(TDateTime day, TDateTime timeOfDay) { return day < 0 ? day - timeOfDay : day + timeOfDay; }

TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts p;
  // Rounded to whole milliseconds before it is split, so all fields come from one integer and a
  // floating-point remainder cannot turn 12:00:00.000 into 11:59:59.999.
  long long ms = std::llround(std::fabs(value) * MSecsPerDay);
  long long days = ms / 86400000LL;
  long long msOfDay = ms % 86400000LL;
  if (value < 0) days = -days;
  CivilFromDays(days + DayZero, p.year, p.month, p.day);
  p.hour = static_cast<int>(msOfDay / 3600000);
  p.minute = static_cast<int>(msOfDay / 60000 % 60);
  p.second = static_cast<int>(msOfDay / 1000 % 60);
  p.msec = static_cast<int>(msOfDay % 1000);
  return p;
}

TDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point tp, bool local) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  if (local) {
    // Rounds down before 1970: -1 ms belongs to second -1, where plain division would give 0.
    std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    ms += static_cast<long long>(tmv.tm_gmtoff) * 1000;
  }
  return static_cast<double>(ms) / MSecsPerDay - static_cast<double>(DayZero);
}

std::chrono::system_clock::time_point TimePointFromDateTime(TDateTime value, bool local) {
  using namespace std::chrono;
  long long ms = std::llround((value + static_cast<double>(DayZero)) * MSecsPerDay);
  if (local) {
    // Local wall time to UTC: take the offset valid at the guessed moment, then correct once.
    std::time_t guess = static_cast<std::time_t>(ms / 1000);
    std::tm tmv{};
    localtime_r(&guess, &tmv);
    // The guess reads the wall time as if it were UTC, which can fall on the wrong side of an
    // offset change; the second lookup is therefore made at the moment the first one yields.
    std::time_t utc = guess - tmv.tm_gmtoff;
    localtime_r(&utc, &tmv);
    ms -= static_cast<long long>(tmv.tm_gmtoff) * 1000;
  }
  return system_clock::time_point(milliseconds(ms));
}

// Returns the earlier and the later UTC moment that show this wall time, equal when there is just
// one. In Central Europe 02:30 on the night summer time ends gives 00:30 and 01:30 UTC.
std::pair<TDateTime, TDateTime> UtcTimesOfLocal(TDateTime local) {
  const long long ms = std::llround((local + static_cast<double>(DayZero)) * MSecsPerDay);
  const auto offsetAt = [](long long aMs) {
    std::time_t secs = static_cast<std::time_t>(aMs >= 0 ? aMs / 1000 : (aMs - 999) / 1000);
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    return static_cast<long long>(tmv.tm_gmtoff) * 1000;
  };
  // Every moment that may show this wall time lies within 14 hours of it, and offsets change months apart: the
  // offsets a day and a half either side are the only ones it can have been shown with.
  constexpr long long Span = 36LL * 3600 * 1000;
  long long offsets[] = {offsetAt(ms - Span), offsetAt(ms + Span)};
  if (offsets[0] < offsets[1]) std::swap(offsets[0], offsets[1]);  // the larger offset is the earlier moment
  std::vector<long long> found;
  // An offset counts only if the moment it yields really has that offset. With the same offset on
  // both sides the second result repeats the first and is left out.
  for (const long long offset : offsets)
    if (offsetAt(ms - offset) == offset && (found.empty() || found.back() != ms - offset)) found.push_back(ms - offset);
  // A wall time skipped when the clock goes forward fits neither offset. In Central Europe 02:30
  // on that night becomes 01:30 UTC, which is shown as 03:30.
  if (found.empty()) {
    const TDateTime usual = DateTimeFromTimePoint(TimePointFromDateTime(local, true), false);
    return {usual, usual};
  }
  const auto utc = [](long long aMs) { return static_cast<double>(aMs) / MSecsPerDay - static_cast<double>(DayZero); };
  return {utc(found.front()), utc(found.back())};
}

// Chooses between the two moments of a repeated hour by the order of the lines. The list is walked
// with the first line in the second pass and, if that line is ambiguous, once more with it in the
// first; the walk with fewer faults wins, and a tie keeps the second pass.
std::vector<TDateTime> UtcTimesOfLocalLines(const std::vector<TDateTime>& aLocal, TDateTime aLatest) {
  // In whole milliseconds, so that equal times compare equal.
  const auto ms = [](TDateTime aValue) { return std::llround(aValue * MSecsPerDay); };
  std::vector<std::pair<TDateTime, TDateTime>> candidates;
  candidates.reserve(aLocal.size());
  for (const TDateTime local : aLocal) candidates.push_back(UtcTimesOfLocal(local));
  const long long latest = ms(aLatest);
  // The lines' times with the first line in the given pass, and how many of them break the order or come after
  // aLatest.
  const auto walk = [&](bool aFirstInSecondPass, std::vector<TDateTime>& aTimes) {
    std::size_t faults = 0;
    aTimes.clear();
    std::optional<long long> previous;
    for (const auto& [first, second] : candidates) {
      const long long a = ms(first), b = ms(second);
      const auto faultsOf = [&](long long aUtc) { return int(previous && aUtc < *previous) + int(aUtc > latest); };
      bool later = false;
      if (a != b && !previous) {
        later = aFirstInSecondPass;
      } else if (a != b) {
        // Each reading scores one fault for lying before the previous line and one for lying after
        // aLatest. If neither has a fault, later stays false and the earlier moment is taken.
        const int fa = faultsOf(a), fb = faultsOf(b);
        if (fa != fb)
          later = fb < fa;
        else if (fa > 0)  // neither fits: the one nearer the line before
          later = std::llabs(b - *previous) < std::llabs(a - *previous);
      }
      faults += static_cast<std::size_t>(faultsOf(later ? b : a));
      // The chosen time becomes the reference even when it is at fault, so the walk goes on from
      // there.
      previous = later ? b : a;
      aTimes.push_back(later ? second : first);
    }
    return faults;
  };
  std::vector<TDateTime> times, firstPass;
  const std::size_t faults = walk(true, times);
  // Take 02:30 followed by 02:10 in an hour repeated at +2 and then +1. Starting in the second
  // pass gives 01:30 UTC, and both readings of 02:10 lie before it: one fault. Starting in the
  // first gives 00:30 and 01:10, no fault, and wins.
  if (!candidates.empty() && candidates.front().first != candidates.front().second && walk(false, firstPass) < faults)
    times.swap(firstPass);
  return times;
}

TDateTime Now() { return DateTimeFromTimePoint(std::chrono::system_clock::now(), true); }
TDateTime NowUTC() { return DateTimeFromTimePoint(std::chrono::system_clock::now(), false); }

// Tokens are lower case, with mm for the month and nn for the minute; other characters are copied.
// yyyy has to be tested before yy, or 2024 would come out as 2424.
std::string FormatDateTime(std::string_view format, TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view tok) { return format.substr(i, tok.size()) == tok; };
  while (i < format.size()) {
    if (starts("yyyy")) {
      Put(out, p.year, 4), i += 4;
    } else if (starts("yy")) {
      Put(out, p.year % 100, 2), i += 2;
    } else if (starts("mm")) {
      Put(out, p.month, 2), i += 2;
    } else if (starts("dd")) {
      Put(out, p.day, 2), i += 2;
    } else if (starts("hh")) {
      Put(out, p.hour, 2), i += 2;
    } else if (starts("nn")) {
      Put(out, p.minute, 2), i += 2;
    } else if (starts("ss")) {
      Put(out, p.second, 2), i += 2;
    } else if (starts("zzz")) {
      Put(out, p.msec, 3), i += 3;
    } else {
      out += format[i++];
    }
  }
  return out;
}

std::string FormatDBTimestamp(TDateTime value) { return FormatDateTime(DBTimestampFormat, value); }

namespace {

// "dd.mm.yyyy hh:nn:ss" with every digit in place, as the service writes it: read without sscanf, which
// answers of thousands of items would otherwise spend most of their time in.
bool TryReadCanonicalDBTimestamp(std::string_view text, int& d, int& m, int& y, int& h, int& n, int& s) {
  static constexpr std::string_view Shape = "00.00.0000 00:00:00";
  if (text.size() != Shape.size()) return false;
  // A 0 in Shape stands for any digit, and other characters must match exactly. The outputs are
  // set only after the whole text has passed.
  for (std::size_t i = 0; i < Shape.size(); ++i)
    if (Shape[i] == '0' ? text[i] < '0' || text[i] > '9' : text[i] != Shape[i]) return false;
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  d = number(0, 2);
  m = number(3, 2);
  y = number(6, 4);
  h = number(11, 2);
  n = number(14, 2);
  s = number(17, 2);
  return true;
}

}  // namespace

bool TryParseDBTimestamp(std::string_view text, TDateTime& result) {
  int d, m, y, h = 0, n = 0, s = 0, consumed = 0;
  // A text in the full shape is decided here: an impossible date such as 31.02.2024 is refused
  // without trying the looser forms.
  if (TryReadCanonicalDBTimestamp(text, d, m, y, h, n, s)) {
    TDateTime date, time;
    if (!TryEncodeDate(y, m, d, date) || !TryEncodeTime(h, n, s, 0, time)) return false;
    result = ComposeDateTime(date, time);
    return true;
  }
  const std::string t(text);
  // Takes shorter fields, such as 1.2.2024 3:04:05. %n is stored only once everything before it
  // has matched, and comparing it with the length refuses trailing text.
  int fields = std::sscanf(t.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%n", &d, &m, &y, &h, &n, &s, &consumed);
  if (fields == 6 && static_cast<size_t>(consumed) == t.size()) {
  } else {
    // A date alone counts as midnight; a date with an incomplete time fits neither form and is
    // refused.
    consumed = 0;
    fields = std::sscanf(t.c_str(), "%2d.%2d.%4d%n", &d, &m, &y, &consumed);
    if (fields != 3 || static_cast<size_t>(consumed) != t.size()) return false;
    h = n = s = 0;
  }
  TDateTime date, time;
  if (!TryEncodeDate(y, m, d, date) || !TryEncodeTime(h, n, s, 0, time)) return false;
  result = ComposeDateTime(date, time);
  return true;
}

bool TryParseCanonicalDBTimestamp(std::string_view text, TDateTime& result) {
  constexpr std::size_t Whole = 19;  // "dd.mm.yyyy hh:nn:ss"
  int d, m, y, h, n, s, msec = 0;
  if (text.size() > Whole) {
    const std::string_view fraction = text.substr(Whole + 1);
    if (text[Whole] != '.' || fraction.empty() || fraction.size() > 3) return false;
    // The digits weigh 100, 10 and 1, so .5 is 500 ms and .05 is 50 ms.
    int scale = 100;
    for (const char c : fraction) {
      if (c < '0' || c > '9') return false;
      msec += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (!TryReadCanonicalDBTimestamp(text.substr(0, Whole), d, m, y, h, n, s)) return false;
  TDateTime date, time;
  if (!TryEncodeDate(y, m, d, date) || !TryEncodeTime(h, n, s, msec, time)) return false;
  result = ComposeDateTime(date, time);
  return true;
}

bool TryShiftDBTimestamp(std::string_view text, int minutes, std::string& result) {
  TDateTime value;
  if (!TryParseDBTimestamp(text, value)) return false;
  // Moved on a straight count of milliseconds: the value's fraction runs backwards before day 0.
  const TDateTimeParts p = DecodeDateTime(value);
  const long long ms = (DaysFromCivil(p.year, p.month, p.day) - DayZero) * 86400000LL +
                       ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.msec + minutes * 60000LL;
  // Rounds down, so the remainder is not negative: 30.12.1899 01:00:00 moved by -90 minutes gives
  // ms = -1800000, day -1 and 84600000 ms left, which is 29.12.1899 23:30:00.
  const long long day = ms >= 0 ? ms / 86400000LL : -((-ms + 86399999LL) / 86400000LL);
  result = FormatDBTimestamp(
      ComposeDateTime(static_cast<double>(day), static_cast<double>(ms - day * 86400000LL) / MSecsPerDay));
  return true;
}

// Reads day, month, year, hour, minute and second, with dot, colon and space interchangeable as
// separators. Two separators in a row make an empty part and are refused; what follows a separator
// after the sixth number is ignored.
bool TryParseDateTimeParts(std::string_view text, TDateTime& result) {
  int parts[6];
  std::size_t count = 0, start = 0;
  while (count < 6) {
    const std::size_t end = text.find_first_of(".: ", start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    // At most four characters, all of them digits, so stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    parts[count++] = std::stoi(std::string(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  TDateTime date, time;
  if (count < 6 || !TryEncodeDate(parts[2], parts[1], parts[0], date) ||
      !TryEncodeTime(parts[3], parts[4], parts[5], 0, time))
    return false;
  result = ComposeDateTime(date, time);
  return true;
}

int IsoWeekNumber(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  const long long days = DaysFromCivil(p.year, p.month, p.day);
  const int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;  // 1 = Monday; 1970-01-01 was a Thursday
  // The week belongs to the year of its Thursday.
  const long long thursday = days - weekday + 4;
  int ty, tm, td;
  CivilFromDays(thursday, ty, tm, td);
  const long long jan1 = DaysFromCivil(ty, 1, 1);
  return static_cast<int>((thursday - jan1) / 7) + 1;
}

// Positive east of UTC and valid for the given moment only: Central Europe gives 60 in winter and
// 120 in summer.
int LocalUtcOffsetMinutes(TDateTime utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(TimePointFromDateTime(utc, false));
  std::tm tmv{};
  localtime_r(&secs, &tmv);
  return static_cast<int>(tmv.tm_gmtoff / 60);
}
