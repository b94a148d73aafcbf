/*
 * Feeds sensor readings into TVaskKestroItemsDataCollection and checks the answer, the listeners
 * and the row in t_items_data. A reading is built as a model, serialised to JSON and passed
 * straight to ProcessNEWRequest. The collection only stores: it keeps no reading in memory and
 * refuses to read or delete over requests. Times are UTC throughout, which the fixture makes
 * visible by running in a local time ahead of it.
 */
#include "resources/Collections.ItemsData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ResourceTestSupport.h"
#include "resources/Models.ItemData.h"
#include "vask/DateTimeUtils.h"

namespace {

using Strings = std::vector<std::string>;

class ItemsDataCollectionTest : public AheadOfUtcResourceTest {
 protected:
  void SetUp() override {
    AheadOfUtcResourceTest::SetUp();
    // The tables are emptied and given one controller and item 7, the only item for which a
    // reading can be stored.
    Exec({"DELETE FROM t_items_data", "DELETE FROM t_items", "DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id) VALUES (1)",
          "INSERT INTO t_items (id, f_controller_id, f_type, f_uid2) VALUES (7, 1, 1, 'T1')"});
    fReadings = TVaskKestroBaseCollection::New<TVaskKestroItemsDataCollection>();
  }

  // A reading as the device layer builds it: the model with its extra members, serialised.
  nlohmann::ordered_json Reading(const std::string& ts) {
    // Some of these members, such as uid2 and the descriptions, describe the item and not the
    // reading. They are included to show that storing copes with them.
    auto reading = TVaskKestroModel::New<TVaskKestroItemData>(*TVaskKestroServiceRegistry::ModelPropsDirectory);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"item_id", "7"},
                                                                                      {"seq", "3"},
                                                                                      {"value", "21.5"},
                                                                                      {"unit", "C"},
                                                                                      {"ts", ts},
                                                                                      {"uid2", "T1"},
                                                                                      {"description", "Temperature"},
                                                                                      {"description2", "T"},
                                                                                      {"controller_id", "1"}})
      reading->SetPropValue(name, value);
    return nlohmann::ordered_json::parse(reading->Serialize(0));
  }

  std::unique_ptr<TVaskKestroItemsDataCollection> fReadings;
};

TEST_F(ItemsDataCollectionTest, StoresTheWritableMembersOfAReadingWithItsUtcTime) {
  // Records the ids of announced items; attached before the request, or the announcement would be
  // missed.
  TListenerRecorder created;
  fReadings->AttachOnNewItemListener(created.Event());
  auto response = fReadings->ProcessNEWRequest(Reading("01.03.2024 22:30:00"));
  ASSERT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
  const auto json = nlohmann::json::parse(response->ResponseContent());
  // The answer has no id, so a caller cannot address the stored reading afterwards.
  EXPECT_FALSE(json.contains("id"));
  EXPECT_EQ(json.at("ts"), "01.03.2024 22:30:00");
  EXPECT_EQ(json.at("controller_id"), "");  // joined only by the reports, never stored
  EXPECT_EQ(created.ids.size(), 1u);
  EXPECT_EQ(fReadings->Count(), 0);  // nothing is kept
  // f_value_bin and f_log_type were not in the reading: the first is stored empty and the second
  // as 0.
  EXPECT_EQ(Column("SELECT f_item_id || '/' || f_seq || '/' || f_value || '/' || f_unit || '/' || "
                   "f_value_bin || '/' || f_log_type FROM t_items_data"),
            Strings{"7/3/21.5/C//0"});
  EXPECT_EQ(Column("SELECT f_ts FROM t_items_data"), Strings{"01.03.2024 22:30:00"});
}

TEST_F(ItemsDataCollectionTest, AReadingWithoutTimeIsStampedWithTheDatabasesUtcTime) {
  auto reading = Reading("");
  // Removes the member altogether, so that the request has no time at all instead of an empty one.
  reading.erase("ts");
  ASSERT_EQ(fReadings->ProcessNEWRequest(reading)->ResponseCode(), 201);
  // TDateTime counts in days, so the difference times 24 * 60 is in minutes. A stamp in local time
  // would be off by 180 and fail the margin of 30.
  TDateTime stored;
  ASSERT_TRUE(TryParseDBTimestamp(Column("SELECT f_ts FROM t_items_data")[0], stored));
  // Three hours apart from local time; the margin only absorbs the run time.
  EXPECT_NEAR((stored - NowUTC()) * 24 * 60, 0, 30);
}

TEST_F(ItemsDataCollectionTest, RejectsReadingsWithoutItemAndEveryOtherOperation) {
  auto reading = Reading("01.03.2024 22:30:00");
  // The item is required; without it the reading is refused.
  reading.erase("item_id");
  EXPECT_EQ(fReadings->ProcessNEWRequest(reading)->ResponseCode(), 400);
  // This one is complete in form and fails because the item does not exist. The answer is the same
  // 400.
  reading["item_id"] = "999";  // no such item
  EXPECT_EQ(fReadings->ProcessNEWRequest(reading)->ResponseCode(), 400);
  // The path names an id, yet the answer is 405 and not 404: the operation itself is refused,
  // whatever it addresses.
  for (auto type : {rrtGET, rrtDELETE}) {
    auto response = Send(*fReadings, type, "/itemsdata/id=1");
    EXPECT_EQ(response->ResponseCode(), 405) << type;
    EXPECT_EQ(response->ResponseContent(), "") << type;
  }
}

}  // namespace
