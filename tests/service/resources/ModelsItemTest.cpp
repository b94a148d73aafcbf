/*
 * Exercises the item model through its public calls: values go in as properties, JSON, property
 * lists or readings and must come out alike as properties, typed getters, latest values and
 * serialized text. The fixture holds the property directory and builds the items from it. Some
 * tests compare with fixed values; the later JSON tests get the expected text by a second route, a
 * dumped tree or a newly built item. The last three store readings and read the same item on
 * different threads, looking for stale or mixed results.
 */
#include "resources/Models.Item.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/JsonWriter.h"
#include "framework/Props.Factory.h"
#include "resources/Models.ItemData.h"
#include "vask/DateTimeUtils.h"

namespace {

using Names = std::vector<std::string>;
using enum TVaskKestroItemDataRecord::TField;

// A reading with the given fields; the others empty.
TVaskKestroItemDataRecord Reading(
    std::initializer_list<std::pair<TVaskKestroItemDataRecord::TField, std::string>> aFields = {}) {
  // Called without a list, the loop does nothing and the untouched record is the empty reading
  // that the tests store to clear an item.
  TVaskKestroItemDataRecord reading;
  for (const auto& [field, text] : aFields) reading.Set(field, text);
  return reading;
}

// The order matters as much as the names. It is compared with the order of registration and of the
// JSON keys, and index 8, "controller_name", is where the read-only properties begin. The 24 names
// take the indexes 0 to 23, so a property that is not registered starts at 24. A new name moves
// these numbers in the tests below.
const Names kProps = {"id",
                      "controller_id",
                      "type",
                      "description",
                      "uid",
                      "uid2",
                      "sen_type",
                      "active",
                      "controller_name",
                      "refresh_interval",
                      "dimension",
                      "latest_value",
                      "latest_ts",
                      "last_seen",
                      "location",
                      "multiplier",
                      "offset",
                      "pulse_width",
                      "min",
                      "max",
                      "hysteresis",
                      "alarm",
                      "alarm_state",
                      "control"};

class ItemTest : public testing::Test {
 protected:
  // The values are applied in the given order as plain property texts, not as a reading. An item
  // built this way therefore looks like a loaded one: it has no "ts" unless a test names it.
  std::unique_ptr<TVaskKestroItem> Item(const std::vector<std::pair<std::string, std::string>>& values = {}) {
    auto item = TVaskKestroModel::New<TVaskKestroItem>(fDir);
    for (const auto& [name, value] : values) item->SetPropValue(name, value);
    return item;
  }
  // The ordered type keeps the keys as they were written; the default JSON type would sort them
  // and hide a wrong order. Text that is not valid JSON throws here and so fails the test.
  static nlohmann::ordered_json Json(const TVaskKestroItem& item, int timeOffset) {
    return nlohmann::ordered_json::parse(item.Serialize(timeOffset));
  }

  // GoogleTest makes a new fixture for each test, so registrations do not carry over. As a member,
  // the directory also outlives the items a test body holds in local variables.
  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ItemTest, RegistersTwentyFourPropertiesWithTwoReadFromTheLastSeenColumn) {
  auto item = Item();
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("item");
  EXPECT_EQ(unit.TableName, "t_items");
  EXPECT_EQ(unit.PrimaryKey, "id");
  EXPECT_EQ(unit.PropNames, kProps);
  EXPECT_EQ(unit.RequiredProps, (Names{"controller_id", "type"}));
  EXPECT_EQ(fDir.GetDBField("item", "latest_ts"), "f_last_seen");
  EXPECT_EQ(fDir.GetDBField("item", "last_seen"), "f_last_seen");
  // Only the columns of t_items are written.
  for (std::size_t i = 0; i < kProps.size(); ++i) EXPECT_EQ(fDir.ReadonlyProp("item", kProps[i]), i >= 8) << kProps[i];

  // The item has no values, so this also shows that empty properties are written and not left out.
  Names keys;
  const auto json = Json(*item, 0);
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, kProps);
}

TEST_F(ItemTest, RelaysAndDigitalInputsWithoutAUnitAreServedAndKeptAsDiscrete) {
  // The cases fix the limits of the rule: the prefix is case-sensitive ("R1" but not "r1"), "D1"
  // is not enough for a digital input, and a unit that is already there wins, as "V" does for
  // "R1".
  struct Case {
    const char* uid2;
    const char* dimension;
    const char* served;
  } cases[] = {{"R1", "", "discrete"}, {"DI3", "", "discrete"}, {"r1", "", ""},   {"di3", "", ""},
               {"AI1", "", ""},        {"D1", "", ""},          {"R1", "V", "V"}, {"", "", ""}};
  for (const auto& c : cases) {
    auto item = Item({{"uid2", c.uid2}, {"dimension", c.dimension}});
    // Serializing is what gives the item its unit, so it has to come before the getter below,
    // which then shows that the unit stayed in the item.
    EXPECT_EQ(Json(*item, 0).at("dimension"), c.served) << c.uid2 << "/" << c.dimension;
    EXPECT_EQ(item->Dimension(), c.served) << c.uid2 << "/" << c.dimension;
  }
}

TEST_F(ItemTest, TimesAreShownInTheViewersZoneAfterLoadingAndAfterAReading) {
  // As loaded: the stored UTC time of the latest reading, no "ts".
  auto loaded = Item({{"latest_ts", "01.03.2024 22:30:00"}, {"last_seen", "01.03.2024 22:30:00"}});
  // The offset is in minutes: 22:30 plus 120 minutes is 00:30 on the next day, so the date has to
  // move as well.
  auto json = Json(*loaded, 120);
  EXPECT_EQ(json.at("latest_ts"), "02.03.2024 00:30:00");
  EXPECT_EQ(json.at("last_seen"), "02.03.2024 00:30:00");
  EXPECT_FALSE(json.contains("ts"));
  // The shift belongs to the served text; the property keeps the stored time.
  EXPECT_EQ(loaded->GetPropValue("latest_ts"), "01.03.2024 22:30:00");

  // After a reading: shifted from "ts", which is served unshifted.
  auto read = Item({{"latest_ts", "01.01.2024 00:00:00"}});
  // The item starts with an older "latest_ts" and no "last_seen". Both must follow the reading's
  // time stamp afterwards, which shows that one reading sets the two of them.
  read->LatestValue(
      Reading({{fdValue, "21.5"}, {fdTS, "01.03.2024 22:30:00"}, {fdUnit, "C"}, {fdMultiplier, "1"}, {fdOffset, "0"}}));
  json = Json(*read, 120);
  EXPECT_EQ(json.at("latest_ts"), "02.03.2024 00:30:00");
  EXPECT_EQ(json.at("last_seen"), "02.03.2024 00:30:00");
  EXPECT_EQ(json.at("ts"), "01.03.2024 22:30:00");
  EXPECT_EQ(read->GetPropValue("last_seen"), "01.03.2024 22:30:00");
  // A negative offset goes back, 22:30 less 90 minutes being 21:00. The same item was just written
  // with 120, so the new text must start from the unshifted time and not from the last result.
  EXPECT_EQ(Json(*read, -90).at("latest_ts"), "01.03.2024 21:00:00");

  // Never read, or a time stamp that is no time stamp: served as it is, without failing.
  json = Json(*Item(), 120);
  EXPECT_EQ(json.at("latest_ts"), "");
  EXPECT_EQ(json.at("last_seen"), "");
  auto bad = Item();
  bad->LatestValue(Reading({{fdValue, "1"}, {fdTS, "not a time"}}));
  json = Json(*bad, 120);
  EXPECT_EQ(json.at("latest_ts"), "not a time");
  EXPECT_EQ(json.at("last_seen"), "not a time");
}

TEST_F(ItemTest, LatestValueStoresTheReadingAndAnEmptyReadingClearsItButTheUnit) {
  auto item = Item({{"dimension", "V"}});
  // The unit is left empty on purpose: the "V" set before must survive a reading that brings none.
  item->LatestValue(Reading({{fdValue, "12.5"},
                             {fdTS, "05.03.2024 10:00:00"},
                             {fdUnit, ""},
                             {fdMultiplier, "2"},
                             {fdOffset, "0.5"},
                             {fdPulseWidth, "100"},
                             {fdMin, "1"},
                             {fdMax, "20"},
                             {fdHys, "0.1"},
                             {fdAlarm, "3"},
                             {fdAlarmState, "1"},
                             {fdControl, "on"}}));
  // The names are the item's, not the reading's: fdHys arrives as "hysteresis", and the one time
  // stamp fills "latest_ts", "last_seen" and "ts". The list serves twice, for the values here and
  // for the names that the empty reading must clear.
  const nlohmann::ordered_json expected = {{"dimension", "V"},
                                           {"latest_value", "12.5"},
                                           {"latest_ts", "05.03.2024 10:00:00"},
                                           {"last_seen", "05.03.2024 10:00:00"},
                                           {"multiplier", "2"},
                                           {"offset", "0.5"},
                                           {"pulse_width", "100"},
                                           {"min", "1"},
                                           {"max", "20"},
                                           {"hysteresis", "0.1"},
                                           {"alarm", "3"},
                                           {"alarm_state", "1"},
                                           {"control", "on"},
                                           {"ts", "05.03.2024 10:00:00"}};
  for (const auto& [name, value] : expected.items()) EXPECT_EQ(item->GetPropValue(name), value) << name;
  // "ts" is not registered: the first reading appends it as the 25th property.
  std::string name, value;
  ASSERT_TRUE(item->GetProp(24, name, value));
  EXPECT_EQ(name, "ts");

  item->LatestValue(Reading());
  // Empty fields overwrite what was stored, the three times included. An empty unit does not,
  // hence the exception for "dimension".
  for (const auto& [name, value] : expected.items())
    EXPECT_EQ(item->GetPropValue(name), name == "dimension" ? "V" : "") << name;
}

TEST_F(ItemTest, TypedPropertiesReadAndWriteTheirTexts) {
  // Numbers other than zero and the word "true" in either spelling count as active. Text that is
  // neither, such as "yes" or nothing, reads as inactive.
  struct ActiveCase {
    const char* text;
    bool active;
  } actives[] = {{"1", true},    {"-1", true},     {"0", false}, {"2", true},   {"True", true},
                 {"true", true}, {"FALSE", false}, {"", false},  {"yes", false}};
  for (const auto& c : actives) EXPECT_EQ(Item({{"active", c.text}})->Active(), c.active) << c.text;
  // Text that is not a whole number reads as -1, and "1.5" is not cut down to 1.
  struct IntCase {
    const char* text;
    int value;
  } ints[] = {{"17", 17}, {"", -1}, {"x", -1}, {"1.5", -1}};
  for (const auto& c : ints) {
    EXPECT_EQ(Item({{"id", c.text}})->ID(), c.value) << c.text;
    EXPECT_EQ(Item({{"refresh_interval", c.text}})->RefreshInterval(), c.value) << c.text;
  }

  auto item = Item();
  // True is written as "-1", although "1" reads as active too. Code that compares the stored text
  // must not look for "1" alone.
  item->SetActive(true);
  EXPECT_EQ(item->GetPropValue("active"), "-1");
  item->SetActive(false);
  EXPECT_EQ(item->GetPropValue("active"), "0");
  item->SetRefreshInterval(30);
  item->SetLocation("Hall");
  item->SetControllerName("North");
  item->SetDimension("A");
  EXPECT_EQ(item->GetPropValue("refresh_interval"), "30");
  EXPECT_EQ(item->GetPropValue("location"), "Hall");
  EXPECT_EQ(item->GetPropValue("controller_name"), "North");
  EXPECT_EQ(item->GetPropValue("dimension"), "A");
}

// The item's JSON as it was built before the answers were written straight into one buffer: a tree of every
// property, the two times shifted in it, dumped.
std::string TreeText(const TVaskKestroItem& item, int timeOffset) {
  item.Serialize(timeOffset);  // the unit "discrete" is given by serialising, before the tree is read
  nlohmann::ordered_json json = item.ToJSON();
  const std::string ts = item.TS();
  for (const char* name : {"latest_ts", "last_seen"}) {
    // An item whose property list was replaced may lack these names, so a missing one is skipped
    // and not added.
    const auto member = json.find(name);
    if (member == json.end()) continue;
    // With a "ts", both members take its time; without one, each shifts its own. In the case
    // "loaded times" with 120 minutes, "latest_ts" goes from 31.12.2023 23:30 to 01.01.2024 01:30
    // and "last_seen" from 30.12.2023 01:00 to 03:00. A source that cannot be shifted leaves the
    // member as it was, so "yesterday" stays.
    const std::string source = ts.empty() ? member->get<std::string>() : ts;
    std::string shifted;
    if (TryShiftDBTimestamp(source, timeOffset, shifted)) *member = shifted;
  }
  // Compact output with non-ASCII characters kept as they are. The replace handler puts the
  // replacement character where bytes are not valid UTF-8; the default handler would throw on the
  // "invalid UTF-8" case.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST_F(ItemTest, TheWrittenTextIsTheTreesTextForAwkwardItems) {
  using namespace std::string_literals;
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Values values;
    // A reading stored through LatestValue: value and time stamp.
    std::pair<std::string, std::string> reading;
  };
  // The s suffix is needed for texts with a NUL inside: as a plain literal, "a\0b" would end after
  // the "a". The invalid bytes cover a wrong second byte, a lone continuation byte and a
  // three-byte character cut off after two.
  const std::vector<Case> cases = {
      {"plain", {{"id", "7"}, {"uid2", "T1"}, {"description", "Temperature"}}, {}},
      {"unicode",
       {{"description", "Température °C 温度 🌡"}, {"location", "Зал №2"}},
       {"21,5 °C", "01.03.2024 22:30:00"}},
      {"controls", {{"description", "line\nbreak\ttab\x01\x1f"s}, {"uid", "\x7f\b\f\r"}}, {}},
      {"quotes", {{"description", R"(say "hi" \ C:\path /x)"}, {"controller_name", "\"\""}}, {}},
      {"nuls", {{"description", "a\0b"s}, {"sen_type", "\0"s}}, {"\0"s, "05.03.2024 10:00:00"}},
      {"invalid UTF-8", {{"description", "bad \xC3\x28 and \x80 and cut \xE2\x82"}}, {}},
      {"loaded times", {{"latest_ts", "31.12.2023 23:30:00"}, {"last_seen", "30.12.2023 01:00:00"}}, {}},
      {"loaded time not a time", {{"latest_ts", "yesterday"}, {"last_seen", ""}}, {}},
      {"reading not a time", {}, {"1", "not a time"}},
      {"relay", {{"uid2", "R4"}}, {}},
      {"extra property", {{"_extra", "x\"y"}}, {"2", "29.02.2024 23:59:59"}},
  };
  // Each combination gets a new item, so no text kept for one offset can help the next. 14 * 60 is
  // 840 minutes, which takes 31.12.2023 23:30 to 01.01.2024 13:30; 29.02.2024 23:59:59 passes into
  // March with 120.
  for (const auto& c : cases)
    for (const int offset : {0, 120, -90, 14 * 60}) {
      auto item = Item(c.values);
      // An empty time stamp in the case means that no reading is stored, so the item stays as
      // loaded.
      if (!c.reading.second.empty()) {
        TVaskKestroItemDataRecord reading;
        reading.SetPropValue("value", c.reading.first);
        reading.SetPropValue("ts", c.reading.second);
        item->LatestValue(reading);
      }
      // This already serializes the item once with the same offset, so the next line checks what a
      // repeated call returns.
      const std::string expected = TreeText(*item, offset);
      EXPECT_EQ(item->Serialize(offset), expected) << c.name << " " << offset;
      // The buffer is not empty at the start: WriteJSON must append behind what is there, as it
      // has to when items are written into a list.
      std::string written = "[";
      TVaskJsonWriter out(written);
      item->WriteJSON(out, offset);
      EXPECT_EQ(written, "[" + expected) << c.name << " " << offset;
    }
}

// The latest values and the item's properties of their names are one: whatever writes one shows in the other,
// by whichever way it came (a reading, a property write as an update makes it, a replaced property list).
TEST_F(ItemTest, TheLatestValuesAndTheirPropertiesAreOne) {
  // A "last_seen" written as a property is a time but not a "ts", so hasTS stays false until a
  // "ts" is given.
  auto item = Item({{"latest_value", "7"}, {"last_seen", "01.01.2024 00:00:00"}});
  EXPECT_EQ(item->LatestValues().reading.Value(), "7");
  EXPECT_EQ(item->LatestValues().lastSeen, "01.01.2024 00:00:00");
  EXPECT_FALSE(item->LatestValues().hasTS);

  // A "ts" given before the first reading keeps its place; the reading takes it over.
  item->Deserialize(R"({"note":"x","ts":"given"})");
  TVaskKestroItemDataRecord reading;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"value", "21.5"}, {"unit", "C"}, {"ts", "05.03.2024 10:00:00"}, {"hys", "0.5"}, {"alarm_state", "HIGH"}})
    reading.SetPropValue(name, value);
  item->LatestValue(reading);
  std::string name, value;
  // "note" took index 24 and "ts" index 25 when the JSON was read. Finding "ts" still at 25, and
  // nothing at 26, shows that the reading overwrote it and did not append a second one.
  ASSERT_TRUE(item->GetProp(25, name, value));
  EXPECT_EQ(name, "ts");
  EXPECT_EQ(value, "05.03.2024 10:00:00");
  EXPECT_FALSE(item->GetProp(26, name, value));
  // Names change on the way: the reading's "unit" is found as the dimension beside the reading,
  // and its "hys" as the property "hysteresis".
  const TVaskKestroItem::TLatestValues latest = item->LatestValues();
  EXPECT_TRUE(latest.hasTS);
  EXPECT_EQ(latest.reading.Value(), "21.5");
  EXPECT_EQ(latest.dimension, "C");
  EXPECT_EQ(latest.reading.Hysteresis(), "0.5");
  EXPECT_EQ(latest.reading.AlarmState(), "HIGH");
  EXPECT_EQ(latest.latestTS, "05.03.2024 10:00:00");
  EXPECT_EQ(item->GetPropValue("latest_ts"), "05.03.2024 10:00:00");
  EXPECT_EQ(item->GetPropValue("hysteresis"), "0.5");

  // Written as properties, read as latest values; filters and the JSON form see them.
  item->Deserialize(R"({"alarm":"1","ts":"06.03.2024 11:00:00"})");
  EXPECT_EQ(item->LatestValues().reading.Alarm(), "1");
  EXPECT_EQ(item->TS(), "06.03.2024 11:00:00");
  EXPECT_TRUE(item->TestHit("alarm=1"));
  // The update named "ts" and not "latest_ts", yet the served "latest_ts" follows, because the
  // served times are taken from "ts" once there is one.
  EXPECT_EQ(Json(*item, 0).at("latest_ts"), "06.03.2024 11:00:00");

  // A property list that replaces the item's own: its texts become the latest values, and readings show in it.
  auto list = TVaskPropsFactory::CreateList("");
  list->Add("id", "3", false);
  list->Add("latest_value", "9", false);
  // Unlike the JSON text above, which changes the properties it names, a list takes the place of
  // all of them. The alarm "1" and the "ts" are gone because the list has neither.
  item->Deserialize(list);
  EXPECT_EQ(item->LatestValues().reading.Value(), "9");
  EXPECT_EQ(item->LatestValues().reading.Alarm(), "");
  EXPECT_FALSE(item->LatestValues().hasTS);
  // The list had no "ts", so the reading has to create it here.
  item->LatestValue(reading);
  EXPECT_EQ(item->GetPropValue("latest_value"), "21.5");
  EXPECT_EQ(item->GetPropValue("ts"), "05.03.2024 10:00:00");
}

// The JSON form is kept between calls: every kind of change must show in the next one, as a fresh item with the
// same properties writes it.
TEST_F(ItemTest, TheJSONFormFollowsEveryChange) {
  auto item = Item({{"id", "4"}, {"uid2", "T1"}, {"latest_ts", "01.01.2024 10:00:00"}});
  // Copies the item's present properties in index order into an item that has never been
  // serialized, so its text cannot come from a kept form. Extra properties are appended in the
  // same order and keep their places. This does not work after the list has been replaced, since a
  // new item has all 24 registered names; that step is compared with a fixed text.
  const auto fresh = [&](int offset) {
    auto copy = Item();
    std::string name, value;
    for (int i = 0; item->GetProp(i, name, value); ++i) copy->SetPropValue(name, value);
    return copy->Serialize(offset);
  };
  TVaskKestroItemDataRecord reading;
  reading.SetPropValue("value", "21.5");
  reading.SetPropValue("ts", "05.03.2024 10:00:00");
  auto list = TVaskPropsFactory::CreateList("");
  list->Add("id", "5", false);
  list->Add("uid2", "DI2", false);

  struct Case {
    const char* what;
    std::function<void()> change;
    int offset = 0;
  };
  // The steps run in order on one item, each starting from what the last one left. "A cleared
  // reading" relies on this: the reading it clears was stored two steps earlier.
  const Case cases[] = {
      {"a property", [&] { item->SetPropValue("description", "Boiler"); }},
      {"the owning controller's name", [&] { item->SetControllerName("Hall"); }},
      {"a field of the latest values", [&] { item->SetPropValue("min", "-5"); }},
      {"a reading", [&] { item->LatestValue(reading); }},
      {"the viewer's time zone", [] {}, 120},
      {"a cleared reading", [&] { item->LatestValue(Reading()); }, 120},
      {"an update from a request", [&] { item->Deserialize(R"({"alarm":"1","note":"new"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This call fills the kept form before the change. Without it, a change that fails to discard
    // the form would go unnoticed.
    const std::string before = item->Serialize(c.offset);
    EXPECT_EQ(item->Serialize(c.offset), before);  // kept
    c.change();
    const std::string after = item->Serialize(c.offset);
    EXPECT_EQ(after, fresh(c.offset));
    // The time zone step changes nothing in the item, so its two texts are equal. What it tests is
    // the move from offset 0 in the step before to 120, checked against the new item above.
    if (c.offset == 0) {
      EXPECT_NE(after, before);
    }
  }
  // A property list in place of its own (the form has only the list's properties); its relay-like "uid2"
  // gives the item the unit "discrete" when it is written.
  item->Deserialize(list);
  // The unit was not in the list, so it is appended last; registered names missing from the list
  // are not written.
  EXPECT_EQ(item->Serialize(0), R"({"id":"5","uid2":"DI2","dimension":"discrete"})");
}

// Readings stored while lists are written: once they stop, the form shows the last one.
TEST_F(ItemTest, TheJSONFormShowsTheLastReadingAfterConcurrentWrites) {
  auto item = Item({{"id", "4"}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // The readers ignore the text. They are there to build and keep the form while the main thread
  // stores readings.
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop) (void)item->Serialize(0);
    });
  TVaskKestroItemDataRecord reading;
  reading.SetPropValue("ts", "05.03.2024 10:00:00");
  for (int i = 0; i < 20000; ++i) {
    reading.SetPropValue("value", std::to_string(i));
    item->LatestValue(reading);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  // A reader that built its text from value 19998 and kept it after 19999 was stored would leave a
  // stale form behind. With all threads joined, nothing later would replace it, and this call
  // would show it.
  EXPECT_EQ(Json(*item, 0).at("latest_value"), "19999");
}

// A reader of the latest values never sees half of one reading and half of another.
TEST_F(ItemTest, TheLatestValuesAreReadWholeWhileReadingsReplaceThem) {
  auto item = Item();
  // The fields of reading 0 are all twenty times "a", those of reading 1 twenty times "b", and
  // each has its own time stamp. Comparing the fields with each other is then enough to find a
  // mixture.
  TVaskKestroItemDataRecord readings[2];
  for (int i = 0; i < 2; ++i)
    for (const char* name : {"value", "unit", "multiplier", "offset", "pulse_width", "min", "max", "hys", "alarm",
                             "alarm_state", "control"})
      readings[i].SetPropValue(name, std::string(20, static_cast<char>('a' + i)));
  for (int i = 0; i < 2; ++i) readings[i].SetPropValue("ts", i == 0 ? "01.01.2024 00:00:00" : "02.02.2024 00:00:00");
  // Stored before the writer starts, so that the first look already finds a filled item.
  item->LatestValue(readings[0]);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) item->LatestValue(readings[i % 2]);
  });
  int torn = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // The references below point into this local copy, so one pass judges one state. Calling
    // LatestValues() again for each field would compare different readings and count mixtures that
    // never existed.
    const TVaskKestroItem::TLatestValues v = item->LatestValues();
    const std::string& first = v.reading.Value();
    const TVaskKestroItemDataRecord& r = v.reading;
    for (const std::string* field : {&v.dimension, &r.Multiplier(), &r.Offset(), &r.PulseWidth(), &r.Min(), &r.Max(),
                                     &r.Hysteresis(), &r.Alarm(), &r.AlarmState(), &r.Control()})
      if (*field != first) ++torn;
    const std::string& ts = r.TS();
    // The letter must match the date: "a" with 02.02.2024 gives true != false and counts, "b" with
    // 02.02.2024 gives false != false and does not. The two times held beside the reading must
    // equal its own.
    if ((first[0] == 'a') != (ts == "01.01.2024 00:00:00") || ts != v.latestTS || ts != v.lastSeen) ++torn;
  }
  // The writer uses local variables by reference and a thread must be joined before it is
  // destroyed, so it is stopped and joined before the result is checked.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

// An item's JSON form shows one reading: its value, "ts", "latest_ts" and "last_seen" all of the same one, while
// readings replace each other.
TEST_F(ItemTest, TheJSONFormShowsOneReadingWhileReadingsReplaceThem) {
  auto item = Item({{"id", "4"}});
  TVaskKestroItemDataRecord readings[2];
  for (int i = 0; i < 2; ++i) {
    readings[i].SetPropValue("value", i == 0 ? "a" : "b");
    readings[i].SetPropValue("ts", i == 0 ? "01.01.2024 00:00:00" : "02.02.2024 00:00:00");
  }
  // Needed before the first pass: an item that was never read has no "ts", and at("ts") would
  // throw.
  item->LatestValue(readings[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) item->LatestValue(readings[i % 2]);
  });
  int torn = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Runs for a second at most and ends at the first mixture, since one is enough to fail.
  while (std::chrono::steady_clock::now() < until && torn == 0) {
    // All four members come from a single Serialize call. The offset has to be 0, because "ts" is
    // served unshifted and the other two times would otherwise differ from it.
    const auto json = Json(*item, 0);
    const std::string ts = json.at("ts");
    if ((json.at("latest_value") == "a") != (ts == "01.01.2024 00:00:00") || json.at("latest_ts") != ts ||
        json.at("last_seen") != ts)
      ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
