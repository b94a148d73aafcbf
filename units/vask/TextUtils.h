#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 text to UTF-16 little-endian bytes (no byte-order mark). Invalid sequences become U+FFFD.
std::string Utf8ToUtf16LE(std::string_view utf8);
bool IsValidUtf8(std::string_view text);
// The code point (at most U+10FFFF) appended to out as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);
// Single-byte text as devices write it (windows-1252, of which ISO-8859-1's printable characters are a part) to
// UTF-8: 0xB0 is "°", 0x80 "€".
std::string Latin1ToUtf8(std::string_view text);
// Text that should be UTF-8: every valid UTF-8 sequence is kept, and every byte that starts none is read as a
// windows-1252 character, so that a "°" written by a single-byte firmware survives in otherwise UTF-8 text.
std::string RepairUtf8(std::string_view text);

std::string Trim(std::string_view text);  // removes blanks and control characters at both ends
std::string UpperCaseAscii(std::string_view text);
std::string LowerCaseAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

// Locale-independent numbers: optional blanks, optional sign, decimal digits (and for hex the Delphi forms
// "$1F" and "0x1F"). nullopt when the text is not entirely such a number or does not fit.
std::optional<std::int64_t> ParseInt64(std::string_view text);
std::optional<std::int32_t> ParseInt32(std::string_view text, bool allowHex = false);
std::optional<double> ParseDouble(std::string_view text);  // "." as the decimal separator
// A plain decimal number: an optional sign, digits, and optionally "." and more digits; no exponent, no blank.
bool IsPlainDecimal(std::string_view text);
// The value of a reading's text, by the one rule of what is a number that the device layer, the readings writer
// and the database (READING_NUMBER) share: optional spaces, an optional "+" or "-", digits with at most one "."
// (at least one digit in all), an optional exponent ("E" or "e", optional sign, digits), optional spaces, and a
// value a double holds as a normal number (or zero). Tabs, commas and grouping make no number, whatever the
// locale. nullopt otherwise.
std::optional<double> ReadNumber(std::string_view text);
// Shortest text that reads back as the same double, "." as the decimal separator, up to 15 digits.
std::string FormatDouble(double value);

// Appends one CSV field to a line: as it is, or in double quotes with inner ones doubled when it holds the
// separator, a double quote, CR or LF, so that a reader gets every field back whole.
void AppendCsvField(std::string& line, std::string_view value, char separator = ',');
