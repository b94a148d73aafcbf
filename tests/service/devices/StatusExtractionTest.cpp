// Extraction of device information and reading records from the status documents of every model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ExtractorTestSupport.h"

namespace {

// Ties one position in the extractor's record list to the full field set expected there. A probe
// compares the whole set, so a missing, extra or changed field in that record fails the test, not
// just a wrong value.
struct Probe {
  // Zero-based position in Items(). It must lie between 0 and the row's record count minus one; it
  // is cast to an unsigned size before use, so a negative number would turn into a huge one and be
  // refused by at().
  int index;
  // The test replaces the actual "ts" by the text "<ts>" before comparing, so this set has to hold
  // that same placeholder to match.
  Fields fields;
};

// One row of the model table: which document to read, what it must yield as a whole, and a sample
// of records checked in full. The aggregate is filled by position in kModels, so reordering or
// inserting fields means changing all rows with it.
struct ModelCase {
  // Serves three purposes: stem of the fixture file name ("Tavrel" reads Tavrel.xml), suffix of
  // the test name, and the text PrintTo shows. GoogleTest therefore needs it unique among the rows
  // and made of letters, digits or underscores only.
  std::string model;
  // Every row of kModels leaves this empty, so the parameterised test identifies each model from
  // its document alone.
  std::string deviceName;  // given to the extractor; empty: taken from the document
  // Exact length of Items(), not a minimum. It also covers the records that have no probe: a
  // reader that drops or adds one shifts the total and stops the test before any probe is looked
  // up at a wrong place.
  int records;
  // Matched by position against kInfoKeys, so each row needs exactly ten strings; a shorter row
  // would be indexed past its end. An empty string is a real expectation: the key must exist with
  // empty text, as for the last six keys of Orvik.
  std::vector<std::string> info;  // the ten keys in their order
  // A sample rather than the whole list; Tavrel, for instance, probes 17 of its 28 records.
  // Records without a probe are covered by the count and the time stamp check only.
  std::vector<Probe> probes;
};

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the same
// namespace as ModelCase. Without it the parameter would be shown as a dump of the object's raw
// bytes in test listings and failure messages.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

// The order here defines the order of ModelCase::info: entry i of a row is the expected text for
// key i. Moving a key without moving the matching string in every row would compare unrelated
// texts. The length also serves as the exact number of keys that ControllerInfo() must have.
const std::vector<const char*> kInfoKeys = {
    "name",        "host",     "uid",          "fw_version", "mnf_info",
    "sys_contact", "sys_name", "sys_location", "client_key", "refresh_interval"};

// Record positions follow from the counts of each kind. Tavrel has 8 sensors of 2 items, then 4
// analog inputs, 4 digital inputs and 4 relays: 16 + 12 = 28. Sensor 3 item 2 is at (3 - 1) * 2 +
// 1 = 5, and the first relay at 16 + 4 + 4 = 24. Ulmera has 24 channels, 24 alarms and 4 relays,
// so its first relay is at 48. Adding a reader to a model shifts the positions of all later kinds,
// so the probes behind it must move as well.
const std::vector<ModelCase> kModels = {
    {"Tavrel",
     "",
     28,
     {"Tavrel", "plant-tavrel", "00:04:A3:10:00:06", "2.6.7", "Morvent", "ops@plant", "Boiler room", "Hall B", "k3y",
      "300"},
     {{0, Expected({{"type", "1"},
                    {"description", "S11: Office"},
                    {"description2", "Sensor 1 Item 1"},
                    {"uid", "T-1"},
                    {"uid2", "Sensor0_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "21.1"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {1, Expected({{"type", "1"},
                    {"description", "S12: Office"},
                    {"description2", "Sensor 1 Item 2"},
                    {"uid", "T-1"},
                    {"uid2", "Sensor0_1"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "21.2"},
                    {"unit", "%RH"},
                    {"alarm", "1"}})},
      {2, Expected({{"type", "1"},
                    {"description", "S21"},
                    {"description2", "Sensor 2 Item 1"},
                    {"uid", "T-2"},
                    {"uid2", "Sensor1_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "---"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {5, Expected({{"type", "1"},
                    {"description", "S32: Room 3"},
                    {"description2", "Sensor 3 Item 2"},
                    {"uid", "T-3"},
                    {"uid2", "Sensor2_1"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "---"},
                    {"unit", "%RH"},
                    {"alarm", "0"}})},
      {6, Expected({{"type", "1"},
                    {"description", "S41: Room 4"},
                    {"description2", "Sensor 4 Item 1"},
                    {"uid", "T-4"},
                    {"uid2", "Sensor3_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "24.1"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {8, Expected({{"type", "1"},
                    {"description", "S51: Room 5"},
                    {"description2", "Sensor 5 Item 1"},
                    {"uid", "T-5"},
                    {"uid2", "Sensor4_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "-1.5E3"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {15, Expected({{"type", "1"},
                     {"description", "S82: Room 8"},
                     {"description2", "Sensor 8 Item 2"},
                     {"uid", "T-8"},
                     {"uid2", "Sensor7_1"},
                     {"sen_type", ""},
                     {"seq", "2"},
                     {"value", "28.2"},
                     {"unit", "%RH"},
                     {"alarm", "0"}})},
      {16, Expected({{"type", "2"},
                     {"description", "AI1: Pressure 1"},
                     {"description2", "Analog input 1"},
                     {"uid", ""},
                     {"uid2", "AI1"},
                     {"value", "1.15"},
                     {"unit", "bar"},
                     {"multiplier", "0.5"},
                     {"offset", "-1"},
                     {"alarm", "0"}})},
      {17, Expected({{"type", "2"},
                     {"description", "AI2: Pressure 2"},
                     {"description2", "Analog input 2"},
                     {"uid", ""},
                     {"uid2", "AI2"},
                     {"value", "---"},
                     {"unit", "bar"},
                     {"multiplier", "0.5"},
                     {"offset", "-1"},
                     {"alarm", "0"}})},
      {18, Expected({{"type", "2"},
                     {"description", "AI3"},
                     {"description2", "Analog input 3"},
                     {"uid", ""},
                     {"uid2", "AI3"},
                     {"value", "1.35"},
                     {"unit", "bar"},
                     {"multiplier", "0.5"},
                     {"offset", "-1"},
                     {"alarm", "0"}})},
      {19, Expected({{"type", "2"},
                     {"description", "AI4: Pressure 4"},
                     {"description2", "Analog input 4"},
                     {"uid", ""},
                     {"uid2", "AI4"},
                     {"value", "1.45"},
                     {"unit", "bar"},
                     {"multiplier", "0.5"},
                     {"offset", "-1"},
                     {"alarm", "0"}})},
      {20, Expected({{"type", "3"},
                     {"description", "DI1: Door 1"},
                     {"description2", "Digital input 1"},
                     {"uid", ""},
                     {"uid2", "DI1"},
                     {"value", "OPEN"},
                     {"value_bin", "1"},
                     {"alarm_state", "ALARM"},
                     {"alarm", "1"}})},
      {22, Expected({{"type", "3"},
                     {"description", "DI3: Door 3"},
                     {"description2", "Digital input 3"},
                     {"uid", ""},
                     {"uid2", "DI3"},
                     {"value", "CLOSED"},
                     {"value_bin", "1"},
                     {"alarm_state", "NORMAL"},
                     {"alarm", "0"}})},
      {24, Expected({{"type", "4"},
                     {"description", "R1: Pump 1"},
                     {"description2", "Relay 1"},
                     {"uid", ""},
                     {"uid2", "R1"},
                     {"value", "ON"},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "0"}})},
      {25, Expected({{"type", "4"},
                     {"description", "R2: Pump 2"},
                     {"description2", "Relay 2"},
                     {"uid", ""},
                     {"uid2", "R2"},
                     {"value", "ON"},
                     {"value_bin", "0"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {26, Expected({{"type", "4"},
                     {"description", "R3: Pump 3"},
                     {"description2", "Relay 3"},
                     {"uid", ""},
                     {"uid2", "R3"},
                     {"value", "ON"},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {27, Expected({{"type", "4"},
                     {"description", "R4: Pump 4"},
                     {"description2", "Relay 4"},
                     {"uid", ""},
                     {"uid2", "R4"},
                     {"value", "OFF"},
                     {"value_bin", "0"},
                     {"pulse_width", "500"},
                     {"control", "1"}})}}},
    // The third and fourth inputs and relays are read through the reader of the second.
    {"Sorvan",
     "",
     28,
     {"Sorvan", "plant-sorvan", "00:04:A3:10:00:05", "2.5.7", "Morvent", "ops@plant", "Boiler room", "Hall B",
      "sorvan-key", "60"},
     {{15, Expected({{"type", "1"},
                     {"description", "S82: Roof"},
                     {"description2", "Sensor 8 Item 2"},
                     {"uid", "T-8"},
                     {"uid2", "Sensor7_1"},
                     {"sen_type", ""},
                     {"seq", "2"},
                     {"value", "28.2"},
                     {"unit", "%RH"},
                     {"alarm", "0"}})},
      {19, Expected({{"type", "2"},
                     {"description", "AI4: Pressure 4"},
                     {"description2", "Analog input 4"},
                     {"uid", ""},
                     {"uid2", "AI4"},
                     {"value", "1.45"},
                     {"unit", "bar"},
                     {"multiplier", "0.5"},
                     {"offset", "-1"},
                     {"alarm", "0"}})},
      {22, Expected({{"type", "3"},
                     {"description", "DI3: Door 3"},
                     {"description2", "Digital input 3"},
                     {"uid", ""},
                     {"uid2", "DI3"},
                     {"value", "OPEN"},
                     {"value_bin", "1"},
                     {"alarm_state", "NORMAL"},
                     {"alarm", "0"}})},
      // Relay values as sent, only trimmed.
      {24, Expected({{"type", "4"},
                     {"description", "R1: Pump 1"},
                     {"description2", "Relay 1"},
                     {"uid", ""},
                     {"uid2", "R1"},
                     {"value", "on"},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {25, Expected({{"type", "4"},
                     {"description", "R2: Pump 2"},
                     {"description2", "Relay 2"},
                     {"uid", ""},
                     {"uid2", "R2"},
                     {"value", "ON"},
                     {"value_bin", "0"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {26, Expected({{"type", "4"},
                     {"description", "R3: Pump 3"},
                     {"description2", "Relay 3"},
                     {"uid", ""},
                     {"uid2", "R3"},
                     {"value", ""},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "1"}})}}},
    // Three sensors only; two inputs and relays of each kind.
    {"Rasmet",
     "",
     12,
     {"Rasmet", "plant-rasmet", "00:04:A3:10:00:04", "2.4.7", "Morvent", "ops@plant", "Boiler room", "Hall B", "r",
      "120"},
     {{4, Expected({{"type", "1"},
                    {"description", "S31: Room 3"},
                    {"description2", "Sensor 3 Item 1"},
                    {"uid", "T-3"},
                    {"uid2", "Sensor2_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "---"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {7, Expected({{"type", "2"},
                    {"description", "AI2: Pressure 2"},
                    {"description2", "Analog input 2"},
                    {"uid", ""},
                    {"uid2", "AI2"},
                    {"value", "1.25"},
                    {"unit", "bar"},
                    {"multiplier", "0.5"},
                    {"offset", "-1"},
                    {"alarm", "0"}})},
      {9, Expected({{"type", "3"},
                    {"description", "DI2: Door 2"},
                    {"description2", "Digital input 2"},
                    {"uid", ""},
                    {"uid2", "DI2"},
                    {"value", "CLOSED"},
                    {"value_bin", "0"},
                    {"alarm_state", "NORMAL"},
                    {"alarm", "0"}})},
      {11, Expected({{"type", "4"},
                     {"description", "R2: Pump 2"},
                     {"description2", "Relay 2"},
                     {"uid", ""},
                     {"uid2", "R2"},
                     {"value", "OFF"},
                     {"value_bin", "0"},
                     {"pulse_width", "500"},
                     {"control", "0"}})}}},
    // The system texts are not taken although the document has them; the key is untrimmed; the alarm state
    // and the relay settings are not read.
    {"Yastel",
     "",
     14,
     {"Yastel-3G", "plant- yastel-3g", "00:04:A3:10:00:07", "2.7.7", "Morvent", "", "", "", " y-key ", "30"},
     {{3, Expected({{"type", "1"},
                    {"description", "S22: Room 2"},
                    {"description2", "Sensor 2 Item 2"},
                    {"uid", "T-2"},
                    {"uid2", "Sensor1_1"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "22.2"},
                    {"unit", "%RH"},
                    {"alarm", "0"}})},
      {7, Expected({{"type", "2"},
                    {"description", "AI4: Pressure 4"},
                    {"description2", "Analog input 4"},
                    {"uid", ""},
                    {"uid2", "AI4"},
                    {"value", "1.45"},
                    {"unit", "bar"},
                    {"multiplier", "0.5"},
                    {"offset", "-1"},
                    {"alarm", "0"}})},
      {8, Expected({{"type", "3"},
                    {"description", "DI1: Door 1"},
                    {"description2", "Digital input 1"},
                    {"uid", ""},
                    {"uid2", "DI1"},
                    {"value", "OPEN"},
                    {"value_bin", "1"},
                    {"alarm_state", ""},
                    {"alarm", "1"}})},
      {10, Expected({{"type", "4"},
                     {"description", "R1: Pump 1"},
                     {"description2", "Relay 1"},
                     {"uid", ""},
                     {"uid2", "R1"},
                     {"value", "ON"},
                     {"value_bin", "1"},
                     {"pulse_width", ""},
                     {"control", "0"}})},
      {12, Expected({{"type", "4"},
                     {"description", "R3: Pump 3"},
                     {"description2", "Relay 3"},
                     {"uid", ""},
                     {"uid2", "R3"},
                     {"value", "ON"},
                     {"value_bin", "1"},
                     {"pulse_width", ""},
                     {"control", "0"}})}}},
    // Five sensors in the document, four readers; the push period is given in minutes.
    {"Wexal",
     "",
     14,
     {"Wexal-4", "plant-wexal-4", "00:04:A3:10:00:00", "2.0.7", "Morvent", "", "", "", " w-key ", "300"},
     {{0, Expected({{"type", "1"},
                    {"description", "S11"},
                    {"description2", "Sensor 1 Item 1"},
                    {"uid", "T-1"},
                    {"uid2", "Sensor0_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "21.1"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {7, Expected({{"type", "1"},
                    {"description", "S42: Room 4"},
                    {"description2", "Sensor 4 Item 2"},
                    {"uid", "T-4"},
                    {"uid2", "Sensor3_1"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "24.2"},
                    {"unit", "%RH"},
                    {"alarm", "0"}})},
      {8, Expected({{"type", "2"},
                    {"description", "AI1: Pressure 1"},
                    {"description2", "Analog input 1"},
                    {"uid", ""},
                    {"uid2", "AI1"},
                    {"value", "1.15"},
                    {"unit", "bar"},
                    {"multiplier", "0.5"},
                    {"offset", "-1"},
                    {"alarm", "0"}})},
      {10, Expected({{"type", "3"},
                     {"description", "DI1: Door 1"},
                     {"description2", "Digital input 1"},
                     {"uid", ""},
                     {"uid2", "DI1"},
                     {"value", "OPEN"},
                     {"value_bin", "1"},
                     {"alarm_state", ""},
                     {"alarm", "1"}})},
      {13, Expected({{"type", "4"},
                     {"description", "R2: Pump 2"},
                     {"description2", "Relay 2"},
                     {"uid", ""},
                     {"uid2", "R2"},
                     {"value", "OFF"},
                     {"value_bin", "0"},
                     {"pulse_width", ""},
                     {"control", "0"}})}}},
    // Three items per sensor and nothing but sensors.
    {"Quillon",
     "",
     6,
     {"Quillon", "plant-quillon", "00:04:A3:10:00:03", "2.3.7", "Morvent", "ops@plant", "Boiler room", "Hall B", "q",
      "10"},
     {{2, Expected({{"type", "1"},
                    {"description", "S13: Room 1"},
                    {"description2", "Sensor 1 Item 3"},
                    {"uid", "T-1"},
                    {"uid2", "Sensor0_2"},
                    {"sen_type", ""},
                    {"seq", "3"},
                    {"value", "21.3"},
                    {"unit", "ppm"},
                    {"alarm", "0"}})},
      {3, Expected({{"type", "1"},
                    {"description", "S21: Room 2"},
                    {"description2", "Sensor 2 Item 1"},
                    {"uid", "T-2"},
                    {"uid2", "Sensor1_0"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "22.1"},
                    {"unit", "°C"},
                    {"alarm", "0"}})},
      {5, Expected({{"type", "1"},
                    {"description", "S23: Room 2"},
                    {"description2", "Sensor 2 Item 3"},
                    {"uid", "T-2"},
                    {"uid2", "Sensor1_2"},
                    {"sen_type", ""},
                    {"seq", "3"},
                    {"value", "450"},
                    {"unit", "ppm"},
                    {"alarm", "1"}})}}},
    // Channels, alarms and relays; values as sent, alarms as the device's integers.
    {"Ulmera",
     "",
     52,
     {"Ulmera", "plant-ulmera", "00:04:A3:10:00:09", "2.9.7", "Morvent", "ops@plant", "Boiler room", "Hall B", "u-key",
      "60"},
     {{2, Expected({{"type", "6"},
                    {"uid", ""},
                    {"uid2", "CH3"},
                    {"description", "CH3: Boiler"},
                    {"description2", "Channel 3"},
                    {"value", "3.5"},
                    {"value_bin", "1"},
                    {"unit", "°C"},
                    {"alarm", "0"},
                    {"sen_type", "4"}})},
      {3, Expected({{"type", "6"},
                    {"uid", ""},
                    {"uid2", "CH4"},
                    {"description", "CH4"},
                    {"description2", "Channel 4"},
                    {"value", "4.5"},
                    {"value_bin", "0"},
                    {"unit", "°C"},
                    {"alarm", "1"},
                    {"sen_type", "1"}})},
      {4, Expected({{"type", "6"},
                    {"uid", ""},
                    {"uid2", "CH5"},
                    {"description", "CH5: Line 5"},
                    {"description2", "Channel 5"},
                    {"value", "n/a"},
                    {"value_bin", "1"},
                    {"unit", "°C"},
                    {"alarm", "2"},
                    {"sen_type", "2"}})},
      {5, Expected({{"type", "6"},
                    {"uid", ""},
                    {"uid2", "CH6"},
                    {"description", "CH6: Line 6"},
                    {"description2", "Channel 6"},
                    {"value", "6.5"},
                    {"value_bin", "ON"},
                    {"unit", "°C"},
                    {"alarm", "0"},
                    {"sen_type", "3"}})},
      {23, Expected({{"type", "6"},
                     {"uid", ""},
                     {"uid2", "CH24"},
                     {"description", "CH24: Line 24"},
                     {"description2", "Channel 24"},
                     {"value", "24.5"},
                     {"value_bin", "0"},
                     {"unit", "°C"},
                     {"alarm", "0"},
                     {"sen_type", "1"}})},
      {24, Expected({{"type", "5"},
                     {"uid", ""},
                     {"uid2", "AL1"},
                     {"description", "Limit 1"},
                     {"description2", "Alarm 1"},
                     {"value", ""},
                     {"unit", ""},
                     {"alarm", "1"},
                     {"alarm_state", ""}})},
      {28, Expected({{"type", "5"},
                     {"uid", ""},
                     {"uid2", "AL5"},
                     {"description", "Door: ON"},
                     {"description2", "Alarm 5"},
                     {"value", ""},
                     {"unit", ""},
                     {"alarm", "1"},
                     {"alarm_state", " ON "}})},
      {29, Expected({{"type", "5"},
                     {"uid", ""},
                     {"uid2", "AL6"},
                     {"description", "AL6: ON"},
                     {"description2", "Alarm 6"},
                     {"value", ""},
                     {"unit", ""},
                     {"alarm", "0"},
                     {"alarm_state", "ON"}})},
      {30, Expected({{"type", "5"},
                     {"uid", ""},
                     {"uid2", "AL7"},
                     {"description", "AL7"},
                     {"description2", "Alarm 7"},
                     {"value", ""},
                     {"unit", ""},
                     {"alarm", "1"},
                     {"alarm_state", ""}})},
      {48, Expected({{"type", "4"},
                     {"description", "R1: Pump 1"},
                     {"description2", "Relay 1"},
                     {"uid", ""},
                     {"uid2", "R1"},
                     {"value", "ON"},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "0"}})},
      {49, Expected({{"type", "4"},
                     {"description", "R2: Pump 2"},
                     {"description2", "Relay 2"},
                     {"uid", ""},
                     {"uid2", "R2"},
                     {"value", "ON"},
                     {"value_bin", "0"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {50, Expected({{"type", "4"},
                     {"description", "R3: Pump 3"},
                     {"description2", "Relay 3"},
                     {"uid", ""},
                     {"uid2", "R3"},
                     {"value", "OFF"},
                     {"value_bin", "1"},
                     {"pulse_width", "500"},
                     {"control", "1"}})},
      {51, Expected({{"type", "4"},
                     {"description", "R4: Pump 4"},
                     {"description2", "Relay 4"},
                     {"uid", ""},
                     {"uid2", "R4"},
                     {"value", "OFF"},
                     {"value_bin", "0"},
                     {"pulse_width", ""},
                     {"control", "1"}})}}},
    {"Vintor",
     "",
     48,
     {"Vintor", "plant-vintor", "00:04:A3:10:00:08", "2.8.7", "Morvent", "ops@plant", "Boiler room", "Hall B", "v-key",
      "90"},
     {{5, Expected({{"type", "6"},
                    {"uid", ""},
                    {"uid2", "CH6"},
                    {"description", "CH6: Line 6"},
                    {"description2", "Channel 6"},
                    {"value", "6.5"},
                    {"value_bin", "ON"},
                    {"unit", "°C"},
                    {"alarm", "0"},
                    {"sen_type", "3"}})},
      {47, Expected({{"type", "5"},
                     {"uid", ""},
                     {"uid2", "AL24"},
                     {"description", "Limit 24"},
                     {"description2", "Alarm 24"},
                     {"value", ""},
                     {"unit", ""},
                     {"alarm", "0"},
                     {"alarm_state", ""}})}}},
    // Flat documents: the model text is the "Device" leaf.
    {"Orvik",
     "",
     10,
     {"Orvik", "orvik-lab", "00:04:A3:10:00:01", "1.0.3", "", "", "", "", "", ""},
     {{0, Expected({{"type", "1"},
                    {"description", "S11: Office"},
                    {"description2", "Temperature1"},
                    {"uid", "Sensor 1 Item 1"},
                    {"uid2", "Sensor 1 Item 1"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "21.4"},
                    {"unit", "°C"},
                    {"alarm", ""}})},
      {1, Expected({{"type", "1"},
                    {"description", "S12: Office"},
                    {"description2", "Humidity1"},
                    {"uid", "Sensor 1 Item 2"},
                    {"uid2", "Sensor 1 Item 2"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "45.5"},
                    {"unit", "%RH"},
                    {"alarm", ""}})},
      {2, Expected({{"type", "1"},
                    {"description", "S21"},
                    {"description2", "Temperature2"},
                    {"uid", "Sensor 2 Item 1"},
                    {"uid2", "Sensor 2 Item 1"},
                    {"sen_type", ""},
                    {"seq", "1"},
                    {"value", "70.3"},
                    {"unit", "°F"},
                    {"alarm", ""}})},
      {3, Expected({{"type", "1"},
                    {"description", "S22"},
                    {"description2", "Humidity2"},
                    {"uid", "Sensor 2 Item 2"},
                    {"uid2", "Sensor 2 Item 2"},
                    {"sen_type", ""},
                    {"seq", "2"},
                    {"value", "---"},
                    {"unit", "%RH"},
                    {"alarm", ""}})},
      {4, Expected({{"type", "2"},
                    {"description", "AI1: Supply"},
                    {"description2", "Analog input 1"},
                    {"uid", ""},
                    {"uid2", "AI1"},
                    {"value", "12.34"},
                    {"unit", "V"},
                    {"multiplier", ""},
                    {"offset", ""},
                    {"alarm", ""}})},
      {5, Expected({{"type", "2"},
                    {"description", "AI2"},
                    {"description2", "Analog input 2"},
                    {"uid", ""},
                    {"uid2", "AI2"},
                    {"value", "---"},
                    {"unit", "V"},
                    {"multiplier", ""},
                    {"offset", ""},
                    {"alarm", ""}})},
      {6, Expected({{"type", "3"},
                    {"description", "DI1: Window"},
                    {"description2", "Digital input 1"},
                    {"uid", ""},
                    {"uid2", "DI1"},
                    {"value", "OPEN"},
                    {"value_bin", "-1"},
                    {"alarm_state", ""},
                    {"alarm", ""}})},
      {7, Expected({{"type", "3"},
                    {"description", "DI2"},
                    {"description2", "Digital input 2"},
                    {"uid", ""},
                    {"uid2", "DI2"},
                    {"value", "OPEN"},
                    {"value_bin", "-1"},
                    {"alarm_state", ""},
                    {"alarm", ""}})},
      // Relay values trimmed but not normalised; a blank control flag is "0", any text "1".
      {8, Expected({{"type", "4"},
                    {"description", "R1: Heater"},
                    {"description2", "Relay 1"},
                    {"uid", ""},
                    {"uid2", "R1"},
                    {"value", "ON"},
                    {"value_bin", "-1"},
                    {"pulse_width", "250"},
                    {"control", "0"}})},
      {9, Expected({{"type", "4"},
                    {"description", "R2"},
                    {"description2", "Relay 2"},
                    {"uid", ""},
                    {"uid2", "R2"},
                    {"value", "on"},
                    {"value_bin", "-1"},
                    {"pulse_width", "250"},
                    {"control", "1"}})}}},
    {"Peltra",
     "",
     9,
     {"Peltra", "peltra", "00:04:A3:10:00:02", "3.2", "", "", "", "", "", ""},
     {{0, Expected({{"type", "3"},
                    {"description", "DI1: Gate"},
                    {"description2", "Digital input 1"},
                    {"uid", ""},
                    {"uid2", "DI1"},
                    {"value", "CLOSED"},
                    {"value_bin", "0"},
                    {"alarm_state", ""},
                    {"alarm", ""}})},
      {1, Expected({{"type", "4"},
                    {"description", "R1: Valve 1"},
                    {"description2", "Relay 1"},
                    {"uid", ""},
                    {"uid2", "R1"},
                    {"value", "ON"},
                    {"value_bin", "-1"},
                    {"pulse_width", ""},
                    {"control", "0"}})},
      {2, Expected({{"type", "4"},
                    {"description", "R2"},
                    {"description2", "Relay 2"},
                    {"uid", ""},
                    {"uid2", "R2"},
                    {"value", "OFF"},
                    {"value_bin", "0"},
                    {"pulse_width", ""},
                    {"control", "0"}})},
      {3, Expected({{"type", "4"},
                    {"description", "R3: Valve 3"},
                    {"description2", "Relay 3"},
                    {"uid", ""},
                    {"uid2", "R3"},
                    {"value", "ON"},
                    {"value_bin", "-1"},
                    {"pulse_width", ""},
                    {"control", "0"}})},
      {4, Expected({{"type", "4"},
                    {"description", "R4: Valve 4"},
                    {"description2", "Relay 4"},
                    {"uid", ""},
                    {"uid2", "R4"},
                    {"value", "ON"},
                    {"value_bin", "-1"},
                    {"pulse_width", ""},
                    {"control", "0"}})},
      {6, Expected({{"type", "4"},
                    {"description", "R6: Valve 6"},
                    {"description2", "Relay 6"},
                    {"uid", ""},
                    {"uid2", "R6"},
                    {"value", "OFF"},
                    {"value_bin", "0"},
                    {"pulse_width", ""},
                    {"control", "0"}})},
      {8, Expected({{"type", "4"},
                    {"description", "R8: Valve 8"},
                    {"description2", "Relay 8"},
                    {"uid", ""},
                    {"uid2", "R8"},
                    {"value", "ON"},
                    {"value_bin", "-1"},
                    {"pulse_width", ""},
                    {"control", "0"}})}}},
};

// GoogleTest builds a new fixture object for every model, so no directory state or captured log
// line passes from one row to the next. Both members exist before the test body builds its
// extractor and outlive it, since the extractor is a local of the body.
class StatusDocument : public testing::TestWithParam<ModelCase> {
 protected:
  // Handed to the extractor's constructor, so it has to be ready before the test body starts; as a
  // fixture member it is.
  TVaskKestroModelPropsDirectory fDir;
  // Has to be in place before the extractor is built, because the document is processed inside the
  // constructor and a line logged there would otherwise be missed by the check at the end of the
  // test.
  LogCapture fLog;
};

// Runs one model from end to end: read the fixture, extract, then check from the general to the
// particular, which is error text, device information, record count, time stamp and finally the
// probed records. ASSERT is used where later lines depend on the result, EXPECT elsewhere, so that
// one run reports as many differences as possible.
TEST_P(StatusDocument, YieldsDeviceInformationAndRecords) {
  const ModelCase& c = GetParam();
  // Lower bound for the record time stamp. It must be taken before the constructor runs, as the
  // stamp is set while the document is being read.
  const TDateTime before = NowUTC();
  // Construction does all the work: there is no separate parse call, and the accessors below only
  // read its results. The fixture file is also loaded within this statement, so its reading time
  // falls inside the before/after window and merely widens it.
  TExtractor extractor(fDir, testsupport::ReadFile(Fixture(c.model + ".xml")), c.deviceName, TExtractor::dtestXML);
  // Upper bound for the stamp. Taking it directly after construction keeps the window narrow; a
  // stamp made later, for example on first access to the records, would fall outside it once the
  // second changes.
  const TDateTime after = NowUTC();

  // Checked first because an error text explains the failures that would follow. The test still
  // goes on, so the information and records obtained despite an error are reported too.
  EXPECT_EQ(extractor.ErrMsg(), "");
  // Together with the lookups below, this proves the key set exactly: ten distinct keys are found
  // and the size is ten, so there can be no eleventh. A different size ends the test here, before
  // any key is looked up.
  ASSERT_EQ(extractor.ControllerInfo().size(), kInfoKeys.size());
  // Each key is looked up by name, so the order in which ControllerInfo() stores its keys does not
  // matter. The key name is added to the message because the two texts alone, often both short or
  // empty, would not tell which entry differs.
  for (std::size_t i = 0; i < kInfoKeys.size(); ++i)
    EXPECT_EQ(extractor.ControllerInfo().at(kInfoKeys[i]), c.info[i]) << kInfoKeys[i];

  // A reference into the extractor, valid here because the extractor lives until the end of the
  // test body.
  const auto& items = extractor.Items();
  // Must be fatal: items.front() below is undefined on an empty list, and the probe positions make
  // sense only for the expected length. Every row expects at least six records, so passing this
  // line guarantees a first one. The cast avoids comparing a signed with an unsigned number.
  ASSERT_EQ(static_cast<int>(items.size()), c.records);

  // Every record carries the document's one UTC time stamp, taken while it was read.
  const std::string ts = items.front()->TS();
  // Receives the parsed time; the start value keeps it defined, but the assertion below ends the
  // test if parsing fails, so it is not compared in that case.
  TDateTime stamp = 0;
  // Checks the format as well as the presence of the stamp: an empty or differently written text
  // stops the test, and the text itself is shown in the message.
  ASSERT_TRUE(TryParseDBTimestamp(ts, stamp)) << ts;
  // Times are counted in days, so 1.0 / 86400 is one second. If reading began at 10:00:00.7 and
  // the text says 10:00:00, the stamp lies 0.7 seconds before the lower bound; without the
  // allowance the test would fail depending on the moment it was started.
  EXPECT_GE(stamp, before - 1.0 / 86400);  // the text holds whole seconds
  // No allowance is needed on this side, because cutting off the fraction of a second can only
  // move the stamp back. A stamp rounded up or taken in local time ahead of UTC would be caught
  // here.
  EXPECT_LE(stamp, after);
  // Compares texts, not parsed times, so the first record's checks against the window hold for all
  // records. A stamp taken separately for each record would differ whenever the second changed
  // during the reading.
  for (const auto& item : items) EXPECT_EQ(item->TS(), ts) << item->UID2();

  // Every probe is run even after a mismatch, since the comparison below is not fatal; a model
  // with several wrong records lists all of them.
  for (const Probe& probe : c.probes) {
    // Adds the position to any failure inside this round of the loop. It is needed because the
    // comparison prints only the two field sets, and many records of one kind look alike.
    SCOPED_TRACE("record " + std::to_string(probe.index));
    // Takes a copy of the fields, since the next line changes it. The position is looked up with
    // at(), so a probe beyond the end raises an exception that GoogleTest reports, instead of
    // reading foreign memory.
    Fields actual = FieldsOf(*items.at(static_cast<std::size_t>(probe.index)));
    // The real stamp depends on when the test runs and cannot stand in a table, so a fixed text
    // replaces it. The assignment would also create the entry if it were absent, which is why the
    // stamp has its own checks above.
    actual["ts"] = "<ts>";
    // Whole sets are compared, so a field that belongs to another kind of record, such as a
    // "multiplier" on a relay, is a failure too.
    EXPECT_EQ(actual, probe.fields);
  }
  // Reading a complete document of a known model must not log anything. It comes last so that it
  // covers the construction and all the accessors used above.
  EXPECT_TRUE(fLog.Lines().empty());
}

// Makes one test per row, named after the model, for example
// Models/StatusDocument.YieldsDeviceInformationAndRecords/Tavrel, so a single model can be
// selected with a filter. GoogleTest rejects duplicate or invalid names when it registers the
// tests. Without the naming function the rows would carry bare indexes that change when a row is
// inserted.
INSTANTIATE_TEST_SUITE_P(Models, StatusDocument, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<ModelCase>& info) { return info.param.model; });

// The records of every kind come in one fixed order, and their keys are unique within the controller.
TEST(StatusDocumentOrder, TavrelKeysRunSensorsThenInputsThenRelays) {
  // A plain test without a fixture, so it makes its own directory; declared first, it is destroyed
  // after the extractor that was given it.
  TVaskKestroModelPropsDirectory dir;
  TExtractor extractor(dir, testsupport::ReadFile(Fixture("Tavrel.xml")), "", TExtractor::dtestXML);
  // The keys are collected exactly in the order of Items(); they are not sorted, since the order
  // is what the test is about.
  std::vector<std::string> keys;
  for (const auto& item : extractor.Items()) keys.push_back(item->UID2());
  std::vector<std::string> expected;
  // Sensor keys count both parts from zero, while the descriptions count from one: "Sensor0_1" is
  // the record described as S12, sensor 1 item 2. The item index runs fastest, so both items of a
  // sensor stand next to each other. This gives 8 * 2 = 16 keys.
  for (int n = 0; n < 8; ++n)
    for (int k = 0; k < 2; ++k) expected.push_back("Sensor" + std::to_string(n) + "_" + std::to_string(k));
  // Input and relay keys count from one, unlike the sensor keys. The kinds are the outer loop, so
  // AI1 to AI4 come before DI1 to DI4 and then R1 to R4: 12 more keys, 28 together.
  for (const char* kind : {"AI", "DI", "R"})
    for (int j = 1; j <= 4; ++j) expected.push_back(kind + std::to_string(j));
  // One comparison covers order, completeness and uniqueness: the expected keys are all different,
  // so a doubled or missing key cannot match.
  EXPECT_EQ(keys, expected);
}

// Vintor's 48 records must equal the first 48 of Ulmera, field by field. Only the relays, which
// Ulmera has at positions 48 to 51, stay outside the comparison. A change to the reading of
// channels or alarms for one of the two models therefore shows up here, also at positions that
// have no probe.
TEST(StatusDocumentOrder, VintorChannelsAndAlarmsMatchUlmeraOnes) {
  TVaskKestroModelPropsDirectory dir;
  TExtractor ulmera(dir, testsupport::ReadFile(Fixture("Ulmera.xml")), "", TExtractor::dtestXML);
  TExtractor vintor(dir, testsupport::ReadFile(Fixture("Vintor.xml")), "", TExtractor::dtestXML);
  // Fatal, because the loop below runs over Vintor's records: with an empty list it would compare
  // nothing and pass. It also keeps the index below 48, within the 52 records expected of Ulmera.
  ASSERT_EQ(vintor.Items().size(), 48u);
  for (std::size_t i = 0; i < vintor.Items().size(); ++i) {
    // Both are copies, so removing the stamp below leaves the records themselves untouched.
    Fields u = FieldsOf(*ulmera.Items()[i]), v = FieldsOf(*vintor.Items()[i]);
    // The two documents are read one after the other and a second may pass between them, so equal
    // stamps cannot be expected.
    u.erase("ts");
    v.erase("ts");
    // The position is enough to find the record: 0 to 23 are channels and 24 to 47 alarms, so 30
    // means alarm 7.
    EXPECT_EQ(v, u) << i;
  }
}

// ---- Edge cases on small documents ----

std::string Element(const std::string& name, const std::string& body) {
  // Joins the texts without escaping, so the body may itself be markup and elements can be nested
  // by calling this repeatedly. The same holds for plain text: a "<" or "&" in it would become
  // part of the markup. An empty body gives a start and an end tag with nothing between, not the
  // short form.
  return "<" + name + ">" + body + "</" + name + ">";
}

// A block of numbered elements, each with the leaves that a walk reads.
std::string SensorBlock(const std::vector<std::string>& names) {
  // Names are taken as given and in the given order, including repeated, misspelt or out-of-range
  // ones. That is what lets the walk tests build documents with gaps and swaps from a simple list.
  std::string body;
  for (const std::string& name : names)
    body += Element(name, "<description/><id/><item1><value>1</value></item1><item2/><item3/>");
  // The block begins with the three characters "<S>". Some cases below cut them off with substr(3)
  // to put their own opening and a stray node in front, so giving the element a longer name or an
  // attribute would break those documents.
  return Element("S", body);
}
// Builds both the channel and the alarm block: the first argument names the enclosing element,
// "CH" or "AL", and the list names its members. The two are passed separately because the tests
// also need members whose number is out of order, repeated or written with a leading zero.
std::string ChannelBlock(const std::string& block, const std::vector<std::string>& names) {
  std::string body;
  // Channels and alarms get the same two leaves. The walk tests compare only keys, so fixed
  // contents are enough and each record differs from the others by its name alone.
  for (const std::string& name : names) body += Element(name, "<type>1</type><alarmbin>0</alarmbin>");
  return Element(block, body);
}
// Both ends are included: Numbered("S", 2, 8) gives the seven names S2 to S8. If from is greater
// than to, the result is empty.
std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int n = from; n <= to; ++n) names.push_back(prefix + std::to_string(n));
  return names;
}

// The smallest document of the nested form: the model name stands in DeviceInfo/DeviceName, and
// the blocks follow directly under Monitor. Orvik and Peltra use the flat form with a "Device"
// leaf instead, so tests for those two write their documents out by hand.
std::string Nested(const std::string& model, const std::string& body) {
  return "<Monitor><DeviceInfo><DeviceName>" + model + "</DeviceName></DeviceInfo>" + body + "</Monitor>";
}
// A nested document that also carries a post period. Every Ulmera and Vintor document of the edge
// cases is built through it. The added element comes after the body, so it does not disturb the
// order of the blocks under test.
std::string Channels(const std::string& model, const std::string& body) {
  return Nested(model, body + "<HTTPPost><PostPeriod>60</PostPeriod></HTTPPost>");
}

// Base of the tests on small documents. Its helpers build a fresh extractor for every text they
// are given, so the cases of one table share nothing but the model directory and the log capture,
// and one case's document cannot influence the next.
class StatusEdgeCases : public testing::Test {
 protected:
  // The keys of the records of one kind, in order.
  std::vector<std::string> KeysOfType(const std::string& xml, const std::string& type) {
    // The extractor ends with this call, so the helper returns copies of the keys and nothing that
    // refers to its records.
    TExtractor extractor(fDir, xml, "", TExtractor::dtestXML);
    // An incomplete or disordered document is not an error, so each text passed in must leave the
    // error empty. The check is not fatal: a function that returns a value cannot use the fatal
    // assertions.
    EXPECT_EQ(extractor.ErrMsg(), "");
    std::vector<std::string> keys;
    // Filters by the text of the "type" property. As the model table shows, "1" is a sensor item,
    // "2" an analog input, "3" a digital input, "4" a relay, "5" an alarm and "6" a channel. The
    // order of Items() is kept, so callers can check the order within a kind.
    for (const auto& item : extractor.Items())
      if (item->GetPropValue("type") == type) keys.push_back(item->UID2());
    return keys;
  }
  // The record of that key.
  Fields Record(const std::string& xml, const std::string& uid2) {
    // Each call reads the whole document again, even when several cases use the same text; it
    // keeps the cases independent at little cost, as the documents are tiny.
    TExtractor extractor(fDir, xml, "", TExtractor::dtestXML);
    EXPECT_EQ(extractor.ErrMsg(), "");
    // Stops at the first record with that key and returns its fields as a copy, which the caller
    // may change.
    for (const auto& item : extractor.Items())
      if (item->UID2() == uid2) return FieldsOf(*item);
    // A missing record is reported here by its key, as the empty set returned below would
    // otherwise only appear as a puzzling difference in the caller.
    ADD_FAILURE() << "no record " << uid2;
    // The empty set cannot equal an expected record, so the caller's comparison fails as well and
    // adds the name of the case.
    return {};
  }

  TVaskKestroModelPropsDirectory fDir;
  LogCapture fLog;
};

// Numbered elements are found by their names: a gap, a swap, a repeat or a stray node costs only itself, the first
// of repeated ones counts, and names beyond the model's readers are skipped.
TEST_F(StatusEdgeCases, NumberedWalksFindEachMemberByName) {
  // One walk to check: the document, the kind to pick out and the keys that must result. The name
  // appears only in the failure message.
  struct Case {
    std::string name, xml, type;
    std::vector<std::string> keys;
  };
  // Despite the names, eightSensors holds only the second half, Sensor4_0 to Sensor7_1, until the
  // insert further down completes it. The lines between rely on that.
  std::vector<std::string> eightSensors, fourSensors;
  // Sorts each key into one of the two lists by its sensor: 0 to 3 go to fourSensors, 4 to 7 to
  // the other. Each ends up with 4 * 2 = 8 keys.
  for (int n = 0; n < 8; ++n)
    for (int k = 0; k < 2; ++k)
      (n < 4 ? fourSensors : eightSensors).push_back("Sensor" + std::to_string(n) + "_" + std::to_string(k));
  // Leaves out the two items of the first sensor, which gives the six keys Sensor1_0 to Sensor3_1,
  // as expected when S1 is missing.
  const std::vector<std::string> laterSensors(fourSensors.begin() + 2, fourSensors.end());
  // Evaluated at once, while eightSensors still holds only its second half: 6 + 8 = 14 keys for
  // the seven sensors S2 to S8. Moved below the insert, it would give 6 + 16 = 22 keys with
  // repeats.
  const std::vector<std::string> s2ToS8 = [&] {
    std::vector<std::string> keys(laterSensors);
    keys.insert(keys.end(), eightSensors.begin(), eightSensors.end());
    return keys;
  }();
  // Completes the list to the 16 keys of all eight sensors in ascending order. It must come after
  // s2ToS8 has been built and before the table below copies the list.
  eightSensors.insert(eightSensors.begin(), fourSensors.begin(), fourSensors.end());
  // The expected keys follow the number in the name, not the position in the document: CH2 before
  // CH1 still gives CH1, CH2, and S3 after a misnamed "s2" stays Sensor2_0 and does not move up to
  // Sensor1_0. Names must match exactly, including case, so "CH01" does not count as CH1. The
  // upper limits come from the model: S9 is left out for Tavrel, S5 for Wexal, and number 25 for
  // channels and alarms.
  const std::vector<Case> cases = {
      {"Tavrel S1 S2 S4 S3", Nested("Tavrel", SensorBlock({"S1", "S2", "S4", "S3"})), "1", fourSensors},
      {"Tavrel S2 to S8", Nested("Tavrel", SensorBlock(Numbered("S", 2, 8))), "1", s2ToS8},
      {"Tavrel S1 to S9", Nested("Tavrel", SensorBlock(Numbered("S", 1, 9))), "1", eightSensors},
      {"Wexal S1 to S5", Nested("Wexal", SensorBlock(Numbered("S", 1, 5))), "1", fourSensors},
      {"comment before S1",
       Nested("Rasmet", "<S><!-- first -->" + SensorBlock({"S1"}).substr(3)),
       "1",
       {"Sensor0_0", "Sensor0_1"}},
      {"count element and instruction before S1",
       Nested("Wexal", "<S><count>2</count><?note x?>" + SensorBlock({"S1", "S2"}).substr(3)),
       "1",
       {"Sensor0_0", "Sensor0_1", "Sensor1_0", "Sensor1_1"}},
      {"misnamed s2",
       Nested("Sorvan", SensorBlock({"S1", "s2", "S3"})),
       "1",
       {"Sensor0_0", "Sensor0_1", "Sensor2_0", "Sensor2_1"}},
      {"Quillon S1 S2",
       Nested("Quillon", SensorBlock({"S1", "S2"})),
       "1",
       {"Sensor0_0", "Sensor0_1", "Sensor0_2", "Sensor1_0", "Sensor1_1", "Sensor1_2"}},
      {"Ulmera CH1 CH2 CH4", Channels("Ulmera", ChannelBlock("CH", {"CH1", "CH2", "CH4"})), "6", {"CH1", "CH2", "CH4"}},
      {"Ulmera CH2 CH1", Channels("Ulmera", ChannelBlock("CH", {"CH2", "CH1"})), "6", {"CH1", "CH2"}},
      {"Ulmera CH2 repeated", Channels("Ulmera", ChannelBlock("CH", {"CH1", "CH2", "CH2", "CH3"})), "6",
       Numbered("CH", 1, 3)},
      {"leading zero", Channels("Ulmera", ChannelBlock("CH", {"CH01", "CH2"})), "6", {"CH2"}},
      {"alarms after a swapped CH",
       Channels("Ulmera", ChannelBlock("CH", {"CH2", "CH1"}) + ChannelBlock("AL", {"AL1"})),
       "5",
       {"AL1"}},
      {"Ulmera CH1 to CH25", Channels("Ulmera", ChannelBlock("CH", Numbered("CH", 1, 25))), "6", Numbered("CH", 1, 24)},
      {"Vintor AL1 to AL25", Channels("Vintor", ChannelBlock("AL", Numbered("AL", 1, 25))), "5", Numbered("AL", 1, 24)},
      {"Vintor AL1 AL3 AL2", Channels("Vintor", ChannelBlock("AL", {"AL1", "AL3", "AL2"})), "5", Numbered("AL", 1, 3)},
  };
  // The list is compared whole, so both a lost member and one that should have been skipped are
  // found. All cases run, and the name tells which document was at fault.
  for (const Case& c : cases) EXPECT_EQ(KeysOfType(c.xml, c.type), c.keys) << c.name;
}

// An input, relay or sensor element that is present but empty gives a record of empty texts; one the document
// lacks gives none, so that no state is invented for it.
TEST_F(StatusEdgeCases, EmptyElementsGiveRecordsOfEmptyTextsMissingOnesNone) {
  // The key selects one record of the document, so one text can serve several cases, as the Tavrel
  // one below does for three kinds.
  struct Case {
    std::string name, xml, uid2;
    Fields fields;
  };
  // Only the fourth member of each block is present, so the test also shows that numbers 1 to 3
  // are not needed to reach it.
  const std::string tavrel = Nested("Tavrel", "<AI><AI4/></AI><DI><DI4/></DI><R><R4/></R>");
  // What an empty element yields depends on the model. Relays of most models become "OFF", but
  // Sorvan passes the text on as sent, so its value stays empty. The missing control flag reads as
  // "1" for Tavrel, Sorvan and Ulmera, and as "0" for Yastel and Peltra. Empty analog and sensor
  // values become "---". With no label in the document, the description is just the short code,
  // for example "AI4" without a colon.
  const std::vector<Case> cases = {
      {"analog input", tavrel, "AI4",
       Expected({{"type", "2"},
                 {"description", "AI4"},
                 {"description2", "Analog input 4"},
                 {"uid", ""},
                 {"uid2", "AI4"},
                 {"value", "---"},
                 {"alarm", "0"}})},
      {"digital input", tavrel, "DI4",
       Expected({{"type", "3"},
                 {"description", "DI4"},
                 {"description2", "Digital input 4"},
                 {"uid", ""},
                 {"uid2", "DI4"},
                 {"value_bin", "0"},
                 {"alarm", "0"}})},
      {"relay", tavrel, "R4",
       Expected({{"type", "4"},
                 {"description", "R4"},
                 {"description2", "Relay 4"},
                 {"uid", ""},
                 {"uid2", "R4"},
                 {"value", "OFF"},
                 {"value_bin", "0"},
                 {"control", "1"}})},
      {"Sorvan relay", Nested("Sorvan", "<R><R3/></R>"), "R3",
       Expected({{"type", "4"},
                 {"description", "R3"},
                 {"description2", "Relay 3"},
                 {"uid", ""},
                 {"uid2", "R3"},
                 {"value", ""},
                 {"value_bin", "0"},
                 {"control", "1"}})},
      {"Yastel relay", Nested("Yastel", "<R><R4/></R>"), "R4",
       Expected({{"type", "4"},
                 {"description", "R4"},
                 {"description2", "Relay 4"},
                 {"uid", ""},
                 {"uid2", "R4"},
                 {"value", "OFF"},
                 {"value_bin", "0"},
                 {"control", "0"}})},
      {"Peltra relay", "<Monitor><Device>Peltra</Device><Relay8/></Monitor>", "R8",
       Expected({{"type", "4"},
                 {"description", "R8"},
                 {"description2", "Relay 8"},
                 {"uid", ""},
                 {"uid2", "R8"},
                 {"value", "OFF"},
                 {"value_bin", "0"},
                 {"control", "0"}})},
      {"Peltra input", "<Monitor><Device>Peltra</Device><DigitalInput/></Monitor>", "DI1",
       Expected({{"type", "3"},
                 {"description", "DI1"},
                 {"description2", "Digital input 1"},
                 {"uid", ""},
                 {"uid2", "DI1"},
                 {"value", "CLOSED"},
                 {"value_bin", "0"}})},
      {"Ulmera relay", Channels("Ulmera", "<R><R2/></R>"), "R2",
       Expected({{"type", "4"},
                 {"description", "R2"},
                 {"description2", "Relay 2"},
                 {"uid", ""},
                 {"uid2", "R2"},
                 {"value", "OFF"},
                 {"value_bin", "0"},
                 {"control", "1"}})},
      {"Orvik sensor", "<Monitor><Device>Orvik</Device><Temperature2/></Monitor>", "Sensor 2 Item 1",
       Expected({{"type", "1"},
                 {"description", "S21"},
                 {"description2", "Temperature2"},
                 {"uid", "Sensor 2 Item 1"},
                 {"uid2", "Sensor 2 Item 1"},
                 {"sen_type", ""},
                 {"seq", "1"},
                 {"value", "---"}})},
  };
  for (const Case& c : cases) {
    // A copy that can be changed. If the record is missing, it is an empty set, and the comparison
    // below then fails on all the expected fields.
    Fields actual = Record(c.xml, c.uid2);
    // As in the model test, the stamp varies from run to run and is replaced by the fixed text;
    // its value is checked there and not here.
    actual["ts"] = "<ts>";
    EXPECT_EQ(actual, c.fields) << c.name;
  }
  // The same documents without the elements: nothing is read, so nothing is stored or shown as a state.
  const std::vector<std::pair<std::string, std::string>> without = {
      {Nested("Tavrel", ""), "1 2 3 4 5 6"},
      {Nested("Tavrel", "<S><S1/></S><AI/><DI><DI9/></DI><R/>"), "1 2 3 4 5 6"},
      {Nested("Sorvan", ""), "4"},
      {Nested("Yastel", "<S/>"), "1 4"},
      {"<Monitor><Device>Peltra</Device><ID>p</ID></Monitor>", "3 4"},
      {Channels("Ulmera", ""), "4 5 6"},
      {"<Monitor><Device>Orvik</Device><ID>o</ID></Monitor>", "1 2 3 4"},
  };
  // The second text of each pair names the record types the model could have given and is used
  // only in the message. The second Tavrel document is the least obvious: S1 is there but has no
  // item elements, AI and R are empty blocks, and DI9 lies beyond the four digital inputs, so it
  // yields nothing either. By contrast, an empty item element, as SensorBlock writes it, does give
  // a record.
  for (const auto& [xml, types] : without) {
    TExtractor extractor(fDir, xml, "", TExtractor::dtestXML);
    // The whole list must be empty, not just the kinds named, so a record of an unexpected kind is
    // found too. The document is printed because these cases have no name of their own.
    EXPECT_TRUE(extractor.Items().empty()) << xml << " (kinds " << types << ")";
    // Missing blocks are a normal condition: an empty record list must not come with an error
    // text.
    EXPECT_EQ(extractor.ErrMsg(), "");
  }
}

// Which relays carry a control flag, and how it is read.
TEST_F(StatusEdgeCases, RelayControlRule) {
  // The control text as it stands in the document and the flag expected from it; the model decides
  // which rule applies and which form of document is built.
  struct Case {
    std::string model, control, expected;
  };
  // Three rules are covered. For Tavrel, Rasmet, Sorvan and Ulmera the flag is "0" only if the
  // trimmed text is exactly "0"; "00", "x" and an empty text all give "1". Yastel does not read
  // the element, so both "1" and "0" give "0". Orvik looks only at whether there is text: blank
  // gives "0" and anything else "1". The same "0" in the document therefore means "0" for Tavrel
  // but "1" for Orvik.
  const std::vector<Case> cases = {
      {"Tavrel", "0", "0"},   {"Tavrel", "00", "1"}, {"Tavrel", "1", "1"}, {"Tavrel", "", "1"},
      {"Tavrel", " 0 ", "0"}, {"Rasmet", "0", "0"},  {"Sorvan", "x", "1"}, {"Ulmera", "0", "0"},
      {"Ulmera", "00", "1"},  {"Ulmera", "", "1"},   {"Yastel", "1", "0"}, {"Yastel", "0", "0"},
      {"Orvik", "", "0"},     {"Orvik", "0", "1"},   {"Orvik", " ", "0"},  {"Orvik", "no", "1"},
  };
  for (const Case& c : cases) {
    std::string xml;
    // The flat form keeps relay and flag as two neighbouring leaves, Relay1 and Relay1Control,
    // while the nested forms put the flag inside R1. Relay1 has to be present, since a relay
    // without its element gives no record and there would be no flag to compare.
    if (c.model == "Orvik")
      xml = "<Monitor><Device>Orvik</Device><Relay1>OFF</Relay1><Relay1Control>" + c.control +
            "</Relay1Control></Monitor>";
    else if (c.model == "Ulmera")
      xml = Channels(c.model, "<R><R1><control>" + c.control + "</control></R1></R>");
    else
      xml = Nested(c.model, "<R><R1><control>" + c.control + "</control></R1></R>");
    // Uses [] on the returned temporary set, so an absent "control" field appears as an empty
    // text. That matches neither "0" nor "1" and fails the case. The quotes in the message make
    // blanks in the input visible.
    EXPECT_EQ(Record(xml, "R1")["control"], c.expected) << c.model << " \"" << c.control << '"';
  }
}

// The Wexal device reports its push period in minutes; the key holds seconds.
TEST_F(StatusEdgeCases, WexalPushPeriodInMinutes) {
  // Both values are texts, as the key itself holds text; comparing them this way also rules out a
  // different notation, such as a decimal point or an exponent for the large number.
  struct Case {
    std::string period, seconds;
  };
  // The text must be a whole number from its first to its last character: blanks on either side, a
  // fraction or letters give 0, just like an empty text. Valid numbers are multiplied by 60 and
  // keep their sign, so "5" gives 300 and "-2" gives -120. The last case, 99999999 * 60 =
  // 5999999940, exceeds the 32-bit range of 2147483647, so the product needs a wider type.
  for (const Case& c : std::vector<Case>{{"5", "300"},
                                         {"0", "0"},
                                         {"abc", "0"},
                                         {"", "0"},
                                         {" 5", "0"},
                                         {"5 ", "0"},
                                         {"2.5", "0"},
                                         {"-2", "-120"},
                                         {"99999999", "5999999940"}}) {
    // The document has no sensor, input or relay, so only the device information is of interest
    // here. The helpers of the fixture return records and cannot be used, which is why the
    // extractor is built directly.
    TExtractor extractor(fDir, Nested("Wexal", "<HTTPPush><PushPeriod>" + c.period + "</PushPeriod></HTTPPush>"), "",
                         TExtractor::dtestXML);
    // The key must be present even when the period is unusable; the result is then the text "0"
    // and not an empty one. The quoted input in the message tells " 5" from "5 ".
    EXPECT_EQ(extractor.ControllerInfo().at("refresh_interval"), c.seconds) << '"' << c.period << '"';
  }
}

}  // namespace
