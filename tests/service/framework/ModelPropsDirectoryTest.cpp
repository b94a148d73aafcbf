#include "framework/Classes.ModelPropsDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;

class ModelPropsDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    fDir.AddUnit("setting", "t_settings", "key", {"key", "value"}, {"dummy"}, {"f_key", "f_value"}, {"key"});
    // Two properties share a column; a computed property has no column; the read-only list is a placeholder.
    fDir.AddUnit("item", "t_items", "id", {"id", "latest_ts", "last_seen", "latest_value", "name"},
                 {"name", "controller_id"}, {"id", "f_last_seen", "f_last_seen", "", "f_name"}, {"dummy"});
  }

  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ModelPropsDirectoryTest, ColumnAndPropertyLookups) {
  struct Case {
    std::string model, name, column;
  };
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
  EXPECT_EQ(fDir.GetPropName("item", "f_last_seen"), "latest_ts");
  EXPECT_EQ(fDir.GetPropName("item", "F_LAST_SEEN"), "");
  EXPECT_EQ(fDir.GetPropName("setting", "f_value"), "value");
  EXPECT_EQ(fDir.GetPropName("item", ""), "");  // an empty entry is no column
  EXPECT_EQ(fDir.GetPropName("ghost", "f_value"), "");

  EXPECT_EQ(fDir.GetDBField("setting", 1), "f_value");
  EXPECT_EQ(fDir.GetDBField("setting", -1), "");
  EXPECT_EQ(fDir.GetDBField("setting", 2), "");
  EXPECT_EQ(fDir.GetDBField("ghost", 0), "");
}

TEST_F(ModelPropsDirectoryTest, ColumnsBeyondThePropertyListAreNotMatched) {
  fDir.AddUnit("short", "t_short", "id", {"id"}, {}, {"id", "f_extra"}, {});
  EXPECT_EQ(fDir.GetPropName("short", "f_extra"), "");
  EXPECT_EQ(fDir.GetDBField("short", 1), "f_extra");
  fDir.AddUnit("long", "t_long", "id", {"id", "extra"}, {}, {"id"}, {});
  EXPECT_EQ(fDir.GetDBField("long", "extra"), "");
}

TEST_F(ModelPropsDirectoryTest, UnitsKeepEveryListInItsPlace) {
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("item");
  EXPECT_EQ(unit.ModelName, "item");
  EXPECT_EQ(unit.TableName, "t_items");
  EXPECT_EQ(unit.PrimaryKey, "id");
  EXPECT_EQ(unit.PropNames, (Names{"id", "latest_ts", "last_seen", "latest_value", "name"}));
  EXPECT_EQ(unit.RequiredProps, (Names{"name", "controller_id"}));
  EXPECT_EQ(unit.PropNamesDBSide, (Names{"id", "f_last_seen", "f_last_seen", "", "f_name"}));
  EXPECT_EQ(unit.ReadonlyProps, Names{"dummy"});

  EXPECT_EQ(fDir.GetDBTableName("setting"), "t_settings");
  EXPECT_EQ(fDir.GetPrimaryKey("setting"), "key");
  EXPECT_EQ(fDir.GetPropNames("setting"), (Names{"key", "value"}));
  EXPECT_EQ(fDir.GetRequiredProps("setting"), Names{"dummy"});
  EXPECT_EQ(fDir.GetPropNamesDBSide("setting"), (Names{"f_key", "f_value"}));
  EXPECT_TRUE(fDir.ReadonlyProp("setting", "key"));
  EXPECT_FALSE(fDir.ReadonlyProp("setting", "value"));
  EXPECT_FALSE(fDir.ReadonlyProp("item", "id"));
}

TEST_F(ModelPropsDirectoryTest, SecondRegistrationChangesNothing) {
  fDir.AddUnit("setting", "t_other", "id", {"a"}, {"a"}, {"f_a"}, {});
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
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "m" + std::to_string(i % 50);
        fDir.AddUnit(name, "t_" + name, "id", {"id", "v" + std::to_string(t)}, {}, {"id", "f_v"}, {});
        EXPECT_EQ(fDir.GetDBTableName(name), "t_" + name);
        EXPECT_EQ(fDir.GetDBField(name, "id"), "id");
        EXPECT_EQ(fDir.GetDBField("setting", "value"), "f_value");
      }
    });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(fDir.ContainsModel("m" + std::to_string(i)));
}

}  // namespace
