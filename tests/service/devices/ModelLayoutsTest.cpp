// Every model's fields against the tables of db/schema.sql: a field whose column the table lacks, a key that is
// not the table's, or a model whose layout nobody checks here fails before any statement runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devices/Models.Controller.h"
#include "devices/Models.ControllerCMD.h"
#include "framework/Classes.ModelLayout.h"
#include "framework/Models.Setting.h"
#include "resources/Models.ActionLog.h"
#include "resources/Models.FileExport.h"
#include "resources/Models.Item.h"
#include "resources/Models.ItemData.h"
#include "resources/Models.MonGroup.h"
#include "resources/Models.MonGroupUnit.h"
#include "resources/Models.MonItem.h"
#include "resources/Models.MonUnit.h"
#include "resources/Models.Permission.h"
#include "resources/Models.Session.h"
#include "resources/Models.SystemLog.h"
#include "resources/Models.User.h"
#include "resources/Models.UserLog.h"
#include "resources/Models.UserPermission.h"

namespace {

// The build supplies the root of the source tree; db/schema.sql and service/ are read below it at
// run time, so the tree must still be there when the tests run.
const std::filesystem::path SourceDir = KORVANE_SOURCE_DIR;

// Only addresses are taken here, so the order in which the layouts' own source files are
// initialized does not matter. Both the field checks and the completeness check below use this
// list.
const TVaskKestroModelLayout* const Layouts[] = {
    &TVaskKestroSetting::Layout,       &TVaskKestroModelActionLog::Layout, &TVaskKestroFileExport::Layout,
    &TVaskKestroItem::Layout,          &TVaskKestroItemData::Layout,       &TVaskKestroMonGroup::Layout,
    &TVaskKestroMonGroupUnit::Layout,  &TVaskKestroMonItem::Layout,        &TVaskKestroMonUnit::Layout,
    &TVaskKestroPermission::Layout,    &TVaskKestroSession::Layout,        &TVaskKestroModelSystemLog::Layout,
    &TVaskKestroUser::Layout,          &TVaskKestroModelUserLog::Layout,   &TVaskKestroUserPermission::Layout,
    &TVaskKestroControllerCMD::Layout, &TVaskKestroController::Layout,
};

// A file that cannot be opened gives an empty text, not an error; for the schema that shows up
// later as a missing table.
std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(), [](unsigned char c) { return std::tolower(c); });
  return aText;
}

struct Table {
  std::set<std::string> columns, primaryKey;
};

// The text without its /* */ and -- comments.
std::string WithoutComments(const std::string& aSql) {
  std::string out;
  for (std::size_t i = 0; i < aSql.size(); ++i) {
    if (aSql.compare(i, 2, "/*") == 0) {
      i = std::min(aSql.find("*/", i + 2), aSql.size()) + 1;
      // The blank keeps the words on both sides of the comment apart.
      out += ' ';
    } else if (aSql.compare(i, 2, "--") == 0) {
      i = std::min(aSql.find('\n', i), aSql.size());
      out += '\n';
    } else {
      out += aSql[i];
    }
  }
  return out;
}

// The columns and primary-key columns of every CREATE TABLE of the schema, names in lower case.
std::map<std::string, Table> ParseSchema(const std::string& aText) {
  const std::string sql = WithoutComments(aText);
  std::map<std::string, Table> tables;
  // The match ends with the opening parenthesis, so the scan below starts inside it, at depth 1.
  const std::regex create(R"(CREATE\s+(?:GLOBAL\s+TEMPORARY\s+)?TABLE\s+(\w+)\s*\()", std::regex::icase);
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), create); it != std::sregex_iterator(); ++it) {
    // The items of the parenthesis, split at its own commas (not those of NUMERIC(9,2) or a key's column list).
    std::vector<std::string> items(1);
    int depth = 1;
    for (std::size_t i = it->position() + it->length(); i < sql.size() && depth > 0; ++i) {
      const char c = sql[i];
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      // The table's own closing parenthesis ends the scan before it is added to an item. "id
      // INTEGER, v NUMERIC(9,2))" gives "id INTEGER" and " v NUMERIC(9,2)": the comma at depth 2
      // does not split.
      if (depth == 0) break;
      if (c == ',' && depth == 1)
        items.emplace_back();
      else
        items.back() += c;
    }
    Table& table = tables[Lower((*it)[1])];
    const std::regex keyList(R"(PRIMARY\s+KEY\s*\(([^)]*)\))", std::regex::icase);
    for (const std::string& item : items) {
      std::istringstream words(item);
      std::string first;
      words >> first;
      first = Lower(first);
      std::smatch key;
      // An item that starts with one of these words is a table constraint, not a column; of these
      // only a primary key is recorded.
      if (first == "constraint" || first == "primary" || first == "unique" || first == "foreign" || first == "check") {
        if (std::regex_search(item, key, keyList)) {
          // Commas become blanks so that >> can split the list: "ID, F_NAME" gives id and f_name.
          std::istringstream names(std::regex_replace(key[1].str(), std::regex(","), " "));
          for (std::string name; names >> name;) table.primaryKey.insert(Lower(name));
        }
      } else if (!first.empty()) {
        table.columns.insert(first);
        // A key may also be declared on the column itself, without a column list.
        if (std::regex_search(item, std::regex(R"(PRIMARY\s+KEY)", std::regex::icase))) table.primaryKey.insert(first);
      }
    }
  }
  return tables;
}

// Parsed once, at the first call, and shared by all the parameterized tests.
const std::map<std::string, Table>& Schema() {
  static const std::map<std::string, Table> schema = ParseSchema(ReadFile(SourceDir / "db" / "schema.sql"));
  return schema;
}

class ModelLayouts : public testing::TestWithParam<const TVaskKestroModelLayout*> {};

TEST_P(ModelLayouts, FieldsMatchTheirTable) {
  const TVaskKestroModelLayout& layout = *GetParam();
  // The search is exact and the map's keys are lower case, so a layout's table name must be lower
  // case too.
  const auto table = Schema().find(std::string(layout.TableName));
  ASSERT_NE(table, Schema().end()) << "no table " << layout.TableName << " in db/schema.sql";
  const std::set<std::string>& columns = table->second.columns;
  int keys = 0;
  for (const TVaskKestroModelField& field : layout.Fields) {
    const std::string name(field.name), column(field.column);
    SCOPED_TRACE(name + " (" + column + ")");
    EXPECT_EQ(column, Lower(column)) << "columns are held in lower case";
    if (field.Is(TVaskKestroFieldFlag::Joined)) {
      EXPECT_FALSE(column.empty()) << "a joined field is read from a column";
      EXPECT_FALSE(columns.contains(column)) << "a column of the table itself is not joined in";
    } else if (!column.empty()) {
      // A field with an empty column is not looked up in the table.
      EXPECT_TRUE(columns.contains(column)) << "no such column in " << layout.TableName;
    }
    if (field.Is(TVaskKestroFieldFlag::Required)) {
      EXPECT_TRUE(!column.empty() && !field.ReadOnly()) << "a creation request must give what is never stored";
    }
    if (field.Is(TVaskKestroFieldFlag::Key)) {
      ++keys;
      // Checks membership only: a table whose primary key has several columns passes if the
      // layout's key is one of them.
      EXPECT_TRUE(table->second.primaryKey.contains(column)) << "the key is not the table's primary key";
    }
  }
  // A layout with no key field fails here, as does one with two.
  EXPECT_EQ(keys, 1);
}

// A model added without a line above would go unchecked: every layout the service defines is listed.
TEST(ModelLayoutsListed, EveryModelOfTheServiceIsChecked) {
  std::set<std::string> defined, checked;
  // Captures the first string of a definition, Bar in TVaskKestroModelLayout Foo::Layout{"Bar", to
  // be compared with ModelName. The raw string needs its own delimiter because the pattern itself
  // contains )".
  const std::regex definition(R"re(TVaskKestroModelLayout\s+\w+::Layout\s*\{\s*"(\w+)")re");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceDir / "service")) {
    // Definitions are sought in .cpp files only; a listed layout defined elsewhere would be
    // missing from the defined set and fail the comparison.
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = ReadFile(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), definition); it != std::sregex_iterator(); ++it)
      defined.insert((*it)[1]);
  }
  for (const TVaskKestroModelLayout* layout : Layouts) checked.emplace(layout->ModelName);
  // Tells a search that found nothing at all from a single model left out.
  EXPECT_FALSE(defined.empty());
  EXPECT_EQ(defined, checked);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelLayouts, testing::ValuesIn(Layouts),
                         [](const testing::TestParamInfo<const TVaskKestroModelLayout*>& info) {
                           // The model's name becomes the end of the test's name, so it must be
                           // unique in the list and hold only letters, digits and underscores, as
                           // GoogleTest demands.
                           return std::string(info.param->ModelName);
                         });

}  // namespace
