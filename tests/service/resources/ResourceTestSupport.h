#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "framework/Collections.Base.h"
#include "vask/DateTimeUtils.h"

// The collection fixture with the resources' model names, a request helper that sends through a collection's
// router entry, and a recorder for item listeners.
class ResourceTest : public CollectionTest {
 public:
  using Strings = std::vector<std::string>;

  static PVaskKestroSharedResponse Send(TVaskKestroBaseCollection& aCollection, TVaskKestroRouterRequestType aType,
                                        const std::string& aPath, const std::string& aBody = {},
                                        const Strings& aHeaders = {}, bool aForced = false) {
    auto request = TVaskKestroRouterRequest::Deserialize(aPath, aType, aBody, kModels, aForced, aHeaders);
    if (!request) {
      ADD_FAILURE() << "not a request: " << aPath;
      return NewResponse(0);
    }
    return aCollection.ProcessRouterRequest(*request);
  }

  // The values of one member of every object of a JSON array text.
  static Strings Member(const std::string& aJson, const std::string& aName) {
    Strings values;
    for (const auto& object : nlohmann::json::parse(aJson)) values.push_back(object.at(aName).get<std::string>());
    return values;
  }

  static inline const Strings kModels = {"item", "itemsdata", "controller", "actionlog", "systemlog", "userlog"};
};

// The process runs three hours ahead of UTC, so a time taken in local time would show.
class AheadOfUtcResourceTest : public ResourceTest {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "KRV-3", 1);
    tzset();
    ResourceTest::SetUpTestSuite();
  }
};

// A stored time stamp written "now" in UTC; the margin only absorbs the run time.
inline void ExpectNearUtcNow(const std::string& aTs) {
  TDateTime stored;
  ASSERT_TRUE(TryParseDBTimestamp(aTs, stored)) << aTs;
  EXPECT_NEAR((stored - NowUTC()) * 24 * 60, 0, 30) << aTs;
}

// The member names of a JSON object, in order.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& aObject) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : aObject.items()) keys.push_back(key);
  return keys;
}

// Controllers 1 and 2; items 1, 2, 4, 5 of controller 1 and 3, 6 of controller 2; item 1 has two stored
// readings, the later one its latest.
inline const std::vector<std::string> kItemsSeed = {
    "DELETE FROM t_items_data",
    "DELETE FROM t_items",
    "DELETE FROM t_controllers",
    "INSERT INTO t_controllers (id, f_display_name, f_refresh_interval, f_sys_location) "
    "VALUES (1, 'North', 30, 'Hall A')",
    "INSERT INTO t_controllers (id, f_display_name, f_refresh_interval, f_sys_location) "
    "VALUES (2, 'South', 60, 'Yard')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (1, 1, 1, 'Temperature', 'T1')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (2, 1, 4, 'Relay', 'R1')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (3, 2, 3, 'Door', 'DI1')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (4, 1, 2, 'Voltage', 'AI1')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (5, 1, 5, 'Alarm', 'A1')",
    "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (6, 2, 1, 'Humidity', 'T1')",
    "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (1, '20.0', 'C', '01.03.2024 10:00:00')",
    "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_multiplier, f_ts) "
    "VALUES (1, '21.5', 'C', '1', '01.03.2024 22:30:00')"};

// CSV records as a spreadsheet reads them: "," between fields, CR LF after each record, a field in double quotes
// may hold anything ("" for one double quote). Throws on a quote that is not closed or text after a closing one.
inline std::vector<std::vector<std::string>> ReadCsv(const std::string& aText) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < aText.size()) {
    if (aText[i] == '"') {
      for (++i;; ++i) {
        if (i >= aText.size()) throw std::runtime_error("unclosed quote");
        if (aText[i] == '"') {
          if (i + 1 < aText.size() && aText[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += aText[i];
      }
      if (i < aText.size() && aText[i] != ',' && aText.compare(i, 2, "\r\n") != 0)
        throw std::runtime_error("text after a closing quote");
    } else if (aText[i] == ',') {
      record.push_back(std::move(field));
      field.clear();
      ++i;
    } else if (aText.compare(i, 2, "\r\n") == 0) {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      i += 2;
    } else {
      field += aText[i++];
    }
  }
  if (!field.empty() || !record.empty()) throw std::runtime_error("a record without CR LF");
  return records;
}

// Reading values that a CSV line must carry whole: the separator, quotes, line breaks, and plain ones that stay
// byte for byte as they are.
inline const std::vector<std::string> kAwkwardValues = {"12,5",
                                                        "say \"hi\"",
                                                        "\"",
                                                        ",",
                                                        "two\nlines",
                                                        "cr\ronly",
                                                        "a\r\nb",
                                                        "\",\r\n\"",
                                                        " blank ",
                                                        "semi;colon",
                                                        "\xC2\xB0"
                                                        "C",
                                                        "'quoted'",
                                                        "21.5"};

// Five action-log rows with known UTC times (row 4 is the latest, row 5 the earliest); row 4's operation holds a
// quote.
inline const std::vector<std::string> kActionLogSeed = {
    "DELETE FROM t_action_log",
    "INSERT INTO t_action_log (id, f_type, f_operation, f_controller_id, f_ts) "
    "VALUES (1, 1, 'online', 1, '01.03.2024 10:00:00')",
    "INSERT INTO t_action_log (id, f_type, f_operation, f_controller_id, f_ts) "
    "VALUES (2, 2, 'offline', 1, '01.03.2024 11:00:00')",
    "INSERT INTO t_action_log (id, f_type, f_operation, f_controller_id, f_ts) "
    "VALUES (3, 3, 'online', 2, '01.03.2024 09:00:00')",
    "INSERT INTO t_action_log (id, f_type, f_operation, f_controller_id, f_ts) "
    "VALUES (4, 3, 'it''s', 2, '02.03.2024 00:00:00')",
    "INSERT INTO t_action_log (id, f_type, f_operation, f_controller_id, f_ts) "
    "VALUES (5, 1, 'offline', 2, '28.02.2024 12:00:00')"};

// The item model's property names in their registered order, read from the container's directory.
inline std::vector<std::string> ItemPropNames() {
  return TVaskKestroServiceRegistry::ModelPropsDirectory->GetDataUnit("item").PropNames;
}

// Records the "id" of every model a listener is called with.
struct TListenerRecorder {
  std::vector<std::string> ids;
  void On(TVaskKestroModel& aModel) { ids.push_back(aModel.GetPropValue("id")); }
  TNotifyEvent Event() { return TNotifyEvent::Of<&TListenerRecorder::On>(*this); }
};
