#include "framework/Models.Base.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "firebird/DataRow.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/JsonWriter.h"
#include "framework/Props.Factory.h"
#include "vask/TextUtils.h"

namespace {

// Compact text; a value that is not valid UTF-8 is written with replacement characters rather than making
// the whole answer fail.
std::string CompactText(const nlohmann::ordered_json& aJson) {
  return aJson.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// -1, 0 or 1 as a is below, equal to or above b.
template <class T>
int Compare(const T& a, const T& b) {
  return (b < a) - (a < b);
}

}  // namespace

std::string JsonMemberText(const nlohmann::ordered_json& aValue) {
  switch (aValue.type()) {
    case nlohmann::ordered_json::value_t::string: return aValue.get<std::string>();
    case nlohmann::ordered_json::value_t::number_integer: return std::to_string(aValue.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: return std::to_string(aValue.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float: return FormatDouble(aValue.get<double>());
    case nlohmann::ordered_json::value_t::boolean: return aValue.get<bool>() ? "true" : "false";
    default: throw std::invalid_argument(std::string("A JSON ") + aValue.type_name() + " has no text value");
  }
}

nlohmann::ordered_json ParseJsonBounded(std::string_view aText) {
  // Brackets inside strings do not count; a string's escapes may hide a quote.
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : aText) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MaxJsonDepth)
        throw std::invalid_argument("JSON nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return nlohmann::ordered_json::parse(aText);
}

TVaskKestroModel::~TVaskKestroModel() = default;

void TVaskKestroModel::Create() {
  fProps = TVaskPropsFactory::CreateList("");
  InitModelName();
  RegisterModelProps();
  InitializeProperties();
}

void TVaskKestroModel::InitializeProperties() { fProps->AddEmpty(Directory().GetPropNames(fModelName)); }

nlohmann::ordered_json TVaskKestroModel::ToJSON() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (std::int32_t i = 0; const PVaskPropsBase property = fProps->Get(i); ++i)
    result[property->GetKey()] = property->GetValue();
  return result;
}

std::string TVaskKestroModel::Serialize(int /*aTimeOffset*/) const {
  std::string text;
  TVaskJsonWriter out(text);
  out.BeginObject();
  VisitProps([&](const std::string& name, const std::string& value) { out.Member(name, value); });
  out.EndObject();
  return text;
}

void TVaskKestroModel::WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const { aOut.Raw(Serialize(aTimeOffset)); }

std::string TVaskKestroModel::Serialize(const std::vector<std::string>& aFilter) const {
  if (aFilter.empty()) return Serialize(0);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (std::int32_t i = 0; const PVaskPropsBase property = fProps->Get(i); ++i) {
    const std::string key = property->GetKey();
    if (std::find(aFilter.begin(), aFilter.end(), key) != aFilter.end()) result[key] = property->GetValue();
  }
  return CompactText(result);
}

bool TVaskKestroModel::TestHit(const std::vector<std::string>& aConditions) const {
  return std::all_of(aConditions.begin(), aConditions.end(),
                     [this](const std::string& condition) { return TestHit(condition); });
}

// The operator is "<>" when the condition has one, else the first of ">", "<", "=" (so "a>=1" is ">" with
// the value "=1"). Both sides are compared as integers when both read entirely as 32-bit integers (hex
// with "$" or "0x" too) and neither is -1; otherwise as texts, byte by byte, with case.
bool TVaskKestroModel::TestHit(const std::string& aCondition) const {
  std::string op;
  std::size_t opPos = aCondition.find("<>");
  if (opPos != std::string::npos) {
    op = "<>";
  } else {
    opPos = aCondition.find_first_of("><=");
    if (opPos == std::string::npos) return false;
    op = aCondition.substr(opPos, 1);
  }
  const PVaskPropsBase property = fProps->Get(aCondition.substr(0, opPos));
  if (!property) return false;
  const std::string value = aCondition.substr(opPos + op.size());
  const std::string text = property->GetValue();

  int order;
  const auto textNumber = ParseInt32(text, true);
  const auto valueNumber = ParseInt32(value, true);
  if (textNumber && valueNumber && *textNumber != -1 && *valueNumber != -1)
    order = Compare(*textNumber, *valueNumber);
  else
    order = Compare(text, value);

  if (op == "<>") return order != 0;
  if (op == ">") return order > 0;
  if (op == "<") return order < 0;
  return order == 0;
}

TVaskKestroModel* TVaskKestroModel::GET(const std::string& /*propName*/, const std::string& /*propValue*/) {
  return nullptr;
}

TVaskKestroModel& TVaskKestroModel::Deserialize(const std::string& aData) {
  const auto json = ParseJsonBounded(aData);
  if (!json.is_object()) throw std::invalid_argument("A JSON object is expected");
  for (const auto& [name, value] : json.items()) fProps->Add(name, JsonMemberText(value), true);
  return *this;
}

TVaskKestroModel& TVaskKestroModel::Deserialize(const IVaskDataRow* aData) {
  if (!aData) return *this;
  const std::int32_t count = fProps->PropsCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const PVaskPropsBase property = fProps->Get(i);
    if (!property) break;
    const std::string key = property->GetKey();
    const std::string column = Directory().GetDBField(fModelName, key);
    if (column.empty()) continue;
    const int field = aData->FieldIndex(column);
    if (field < 0) continue;
    // Other parts of the service test time stamps for the empty text, which a fresh model holds.
    if (aData->IsTimestamp(field) && aData->IsNull(field)) continue;
    fProps->Add(key, aData->AsString(field), true);
  }
  return *this;
}

TVaskKestroModel& TVaskKestroModel::Deserialize(const PVaskPropsList& aData) {
  if (!aData) return *this;
  // Taken before clearing, so that a model given its own list keeps its values.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::int32_t i = 0; const PVaskPropsBase property = aData->Get(i); ++i)
    pairs.emplace_back(property->GetKey(), property->GetValue());
  fProps->Clear(true);
  for (const auto& [key, value] : pairs) fProps->Add(key, value, false);
  return *this;
}

std::string TVaskKestroModel::GetPropValue(const std::string& aPropName) const { return fProps->Value(aPropName); }

void TVaskKestroModel::SetPropValue(const std::string& aPropName, const std::string& aPropValue) {
  fProps->Add(aPropName, aPropValue, true);
}

std::optional<std::string> TVaskKestroModel::FindPropValue(const std::string& aPropName) const {
  const PVaskPropsBase property = fProps->Get(aPropName);
  if (!property) return std::nullopt;
  return property->GetValue();
}

bool TVaskKestroModel::GetProp(int aIndex, std::string& aPropName, std::string& aPropValue) const {
  aPropName.clear();
  aPropValue.clear();
  const PVaskPropsBase property = fProps->Get(aIndex);
  if (!property) return false;
  aPropName = property->GetKey();
  aPropValue = property->GetValue();
  return true;
}
