#include "vask/TextUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TDecodeCase {
  const char* name;
  std::string input;
  std::string latin1;    // Latin1ToUtf8
  std::string repaired;  // RepairUtf8
  bool valid;            // IsValidUtf8
};

void PrintTo(const TDecodeCase& c, std::ostream* os) { *os << c.name; }

class SingleByteText : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(SingleByteText, DecodesToUtf8) {
  const TDecodeCase& c = GetParam();
  EXPECT_EQ(Latin1ToUtf8(c.input), c.latin1);
  EXPECT_EQ(RepairUtf8(c.input), c.repaired);
  EXPECT_EQ(IsValidUtf8(c.input), c.valid);
  EXPECT_TRUE(IsValidUtf8(Latin1ToUtf8(c.input)));
  EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.input)));
}

// "°" is C2 B0 in UTF-8 and B0 in a single-byte firmware's text.
INSTANTIATE_TEST_SUITE_P(
    TextUtils, SingleByteText,
    ::testing::Values(TDecodeCase{"Ascii", "21.5 C", "21.5 C", "21.5 C", true},
                      TDecodeCase{"DegreeByte",
                                  "21.5\xB0"
                                  "C",
                                  "21.5\xC2\xB0"
                                  "C",
                                  "21.5\xC2\xB0"
                                  "C",
                                  false},
                      // Windows-1252's own characters at 0x80-0x9F, and one it leaves undefined.
                      TDecodeCase{"EuroAndQuotes", "\x80\x93\x81", "\xE2\x82\xAC\xE2\x80\x9C\xC2\x81",
                                  "\xE2\x82\xAC\xE2\x80\x9C\xC2\x81", false},
                      // UTF-8 already: Latin-1 reading doubles it, the repair keeps it.
                      TDecodeCase{"Utf8Degree", "\xC2\xB0", "\xC3\x82\xC2\xB0", "\xC2\xB0", true},
                      // Valid sequences and a stray byte in one text: only the stray byte is read as a character.
                      TDecodeCase{"Mixed", "\xE2\x82\xAC \xB0", "\xC3\xA2\xE2\x80\x9A\xC2\xAC \xC2\xB0",
                                  "\xE2\x82\xAC \xC2\xB0", false},
                      // A cut sequence at the end, and an over-long one, each byte read alone.
                      TDecodeCase{"CutSequence", "a\xE2\x82", "a\xC3\xA2\xE2\x80\x9A", "a\xC3\xA2\xE2\x80\x9A", false},
                      TDecodeCase{"OverLong", "\xC0\xAF", "\xC3\x80\xC2\xAF", "\xC3\x80\xC2\xAF", false},
                      TDecodeCase{"Surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC",
                                  "\xC3\xAD\xC2\xA0\xE2\x82\xAC", false},
                      TDecodeCase{"Empty", "", "", "", true}),
    [](const ::testing::TestParamInfo<TDecodeCase>& info) { return std::string(info.param.name); });

}  // namespace
