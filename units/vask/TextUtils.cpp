/*
 * Converts text between UTF-8, UTF-16LE and windows-1252, and reads and writes numbers
 * independently of the locale. The conversions that take UTF-8 share DecodeUtf8, which steps
 * through the bytes and reports how far to advance; AppendUtf8 is the way back from code points.
 * The number readers return nullopt unless the whole text fits their form, so a caller never gets
 * the value of a mere prefix. The functions keep no state between calls.
 */
#include "vask/TextUtils.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and Trim
// would cut UTF-8 characters off the ends.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Low byte first, whatever the byte order of the machine: 0x20AC is stored as AC 20.
void PutUnit(std::string& out, std::uint16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// The code point of the UTF-8 sequence at s[i] and its length; nullopt (length 1) for a byte that starts no
// valid sequence: a stray continuation byte, a cut or over-long sequence, a surrogate, beyond U+10FFFF.
std::optional<std::uint32_t> DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::uint32_t cp = 0;
  size_t n = 0;
  // The lead byte's high bits give the length, its low bits the start of the value. For C2 B0, n
  // is 2 and cp starts at 2; the second byte adds 0x30, so cp = (2 << 6) | 0x30 = 0xB0.
  if ((c >> 5) == 0x6) {
    n = 2, cp = c & 0x1F;
  } else if ((c >> 4) == 0xE) {
    n = 3, cp = c & 0x0F;
  } else if ((c >> 3) == 0x1E) {
    n = 4, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before the loop, which would otherwise read past the end of a cut sequence.
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below minimum[2]
  // = 0x80, and is refused as over-long.
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Set before the range check: a complete but forbidden sequence, such as the surrogate ED A0 80,
  // returns nullopt with len 3. Utf8ToUtf16LE therefore writes one U+FFFD for it, while RepairUtf8
  // sets len back to 1.
  len = n;
  return cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? std::nullopt
                                                                            : std::optional<std::uint32_t>(cp);
}

// Windows-1252's characters at 0x80-0x9F; the five it leaves undefined keep their Latin-1 control codes.
constexpr std::uint16_t Windows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                               0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                               0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                               0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::uint32_t Latin1CodePoint(unsigned char c) { return c >= 0x80 && c < 0xA0 ? Windows1252High[c - 0x80] : c; }

}  // namespace

std::string Utf8ToUtf16LE(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    std::uint32_t cp = DecodeUtf8(s, i, len).value_or(0xFFFD);
    i += len;
    // Beyond 16 bits a surrogate pair is needed, each half carrying 10 bits: U+1F600 less 0x10000
    // is 0xF600, which gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutUnit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      PutUnit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      PutUnit(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t len = 1;
  for (size_t i = 0; i < text.size(); i += len)
    if (!DecodeUtf8(text, i, len)) return false;
  return true;
}

// Each continuation byte carries six bits, the lead byte the rest: U+20AC becomes E2 82 AC. The
// value is not checked, so surrogates and values above U+10FFFF must be kept out by the caller.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  // The extra eighth is only a first guess for characters that grow to two or three bytes; the
  // string still grows when needed.
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) AppendUtf8(out, Latin1CodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t len = 1;
  for (size_t i = 0; i < text.size(); i += len) {
    if (DecodeUtf8(text, i, len)) {
      out.append(text.substr(i, len));
    } else {
      // Only one byte is taken as windows-1252, because the bytes after it may start a valid
      // sequence of their own.
      len = 1;
      AppendUtf8(out, Latin1CodePoint(static_cast<unsigned char>(text[i])));
    }
  }
  return out;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlankOrControl(text[b])) ++b;
  while (e > b && IsBlankOrControl(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string UpperCaseAscii(std::string_view text) {
  std::string r(text);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string LowerCaseAscii(std::string_view text) {
  std::string r(text);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Only A to Z are folded, so "Ä" and "ä" count as different.
bool SameTextAscii(std::string_view a, std::string_view b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  text = text.substr(b, e - b);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Read unsigned, because the magnitude of the smallest value, 9223372036854775808, does not fit
  // an int64. The sign is already removed and from_chars takes none for an unsigned type, so "+-5"
  // fails.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // The pointer check refuses trailing characters: "12a" would otherwise give 12.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > maxPos + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int32_t> ParseInt32(std::string_view text, bool allowHex) {
  // Only a text with a "$" or "0x" prefix is settled here; without one, the untouched text goes on
  // to ParseInt64. from_chars knows neither prefix, so it is cut off first: "$1F" gives 31, "-$10"
  // gives -16, and "$" alone gives nullopt.
  if (allowHex) {
    std::string_view t = text;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) negative = t[0] == '-', t.remove_prefix(1);
    size_t prefix = 0;
    if (!t.empty() && t[0] == '$')
      prefix = 1;
    else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
      prefix = 2;
    if (prefix > 0) {
      t.remove_prefix(prefix);
      if (t.empty()) return std::nullopt;
      std::uint32_t v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
      if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
      // Hex forms carry the bit pattern: $FFFFFFFF is -1.
      const auto value = static_cast<std::int32_t>(v);
      return negative ? -value : value;
    }
  }
  const auto v = ParseInt64(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<double> ParseDouble(std::string_view text) {
  // Trim also removes tabs and line ends, so a tab before "1.5" is accepted here but refused by
  // ReadNumber.
  const std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view v = t;
  if (v[0] == '+') v.remove_prefix(1);
  double result = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), result);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return result;
}

bool IsPlainDecimal(std::string_view text) {
  const auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  std::size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (!digits(i)) return false;
  // Steps over the point and then demands a digit: "5.0" passes, "5." and ".5" do not.
  if (i < text.size() && text[i] == '.' && !digits(++i)) return false;
  return i == text.size();
}

// Checks the form by hand first and leaves only the value to from_chars, which by itself would
// also take "inf" and "nan".
std::optional<double> ReadNumber(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  while (i < n && text[i] == ' ') ++i;
  const std::size_t start = i < n && text[i] == '+' ? i + 1 : i;  // from_chars takes no "+"
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" are numbers and "." is
  // not.
  std::size_t mantissa = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark without digits spoils the whole text: "1e" is refused, not read as 1.
    if (digits() == 0) return std::nullopt;
  }
  const std::size_t end = i;
  while (i < n && text[i] == ' ') ++i;
  if (i != n) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, value);
  // A value too large for a double, such as "1e400", fails here with a range error.
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  // Below the normal range a double keeps only some of the digits, and the database refuses such a value.
  if (value != 0 && std::abs(value) < std::numeric_limits<double>::min()) return std::nullopt;
  return value;
}

std::string FormatDouble(double value) {
  // to_chars ignores the locale, so the panel's Qt locale cannot turn "." into ",".
  char buf[64];
  // At 15 significant digits the rounding noise of binary fractions disappears: 0.1 + 0.2 gives
  // "0.3". Large values change to an exponent, 1e15 giving "1e+15".
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

// Writes the field only; the caller puts the separators between fields. With a comma as separator,
// a,b becomes "a,b" in quotes, and the text a"b becomes "a""b".
void AppendCsvField(std::string& line, std::string_view value, char separator) {
  const char special[] = {separator, '"', '\r', '\n'};
  // The length is passed explicitly because special has no closing NUL.
  if (value.find_first_of(std::string_view(special, sizeof special)) == std::string_view::npos) {
    line += value;
    return;
  }
  line += '"';
  for (char c : value) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}
