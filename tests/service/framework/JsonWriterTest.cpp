#include "framework/JsonWriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

// What the JSON library writes for the same text: the bytes that every answer had before.
std::string LibraryText(const std::string& aText) {
  return nlohmann::ordered_json(aText).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string WriterText(const std::string& aText) {
  std::string out;
  AppendJsonString(out, aText);
  return out;
}

std::string Printable(const std::string& aText) {
  std::string out;
  for (const unsigned char c : aText) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += Hex[c >> 4];
      out += Hex[c & 0xF];
    }
  }
  return out;
}

TEST(JsonWriterTest, StringsAreWrittenAsTheLibraryWritesThem) {
  using namespace std::string_literals;
  const std::vector<std::string> cases = {
      "",
      "plain text 21.5",
      "quote \" and backslash \\ and slash /",
      "tab\tnewline\nreturn\rbackspace\bform\f",
      "\x01\x02\x1F\x7F end",
      "nul \0 inside"s,
      "\0"s,
      "Température °C, Влажность, 温度, 🌡️",
      "\xC3",                     // a sequence cut off at the end
      "\xE2\x82",                 // likewise, longer
      "a\x80z",                   // a lone continuation byte
      "\xC3\x28",                 // a broken sequence: the second byte is read again
      "\xE2\x28\xA1",             //
      "\xF0\x90\x28\xBC",         //
      "\xC0\xAF",                 // overlong
      "\xED\xA0\x80",             // a surrogate
      "\xF4\x90\x80\x80",         // beyond U+10FFFF
      "\xFE\xFF\xF8",             //
      "ok \xC3\xA9 \xC3 \"\\\n",  // valid, broken and escaped together
      std::string(300, '\x80'),   // long runs of replacements
      "\xEF\xBB\xBFwith a byte-order mark",
  };
  for (const std::string& text : cases) EXPECT_EQ(WriterText(text), LibraryText(text)) << Printable(text);
}

TEST(JsonWriterTest, EveryPairOfBytesAndRandomShortStringsMatchTheLibrary) {
  std::string text(2, '\0');
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      text[0] = static_cast<char>(a);
      text[1] = static_cast<char>(b);
      ASSERT_EQ(WriterText(text), LibraryText(text)) << Printable(text);
    }
  // Bytes where the decoder's states differ: ASCII, escapes, continuations, lead bytes of each length.
  const std::string alphabet = "a\"\\\n\x01\x7F\x80\x8F\x9F\xA0\xBF\xC2\xC3\xDF\xE0\xE1\xED\xEF\xF0\xF1\xF4\xF5\xFF";
  std::mt19937 random(26);
  for (int i = 0; i < 200000; ++i) {
    text.resize(1 + random() % 7);
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(WriterText(text), LibraryText(text)) << Printable(text);
  }
}

TEST(JsonWriterTest, ContainersGetTheirCommasAsTheLibraryWritesThem) {
  std::string out;
  TVaskJsonWriter writer(out);
  writer.BeginArray();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginObject();
  writer.Member("a", "1");
  writer.Key("b");
  writer.BeginArray();
  writer.EndArray();
  writer.Key("c");
  writer.BeginArray();
  writer.String("x");
  writer.Raw(R"({"y":"z"})");
  writer.EndArray();
  writer.EndObject();
  writer.String("\"");
  writer.EndArray();
  const nlohmann::ordered_json expected =
      nlohmann::ordered_json::array({nlohmann::ordered_json::object(),
                                     {{"a", "1"}, {"b", nlohmann::ordered_json::array()}, {"c", {"x", {{"y", "z"}}}}},
                                     "\""});
  EXPECT_EQ(out, expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace
