/*
 * Checks the directory that maps a model name to its table, its primary key and its property and
 * column lists. The fixture registers two layouts before each test, and the tests ask for that
 * data by property name, by column, by position and as a whole unit. A lookup that finds nothing
 * answers with an empty text, an empty list or false, while a bad layout raises an error.
 */
#include "framework/Classes.ModelPropsDirectory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField SettingFields[] = {{"key", "f_key", Key | ReadOnly}, {"value", "f_value"}};
// Two properties share a column; a computed property has no column; no field is read-only.
constexpr TVaskKestroModelField ItemFields[] = {{"id", "id", Key},
                                                {"latest_ts", "f_last_seen"},
                                                {"last_seen", "f_last_seen"},
                                                {"latest_value", ""},
                                                {"name", "f_name", Required}};

class ModelPropsDirectoryTest : public testing::Test {
 protected:
  // Each test has its own fixture object and so its own directory; units that one test adds cannot
  // reach another.
  void SetUp() override {
    fDir.AddUnit({"setting", "t_settings", SettingFields});
    fDir.AddUnit({"item", "t_items", ItemFields});
  }

  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ModelPropsDirectoryTest, ColumnAndPropertyLookups) {
  struct Case {
    std::string model, name, column;
  };
  // An empty result has three causes here: an unknown model, an unknown property, and a known
  // property without a column. Names match with case, so "Value" finds nothing while "value" gives
  // f_value.
  for (const Case& c : std::vector<Case>{{"setting", "value", "f_value"},
                                         {"setting", "key", "f_key"},
                                         {"setting", "Value", ""},
                                         {"setting", "dummy", ""},
                                         {"item", "id", "id"},
                                         {"item", "latest_value", ""},
                                         {"item", "last_seen", "f_last_seen"},
                                         {"ghost", "value", ""}}) {
    SCOPED_TRACE(c.model + "." + c.name);
    EXPECT_EQ(fDir.GetDBField(c.model, c.name), c.column);
  }
  // Of two properties on one column the first in layout order wins: latest_ts stands before
  // last_seen.
  EXPECT_EQ(fDir.GetPropName("item", "f_last_seen"), "latest_ts");
  EXPECT_EQ(fDir.GetPropName("item", "F_LAST_SEEN"), "");
  EXPECT_EQ(fDir.GetPropName("setting", "f_value"), "value");
  EXPECT_EQ(fDir.GetPropName("item", ""), "");  // an empty entry is no column
  EXPECT_EQ(fDir.GetPropName("ghost", "f_value"), "");

  // Positions count from 0, so 1 is the second of the two fields, and -1 and 2 lie just outside.
  EXPECT_EQ(fDir.GetDBField("setting", 1), "f_value");
  EXPECT_EQ(fDir.GetDBField("setting", -1), "");
  EXPECT_EQ(fDir.GetDBField("setting", 2), "");
  EXPECT_EQ(fDir.GetDBField("ghost", 0), "");
}

// A layout whose SQL would name the wrong key or lose a property is refused whole.
TEST_F(ModelPropsDirectoryTest, LayoutsWithoutOneKeyOrWithANameTwiceAreRefused) {
  struct Case {
    std::string model;
    std::vector<TVaskKestroModelField> fields;
  };
  const std::vector<Case> cases = {
      {"keyless", {{"name", "f_name"}}},
      {"twokeys", {{"id", "id", Key}, {"code", "f_code", Key}}},
      {"twice", {{"id", "id", Key}, {"name", "f_name"}, {"name", "f_other"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The refusal must leave nothing stored, or the check after it would find the model.
    EXPECT_THROW(fDir.AddUnit({c.model, "t_" + c.model, c.fields}), std::invalid_argument);
    EXPECT_FALSE(fDir.ContainsModel(c.model));
  }
}

TEST_F(ModelPropsDirectoryTest, JoinedFieldsAreReadOnlyAndEmptyListsHoldThePlaceholder) {
  constexpr TVaskKestroModelField fields[] = {{"id", "id", Key}, {"owner", "f_owner_name", Joined}, {"note", "f_note"}};
  fDir.AddUnit({"joined", "t_joined", fields});
  EXPECT_TRUE(fDir.ReadonlyProp("joined", "owner"));
  EXPECT_FALSE(fDir.ReadonlyProp("joined", "note"));
  EXPECT_EQ(fDir.GetDBField("joined", "owner"), "f_owner_name");
  // A registered model with no such properties returns the single name "dummy", whereas an
  // unregistered one returns a list without entries.
  EXPECT_EQ(fDir.GetRequiredProps("joined"), Names{"dummy"});
  EXPECT_EQ(fDir.GetDataUnit("item").ReadonlyProps, Names{"dummy"});
}

TEST_F(ModelPropsDirectoryTest, UnitsKeepEveryListInItsPlace) {
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("item");
  EXPECT_EQ(unit.ModelName, "item");
  EXPECT_EQ(unit.TableName, "t_items");
  EXPECT_EQ(unit.PrimaryKey, "id");
  // PropNames and PropNamesDBSide run in parallel. The empty text at position 3 stands for
  // latest_value and keeps name and f_name together at position 4.
  EXPECT_EQ(unit.PropNames, (Names{"id", "latest_ts", "last_seen", "latest_value", "name"}));
  EXPECT_EQ(unit.RequiredProps, Names{"name"});
  EXPECT_EQ(unit.PropNamesDBSide, (Names{"id", "f_last_seen", "f_last_seen", "", "f_name"}));
  EXPECT_EQ(unit.ReadonlyProps, Names{"dummy"});

  EXPECT_EQ(fDir.GetDBTableName("setting"), "t_settings");
  EXPECT_EQ(fDir.GetPrimaryKey("setting"), "key");
  EXPECT_EQ(fDir.GetPropNames("setting"), (Names{"key", "value"}));
  EXPECT_EQ(fDir.GetRequiredProps("setting"), Names{"dummy"});
  EXPECT_EQ(fDir.GetPropNamesDBSide("setting"), (Names{"f_key", "f_value"}));
  EXPECT_TRUE(fDir.ReadonlyProp("setting", "key"));
  EXPECT_FALSE(fDir.ReadonlyProp("setting", "value"));
  // The Key flag alone does not make a property read-only.
  EXPECT_FALSE(fDir.ReadonlyProp("item", "id"));
}

TEST_F(ModelPropsDirectoryTest, SecondRegistrationChangesNothing) {
  // This layout is valid by itself, with one key, so only the name already taken keeps it out.
  // That raises no error: the first registration stays.
  constexpr TVaskKestroModelField other[] = {{"a", "f_a", Key | Required}};
  fDir.AddUnit({"setting", "t_other", other});
  EXPECT_EQ(fDir.GetDBTableName("setting"), "t_settings");
  EXPECT_EQ(fDir.GetPropNames("setting"), (Names{"key", "value"}));
  EXPECT_TRUE(fDir.ReadonlyProp("setting", "key"));
}

TEST_F(ModelPropsDirectoryTest, UnregisteredModelGivesEmptyResults) {
  EXPECT_FALSE(fDir.ContainsModel("ghost"));
  EXPECT_FALSE(fDir.ContainsModel("Setting"));
  EXPECT_TRUE(fDir.ContainsModel("setting"));
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("ghost");
  EXPECT_TRUE(unit.ModelName.empty() && unit.TableName.empty() && unit.PrimaryKey.empty());
  EXPECT_TRUE(unit.PropNames.empty() && unit.RequiredProps.empty() && unit.ReadonlyProps.empty() &&
              unit.PropNamesDBSide.empty());
  EXPECT_EQ(fDir.GetDBTableName("ghost"), "");
  EXPECT_EQ(fDir.GetPrimaryKey("ghost"), "");
  EXPECT_TRUE(fDir.GetPropNames("ghost").empty());
  EXPECT_TRUE(fDir.GetRequiredProps("ghost").empty());
  EXPECT_TRUE(fDir.GetPropNamesDBSide("ghost").empty());
  EXPECT_FALSE(fDir.ReadonlyProp("ghost", "key"));
}

TEST_F(ModelPropsDirectoryTest, RegistersAndLooksUpFromManyThreads) {
  std::vector<std::thread> threads;
  // Eight threads run 200 rounds over 50 names, so each name is added 32 times and the threads
  // compete for the first registration. Which thread's "v" property wins is open, so only the
  // table and the id, equal in every thread, are checked.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "m" + std::to_string(i % 50), table = "t_" + name, value = "v" + std::to_string(t);
        // The texts and this array live for one round only, while later rounds read the same unit
        // again, so the directory must not keep references to them.
        const TVaskKestroModelField fields[] = {{"id", "id", Key}, {value, "f_v"}};
        fDir.AddUnit({name, table, fields});
        EXPECT_EQ(fDir.GetDBTableName(name), "t_" + name);
        EXPECT_EQ(fDir.GetDBField(name, "id"), "id");
        EXPECT_EQ(fDir.GetDBField("setting", "value"), "f_value");
      }
    });
  // All threads must end before the final count and before the fixture goes; destroying a thread
  // that was not joined would terminate the program.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(fDir.ContainsModel("m" + std::to_string(i)));
}

}  // namespace
