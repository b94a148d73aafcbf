#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "devices/Controllers.DataExtractor.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "vask/Logger.h"

using TExtractor = TVaskKestroControllerDataExtractor;
using Fields = std::map<std::string, std::string>;

inline std::string Fixture(const std::string& name) { return std::string(KORVANE_MODEL_SAMPLES) + "/" + name; }

// Every property of a record, the registered ones included.
template <class Record>
Fields FieldsOf(const Record& record) {
  Fields fields;
  std::string name, value;
  for (int i = 0; record.GetProp(i, name, value); ++i) fields[name] = value;
  return fields;
}

// What a record must hold: the registered properties empty, then the given ones; "ts" is the document's
// time stamp, which the tests write as "<ts>".
inline Fields Expected(std::initializer_list<std::pair<const std::string, std::string>> given) {
  Fields fields;
  for (const char* name :
       {"id", "item_id", "seq", "value", "value_bin", "unit", "multiplier", "offset", "pulse_width", "control", "alarm",
        "alarm_state", "min", "max", "hys", "ts", "item_description", "controller_id", "controller_name"})
    fields[name] = "";
  for (const auto& [key, value] : given) fields[key] = value;
  fields["ts"] = "<ts>";
  return fields;
}

// Keeps the lines the logger is given while it lives, and the data folder of the log file in a temporary
// folder.
class LogCapture {
 public:
  LogCapture() : fEnv("KORVANE_DATA", fDir.Str()) {}

  std::vector<std::string> Lines() { return fCapture.Lines(); }

 private:
  testsupport::TempDir fDir;
  testsupport::ScopedEnv fEnv;
  testsupport::LogCapture fCapture;  // last: flushed before the data folder goes
};
