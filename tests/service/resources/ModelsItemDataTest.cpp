/*
 * Tests the reading model and the record type that stands in for it, using nothing but a property
 * directory. Creating a model registers the layout of its table in that directory; the model then
 * serves its properties by index or by name and writes them out as JSON. The first tests fix what
 * the model does, from layout and column names to typed getters and copying the second description
 * over the first. A later one feeds the same keys to a model and a record and takes the model's
 * answers as the expected ones, so the record has to follow whatever the model does.
 */
#include "resources/Models.ItemData.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "framework/Classes.ModelPropsDirectory.h"

namespace {

using Names = std::vector<std::string>;

// The order matters: properties are compared by index against this list, and the serialization
// test skips the first entry to leave out the id, so "id" has to stay in front. The last three
// names are the ones registered as read-only.
const Names kProps = {"id",
                      "item_id",
                      "seq",
                      "value",
                      "value_bin",
                      "unit",
                      "multiplier",
                      "offset",
                      "pulse_width",
                      "control",
                      "alarm",
                      "alarm_state",
                      "min",
                      "max",
                      "hys",
                      "ts",
                      "item_description",
                      "controller_id",
                      "controller_name"};

class ItemDataTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty directory.
  // As a fixture member it also outlives the models that the test bodies create from it.
  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ItemDataTest, RegistersItsLayoutOnce) {
  auto first = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  // The second model finds the layout already registered. Were it appended again, the exact
  // comparison of PropNames below would see 38 names instead of 19.
  auto second = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("itemsdata");
  EXPECT_EQ(unit.TableName, "t_items_data");
  EXPECT_EQ(unit.PrimaryKey, "id");
  EXPECT_EQ(unit.PropNames, kProps);
  EXPECT_EQ(unit.RequiredProps, Names{"item_id"});
  EXPECT_EQ(unit.ReadonlyProps, (Names{"item_description", "controller_id", "controller_name"}));

  struct Case {
    std::string prop, column;
  };
  // Stored columns carry the prefix "f_", except the key "id"; the read-only display names map to
  // themselves. The last two properties can be set on a reading but are not in the layout, so
  // their column is empty.
  for (const Case& c : std::vector<Case>{{"id", "id"},
                                         {"item_id", "f_item_id"},
                                         {"value_bin", "f_value_bin"},
                                         {"pulse_width", "f_pulse_width"},
                                         {"alarm_state", "f_alarm_state"},
                                         {"hys", "f_hys"},
                                         {"ts", "f_ts"},
                                         {"item_description", "item_description"},
                                         {"controller_name", "controller_name"},
                                         {"uid2", ""},
                                         {"description", ""}}) {
    SCOPED_TRACE(c.prop);
    EXPECT_EQ(fDir.GetDBField("itemsdata", c.prop), c.column);
  }

  // A fresh reading holds every registered property, empty.
  std::string name, value;
  for (int i = 0; i < static_cast<int>(kProps.size()); ++i) {
    ASSERT_TRUE(second->GetProp(i, name, value));
    EXPECT_EQ(name, kProps[static_cast<std::size_t>(i)]);
    EXPECT_EQ(value, "");
  }
  // The first index past the end, 19 here, gives false. Loops that walk the properties until
  // GetProp fails rely on this to stop.
  EXPECT_FALSE(second->GetProp(static_cast<int>(kProps.size()), name, value));
}

TEST_F(ItemDataTest, SerializeLeavesOutTheIdAndKeepsAddedPropertiesInOrder) {
  auto reading = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  reading->SetPropValue("id", "15");
  reading->SetPropValue("value", "21.5");
  reading->SetPropValue("uid2", "Sensor0_1");
  reading->SetPropValue("type", "1");

  // An ordered JSON type is needed for the key comparison: the default nlohmann type sorts its
  // keys and would hide the order in which they were written.
  const auto json = nlohmann::ordered_json::parse(reading->Serialize(120));
  Names keys;
  for (const auto& [key, value] : json.items()) {
    EXPECT_TRUE(value.is_string()) << key;
    keys.push_back(key);
  }
  // Registered properties appear even when they were never set, so 18 names remain without the id,
  // followed by the two added ones in the order they were set: 20 keys in all.
  Names expected(kProps.begin() + 1, kProps.end());
  expected.push_back("uid2");
  expected.push_back("type");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json["value"], "21.5");
  EXPECT_EQ(json["uid2"], "Sensor0_1");
  // The offset form with no filter is the same text.
  EXPECT_EQ(reading->Serialize(std::vector<std::string>{}), reading->Serialize(0));
}

TEST_F(ItemDataTest, TypedPropertiesReadTheirOwnProperty) {
  auto reading = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  struct Case {
    std::string prop;
    std::function<std::string(const TVaskKestroItemData&)> get;
  };
  // Getter names do not always match the property: Dimension reads "unit" and Hysteresis reads
  // "hys". With the marker texts set below, Dimension has to return "<unit>".
  const std::vector<Case> cases = {{"item_id", &TVaskKestroItemData::ItemID},
                                   {"uid2", &TVaskKestroItemData::UID2},
                                   {"description", &TVaskKestroItemData::Description},
                                   {"description2", &TVaskKestroItemData::Description2},
                                   {"value", &TVaskKestroItemData::Value},
                                   {"ts", &TVaskKestroItemData::TS},
                                   {"unit", &TVaskKestroItemData::Dimension},
                                   {"multiplier", &TVaskKestroItemData::Multiplier},
                                   {"offset", &TVaskKestroItemData::Offset},
                                   {"pulse_width", &TVaskKestroItemData::PulseWidth},
                                   {"min", &TVaskKestroItemData::Min},
                                   {"max", &TVaskKestroItemData::Max},
                                   {"hys", &TVaskKestroItemData::Hysteresis},
                                   {"alarm", &TVaskKestroItemData::Alarm},
                                   {"alarm_state", &TVaskKestroItemData::AlarmState},
                                   {"control", &TVaskKestroItemData::Control}};
  // Each property holds a text of its own, so a getter that reads a neighbour shows.
  for (const Case& c : cases) reading->SetPropValue(c.prop, "<" + c.prop + ">");
  for (const Case& c : cases) EXPECT_EQ(c.get(*reading), "<" + c.prop + ">") << c.prop;

  // The typed setter has to write the same property that is read by name, replacing the marker
  // text.
  reading->SetItemID("42");
  EXPECT_EQ(reading->GetPropValue("item_id"), "42");
}

TEST_F(ItemDataTest, CopyDescription2ReplacesTheShownName) {
  auto reading = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  reading->SetPropValue("description", "R1: Pump");
  reading->SetPropValue("description2", "Relay 1");
  // The call both returns the second description and stores it as the first, so "R1: Pump" is gone
  // afterwards while the source stays as it was.
  EXPECT_EQ(reading->CopyDescription2(), "Relay 1");
  EXPECT_EQ(reading->Description(), "Relay 1");
  EXPECT_EQ(reading->Description2(), "Relay 1");

  // Without a fixed name the shown name becomes empty too, and the property exists afterwards.
  auto bare = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
  bare->SetDescription("S11");
  EXPECT_EQ(bare->CopyDescription2(), "");
  EXPECT_EQ(bare->Description(), "");
}

// A reading record stands for the model: the same keys set in the same order give the same property list, the
// same typed texts, and members that are the model's JSON form (text that is not UTF-8 included).
TEST_F(ItemDataTest, ARecordHoldsWhatTheModelWouldHold) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Keys keys;
  };
  // No expected results are listed, since the model supplies them. The cases vary what could make
  // the two differ: key order, empty values, repeated keys and keys outside the layout.
  const std::vector<Case> cases = {
      {"nothing set", {}},
      {"sensor item",
       {{"type", "1"},
        {"description", "S11: Boiler"},
        {"description2", "Sensor 1 Item 1"},
        {"uid", "abc"},
        {"uid2", "Sensor0_0"},
        {"sen_type", ""},
        {"seq", "1"},
        {"value", "21.5"},
        {"unit",
         "\xC2\xB0"
         "C"},
        {"alarm", "0"},
        {"ts", "05.03.2024 10:00:00"}}},
      {"channel, identity keys in another order",
       {{"type", "6"},
        {"uid", ""},
        {"uid2", "CH1"},
        {"description", "CH1"},
        {"value_bin", "1"},
        {"sen_type", "3"},
        {"description2", "Channel 1"}}},
      {"set twice, a key of no field, text that is not UTF-8",
       {{"uid2", "R1"},
        {"note", "first"},
        {"value", "ON"},
        {"uid2", "R2"},
        {"description", "R2: \xFF\xFEpump"},
        {"note", "second"},
        {"id", "9"},
        {"controller_id", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = TVaskKestroModel::New<TVaskKestroItemData>(fDir);
    TVaskKestroItemDataRecord record;
    for (const auto& [key, value] : c.keys) {
      model->SetPropValue(key, value);
      record.SetPropValue(key, value);
    }
    // The first round compares the state as set and ends with CopyDescription2 on both objects;
    // the second repeats every comparison on the changed state. For the case with nothing set,
    // this shows that the copy leaves both with the same property list.
    for (int round = 0; round < 2; ++round) {
      Keys fromModel, fromRecord;
      std::string name, value;
      for (int i = 0; model->GetProp(i, name, value); ++i) fromModel.emplace_back(name, value);
      for (int i = 0; record.GetProp(i, name, value); ++i) fromRecord.emplace_back(name, value);
      EXPECT_EQ(fromRecord, fromModel);
      for (const auto& [key, text] : fromModel) {
        EXPECT_EQ(record.GetPropValue(key), text) << key;
        EXPECT_TRUE(record.Has(key)) << key;
      }
      // In the second round this also proves that looking up "absent" in the first did not create
      // it.
      EXPECT_FALSE(record.Has("absent"));
      EXPECT_EQ(record.GetPropValue("absent"), "");

      Keys members;
      // The parser rejects invalid UTF-8, so Serialize must already have turned the bytes FF FE
      // into valid text. Members has to hold that same converted text, and leave out the id just
      // as the JSON does.
      const auto json = nlohmann::ordered_json::parse(model->Serialize(0));
      for (const auto& [key, text] : json.items()) members.emplace_back(key, text.get<std::string>());
      EXPECT_EQ(record.Members(), members);

      EXPECT_EQ(record.UID2(), model->UID2());
      EXPECT_EQ(record.Description(), model->Description());
      EXPECT_EQ(record.Description2(), model->Description2());
      EXPECT_EQ(record.Dimension(), model->Dimension());
      EXPECT_EQ(record.TS(), model->TS());
      // Then the same after the shown name became the fixed one.
      EXPECT_EQ(record.CopyDescription2(), model->CopyDescription2());
    }
  }
}

// A data-log reader fills only what the log has: every other field of a fresh record is empty, and no identity
// key is set.
TEST(ItemDataRecord, StartsEmpty) {
  const TVaskKestroItemDataRecord row;
  // The cast relies on the field enumeration running from 0 to FieldCount - 1 in the order of the
  // Fields table, which supplies the name shown on failure.
  for (std::size_t i = 0; i < TVaskKestroItemDataRecord::FieldCount; ++i)
    EXPECT_EQ(row.Text(static_cast<TVaskKestroItemDataRecord::TField>(i)), "")
        << TVaskKestroItemDataRecord::Fields[i].name;
  EXPECT_FALSE(row.Has("uid2"));
  // Registered fields count as members even when empty, less the id; unregistered ones such as
  // "uid2" are missing until they are set.
  EXPECT_EQ(row.Members().size(), TVaskKestroItemDataRecord::RegisteredCount - 1);
}

}  // namespace
