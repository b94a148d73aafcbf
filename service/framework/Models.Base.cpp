/*
 * Keeps a record's data as named text values and moves them between JSON, database rows, other
 * property lists and filter tests. Create needs the directory and the layout to be set beforehand;
 * after it the model's methods work on the one list fProps. Incoming JSON passes a depth check,
 * then a SAX builder that assembles the tree, then JsonMemberText, which turns each member into
 * text. Outgoing JSON is written straight from the properties or, for a filtered answer, collected
 * in a tree and dumped.
 */
#include "framework/Models.Base.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds an ordered_json as its own parser does, keeping the members in their order, but finds an object's
// earlier member of the same name through an index once the object is large: its own parser looks through the
// members before it, so a body of n members cost n * n / 2 comparisons (seconds at 60,000).
class TOrderedJsonBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  using TJson = nlohmann::ordered_json;
  explicit TOrderedJsonBuilder(TJson& aRoot) : fRoot(aRoot) {}

  bool null() override { return Value(nullptr); }
  bool boolean(bool aValue) override { return Value(aValue); }
  bool number_integer(number_integer_t aValue) override { return Value(aValue); }
  bool number_unsigned(number_unsigned_t aValue) override { return Value(aValue); }
  bool number_float(number_float_t aValue, const string_t&) override { return Value(aValue); }
  bool string(string_t& aValue) override { return Value(std::move(aValue)); }
  bool binary(binary_t& aValue) override { return Value(TJson::binary(std::move(aValue))); }
  bool start_object(std::size_t) override { return Open(TJson::value_t::object); }
  bool start_array(std::size_t) override { return Open(TJson::value_t::array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& aName) override {
    // The vector under the map: its own lookups are the linear ones.
    auto& members = static_cast<TJson::object_t::Container&>(fStack.back().value->get_ref<TJson::object_t&>());
    auto& index = fStack.back().index;
    constexpr std::size_t ScanLimit = 32;
    // The index is built once, when a name arrives and 32 members are already present: the 33rd
    // name pays for indexing the first 32, and later names cost one lookup each. Smaller objects
    // never allocate map entries.
    if (index.empty() && members.size() >= ScanLimit)
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    std::size_t at = members.size();
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == aName) at = i;
    } else if (const auto it = index.find(aName); it != index.end()) {
      at = it->second;
    }
    // No earlier member has this name, so one is appended with a null placeholder for Place to
    // overwrite. The index copies the name before it is moved into the vector. For
    // {"a":1,"b":2,"a":3} the third name finds at = 0 instead, so the result is a = 3, b = 2 in
    // that order.
    if (at == members.size()) {
      if (!index.empty()) index.emplace(aName, at);
      members.emplace_back(std::move(aName), nullptr);
    }
    fMember = &members[at].second;  // a later member of the same name replaces the value, as the parser does
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& aError) override {
    // Throwing leaves sax_parse at once, so ParseJsonBounded never returns a half-built tree.
    throw std::invalid_argument(aError.what());
  }

 private:
  struct TOpen {
    TJson* value;
    std::unordered_map<std::string, std::size_t> index;  // of an object's members, once it is large
  };
  // Puts a value where the parse currently stands and returns its address inside the tree: the
  // root when nothing is open, the end of an open array, or the member that key() selected. Open
  // keeps that address on the stack for the children that follow.
  template <class V>
  TJson* Place(V&& aValue) {
    if (fStack.empty()) {
      fRoot = TJson(std::forward<V>(aValue));
      return &fRoot;
    }
    TJson& open = *fStack.back().value;
    if (open.is_array()) {
      open.get_ref<TJson::array_t&>().emplace_back(std::forward<V>(aValue));
      return &open.get_ref<TJson::array_t&>().back();
    }
    *fMember = TJson(std::forward<V>(aValue));
    // After a nested object closes, fMember still points into that object. This does no harm,
    // since the parser reports a new name through key() before the next member value of the
    // parent.
    return fMember;
  }
  template <class V>
  bool Value(V&& aValue) {
    Place(std::forward<V>(aValue));
    return true;
  }
  bool Open(TJson::value_t aType) {
    // A value_t passed as the value constructs an empty object or array, so Place serves
    // containers and scalars alike.
    fStack.push_back({Place(aType), {}});
    return true;
  }
  bool Close() {
    fStack.pop_back();
    return true;
  }

  TJson& fRoot;
  std::vector<TOpen> fStack;  // the open objects and arrays; a parent does not grow while a child is open
  TJson* fMember = nullptr;   // the value of the object member whose name came last
};

}  // namespace

// Signed and unsigned integers are separate cases so that the whole range of both survives:
// 18446744073709551615 is held as unsigned and would not fit std::int64_t.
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

// Scans the raw text once before any tree is built, so text that is too deep costs no tree. With
// the limit at 64, the 64th open bracket passes and the 65th throws. The scan does not match
// bracket kinds or check balance; that is left to the parser. In "a\"[" the backslash makes the
// scan skip the quote, so the bracket still counts as part of the string.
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
  nlohmann::ordered_json result;
  TOrderedJsonBuilder builder(result);
  nlohmann::ordered_json::sax_parse(aText.begin(), aText.end(), &builder);
  return result;
}

TVaskKestroModel::~TVaskKestroModel() = default;

// The order matters: InitializeProperties asks the directory for the names under fModelName, so
// the name must be set and the layout registered by then, and fProps must exist to receive them.
void TVaskKestroModel::Create() {
  fProps = TVaskPropsFactory::CreateList("");
  InitModelName();
  RegisterModelProps();
  InitializeProperties();
}

void TVaskKestroModel::InitModelName() { fModelName = fLayout->ModelName; }

void TVaskKestroModel::RegisterModelProps() { Directory().AddUnit(*fLayout); }

void TVaskKestroModel::InitializeProperties() { fProps->AddEmpty(Directory().GetPropNames(fModelName)); }

nlohmann::ordered_json TVaskKestroModel::ToJSON() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  // The loop has no count; it ends at the first position for which Get returns null.
  for (std::int32_t i = 0; const PVaskPropsBase property = fProps->Get(i); ++i)
    result[property->GetKey()] = property->GetValue();
  return result;
}

std::string TVaskKestroModel::Serialize(int /*aTimeOffset*/) const {
  std::string text;
  TVaskJsonWriter out(text);
  out.BeginObject();
  // Writes each pair directly into the text without building a tree, and Member places the commas
  // and does the escaping.
  VisitProps([&](const std::string& name, const std::string& value) { out.Member(name, value); });
  out.EndObject();
  return text;
}

// Serialize is virtual, so a model that overrides just that is still written correctly. A model
// whose Serialize calls WriteJSON must override WriteJSON too, or the two would call each other
// without end.
void TVaskKestroModel::WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const { aOut.Raw(Serialize(aTimeOffset)); }

// Names must match exactly, and names the model lacks are passed over, so a filter that matches
// nothing gives {}. Values are taken as stored, without a time offset.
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

// Parses the condition on every call; to test many models, build the filters once and use the
// overloads that take them.
bool TVaskKestroModel::TestHit(const std::string& aCondition) const { return TestHit(TVaskKestroFilter(aCondition)); }

bool TVaskKestroModel::TestHit(const TVaskKestroFilters& aConditions) const {
  return std::all_of(aConditions.begin(), aConditions.end(),
                     [this](const TVaskKestroFilter& condition) { return TestHit(condition); });
}

bool TVaskKestroModel::TestHit(const TVaskKestroFilter& aCondition) const {
  // A condition without an operator matches nothing, so a conjunction that contains one is false
  // as well.
  if (aCondition.Operator() == TVaskKestroFilter::TOperator::foNone) return false;
  const PVaskPropsBase property = fProps->Get(aCondition.PropName());
  // A missing property fails even a negative test: "type<>4" is false for a model that has no
  // type.
  if (!property) return false;
  bool hit = false;
  // The text is compared in place, without a copy; hit stays false unless the visitor runs and the
  // condition holds.
  property->VisitValue([&](const std::string& text) { hit = aCondition.Holds(text); });
  return hit;
}

TVaskKestroModel* TVaskKestroModel::GET(const std::string& /*propName*/, const std::string& /*propValue*/) {
  return nullptr;
}

TVaskKestroModel& TVaskKestroModel::Deserialize(const std::string& aData) {
  const auto json = ParseJsonBounded(aData);
  if (!json.is_object()) throw std::invalid_argument("A JSON object is expected");
  // The text is worked out before Add is called, so a member that has none changes nothing itself.
  // {"id":5,"x":null} sets id to "5" and then throws at x.
  for (const auto& [name, value] : json.items()) fProps->Add(name, JsonMemberText(value), true);
  return *this;
}

TVaskKestroModel& TVaskKestroModel::Deserialize(const IVaskDataRow* aData) {
  if (!aData) return *this;
  const std::int32_t count = fProps->PropsCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const PVaskPropsBase property = fProps->Get(i);
    // The count was taken before the loop, so a position that no longer exists ends it.
    if (!property) break;
    const std::string key = property->GetKey();
    const std::string column = Directory().GetDBField(fModelName, key);
    // No column is listed for this property, so a row cannot fill it.
    if (column.empty()) continue;
    const int field = aData->FieldIndex(column);
    // The row may hold fewer columns than the model has properties; those it lacks keep their
    // present values.
    if (field < 0) continue;
    // Other parts of the service test time stamps for the empty text, which a fresh model holds.
    if (aData->IsTimestamp(field) && aData->IsNull(field)) continue;
    // A NULL in a column of another type does get here and replaces the old value with whatever
    // text AsString gives for it.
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
  // Between this clear and the last Add the model is only partly filled, so the owner's item lock
  // has to cover the whole call if others read the model.
  fProps->Clear(true);
  for (const auto& [key, value] : pairs) fProps->Add(key, value, false);
  return *this;
}

std::string TVaskKestroModel::GetPropValue(const std::string& aPropName) const { return fProps->Value(aPropName); }

void TVaskKestroModel::SetPropValue(const std::string& aPropName, const std::string& aPropValue) {
  fProps->Add(aPropName, aPropValue, true);
}

// Tells a missing property from an empty one, which GetPropValue reports alike as empty text.
std::optional<std::string> TVaskKestroModel::FindPropValue(const std::string& aPropName) const {
  const PVaskPropsBase property = fProps->Get(aPropName);
  if (!property) return std::nullopt;
  return property->GetValue();
}

bool TVaskKestroModel::GetProp(int aIndex, std::string& aPropName, std::string& aPropValue) const {
  // Both outputs are cleared before the lookup, so a failed call leaves no values from an earlier
  // one. A caller can walk the list by counting up from 0 until the result is false.
  aPropName.clear();
  aPropValue.clear();
  const PVaskPropsBase property = fProps->Get(aIndex);
  if (!property) return false;
  aPropName = property->GetKey();
  aPropValue = property->GetValue();
  return true;
}
