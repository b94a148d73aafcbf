/*
 * Exercises the model base class: construction in steps, JSON output and input, filling from a
 * database row, copying from a property list, and matching against conditions. Small model classes
 * each bring a static layout, which the first object built registers in the fixture's directory
 * and from which the properties are then made. An in-memory row takes the place of a query, so
 * NULLs, time stamps and missing columns can be set freely. A last test compares the JSON parser
 * with the library's own.
 */
#include "framework/Models.Base.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "firebird/DataRow.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Props.Factory.h"
#include "vask/TextUtils.h"

namespace {

using Names = std::vector<std::string>;
using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField SettingFields[] = {{"key", "f_key", Key | ReadOnly}, {"value", "f_value"}};
constexpr TVaskKestroModelField ReadingFields[] = {
    {"id", "id", Key | Required | ReadOnly}, {"ts", "f_ts"}, {"latest", ""}, {"count", "f_count"}};

// Opens the protected property list to the tests, which attach listeners to it and look at the
// property objects behind the texts.
class TestSetting : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"setting", "t_settings", SettingFields};
  using TVaskKestroModel::TVaskKestroModel;
  PVaskPropsList Props() const { return fProps; }
};

// A model with a computed property (no column) and a time stamp, that records its construction steps.
class TestReading : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"reading", "t_readings", ReadingFields};
  // The overrides below can record only because the steps run after construction: a virtual call
  // from the base constructor would not reach this class, and the steps member would not exist
  // yet.
  explicit TestReading(ConstructKey key) : TVaskKestroModel(key) {}
  std::vector<std::string> steps;
  int registrations = 0;

 protected:
  void InitModelName() override {
    // Taken before the base call, this shows that the property list already exists when the name
    // is set.
    steps.push_back("InitModelName:" + std::string(fProps ? "list" : "none"));
    TVaskKestroModel::InitModelName();
  }
  void RegisterModelProps() override {
    steps.push_back("RegisterModelProps:" + fModelName);
    // The directory ignores a second registration silently, so without this test the counter would
    // rise for every object instead of only for the one that registers.
    if (!Directory().ContainsModel(fModelName)) {
      ++registrations;
      TVaskKestroModel::RegisterModelProps();
    }
  }
  void InitializeProperties() override {
    TVaskKestroModel::InitializeProperties();
    // Counted after the base call, which makes the properties: 4, one for each entry of
    // ReadingFields, the one without a column included.
    steps.push_back("InitializeProperties:" + std::to_string(fProps->PropsCount()));
  }
  void Create() override {
    TVaskKestroModel::Create();
    steps.push_back("Create");
  }
};

// Registers nothing: its name has no directory unit.
class TestGhost : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"ghost", "t_ghosts", SettingFields};
  using TVaskKestroModel::TVaskKestroModel;

 protected:
  // The layout above lists fields, but with this step empty they never reach the directory, and
  // the model ends up without properties.
  void RegisterModelProps() override {}
};

// Overrides the offset form, as models with time stamps do.
class TestShifted : public TestSetting {
 public:
  using TestSetting::TestSetting;
  using TVaskKestroModel::Serialize;
  // The fixed text shows whether a call went through this override. Overriding one form hides the
  // other Serialize forms of the base, so the using declaration above is needed to call the
  // filtered one.
  std::string Serialize(int aTimeOffset) const override { return "shifted:" + std::to_string(aTimeOffset); }
};

// The defaults let a case name only column and text; the flags come last for the few columns that
// need them.
struct FakeColumn {
  std::string name;
  std::string text;
  bool null = false;
  bool timestamp = false;
};

class FakeRow : public IVaskDataRow {
 public:
  explicit FakeRow(std::vector<FakeColumn> columns) : fColumns(std::move(columns)) {}
  int FieldCount() const override { return static_cast<int>(fColumns.size()); }
  // The index is not checked here or in the other accessors, so it must lie between 0 and
  // FieldCount() - 1.
  std::string FieldName(int index) const override { return fColumns[index].name; }
  // Ignores ASCII case, as "F_TS" and "f_ts" must both be found; the first match wins and -1 means
  // that the row lacks the column.
  int FieldIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < fColumns.size(); ++i)
      if (SameTextAscii(fColumns[i].name, name)) return static_cast<int>(i);
    return -1;
  }
  bool IsNull(int index) const override { return fColumns[index].null; }
  bool IsTimestamp(int index) const override { return fColumns[index].timestamp; }
  // A NULL column reads as empty text even if the case gave it one.
  std::string AsString(int index) const override { return fColumns[index].null ? "" : fColumns[index].text; }

 private:
  std::vector<FakeColumn> fColumns;
};

class ModelsBaseTest : public testing::Test {
 protected:
  template <class T>
  std::unique_ptr<T> New() {
    return TVaskKestroModel::New<T>(fDir);
  }
  // Shared by all models of one test, so the first object of a class registers its layout and
  // later ones find it there.
  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ModelsBaseTest, ConstructionRunsItsStepsInOrderThroughTheModelClass) {
  const TVaskKestroModelClass modelClass = TVaskKestroModelClass::Of<TestReading>();
  ASSERT_TRUE(modelClass);
  // A default-made class value names no model and tests as false.
  EXPECT_FALSE(TVaskKestroModelClass());
  const std::unique_ptr<TVaskKestroModel> model = modelClass.Create(fDir);
  // Create returns the base type; the reference cast throws if the object is of another class.
  const auto& reading = dynamic_cast<const TestReading&>(*model);
  EXPECT_EQ(reading.steps,
            (Names{"InitModelName:list", "RegisterModelProps:reading", "InitializeProperties:4", "Create"}));
  EXPECT_EQ(model->Serialize(0), R"({"id":"","ts":"","latest":"","count":""})");

  // The layout is registered once, by the first model built.
  EXPECT_EQ(reading.registrations, 1);
  // A second object over the same directory finds the unit and registers nothing.
  EXPECT_EQ(dynamic_cast<const TestReading&>(*modelClass.Create(fDir)).registrations, 0);
}

TEST_F(ModelsBaseTest, NewSettingHasEmptyKeyThenValue) {
  const auto setting = New<TestSetting>();
  EXPECT_EQ(setting->Serialize(0), R"({"key":"","value":""})");
  std::string name, value;
  EXPECT_TRUE(setting->GetProp(1, name, value));
  EXPECT_EQ(name, "value");
  // Both lie outside the positions 0 and 1. The stale texts make sure that a failed GetProp clears
  // its outputs rather than leaving them alone.
  for (const int index : {-1, 2}) {
    name = value = "stale";
    EXPECT_FALSE(setting->GetProp(index, name, value));
    EXPECT_EQ(name + value, "");
  }
}

TEST_F(ModelsBaseTest, ModelWithoutUnitHasNoProperties) {
  const auto ghost = New<TestGhost>();
  EXPECT_EQ(ghost->Serialize(0), "{}");
  // F_VALUE is a column of the layout, but without a directory unit no column leads to a property,
  // so the row changes nothing.
  const FakeRow row({{"ID", "1"}, {"F_VALUE", "v"}});
  ghost->Deserialize(&row);
  EXPECT_EQ(ghost->Serialize(0), "{}");
  EXPECT_EQ(ghost->GetPropValue("value"), "");
}

TEST_F(ModelsBaseTest, FilteredSerializeKeepsPropertyOrder) {
  const auto shifted = New<TestShifted>();
  shifted->SetPropValue("key", "DB_VERSION");
  shifted->SetPropValue("value", "1.9");
  struct Case {
    Names filter;
    std::string json;
  };
  // An empty filter means no filter and goes through the virtual offset form with 0. Otherwise the
  // filter only selects: the output follows the model's order, a name given twice appears once,
  // "Key" does not match "key", and a filter without a match gives an empty object.
  for (const Case& c : std::vector<Case>{{{}, "shifted:0"},
                                         {{"value", "key"}, R"({"key":"DB_VERSION","value":"1.9"})"},
                                         {{"value", "value", "Key"}, R"({"value":"1.9"})"},
                                         {{"nothing"}, "{}"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(shifted->Serialize(c.filter), c.json);
  }
}

TEST_F(ModelsBaseTest, JsonRoundTripKeepsMemberOrderAndEscapes) {
  const auto setting = New<TestSetting>();
  setting->SetPropValue("value", "a \"quoted\"\nline \xC3\xA4 \\");
  // Setting an unknown name adds a property at the end, while "key", set last, stays in its place
  // at the front.
  setting->SetPropValue("extra", "x");
  setting->SetPropValue("key", "k");
  const std::string json = setting->Serialize(0);
  EXPECT_EQ(json, R"({"key":"k","value":"a \"quoted\"\nline ä \\","extra":"x"})");

  const auto copy = New<TestSetting>();
  copy->Deserialize(json);
  EXPECT_EQ(copy->Serialize(0), json);
  EXPECT_EQ(copy->ToJSON(), setting->ToJSON());

  // Bytes that are not UTF-8 must not make the whole answer fail.
  setting->SetPropValue("value", "bad \xFF byte");
  // The JSON value keeps the raw byte. Encoding matters only when it is written as text, where the
  // library's dump throws on invalid UTF-8 by default.
  EXPECT_EQ(setting->ToJSON()["value"], "bad \xFF byte");
  EXPECT_NO_THROW(setting->Serialize(0));
}

TEST_F(ModelsBaseTest, DeserializeJsonTakesEveryScalarAsText) {
  const auto setting = New<TestSetting>();
  setting->Deserialize(
      R"({"value":"v","n":5,"neg":-3,"big":18446744073709551615,"f":1.5,"t":true,"no":false,"key":"k"})");
  // Names of the layout keep their places and new ones follow in the order of the text. The large
  // number is 2^64 - 1, which no signed 64-bit integer holds, and it must still come out digit for
  // digit.
  EXPECT_EQ(setting->Serialize(0),
            R"({"key":"k","value":"v","n":"5","neg":"-3","big":"18446744073709551615","f":"1.5","t":"true",)"
            R"("no":"false"})");
}

TEST_F(ModelsBaseTest, DeserializeJsonFailuresKeepEarlierMembers) {
  struct Case {
    std::string json;
    std::string valueAfter;
  };
  // Members are applied one by one, so a null, an array, an object or an empty name stops the work
  // after "value" was set. Text that does not parse, or whose root is no object, changes nothing.
  for (const Case& c : std::vector<Case>{{R"({"value":"set","key":null})", "set"},
                                         {R"({"value":"set","key":[1]})", "set"},
                                         {R"({"value":"set","key":{"a":1}})", "set"},
                                         {R"({"value":"set","":"x"})", "set"},
                                         {R"([{"value":"set"}])", ""},
                                         {R"("text")", ""},
                                         {R"({"value":)", ""}}) {
    SCOPED_TRACE(c.json);
    const auto setting = New<TestSetting>();
    EXPECT_ANY_THROW(setting->Deserialize(c.json));
    EXPECT_EQ(setting->GetPropValue("value"), c.valueAfter);
    EXPECT_EQ(setting->GetPropValue("key"), "");
  }
  // Written out instead of using EXPECT_THROW because the message is compared as well; another
  // exception type would leave the test and fail it.
  try {
    New<TestSetting>()->Deserialize(std::string(R"({"":"x"})"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot create VaskProperty with an empty key!");
  }
}

TEST_F(ModelsBaseTest, RowFillsPropertiesByColumnWithoutRegardToCase) {
  const auto reading = New<TestReading>();
  reading->SetPropValue("latest", "computed");
  // Matching goes by column name, not by property name: LATEST equals a property that has no
  // column, so it is passed over, as is F_UNUSED.
  const FakeRow row({{"ID", "7"},
                     {"F_TS", "02.01.2024 13:05:09", false, true},
                     {"F_COUNT", "", true, false},
                     {"LATEST", "from row"},
                     {"F_UNUSED", "x"}});
  EXPECT_EQ(&reading->Deserialize(&row), reading.get());
  EXPECT_EQ(reading->Serialize(0), R"({"id":"7","ts":"02.01.2024 13:05:09","latest":"computed","count":""})");

  // A NULL time stamp gives the empty text on a new model and leaves an older value alone.
  const FakeRow nullStamp({{"id", "8"}, {"f_ts", "", true, true}, {"f_count", "3"}});
  // The column names are in lower case this time and must match all the same.
  const auto fresh = New<TestReading>();
  fresh->Deserialize(&nullStamp);
  EXPECT_EQ(fresh->Serialize(0), R"({"id":"8","ts":"","latest":"","count":"3"})");
  reading->Deserialize(&nullStamp);
  EXPECT_EQ(reading->GetPropValue("ts"), "02.01.2024 13:05:09");

  // Columns the row lacks leave their properties unchanged; a null row does nothing.
  const FakeRow partial(std::vector<FakeColumn>{{"F_COUNT", "9"}});
  // Deserialize returns its own model, which allows the chain. It also has a form for property
  // lists, so the cast says that the row form is meant.
  reading->Deserialize(&partial).Deserialize(static_cast<const IVaskDataRow*>(nullptr));
  EXPECT_EQ(reading->Serialize(0), R"({"id":"8","ts":"02.01.2024 13:05:09","latest":"computed","count":"9"})");
}

TEST_F(ModelsBaseTest, DeserializePropertyListCopiesKeysAndValuesOnly) {
  const auto setting = New<TestSetting>();
  int heard = 0;
  // The listener sits on this one property object, so it can tell whether the object survives the
  // copy below.
  setting->Props()->Get("value")->SetOnChangeListener(MakeVaskListener<TOnVaskPropChange>(
      [&](const std::string&, const std::string&, const std::string&) { ++heard; }));
  setting->SetPropValue("value", "fires");
  EXPECT_EQ(heard, 1);

  const PVaskPropsList source = TVaskPropsFactory::CreateList("src");
  source->Add("other", 5, false)->Add("value", "copied", false)->AddChild("child");
  // The model's list is replaced: "key" is gone and the order is the source's. The copies are new
  // objects with type 0, even for "other", an integer in the source, and neither the child nor the
  // old listener carries over.
  setting->Deserialize(source);
  EXPECT_EQ(setting->Serialize(0), R"({"other":"5","value":"copied"})");
  EXPECT_EQ(setting->Props()->ChildCount(), 0);
  EXPECT_EQ(setting->Props()->Get("other")->GetDataType(), 0);
  EXPECT_NE(setting->Props()->Get("value"), source->Get("value"));
  setting->SetPropValue("value", "no listener now");
  EXPECT_EQ(heard, 1);

  // Source and target are the same list here, so the entries must be read before the old ones are
  // dropped.
  setting->Deserialize(setting->Props());
  EXPECT_EQ(setting->Serialize(0), R"({"other":"5","value":"no listener now"})");
  // A null list leaves the model as it is.
  setting->Deserialize(PVaskPropsList());
  EXPECT_EQ(setting->GetPropValue("other"), "5");
}

struct HitCase {
  std::string condition;
  bool hit;
};

TEST_F(ModelsBaseTest, TestHitOperatorsAndComparisons) {
  const auto model = New<TestSetting>();
  model->Deserialize(R"({"id":"5","name":"abc","type":"3","x":"-1","neg":"-5","hex":"$1F","empty":""})");
  // Some cases traced: "$1F" is 31, so hex=31 holds. "5.0" is no integer, so it is compared as
  // text and differs from "5". For "id>=5" the value is "=5", and the character 5 sorts before =,
  // so the result is false. With x at -1 the comparison is by text: "-1" sorts before "-2", so
  // x>-2 fails, while the minus sign sorts before 0, so x<0 holds.
  const std::vector<HitCase> cases = {
      // integer comparison, decimal and hexadecimal forms
      {"id=5", true},
      {"id=05", true},
      {"id=+5", true},
      {"id=0x5", true},
      {"id=$5", true},
      {"id>4", true},
      {"id<10", true},  // as text "5" would sort after "10"
      {"hex=31", true},
      {"neg<-4", true},
      {"id=5.0", false},
      // text comparison: exact, with case, a proper prefix is smaller
      {"name=abc", true},
      {"name=ABC", false},
      {"name<abd", true},
      {"name>ab", true},
      {"name<>abc", false},
      {"empty=", true},
      {"empty<a", true},
      // operators
      {"type<>4", true},
      {"type<>3", false},
      {"name<>x=y", true},  // "<>" wins wherever it is
      {"id>=5", false},     // ">" with the value "=5", compared as text
      {"id=5=", false},
      // -1 never compares as an integer
      {"x>-2", false},
      {"x<0", true},
      {"x=-1", true},
      {"id<>-1", true},
      // no such property, no operator
      {"missing=1", false},
      {"Id=5", false},
      {"id", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(model->TestHit(c.condition), c.hit);
  }
  // The conditions of a list must all hold, so an empty list is a hit and one miss, here name=ABC,
  // decides the result.
  EXPECT_TRUE(model->TestHit(Names{}));
  EXPECT_TRUE(model->TestHit(Names{"id=5", "name=abc"}));
  EXPECT_FALSE(model->TestHit(Names{"id=5", "name=ABC", "type=3"}));
}

// A request body parses as the library parses it: members in their order, a repeated name keeps its first
// place and takes the last value, in small objects and in large ones (which find names through an index).
TEST(JsonBounded, ParsesAsTheLibraryDoesInEveryObjectSize) {
  // Builds an object with members m0 to m(count - 1) followed by the extra text. Each generated
  // member ends with a comma, so the extra text must hold at least one member.
  const auto wide = [](int count, const std::string& extra) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + extra + "}";
  };
  const std::vector<std::string> texts = {
      R"({"id":"1","a":true,"b":null,"c":1.5,"d":-3,"e":18446744073709551615})",
      R"({"id":"1","a":1,"id":"2","a":{"x":[1,{"y":2},[]],"x":3}})",
      R"([1,"two",{"three":3,"three":4},[[]]])",
      R"("text")",
      wide(100, R"("m0":"again","m99":{"m5":1,"m5":2},"last":[1,2])"),
      wide(20, R"("m3":"again","m19":[{"a":1}])"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    // Comparing the written texts makes the order of the members count as well as their values.
    EXPECT_EQ(ParseJsonBounded(text).dump(), nlohmann::ordered_json::parse(text).dump());
  }
  // These break off inside a value, lack a colon, hold nothing at all, or end a list with a comma.
  for (const std::string text : {R"({"a":)", R"({"a" 1})", "", "[1,]"})
    EXPECT_ANY_THROW(ParseJsonBounded(text)) << text;
}

}  // namespace
