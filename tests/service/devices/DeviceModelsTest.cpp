// Every row of the device-model table against the model's fixtures, its readers, the command translation and the
// simulated device: a row that disagrees with any of them fails under the model's name.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ExtractorTestSupport.h"
#include "SimDataLog.h"
#include "SimDocument.h"
#include "SimModels.h"
#include "TestSupport.h"
#include "bindings/DeviceModels.h"
#include "bindings/XmlBinding.h"
#include "devices/Classes.ControllerCMDAdapter.h"
#include "devices/Models.ControllerCMD.h"

namespace {

struct ModelCase {
  std::size_t index;
  std::string deviceName;  // the model's name, or with its variant's suffix

  const TDeviceModel& Row() const { return DeviceModels[index]; }
  friend std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.deviceName; }
};

std::vector<ModelCase> EveryModelAndVariant() {
  std::vector<ModelCase> cases;
  for (std::size_t i = 0; i < DeviceModels.size(); ++i) {
    cases.push_back({i, std::string(DeviceModels[i].name)});
    if (!DeviceModels[i].variant.suffix.empty())
      cases.push_back({i, std::string(DeviceModels[i].name) + std::string(DeviceModels[i].variant.suffix)});
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<ModelCase>& info) {
  std::string name = info.param.deviceName;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class DeviceModelRow : public testing::TestWithParam<ModelCase> {
 protected:
  // The translation of a unified command for the device, or nullopt when the model cannot take it.
  std::optional<std::string> Translate(const std::string& unified) {
    const auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(fDir);
    cmd->SetPropValue("cmd", unified);
    if (!TVaskKestroControllerCMDAdapter::TranslateCMD(GetParam().deviceName, *cmd)) return std::nullopt;
    return cmd->TranslatedCMD();
  }
  // What the simulated device makes of the translated request.
  std::optional<TSimCommand> Device(const std::string& request) {
    const std::optional<TSimModel> model = SimModelFromName(GetParam().Row().name);
    if (!model) return std::nullopt;
    return ParseSimCommand(SimModelTraits(*model, GetParam().deviceName), request);
  }

  TVaskKestroModelPropsDirectory fDir;
};

TEST_P(DeviceModelRow, IsRecognisedFromItsOwnDocument) {
  const ModelCase& c = GetParam();
  EXPECT_EQ(TExtractor::RecognizeModel(c.deviceName), c.index);
  TExtractor extractor(fDir, testsupport::ReadFile(Fixture(std::string(c.Row().name) + ".xml")), "",
                       TExtractor::dtestXML);
  EXPECT_EQ(extractor.ErrMsg(), "");
  EXPECT_EQ(TExtractor::RecognizeModel(extractor.DeviceName()), c.index) << extractor.DeviceName();
  std::map<std::string, int> kinds;
  for (const auto& item : extractor.Items()) ++kinds[FieldsOf(*item)["type"]];
  EXPECT_EQ(kinds["4"], c.Row().commands.relays) << "relay records";
  if (c.Row().io.items > 0) {
    EXPECT_EQ(kinds["2"], c.Row().io.analogInputs) << "analog inputs";
    EXPECT_EQ(kinds["3"], c.Row().io.digitalInputs) << "digital inputs";
  }
  if (c.Row().io.items > 0 || c.Row().io.relays > 0) {
    EXPECT_EQ(kinds["4"], c.Row().io.relays) << "relays";
  }
}

// A flat document's row names the leaves of its reading points, and they are children of the root of the model's
// template document (which holds every element once); the row of a nested or channel document names none.
TEST_P(DeviceModelRow, NamesTheLeavesOfItsFlatDocument) {
  const TDeviceModel& row = GetParam().Row();
  const IXMLDocumentPtr doc = LoadXMLData(testsupport::ReadFile(Fixture(std::string(row.name) + ".template.xml")));
  TXMLNodeList& leaves = doc->DocumentElement()->ChildNodes();
  EXPECT_EQ(leaves.FindNode("Device") != nullptr, !row.flat.points.empty()) << "a flat document names its Device";
  std::vector<std::string_view> named;
  for (const TFlatPoint& point : row.flat.points) {
    named.insert(named.end(), {point.value, point.description});
    if (!point.control.empty()) named.push_back(point.control);
  }
  if (!row.flat.pulseWidth.empty()) named.push_back(row.flat.pulseWidth);
  for (const std::string_view leaf : named) EXPECT_NE(leaves.FindNode(leaf), nullptr) << leaf;
}

// The model's data-log fixture and the simulated device's log both read to rows; a model without a log reads none.
TEST_P(DeviceModelRow, ReadsItsDataLog) {
  const ModelCase& c = GetParam();
  const std::string fixture = Fixture(std::string(c.Row().name) + ".csv");
  ASSERT_EQ(std::filesystem::exists(fixture), c.Row().log.Kept());
  const std::optional<TSimModel> model = SimModelFromName(c.Row().name);
  ASSERT_TRUE(model);
  EXPECT_EQ(SimDataLogFields(*model), c.Row().log.Kept() ? c.Row().log.Fields() : 0);
  if (!c.Row().log.Kept()) return;

  const auto countRows = [&](const std::string& file) {
    std::size_t rows = 0, lines = 0;
    TExtractor::ReadDataLog(file, c.deviceName, [&](TDateTime, std::vector<TVaskKestroItemDataRecord>& r) {
      ++lines;
      rows += r.size();
    });
    return std::pair{lines, rows};
  };
  const auto [lines, rows] = countRows(fixture);
  EXPECT_GT(lines, 0u);
  EXPECT_GT(rows, 0u);

  testsupport::TempDir dir;
  TSimState state;
  state.model = *model;
  state.relays.assign(static_cast<std::size_t>(c.Row().commands.relays), TSimRelay::Off);
  const std::string simulated = dir.Str() + "/log.csv";
  testsupport::WriteFile(simulated,
                         BuildSimDataLog(state, 3, std::chrono::system_clock::now(), std::chrono::minutes(1)));
  const int points = c.Row().log.Points() + c.Row().log.analogInputs + c.Row().log.digitalInputs + c.Row().log.relays +
                     c.Row().log.alarms;
  EXPECT_EQ(countRows(simulated), (std::pair<std::size_t, std::size_t>{3, 3 * static_cast<std::size_t>(points)}));
}

// A relay switched on and off, and pulsed, at the ends of the model's range and beyond, the period and the end of
// the push dialogue: the translation gives what the simulated device takes, or nothing where the model has none.
TEST_P(DeviceModelRow, TranslatesCommandsTheDeviceTakes) {
  const ModelCase& c = GetParam();
  const TCommandRules rules = c.Row().CommandsFor(c.deviceName);
  const int last = rules.relays;
  for (const auto& [unified, on, relay] : std::vector<std::tuple<std::string, bool, int>>{
           {"r1=1", true, 1}, {"r1=0", false, 1}, {"r" + std::to_string(last) + "=1", true, last}}) {
    SCOPED_TRACE(unified);
    const std::optional<std::string> request = Translate(unified);
    ASSERT_EQ(request.has_value(), rules.switchForm != TSwitchForm::None && relay >= 1);
    if (!request) continue;
    const std::optional<TSimCommand> command = Device(*request);
    ASSERT_TRUE(command) << *request;
    EXPECT_EQ(command->kind, TSimCommand::TKind::Switch);
    EXPECT_EQ(command->on, on);
    EXPECT_EQ(command->relayMask, 1u << (relay - 1));
  }
  EXPECT_FALSE(Translate("r" + std::to_string(last + 1) + "=1"));
  EXPECT_FALSE(Translate("rpl" + std::to_string(last + 1) + "=500"));

  const std::optional<std::string> pulse = Translate("rpl1=500");
  ASSERT_EQ(pulse.has_value(), rules.pulseForm != TPulseForm::None);
  if (pulse) {
    const std::optional<TSimCommand> command = Device(*pulse);
    ASSERT_TRUE(command) << *pulse;
    EXPECT_EQ(command->kind, TSimCommand::TKind::Pulse);
    EXPECT_EQ(command->relayMask, 1u);
  }

  const std::optional<std::string> period = Translate("pp=300");
  ASSERT_EQ(period.has_value(), rules.periodForm != TPeriodForm::None);
  EXPECT_EQ(TVaskKestroControllerCMDAdapter::SupportsPPCMD(c.deviceName), period.has_value());
  if (period) {
    const std::optional<TSimCommand> command = Device(*period);
    ASSERT_TRUE(command) << *period;
    EXPECT_EQ(command->kind, TSimCommand::TKind::Period);
    EXPECT_EQ(command->periodSeconds, 300);
  }

  const std::optional<std::string> fin = Translate("FIN");
  ASSERT_EQ(fin.has_value(), rules.fin);
  if (fin) {
    EXPECT_TRUE(Device(*fin));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceModelRow, testing::ValuesIn(EveryModelAndVariant()), CaseName);

}  // namespace
