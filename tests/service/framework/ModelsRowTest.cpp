/*
 * Fills a model from a real Firebird query, to check the path from table through open row to JSON
 * text. One table with two rows is made for the whole suite; each test loads one of them into a
 * new model over a new directory.
 */
#include "framework/Models.Base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "firebird/Firebird.h"
#include "framework/Classes.ModelPropsDirectory.h"

namespace {

// A model over a table of the test's own, with a column the model does not know, a property without a
// column and a property whose column the table lacks.
constexpr TVaskKestroModelField RowFields[] = {{"id", "id", TVaskKestroFieldFlag::Key | TVaskKestroFieldFlag::ReadOnly},
                                               {"ts", "f_ts"},
                                               {"count", "f_count"},
                                               {"name", "f_name"},
                                               {"computed", ""},
                                               {"absent", "f_absent"}};

class TestRowModel : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"rowmodel", "t_model_rows", RowFields};
  using TVaskKestroModel::TVaskKestroModel;
};

class ModelsRowTest : public testsupport::TestDatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the one of the base class, so the base step must be called here,
    // before the statements that use the database.
    TestDatabaseSuite::SetUpTestSuite();
    testsupport::Exec(*db, {"CREATE TABLE t_model_rows (id INTEGER NOT NULL PRIMARY KEY, f_ts TIMESTAMP, "
                            "f_count INTEGER, f_name VARCHAR(40), f_other VARCHAR(10))",
                            "INSERT INTO t_model_rows VALUES (1, '2024-01-02 13:05:09', 42, 'first \xC3\xA4', 'x')",
                            "INSERT INTO t_model_rows VALUES (2, NULL, NULL, NULL, NULL)"});
  }

  // The model filled from the row with that id.
  std::unique_ptr<TVaskKestroModel> Load(int id) {
    TFbQuery query(testsupport::Attach(*db));
    query.SetSQL("SELECT * FROM t_model_rows WHERE id = :id");
    query.SetParam("id", std::int64_t{id});
    query.Open();
    // An ASSERT cannot be used in a function that returns a value, so an empty result is only
    // reported here.
    EXPECT_FALSE(query.Eof());
    auto model = TVaskKestroModelClass::Of<TestRowModel>().Create(fDir);
    // Set before the row is read, to show that filling leaves a property without a column alone.
    model->SetPropValue("computed", "kept");
    // Reads the query's current row. The model keeps its own texts, since the query is gone when
    // the caller serialises it.
    model->Deserialize(&query);
    return model;
  }

  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ModelsRowTest, RowOfTheDatabaseFillsTheModel) {
  // The time stamp comes out day first, so 2024-01-02 gives 02.01.2024. The property whose column
  // the table lacks stays empty.
  EXPECT_EQ(Load(1)->Serialize(0),
            R"({"id":"1","ts":"02.01.2024 13:05:09","count":"42","name":"first ä","computed":"kept","absent":""})");
}

TEST_F(ModelsRowTest, NullColumnsGiveEmptyTexts) {
  EXPECT_EQ(Load(2)->Serialize(0), R"({"id":"2","ts":"","count":"","name":"","computed":"kept","absent":""})");
}

}  // namespace
