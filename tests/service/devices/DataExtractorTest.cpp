// Model recognition, the value normalisers, the root and model-text rules and the failure guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ExtractorTestSupport.h"

namespace {

// Feeds fixed texts and small XML documents to TExtractor and compares what comes back. The first
// tests call its static functions directly with tables of inputs. The later ones use the
// DocumentRules fixture, build an extractor from an XML string and read its device fields, records
// and notes. The recognised model decides which elements become records, so most document tests
// start by giving one. A field or reading that cannot be taken shows up as a missing key or record
// while ErrMsg stays empty, but a document that cannot be parsed throws during construction.
TEST(RecognizeModel, FollowsTheModelTable) {
  struct Case {
    std::string text;
    int index;
  };
  // 255 stands for "no model". Matching is exact in case and blanks, and a suffix is not stripped
  // by a general rule: "Wexal-4" and "Yastel-3G" share the index of their plain names, while
  // "Ulmera-2" gives 255.
  for (const Case& c :
       std::vector<Case>{{"Wexal", 0},    {"Wexal-4", 0},   {"Orvik", 1},    {"Peltra", 2},  {"Quillon", 3},
                         {"Rasmet", 4},   {"Sorvan", 5},    {"Tavrel", 6},   {"Yastel", 7},  {"Yastel-3G", 7},
                         {"Vintor", 8},   {"Ulmera", 9},    {"Orvik ", 255}, {"orvik", 255}, {"Peltra2", 255},
                         {" Wexal", 255}, {"TavrelX", 255}, {"WEXAL", 255},  {"", 255},      {"Ulmera-2", 255}})
    EXPECT_EQ(TExtractor::RecognizeModel(c.text), c.index) << '"' << c.text << '"';
}

// The second argument is what comes back for a text that is not a number. An accepted text is
// returned unchanged, with its blanks and its spelling of the exponent, so "  42  " stays "  42
// ".
TEST(ValueNormalisers, CheckNumericValueTakesOnlyPlainNumbersWithADot) {
  for (const char* number : {"23.5", " -1.5E3 ", "+7", ".5", "5.", "0", "1e5", "1E+05", "-0.25e-3", "  42  "})
    EXPECT_EQ(TExtractor::CheckNumericValue(number, "---"), number) << '"' << number << '"';
  // Outer spaces are tolerated but tabs are not, and a blank inside the number always spoils it.
  // "1e999" is well formed yet beyond the range of a double, so it is refused along with "inf" and
  // "nan".
  for (const char* other : {"23,5", "1 000", "12V", "---", "",     " ",     ".",   "+",     "-",   "1E", "1e+",
                            "\t5",  "5\t",   "inf", "nan", "0x10", "1.2.3", "- 5", "1e999", "5 .", "°5"})
    EXPECT_EQ(TExtractor::CheckNumericValue(other, "dflt"), "dflt") << '"' << other << '"';
}

// Binary texts are exact; state words are read without regard to case and surrounding blanks.
TEST(ValueNormalisers, StateTextsAreExactOrTrimmedAsDocumented) {
  // The function pointer lets one table cover five functions that share a signature. The name is
  // carried beside it because a pointer would say nothing useful in a failure message.
  struct Case {
    std::string (*op)(const std::string&);
    const char* name;
    std::string in, out;
  };
  // The three Check functions fall back to "0", "OFF" or "CLOSED" for a text they do not know. The
  // two BinaryTo functions lean the other way: after trimming, only an empty text or exactly "0"
  // is off, so "yes" gives "ON" and "00" gives "OPEN".
  const std::vector<Case> cases = {
      {TExtractor::CheckBinaryValue, "CheckBinaryValue", "1", "1"},
      {TExtractor::CheckBinaryValue, "CheckBinaryValue", "0", "0"},
      {TExtractor::CheckBinaryValue, "CheckBinaryValue", " 1", "0"},
      {TExtractor::CheckBinaryValue, "CheckBinaryValue", "2", "0"},
      {TExtractor::CheckBinaryValue, "CheckBinaryValue", "", "0"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", "ON", "ON"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", "OFF", "OFF"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", "on", "ON"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", " ON", "ON"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", " oN\t", "ON"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", "ONE", "OFF"},
      {TExtractor::CheckOnOffValue, "CheckOnOffValue", "1", "OFF"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", "OPEN", "OPEN"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", "CLOSED", "CLOSED"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", "open", "OPEN"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", " OPEN ", "OPEN"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", "OPENED", "CLOSED"},
      {TExtractor::CheckOpenClosedValue, "CheckOpenClosedValue", "", "CLOSED"},
      {TExtractor::BinaryToOnOff, "BinaryToOnOff", " 1 ", "ON"},
      {TExtractor::BinaryToOnOff, "BinaryToOnOff", " 0 ", "OFF"},
      {TExtractor::BinaryToOnOff, "BinaryToOnOff", "", "OFF"},
      {TExtractor::BinaryToOnOff, "BinaryToOnOff", "yes", "ON"},
      {TExtractor::BinaryToOpenClosed, "BinaryToOpenClosed", "", "CLOSED"},
      {TExtractor::BinaryToOpenClosed, "BinaryToOpenClosed", "0", "CLOSED"},
      {TExtractor::BinaryToOpenClosed, "BinaryToOpenClosed", " 1", "OPEN"},
      {TExtractor::BinaryToOpenClosed, "BinaryToOpenClosed", "00", "OPEN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(c.in), c.out) << c.name << "(\"" << c.in << "\")";
}

TEST(ValueNormalisers, SplitTemperatureFindsTheUnitAnywhere) {
  struct Case {
    std::string in, unit, value;
  };
  // The unit is cut out wherever it stands and its letter is raised to upper case. Outer blanks go
  // first but a blank before the unit stays, so "-4.0 °F" leaves "-4.0 ". The value is raised to
  // upper case as well, which turns "1e3" into "1E3". "21.4 C" has no degree sign, so no unit is
  // found, the remaining text is not a number and the value becomes "---".
  for (const Case& c : std::vector<Case>{{"23.5°C", "°C", "23.5"},
                                         {"23.5°c", "°C", "23.5"},
                                         {" 21.4°C ", "°C", "21.4"},
                                         {"-4.0 °F", "°F", "-4.0 "},
                                         {"70.3°f", "°F", "70.3"},
                                         {"°C21", "°C", "21"},
                                         {"21.4", "", "21.4"},
                                         {"1e3", "", "1E3"},
                                         {"", "", "---"},
                                         {"n/a", "", "---"},
                                         {"21.4 C", "", "---"}}) {
    const TExtractor::TTemperature t = TExtractor::SplitTemperature(c.in);
    EXPECT_EQ(t.unit, c.unit) << c.in;
    EXPECT_EQ(t.value, c.value) << c.in;
  }
}

TEST(ValueNormalisers, ParseLogDateTimeTakesExactlySixValidParts) {
  struct Case {
    std::string in;
    TDateTime out;
  };
  // A result of 0 means the text was refused. Dot, comma and colon are interchangeable as
  // separators, but a blank is not one. The parts must also form a real date and time: 29 February
  // passes in the leap year 2028, while 31 February fails. An empty part, as in "24..2026", and a
  // seventh part are refused too.
  const std::vector<Case> cases = {
      {"24.12.2026,13:05:09", EncodeDateTime({2026, 12, 24, 13, 5, 9, 0})},
      {"29.02.2028,23:59:59", EncodeDateTime({2028, 2, 29, 23, 59, 59, 0})},
      {"1.1.2027,0:0:0", EncodeDate(2027, 1, 1)},
      {"24.12.2026.13.05.09", EncodeDateTime({2026, 12, 24, 13, 5, 9, 0})},
      {"24.12.2026 13:05:09", 0},
      {"31.02.2026,10:00:00", 0},
      {"24.12.2026,25:00:00", 0},
      {"24.12.2026,13:60:00", 0},
      {"24.12.2026,13:05", 0},
      {"24.12.2026,13:05:09:00", 0},
      {"24.12.2026,13:05:x", 0},
      {"24..2026,13:05:09", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TExtractor::ParseLogDateTime(c.in), c.out) << '"' << c.in << '"';
}

class DocumentRules : public testing::Test {
 protected:
  // Here the second constructor argument is the document text itself, whereas a data log is passed
  // as a file path with dtestCSV. An empty deviceName leaves the choice of model to the document.
  TExtractor Extract(const std::string& xml, const std::string& deviceName = "") {
    return TExtractor(fDir, xml, deviceName, TExtractor::dtestXML);
  }

  TVaskKestroModelPropsDirectory fDir;
  LogCapture fLog;
};

// Documents that give no device information at all, so that no caller takes their empty texts for a
// device's identity.
TEST_F(DocumentRules, NoModelNoInformation) {
  struct Case {
    std::string name, xml, deviceName;
  };
  // Element names are compared with their case, so "monitor" is not the expected root. A device
  // name passed in does not rescue a root without children: the second row names a known model and
  // still yields nothing.
  const std::vector<Case> cases = {
      {"lower-case root", "<monitor><Device>Orvik</Device><ID>1</ID></monitor>", ""},
      {"root without children", "<Monitor/>", "Orvik"},
      {"other root", "<Status><DeviceInfo><DeviceName>Tavrel</DeviceName></DeviceInfo></Status>", ""},
      {"unknown model", "<Monitor><Device>Orvik2</Device><ID>1</ID></Monitor>", ""},
      {"no model text", "<Monitor><ID>1</ID></Monitor>", ""},
      // An empty "Device" ends the search before the "DeviceInfo" that follows it.
      {"empty Device first",
       "<Monitor><Device></Device><DeviceInfo><DeviceName>Orvik</DeviceName></DeviceInfo></Monitor>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExtractor extractor(fDir, c.xml, c.deviceName, TExtractor::dtestXML);
    EXPECT_TRUE(extractor.ControllerInfo().empty());
    EXPECT_TRUE(extractor.Items().empty());
    EXPECT_EQ(extractor.ControllerInfoAsJSON(), "{}");
    // Finding no device is an ordinary outcome, not an error, so no message is set here and, as
    // checked after the loop, nothing is logged for any of these rows.
    EXPECT_EQ(extractor.ErrMsg(), "");
  }
  EXPECT_TRUE(fLog.Lines().empty());
}

TEST_F(DocumentRules, ModelTextComesFromDeviceOrDeviceInfo) {
  struct Case {
    std::string name, xml, deviceName, expected;
    // The record count shows which model's reader ran, which the device name alone would not
    // prove.
    std::size_t records;
  };
  // Only the text from DeviceName is trimmed. " Peltra" in Device keeps its blank, matches no
  // model and so gives 0 records despite its relay. An empty DeviceName lets the search go on to a
  // later Device. In the last row the given name replaces Orvik, and the single DigitalInput is
  // read by Peltra's rules.
  const std::vector<Case> cases = {
      {"trimmed DeviceName",
       "<Monitor><DeviceInfo><DeviceName> Tavrel </DeviceName></DeviceInfo><R><R1/><R2/></R></Monitor>", "", "Tavrel",
       2},
      {"Device untrimmed", "<Monitor><Device> Peltra</Device><Relay1/></Monitor>", "", " Peltra", 0},
      {"first DeviceName",
       "<Monitor><DeviceInfo/><DeviceInfo><DeviceName>Rasmet</DeviceName>"
       "<DeviceName>Tavrel</DeviceName></DeviceInfo><R><R1/></R></Monitor>",
       "", "Rasmet", 1},
      {"Device after DeviceInfo",
       "<Monitor><DeviceInfo><DeviceName></DeviceName></DeviceInfo>"
       "<Device>Peltra</Device><Relay1/><Relay2/></Monitor>",
       "", "Peltra", 2},
      {"given name wins", "<Monitor><Device>Orvik</Device><DigitalInput/></Monitor>", "Peltra", "Peltra", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExtractor extractor = Extract(c.xml, c.deviceName);
    EXPECT_EQ(extractor.DeviceName(), c.expected);
    EXPECT_EQ(extractor.Items().size(), c.records);
  }
}

TEST_F(DocumentRules, UnreadableDocumentsRaise) {
  // The first two texts are not well-formed XML. The other two are, but hold an element where the
  // model text belongs. Without a model nothing can be read, so this fails the whole document,
  // while the same defect in a reading costs only that reading.
  for (const std::string& xml :
       {std::string("<Monitor><Device>Orvik</Device>"), std::string("not xml"),
        std::string("<Monitor><Device><x/></Device></Monitor>"),
        std::string("<Monitor><DeviceInfo><DeviceName><x/></DeviceName></DeviceInfo></Monitor>")})
    EXPECT_ANY_THROW(Extract(xml)) << xml;
}

TEST_F(DocumentRules, InformationAsJsonCarriesTheKeysAsTheyStand) {
  TExtractor extractor(fDir, testsupport::ReadFile(Fixture("Orvik.xml")), "", TExtractor::dtestXML);
  // The map is changed before the JSON is asked for, which shows that the text is built from the
  // current contents and not from what was parsed. The ten keys expected below are counted after
  // this insertion and removal, so a change to the fixture's device fields changes that number.
  extractor.ControllerInfo()["id"] = "7";
  extractor.ControllerInfo().erase("sys_location");
  const auto json = nlohmann::json::parse(extractor.ControllerInfoAsJSON());
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 10u);
  // Together with the size check this proves both sets of keys equal: every pair of the map is in
  // the JSON, and there is no room for an extra one.
  for (const auto& [key, value] : extractor.ControllerInfo()) EXPECT_EQ(json.at(key), value) << key;
  EXPECT_FALSE(json.contains("sys_location"));
}

// A value the reader cannot take costs only its own reading (or its own device field, which is then left out so
// that the controller keeps its last value); the rest of the document is read, and what was left out is noted
// with its element and text for the controller's log.
TEST_F(DocumentRules, AnUnreadableValueCostsOnlyItsOwnReading) {
  struct Case {
    // The full text of the first note: the element's path, the element as written out, and the
    // reason.
    std::string name, xml, skipped;
    std::vector<std::string> keys;  // uid2 of the records kept
    // No value means the key is absent; an empty string means it is present without text. The
    // Vintor rows expect the first, the Peltra row the second.
    std::optional<std::string> refreshInterval;
  };
  const std::string info = "<DeviceInfo><DeviceName>%</DeviceName><ID>u-1</ID></DeviceInfo>";
  // Works on a copy of the template, so the placeholder is still there for the next call.
  const auto infoOf = [&](const std::string& model) {
    std::string text = info;
    return text.replace(text.find('%'), 1, model);
  };
  const std::string item = "<item1><value>1</value></item1><item2><value>2</value></item2>";
  // How much is lost depends on where the fault lies. Tavrel's bad description belongs to the
  // whole of S1, so both its items go and only S2's remain, numbered from zero as Sensor1_0 and
  // Sensor1_1. Wexal's comment sits in one value, so the item beside it survives. In the second
  // Ulmera row CH1 and CH2 both fail, but only the note on CH1 is compared. Expected elements the
  // document lacks appear in a note as empty ones after those that were sent.
  const std::vector<Case> cases = {
      {"Tavrel sensor description with elements",
       "<Monitor>" + infoOf("Tavrel") + "<S><S1><description><b>x</b></description>" + item + "</S1><S2>" + item +
           "</S2></S><HTTPPush><PushPeriod>60</PushPeriod></HTTPPush></Monitor>",
       "S1/item1 <item1><value>1</value></item1>: Element \"description\" does not contain a single text node",
       {"Sensor1_0", "Sensor1_1"},
       "60"},
      {"Wexal value with a comment",
       "<Monitor>" + infoOf("Wexal") +
           "<S><S1><item1><value>20.3<!-- raw --></value></item1><item2><value>2</value></item2></S1></S></Monitor>",
       "S1/item1 <item1><value>20.3<!-- raw --></value></item1>: Element \"value\" does not contain a single text node",
       {"Sensor0_1"},
       std::nullopt},
      {"Ulmera channel without alarm number",
       "<Monitor>" + infoOf("Ulmera") +
           "<CH><CH1><type>1</type><alarmbin>0</alarmbin><value>5</value></CH1><CH2><type>1</type><value>6</value>"
           "</CH2></CH><AL><AL1><alarmbin>1</alarmbin></AL1></AL><HTTPPost><PostPeriod>30</PostPeriod></HTTPPost>"
           "</Monitor>",
       "CH2 <CH2><type>1</type><value>6</value><description></description><valuebin></valuebin><unit></unit>"
       "<alarmbin></alarmbin></CH2>: Could not convert variant of type (Null) into type (Integer)",
       {"CH1", "AL1"},
       "30"},
      {"Ulmera channel type beyond an integer",
       "<Monitor>" + infoOf("Ulmera") +
           "<CH><CH1><type>99999999999</type><alarmbin>0</alarmbin></CH1><CH2><type>x</type><alarmbin>0</alarmbin>"
           "</CH2><CH3><type>2</type><alarmbin>0</alarmbin></CH3></CH><HTTPPost><PostPeriod>30</PostPeriod>"
           "</HTTPPost></Monitor>",
       "CH1 <CH1><type>99999999999</type><alarmbin>0</alarmbin><description></description><value></value>"
       "<valuebin></valuebin><unit></unit></CH1>: Overflow while converting variant of type (OleStr) into type "
       "(Integer)",
       {"CH3"},
       "30"},
      {"Vintor push period empty",
       "<Monitor>" + infoOf("Vintor") +
           "<CH><CH1><type>1</type><alarmbin>0</alarmbin></CH1></CH><HTTPPost><Key>k</Key><PostPeriod/></HTTPPost>"
           "</Monitor>",
       "HTTPPost/PostPeriod <PostPeriod></PostPeriod>: Could not convert variant of type (Null) into type (Integer)",
       {"CH1"},
       std::nullopt},
      {"Vintor push period no number",
       "<Monitor>" + infoOf("Vintor") + "<HTTPPost><PostPeriod>60s</PostPeriod></HTTPPost></Monitor>",
       "HTTPPost/PostPeriod <PostPeriod>60s</PostPeriod>: Could not convert variant of type (OleStr) into type "
       "(Integer)",
       {},
       std::nullopt},
      {"Peltra relay with elements",
       "<Monitor><Device>Peltra</Device><ID>u-1</ID><Relay1>ON</Relay1><Relay2><on/></Relay2><Relay3>off</Relay3>"
       "</Monitor>",
       "Relay2 <Relay2><on/></Relay2>: Element \"Relay2\" does not contain a single text node",
       {"R1", "R3"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExtractor extractor = Extract(c.xml);
    EXPECT_EQ(extractor.ErrMsg(), "");
    // Stops the test here, because calling front() on an empty container is undefined.
    ASSERT_FALSE(extractor.Notes().empty());
    EXPECT_EQ(extractor.Notes().front().Text(), c.skipped);
    EXPECT_EQ(extractor.ControllerInfo().at("uid"), "u-1");
    const auto period = extractor.ControllerInfo().find("refresh_interval");
    EXPECT_EQ(period == extractor.ControllerInfo().end() ? std::nullopt : std::optional(period->second),
              c.refreshInterval);
    std::vector<std::string> keys;
    for (const auto& record : extractor.Items()) {
      keys.push_back(record->UID2());
      // Records that survive beside a faulty one must still carry a time.
      EXPECT_NE(record->TS(), "") << record->UID2();
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Device fields the document lacks are left out, so that the controller keeps what it had; texts longer than the
// tables keep are cut to them, counted in characters, and noted for the log.
TEST_F(DocumentRules, MissingFieldsAreLeftOutAndLongTextsCut) {
  const std::string longHost(300, 'h');
  // The degree sign takes two bytes in UTF-8, so the 64 characters kept are 65 bytes; a cut at 64
  // bytes would split it. "23" is a separate literal because a hex escape swallows every hex digit
  // that follows it.
  const std::string longValue = std::string(63, '1') + "\xC2\xB0" + "23";  // 66 characters, 67 bytes
  TExtractor extractor =
      Extract("<Monitor><DeviceInfo><DeviceName>Tavrel</DeviceName><ID>u-1</ID><HostName>" + longHost +
              "</HostName></DeviceInfo><S><S1><description>" + std::string(300, 'd') +
              "</description><item1><value>1</value><unit>" + longValue + "</unit></item1></S1></S></Monitor>");
  const auto& info = extractor.ControllerInfo();
  EXPECT_EQ(info.at("host"), std::string(255, 'h'));
  for (const char* key :
       {"fw_version", "mnf_info", "sys_contact", "sys_name", "sys_location", "client_key", "refresh_interval"})
    EXPECT_FALSE(info.contains(key)) << key;
  ASSERT_EQ(extractor.Items().size(), 1u);
  const auto& record = *extractor.Items().front();
  EXPECT_EQ(record.GetPropValue("unit"), std::string(63, '1') + "\xC2\xB0");
  // The prefix counts towards the limit: 5 characters of "S11: " and 250 of the description make
  // 255.
  EXPECT_EQ(record.Description(), "S11: " + std::string(250, 'd'));
  std::vector<std::string> notes;
  for (const auto& note : extractor.Notes()) {
    EXPECT_TRUE(note.cut) << note.Text();
    notes.push_back(note.element + ": " + note.reason);
  }
  // The order matters: the device field is noted before the record's fields, and a record's field
  // is named by the record's key.
  EXPECT_EQ(notes,
            (std::vector<std::string>{"host: cut to 255 characters", "Sensor0_0/description: cut to 255 characters",
                                      "Sensor0_0/unit: cut to 64 characters"}));
  // The note shortens the text it quotes on its own terms, to 200 characters and three dots,
  // independently of the 255 kept in the field.
  EXPECT_EQ(extractor.Notes().front().text, std::string(200, 'h') + "...");
}

// A value longer than its column keeps the number of the whole text the device sent beside its cut text: the cut
// text would read as another number.
TEST_F(DocumentRules, AValueCutToItsColumnKeepsTheNumberOfItsWholeText) {
  struct Case {
    std::string value;
    std::optional<std::string> number;  // none: the text was not cut
  };
  // The first text has 66 characters; cut to 64 it ends in "12" and would read as 12 instead of
  // 12.5. The 300 nines are rounded when formatted, giving 1e+300. In the third row the cut drops
  // the exponent, which would turn -100000 into -1. "21.5" fits, so no separate number is kept.
  const Case cases[] = {
      {std::string(62, '0') + "12.5", "12.5"},
      {std::string(300, '9'), "1e+300"},
      {"-1." + std::string(70, '0') + "e5", "-1e+05"},
      {"21.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TExtractor extractor =
        Extract("<Monitor><DeviceInfo><DeviceName>Tavrel</DeviceName><ID>u-1</ID></DeviceInfo><S><S1><item1><value>" +
                c.value + "</value><unit>C</unit></item1></S1></S></Monitor>");
    ASSERT_EQ(extractor.Items().size(), 1u);
    const auto& record = *extractor.Items().front();
    // substr counts bytes, which equals characters here because these values are plain ASCII. A
    // shorter text is returned whole.
    EXPECT_EQ(record.Value(), c.value.substr(0, 64));
    EXPECT_EQ(record.UncutValueNumber(), c.number);
  }
}

}  // namespace
