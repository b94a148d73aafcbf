#include "framework/JsonWriter.h"

#include <array>
#include <cstdint>

namespace {

// A byte that stands for itself inside a JSON string: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> PlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The UTF-8 decoder that the JSON library's dump uses (Bjoern Hoehrmann's automaton): the same bytes are
// accepted, and a rejected sequence is replaced at the same point.
constexpr std::uint8_t Utf8Accept = 0;
constexpr std::uint8_t Utf8Reject = 1;

// clang-format off
constexpr std::array<std::uint8_t, 400> Utf8Table = {{
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 00..0F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 10..1F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 20..2F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 30..3F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 40..4F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 50..5F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 60..6F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 70..7F
     1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  // 80..8F
     9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  // 90..9F
     7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  // A0..AF
     7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  // B0..BF
     8,  8,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  // C0..CF
     2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  // D0..DF
    10,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  4,  3,  3,  // E0..EF
    11,  6,  6,  6,  5,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  // F0..FF
     0,  1,  2,  3,  5,  8,  7,  1,  1,  1,  4,  6,  1,  1,  1,  1,  // from state 0
     1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  // from state 1
     1,  0,  1,  1,  1,  1,  1,  0,  1,  0,  1,  1,  1,  1,  1,  1,  // from state 2
     1,  2,  1,  1,  1,  1,  1,  2,  1,  2,  1,  1,  1,  1,  1,  1,  // from state 3
     1,  1,  1,  1,  1,  1,  1,  2,  1,  1,  1,  1,  1,  1,  1,  1,  // from state 4
     1,  2,  1,  1,  1,  1,  1,  1,  1,  2,  1,  1,  1,  1,  1,  1,  // from state 5
     1,  1,  1,  1,  1,  1,  1,  3,  1,  3,  1,  1,  1,  1,  1,  1,  // from state 6
     1,  3,  1,  1,  1,  1,  1,  3,  1,  3,  1,  1,  1,  1,  1,  1,  // from state 7
     1,  3,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  // from state 8
}};
// clang-format on

std::uint8_t Decode(std::uint8_t& aState, std::uint32_t& aCodePoint, std::uint8_t aByte) {
  const std::uint8_t type = Utf8Table[aByte];
  aCodePoint = aState != Utf8Accept ? (aByte & 0x3Fu) | (aCodePoint << 6u) : (0xFFu >> type) & aByte;
  aState = Utf8Table[256u + aState * 16u + type];
  return aState;
}

void AppendEscaped(std::string& aOut, std::uint32_t aCodePoint, char aByte) {
  static constexpr char Hex[] = "0123456789abcdef";
  switch (aCodePoint) {
    case 0x08: aOut += "\\b"; return;
    case 0x09: aOut += "\\t"; return;
    case 0x0A: aOut += "\\n"; return;
    case 0x0C: aOut += "\\f"; return;
    case 0x0D: aOut += "\\r"; return;
    case 0x22: aOut += "\\\""; return;
    case 0x5C: aOut += "\\\\"; return;
    default:
      if (aCodePoint <= 0x1F) {
        aOut += "\\u00";
        aOut += Hex[aCodePoint >> 4];
        aOut += Hex[aCodePoint & 0xF];
      } else {
        aOut += aByte;  // the last byte of its sequence; the others are written already
      }
  }
}

// The general case: escapes, multi-byte sequences and invalid bytes, byte for byte as the library does it.
void AppendDecoded(std::string& aOut, std::string_view aText) {
  std::uint32_t codePoint = 0;
  std::uint8_t state = Utf8Accept;
  std::size_t lastAccept = aOut.size();  // the output's length after the last whole code point
  std::size_t pending = 0;               // bytes of an unfinished sequence written after lastAccept
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(aText[i]);
    switch (Decode(state, codePoint, byte)) {
      case Utf8Accept:
        AppendEscaped(aOut, codePoint, aText[i]);
        lastAccept = aOut.size();
        pending = 0;
        break;
      case Utf8Reject:
        // A byte that broke a sequence may start a valid one of its own: it is read again.
        if (pending > 0) --i;
        aOut.resize(lastAccept);
        aOut += "\xEF\xBF\xBD";
        lastAccept = aOut.size();
        pending = 0;
        state = Utf8Accept;
        break;
      default:
        aOut += aText[i];
        ++pending;
        break;
    }
  }
  if (state != Utf8Accept) {
    // A sequence cut off at the end.
    aOut.resize(lastAccept);
    aOut += "\xEF\xBF\xBD";
  }
}

}  // namespace

void AppendJsonString(std::string& aOut, std::string_view aText) {
  aOut += '"';
  std::size_t plain = 0;
  while (plain < aText.size() && PlainBytes[static_cast<std::uint8_t>(aText[plain])]) ++plain;
  aOut.append(aText.data(), plain);
  if (plain < aText.size()) AppendDecoded(aOut, aText.substr(plain));
  aOut += '"';
}

void TVaskJsonWriter::Key(std::string_view aName) {
  Separate();
  AppendJsonString(fOut, aName);
  fOut += ':';
  fNeedComma = false;
}

void TVaskJsonWriter::String(std::string_view aText) {
  Separate();
  AppendJsonString(fOut, aText);
  fNeedComma = true;
}

void TVaskJsonWriter::Raw(std::string_view aJson) {
  Separate();
  fOut.append(aJson);
  fNeedComma = true;
}
