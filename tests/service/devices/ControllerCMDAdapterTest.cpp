/*
 * Checks how a user's command text becomes the request a given controller model understands, and
 * how the text alone is classified. Most of it is one table: Ok and Invalid build rows, gtest
 * turns each row into its own test, and the test body puts the row's command into a new command
 * object, calls TranslateCMD with the controller name and compares the outcome. Plain loops then
 * cover GetCMDType and SupportsPPCMD, whose matching rules differ from those of TranslateCMD, and
 * the last test shows a name on which the two model checks disagree.
 */
#include "devices/Classes.ControllerCMDAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "devices/Models.ControllerCMD.h"
#include "framework/Classes.ModelPropsDirectory.h"

namespace {

// What a failed translation must leave alone.
constexpr const char* Untouched = "<untouched>";

struct TranslationCase {
  // gtest appends this to the suite's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string label;  // the test's name
  std::string controllerName;
  std::string cmd;
  bool ok;
  std::string translated;   // Untouched when ok is false
  std::string description;  // Untouched when ok is false

  // gtest finds this operator through the parameter's type and prints the row with it when a case
  // fails; without it the report would show the raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const TranslationCase& c) {
    return os << c.controllerName << " / " << c.cmd;
  }
};

// A row that must translate. The description may be left out for commands that address no relay,
// such as "pp=300" or "FIN". The test then expects an empty text, so a successful translation has
// to overwrite the marker in the description as well.
TranslationCase Ok(std::string label, std::string name, std::string cmd, std::string translated,
                   std::string description = "") {
  return {std::move(label), std::move(name), std::move(cmd), true, std::move(translated), std::move(description)};
}

// A row that must be refused. Both expected texts are the marker, which makes the test fail if
// TranslateCMD writes either of them before it returns false.
TranslationCase Invalid(std::string label, std::string name, std::string cmd) {
  return {std::move(label), std::move(name), std::move(cmd), false, Untouched, Untouched};
}

class TranslateCMDTest : public testing::TestWithParam<TranslationCase> {
 protected:
  // gtest builds a new fixture for each row, so no row sees a directory used by another one, and
  // the directory outlives the command created in the test body.
  TVaskKestroModelPropsDirectory fDir;
};

// Two conversions in the table are arithmetic. Wexal takes whole minutes, so "pp=300" gives 300 /
// 60 = 5 and "pp=119" gives 1. Tavrel and Ulmera take a bit instead of a relay number: relay 3 is
// 1 << 2 = 4, hence "ron=4", and relay 4 is 8. Rasmet uses the same "ron" and "rof" words with the
// plain number, so relay 2 is "rof=2" there.
TEST_P(TranslateCMDTest, GivesTheModelsRequestOrNothing) {
  const TranslationCase& c = GetParam();
  const auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(fDir);
  cmd->SetPropValue("cmd", c.cmd);
  // The markers stand in for an earlier translation. Starting from empty fields, a refusal that
  // wrongly cleared them could not be told from one that left them alone.
  cmd->SetTranslatedCMD(Untouched);
  cmd->SetDescription(Untouched);
  // Taken after the markers are set, because the refused case compares the whole object with this
  // text and the markers must be part of it. The offset 0 leaves time stamps unshifted.
  const std::string before = cmd->Serialize(0);

  // EXPECT rather than ASSERT lets the two text checks below still run after a wrong return value,
  // so one failure shows all three results.
  EXPECT_EQ(TVaskKestroControllerCMDAdapter::TranslateCMD(c.controllerName, *cmd), c.ok);
  EXPECT_EQ(cmd->TranslatedCMD(), c.translated);
  EXPECT_EQ(cmd->Description(), c.description);
  // The full comparison makes sense only for a refusal, since a success changes the object on
  // purpose. It also catches a change to a property that the checks above don't read, such as the
  // status.
  if (!c.ok) {
    EXPECT_EQ(cmd->Serialize(0), before);
  }
}

// Every model with every kind of command, at the ends of each relay range and just beyond them.
INSTANTIATE_TEST_SUITE_P(
    Models, TranslateCMDTest,
    testing::Values(
        // Wexal: two relays, pulses, the period in minutes; the "-4" devices write on/off and seconds
        Ok("Wexal_On1", "Wexal", "r1=1", "r1=1", "Relay 1"), Ok("Wexal_Off2", "Wexal", "r2=0", "r2=0", "Relay 2"),
        Invalid("Wexal_Relay3", "Wexal", "r3=1"), Ok("Wexal_Pulse2", "Wexal", "rpl2=500", "pl2=500", "Relay 2"),
        Invalid("Wexal_Pulse3", "Wexal", "rpl3=500"), Ok("Wexal_Period", "Wexal", "pp=300", "pp=5"),
        Ok("Wexal_PeriodTruncated", "Wexal", "pp=119", "pp=1"), Invalid("Wexal_Fin", "Wexal", "FIN"),
        Ok("Wexal4_On", "Wexal-4", "r2=1", "r2=on", "Relay 2"),
        Ok("Wexal4_Off", "Wexal-4", "r1=0", "r1=off", "Relay 1"),
        Ok("Wexal4_Pulse", "Wexal-4", "rpl1=20", "pl1=20", "Relay 1"),
        Ok("Wexal4_Period", "Wexal-4", "pp=300", "pper=300"),
        Ok("Wexal4_PeriodUnderAMinute", "Wexal-4", "pp=30", "pper=30"),
        // Orvik
        Ok("Orvik_On2", "Orvik", "r2=1", "r2=1", "Relay 2"), Invalid("Orvik_Relay3", "Orvik", "r3=1"),
        Ok("Orvik_Pulse1", "Orvik", "rpl1=100", "pl1=100", "Relay 1"), Invalid("Orvik_Pulse3", "Orvik", "rpl3=100"),
        Ok("Orvik_Period", "Orvik", "pp=60", "pper=60"), Invalid("Orvik_Fin", "Orvik", "FIN"),
        // Peltra: eight relays and nothing else
        Ok("Peltra_On8", "Peltra", "r8=1", "r8=1", "Relay 8"), Ok("Peltra_Off1", "Peltra", "r1=0", "r1=0", "Relay 1"),
        Invalid("Peltra_Relay9", "Peltra", "r9=0"), Invalid("Peltra_Pulse", "Peltra", "rpl2=500"),
        Invalid("Peltra_Period", "Peltra", "pp=300"), Invalid("Peltra_Fin", "Peltra", "FIN"),
        // Quillon: only the period
        Invalid("Quillon_On", "Quillon", "r1=1"), Invalid("Quillon_Pulse", "Quillon", "rpl1=5"),
        Ok("Quillon_Period", "Quillon", "pp=90", "pper=90"), Invalid("Quillon_Fin", "Quillon", "FIN"),
        // Rasmet: the relay as the argument
        Ok("Rasmet_On1", "Rasmet", "r1=1", "ron=1", "Relay 1"), Ok("Rasmet_Off2", "Rasmet", "r2=0", "rof=2", "Relay 2"),
        Invalid("Rasmet_Relay3", "Rasmet", "r3=1"), Invalid("Rasmet_Pulse", "Rasmet", "rpl1=5"),
        Ok("Rasmet_Period", "Rasmet", "pp=300", "pper=300"), Invalid("Rasmet_Fin", "Rasmet", "FIN"),
        // Sorvan: four relays, the period in seconds under "pp"
        Ok("Sorvan_On3", "Sorvan", "r3=1", "r3=1", "Relay 3"), Ok("Sorvan_Off4", "Sorvan", "r4=0", "r4=0", "Relay 4"),
        Invalid("Sorvan_Relay5", "Sorvan", "r5=1"), Ok("Sorvan_Pulse2", "Sorvan", "rpl2=500", "pl2=500", "Relay 2"),
        Ok("Sorvan_Pulse4", "Sorvan", "rpl4=1", "pl4=1", "Relay 4"), Invalid("Sorvan_Pulse5", "Sorvan", "rpl5=1"),
        Ok("Sorvan_Period", "Sorvan", "pp=300", "pp=300"), Invalid("Sorvan_Fin", "Sorvan", "FIN"),
        // Tavrel and Ulmera: the relay's bit as the argument
        Ok("Tavrel_On1", "Tavrel", "r1=1", "ron=1", "Relay 1"), Ok("Tavrel_On3", "Tavrel", "r3=1", "ron=4", "Relay 3"),
        Ok("Tavrel_Off3", "Tavrel", "r3=0", "rof=4", "Relay 3"),
        Ok("Tavrel_Off4", "Tavrel", "r4=0", "rof=8", "Relay 4"), Invalid("Tavrel_Relay5", "Tavrel", "r5=1"),
        Invalid("Tavrel_Pulse", "Tavrel", "rpl1=5"), Ok("Tavrel_Period", "Tavrel", "pp=300", "pper=300"),
        Invalid("Tavrel_Fin", "Tavrel", "FIN"), Ok("Ulmera_On2", "Ulmera", "r2=1", "ron=2", "Relay 2"),
        Ok("Ulmera_Off4", "Ulmera", "r4=0", "rof=8", "Relay 4"), Invalid("Ulmera_Relay5", "Ulmera", "r5=0"),
        Invalid("Ulmera_Pulse", "Ulmera", "rpl1=5"), Ok("Ulmera_Period", "Ulmera", "pp=600", "pper=600"),
        Invalid("Ulmera_Fin", "Ulmera", "FIN"),
        // Yastel: on/off words, a pulse without its length
        Ok("Yastel_On4", "Yastel", "r4=1", "r4=on", "Relay 4"),
        Ok("Yastel_Off1", "Yastel", "r1=0", "r1=off", "Relay 1"), Invalid("Yastel_Relay5", "Yastel", "r5=1"),
        Ok("Yastel_Pulse2", "Yastel", "rpl2=500", "r2=pl", "Relay 2"), Invalid("Yastel_Pulse5", "Yastel", "rpl5=500"),
        Ok("Yastel_Period", "Yastel", "pp=300", "pper=300"), Invalid("Yastel_Fin", "Yastel", "FIN"),
        // Vintor: the period and the end of the push dialogue only
        Invalid("Vintor_On", "Vintor", "r1=1"), Invalid("Vintor_Pulse", "Vintor", "rpl1=5"),
        Ok("Vintor_Period", "Vintor", "pp=300", "pper=300"), Ok("Vintor_Fin", "Vintor", "FIN", "FIN"),
        // The name only has to start with the model text, with case.
        Ok("Suffix", "Sorvan 4R v2", "r3=1", "r3=1", "Relay 3"),
        Ok("SuffixWexal4", "Wexal-PRO-4", "pp=300", "pper=300"), Invalid("WrongCase", "sorvan", "r1=1"),
        Invalid("ModelInside", "New Sorvan", "r1=1"), Invalid("EmptyName", "", "r1=1"),
        Invalid("UnknownModel", "Zentra", "r1=1"),
        // Switch values other than exactly 0 and 1
        Invalid("SwitchValue2", "Sorvan", "r1=2"), Invalid("SwitchValue11", "Sorvan", "r1=11"),
        Invalid("SwitchValueWord", "Sorvan", "r1=on"), Invalid("SwitchValueBlank", "Sorvan", "r1= 1"),
        Invalid("SwitchNoValue", "Sorvan", "r1"),
        // Relays that are no number or zero
        Invalid("Relay0", "Sorvan", "r0=1"), Invalid("RelayWord", "Sorvan", "rx=1"),
        Invalid("RelayNegative", "Peltra", "r-1=1"), Invalid("PulseRelay0", "Sorvan", "rpl0=5"),
        Invalid("PulseRelayWord", "Sorvan", "rplx=5"),
        // A user's period goes to the device whatever it is; Wexal's minutes are truncated, 0 for no number
        Ok("WexalPeriodUnderAMinute", "Wexal", "pp=59", "pp=0"), Ok("WexalPeriodHalfAMinute", "Wexal", "pp=30", "pp=0"),
        Ok("WexalPeriodWord", "Wexal", "pp=abc", "pp=0"), Ok("WexalPeriodEmpty", "Wexal", "pp=", "pp=0"),
        Ok("WexalPeriodZero", "Wexal", "pp=0", "pp=0"), Ok("WexalPeriodNegative", "Wexal", "pp=-120", "pp=-2"),
        Ok("Wexal4PeriodZero", "Wexal-4", "pp=0", "pper=0"), Ok("Wexal4PeriodWord", "Wexal-4", "pp=abc", "pper=abc"),
        Ok("Wexal4PeriodEmpty", "Wexal-4", "pp=", "pper="), Ok("SorvanPeriodZero", "Sorvan", "pp=0", "pp=0"),
        Ok("SorvanPeriodEmpty", "Sorvan", "pp=", "pp="), Ok("OrvikPeriodEmpty", "Orvik", "pp=", "pper="),
        Ok("TavrelPeriodWord", "Tavrel", "pp=abc", "pper=abc"), Ok("TavrelPeriodZero", "Tavrel", "pp=0", "pper=0"),
        Invalid("PeltraPeriodZero", "Peltra", "pp=0"),
        // Unknown and misspelt commands
        Invalid("UnknownEmpty", "Vintor", ""), Invalid("UnknownWord", "Vintor", "reboot"),
        Invalid("UnknownCase", "Vintor", "fin"), Invalid("UnknownPeriodNoEquals", "Vintor", "pp300"),
        Invalid("UnknownUpperRelay", "Sorvan", "R1=1")),
    [](const testing::TestParamInfo<TranslationCase>& info) { return info.param.label; });

// The order matters because the prefixes overlap: "rpl2=500" also starts with "r" and would count
// as a switch if "rpl" were not tried first. Among the remaining "r" rows, those ending in "1" are
// ON, even "r2=11" and the bare "r1", and the others are OFF, even "reboot". The type therefore
// doesn't prove a command valid; TranslateCMD still refuses "r1=11" for Sorvan.
TEST(ControllerCMDAdapterTest, GetCMDTypeTestsThePrefixesInOrder) {
  struct Case {
    std::string cmd;
    TVaskKestroCMDType type;
  };
  for (const Case& c : std::vector<Case>{{"pp=300", kctPeriod},
                                         {"pp=", kctPeriod},
                                         {"rpl2=500", kctPulse},
                                         {"rpl", kctPulse},
                                         {"r1=1", kctSwitchON},
                                         {"r2=11", kctSwitchON},
                                         {"r1", kctSwitchON},
                                         {"r2=0", kctSwitchOFF},
                                         {"r2=x", kctSwitchOFF},
                                         {"r1=2", kctSwitchOFF},
                                         {"reboot", kctSwitchOFF},
                                         {"FIN", kctFIN},
                                         {"FINISH", kctFIN},
                                         {"fin", kctUnknown},
                                         {"R1=1", kctUnknown},
                                         {"pp300", kctUnknown},
                                         {" r1=1", kctUnknown},
                                         {"", kctUnknown}}) {
    // All rows share one assertion, so the trace is what names the failing command in the report.
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(TVaskKestroControllerCMDAdapter::GetCMDType(c.cmd), c.type);
  }
}

// The whole name is compared here, without regard to case: "PELTRA" is refused but "Peltra 8R" is
// not. TranslateCMD instead looks at the start of the name and does regard case. An empty name
// counts as supporting the period here, though TranslateCMD refuses an empty name.
TEST(ControllerCMDAdapterTest, SupportsPPCMDForEveryModelButPeltra) {
  struct Case {
    std::string name;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{{"Peltra", false},
                                         {"PELTRA", false},
                                         {"peltra", false},
                                         {"Peltra 8R", true},
                                         {"Wexal", true},
                                         {"Vintor", true},
                                         {"", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TVaskKestroControllerCMDAdapter::SupportsPPCMD(c.name), c.supported);
  }
}

// A Peltra name with a suffix passes the push-period test, but the model still cannot take the command.
TEST(ControllerCMDAdapterTest, PeltraWithSuffixIsOfferedThePeriodButCannotTakeIt) {
  // Declared before the command so that it is destroyed after it.
  TVaskKestroModelPropsDirectory dir;
  const auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(dir);
  cmd->SetPropValue("cmd", "pp=300");
  // An ASSERT, because the disagreement exists only if this first answer is true. "Peltra-8" is
  // not equal to "Peltra", so the push-period test lets it through, while TranslateCMD goes by the
  // beginning of the name and finds a model that takes relay switches only.
  ASSERT_TRUE(TVaskKestroControllerCMDAdapter::SupportsPPCMD("Peltra-8"));
  EXPECT_FALSE(TVaskKestroControllerCMDAdapter::TranslateCMD("Peltra-8", *cmd));
}

}  // namespace
