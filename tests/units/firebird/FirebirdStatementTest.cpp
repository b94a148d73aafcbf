/*
 * Binds values to statements, runs them and compares what the database stored or refused with a
 * table of cases. Most tests write with one query and read back with another or with the fixture's
 * Scalar, so that the stored value is checked and not the bound one. Parameters go in by name or
 * by zero-based position, and one query is often run case after case, because leftovers of an
 * earlier run are part of what is tested. The tests that fill t_types take their keys from ranges
 * of their own, such as 1000, 2000 and 9100 upwards.
 */
#include "firebird/Firebird.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FirebirdTestSupport.h"
#include "framework/Classes.FailureStatus.h"

namespace {

using firebirdtest::FirebirdTest;

// One value bound as text into a column and read back as text.
struct TypeCase {
  // Also becomes the name of the generated test, so it must be unique and consist of letters,
  // digits and underscores only.
  const char* name;
  // Put into the SQL text as it is, since a column name cannot be bound as a parameter.
  const char* column;
  std::string input;
  // May differ from the input, because reading gives the system's own form: 12.5 in a column of
  // scale 2 comes back as 12.50.
  std::string expected;
  // Tells a NULL from a stored empty text; AsString gives an empty string for both.
  bool expectNull = false;
};

// GoogleTest prints the parameter with this, so a failure shows the case's name and not 100000
// characters of input.
std::ostream& operator<<(std::ostream& os, const TypeCase& c) { return os << c.name; }

class FirebirdTypes : public FirebirdTest, public ::testing::WithParamInterface<TypeCase> {};

// Longer than a VARCHAR can be in Firebird (32765 bytes), so this value has to pass through the
// blob column.
const std::string LongText(100000, 'x');

// Several values are picked to expose a lossy path. 9007199254740993 is 2^53 + 1, which a double
// would turn into ...992. -0.05 loses its sign if the part before the point is handled alone as 0.
// The time stamps come in three written forms and all read back in the same one, without the .250.
// Empty text becomes NULL in the integer and time stamp columns but stays text in the VARCHAR
// column.
INSTANTIATE_TEST_SUITE_P(
    Columns, FirebirdTypes,
    ::testing::Values(
        TypeCase{"Integer", "i", "42", "42"}, TypeCase{"NegativeSmallint", "s", "-7", "-7"},
        TypeCase{"Bigint", "b", "9007199254740993", "9007199254740993"},
        TypeCase{"NumericKeepsScale", "n", "12.5", "12.50"}, TypeCase{"NumericBelowOne", "n", "-0.05", "-0.05"},
        TypeCase{"Double", "d", "0.1", "0.1"}, TypeCase{"Float", "f", "1.5", "1.5"},
        TypeCase{"Utf8Text", "v", "h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
        TypeCase{"EmptyTextStaysText", "v", "", ""}, TypeCase{"CharWithoutPadding", "c", "ab", "ab"},
        TypeCase{"TimestampSystemForm", "ts", "02.01.2024 13:05:09", "02.01.2024 13:05:09"},
        TypeCase{"TimestampIsoForm", "ts", "2024-01-02 13:05:09", "02.01.2024 13:05:09"},
        TypeCase{"TimestampYearFirstDots", "ts", "2024.01.02 13:05:09.250", "02.01.2024 13:05:09"},
        TypeCase{"Date", "dt", "29.02.2024", "29.02.2024"}, TypeCase{"Time", "tm", "23:59:59", "23:59:59"},
        TypeCase{"LongTextBlob", "bl", LongText, LongText}, TypeCase{"Boolean", "bo", "true", "True"},
        TypeCase{"EmptyIntegerIsNull", "i", "", "", true}, TypeCase{"EmptyTimestampIsNull", "ts", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FirebirdTypes, BindsTextAndReadsItBack) {
  const TypeCase& c = GetParam();
  // Static, so the count runs on from one case to the next and each insert has a key of its own
  // even when the cases share a database.
  static int key = 0;
  const int k = ++key;
  auto connection = Connect();
  TFbQuery insert(connection);
  insert.SetSQL(std::string("INSERT INTO t_types (k, ") + c.column + ") VALUES (:k, :v)");
  insert.SetParam("k", k);
  insert.SetParam("v", c.input);
  insert.Execute();
  EXPECT_EQ(insert.RowsAffected(), 1);

  TFbQuery select(connection);
  // The insert binds by name and this select by position, so each case covers both ways.
  select.SetSQL(std::string("SELECT ") + c.column + " FROM t_types WHERE k = ?");
  select.SetParam(0, std::to_string(k));
  select.Open();
  ASSERT_FALSE(select.Eof());
  EXPECT_EQ(select.IsNull(0), c.expectNull);
  EXPECT_EQ(select.AsString(0), c.expected);
  // Only the column with date and time counts as a time stamp; the plain date and time columns
  // must answer false.
  EXPECT_EQ(select.IsTimestamp(0), std::string(c.column) == "ts");
}

// Statements whose parameters are all text take the values in their own message; the values must arrive the
// same as through any other statement, one run after another on the same query.
TEST_F(FirebirdTest, TextParametersArriveWhateverTheirLength) {
  struct Case {
    const char* name;
    // Without a value NULL is bound, which must stay distinct from the empty text of another case.
    std::optional<std::string> value;
    std::string stored;  // "<null>" for NULL
    // A part of the engine's message that must occur; null means that the statement has to
    // succeed.
    const char* error = nullptr;
  };
  // The euro sign takes three bytes in UTF-8, so twenty of them are 60 bytes but still 20
  // characters and fit a VARCHAR(20). A length check that counted bytes would refuse them.
  const std::string euro = "\xE2\x82\xAC";
  std::string twentyEuros;
  for (int i = 0; i < 20; ++i) twentyEuros += euro;
  // The order matters, since all cases run on one query. "ab" after twenty x's would show a tail
  // left from the longer value, and "cd" after the three refusals shows that a failed run leaves
  // the statement usable. At four bytes per character the parameter holds 80 bytes, so 1000 do not
  // even fit the message.
  const std::vector<Case> cases = {
      {"fills the column", std::string(20, 'x'), std::string(20, 'x')},
      {"short after long", std::string("ab"), "ab"},
      {"multi-byte characters up to the column's length", twentyEuros, twentyEuros},
      {"empty text", std::string(), ""},
      {"NULL", std::nullopt, "<null>"},
      {"one character too many", std::string(21, 'x'), "", "truncation"},
      {"one multi-byte character too many", twentyEuros + euro, "", "truncation"},
      {"more bytes than the parameter holds", std::string(1000, 'x'), "", "truncation"},
      {"fits again after that", std::string("cd"), "cd"},
  };
  auto connection = Connect();
  TFbQuery insert(connection);
  // The block declares the key as VARCHAR too, so that no parameter of the statement is anything
  // but text; a plain INSERT would describe k by its column.
  insert.SetSQL(
      "EXECUTE BLOCK (k VARCHAR(10) = ?, v VARCHAR(20) = ?) AS BEGIN INSERT INTO t_types (k, v) VALUES (:k, :v); "
      "END");
  int key = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++key);
    insert.SetParam(0, k);
    if (c.value)
      insert.SetParam(1, *c.value);
    else
      insert.SetParamNull(1);
    if (c.error) {
      try {
        insert.Execute();
        ADD_FAILURE() << "no error";
      } catch (const EFbError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      // A refused value must leave no row behind, not a shortened one.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_types WHERE k = " + k), "0");
      continue;
    }
    insert.Execute();
    // COALESCE makes NULL visible as a text, so it cannot pass for the empty string that Scalar
    // might otherwise show for both.
    EXPECT_EQ(Scalar("SELECT COALESCE(v, '<null>') FROM t_types WHERE k = " + k), c.stored);
  }
}

// Integers and time stamps bound as such, one run after another on the same statement: in the statement's own
// message where its parameter holds them, else converted by the engine, which refuses what does not fit.
TEST_F(FirebirdTest, TypedParametersArriveAsTheyAreOrAreRefused) {
  struct Case {
    const char* name;
    const char* column;
    // Binds the case's value at the given position, which lets one table mix integers, time
    // stamps, text and NULL.
    std::function<void(TFbQuery&, int)> bind;
    std::string stored;           // the column CAST to VARCHAR; "<null>" for NULL
    const char* error = nullptr;  // a refusal of the engine naming this
  };
  // The value is captured by copy because the returned binder runs long after this call has ended.
  const auto integer = [](std::int64_t v) { return [v](TFbQuery& q, int p) { q.SetParam(p, v); }; };
  const auto timestamp = [](TDateTimeParts v) {
    return [v](TFbQuery& q, int p) { q.SetParamTimestamp(p, EncodeDateTime(v)); };
  };
  // 4294967338 is 2^32 + 42, so cutting it to 32 bits would silently store 42. The time stamps
  // around 1899-12-30 matter because day counts turn negative before that day, while the time of
  // day must still run forward. The text and the NULL come after integers on the same INTEGER
  // statement, so a type or value kept from an earlier run would show.
  const std::vector<Case> cases = {
      {"integer", "i", integer(42), "42"},
      {"integer at its least", "i", integer(-2147483648LL), "-2147483648"},
      {"past an integer", "i", integer(2147483648LL), "", "numeric"},
      {"past an integer by 2^32 (not 42)", "i", integer(4294967338LL), "", "numeric"},
      {"bigint", "b", integer(9223372036854775807LL), "9223372036854775807"},
      {"smallint", "s", integer(-32768), "-32768"},
      {"past a smallint", "s", integer(32768), "", "numeric"},
      {"integer into text", "v", integer(-7), "-7"},
      {"integer into numeric", "n", integer(12), "12.00"},
      {"text after integers", "i", [](TFbQuery& q, int p) { q.SetParam(p, "17"); }, "17"},
      {"null after a value", "i", [](TFbQuery& q, int p) { q.SetParamNull(p); }, "<null>"},
      {"time stamp", "ts", timestamp({2024, 1, 2, 13, 5, 9, 0}), "2024-01-02 13:05:09.0000"},
      {"with milliseconds", "ts", timestamp({2024, 1, 2, 13, 5, 9, 7}), "2024-01-02 13:05:09.0070"},
      {"before day 0", "ts", timestamp({1899, 12, 29, 18, 0, 0, 250}), "1899-12-29 18:00:00.2500"},
      {"long before day 0", "ts", timestamp({1850, 1, 1, 0, 0, 0, 999}), "1850-01-01 00:00:00.9990"},
      {"day 0", "ts", timestamp({1899, 12, 30, 6, 0, 0, 0}), "1899-12-30 06:00:00.0000"},
      {"first day", "ts", timestamp({1, 1, 1, 0, 0, 0, 0}), "0001-01-01 00:00:00.0000"},
      {"last moment", "ts", timestamp({9999, 12, 31, 23, 59, 59, 999}), "9999-12-31 23:59:59.9990"},
      {"time stamp into a date", "dt", timestamp({2024, 2, 29, 23, 0, 0, 0}), "2024-02-29"},
  };
  auto connection = Connect();
  std::map<std::string, std::unique_ptr<TFbQuery>> inserts;  // one statement per column, run case after case
  int key = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first use of a column creates an empty pointer here, which the block below fills; later
    // cases find the statement already prepared by earlier ones, including those that were
    // refused.
    auto& insert = inserts[c.column];
    if (!insert) {
      insert = std::make_unique<TFbQuery>(connection);
      insert->SetSQL(std::string("INSERT INTO t_types (k, ") + c.column + ") VALUES (?, ?)");
    }
    const std::string k = std::to_string(++key);
    // The braces make this a 64-bit integer, so the key is bound as a number and not as text.
    insert->SetParam(0, std::int64_t{key});
    c.bind(*insert, 1);
    if (c.error) {
      try {
        insert->Execute();
        ADD_FAILURE() << "no error";
      } catch (const EFbError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        // A value out of range is the statement's fault; it must not be reported as if the
        // database could not be reached.
        EXPECT_FALSE(e.Unavailable());
      }
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_types WHERE k = " + k), "0");
      continue;
    }
    insert->Execute();
    // A cast of NULL stays NULL, so COALESCE goes outside it. The longest result, a time stamp
    // such as 2024-01-02 13:05:09.0000, has 24 characters and fits the 30.
    EXPECT_EQ(Scalar(std::string("SELECT COALESCE(CAST(") + c.column +
                     " AS VARCHAR(30)), '<null>') FROM t_types "
                     "WHERE k = " +
                     k),
              c.stored);
  }

  // A day count no time stamp holds is refused before the engine sees it.
  TFbQuery insert(connection);
  insert.SetSQL("INSERT INTO t_types (k, ts) VALUES (1, ?)");
  // One day beyond either end of the range, and NaN, which compares false with both limits and
  // would slip past a check written as "too small or too large".
  for (const TDateTime day : {EncodeDate(1, 1, 1) - 1, EncodeDate(9999, 12, 31) + 1, std::nan("")})
    EXPECT_THROW(insert.SetParamTimestamp(0, day), EFbError) << day;
  // The statement has one placeholder, at position 0, so position 1 is already past the end.
  EXPECT_THROW(insert.SetParam(1, std::int64_t{1}), EFbError);
}

// A statement run again in its own message's layout leaves the layout to the engine's memory of the last run;
// runs in another layout between must not leave it wrong, with the embedded engine and through a server alike.
TEST_F(FirebirdTest, StatementsRunAgainInTheirLayoutOrAnother) {
  struct Case {
    const char* name;
    // Position 0 is the key, which the loop binds itself.
    std::function<void(TFbQuery&)> bind;  // binds positions 1 (INTEGER i) and 2 (VARCHAR(20) v)
    std::string stored;                   // "i|v", "<null>" for NULL
  };
  // The sequence is the test: two runs in the statement's own layout, one with the types swapped
  // (text for the INTEGER, an integer for the VARCHAR), then the own layout again. A layout
  // wrongly remembered from the swapped run would garble "4|d". The NULL run is placed before the
  // last one for the same reason.
  const std::vector<Case> cases = {
      {"own layout", [](TFbQuery& q) { q.SetParam(1, std::int64_t{1}), q.SetParam(2, "a"); }, "1|a"},
      {"own layout again", [](TFbQuery& q) { q.SetParam(1, std::int64_t{2}), q.SetParam(2, "bb"); }, "2|bb"},
      {"integer as text", [](TFbQuery& q) { q.SetParam(1, "3"), q.SetParam(2, std::int64_t{33}); }, "3|33"},
      {"own layout after another", [](TFbQuery& q) { q.SetParam(1, std::int64_t{4}), q.SetParam(2, "d"); }, "4|d"},
      {"nulls", [](TFbQuery& q) { q.SetParamNull(1), q.SetParamNull(2); }, "<null>|<null>"},
      {"own layout at last", [](TFbQuery& q) { q.SetParam(1, std::int64_t{-6}), q.SetParam(2, "f"); }, "-6|f"},
  };
  std::vector<std::pair<std::string, std::shared_ptr<TFbConnection>>> targets = {{"embedded", Connect()}};
  std::optional<testsupport::TestFbServer> server;
  std::unique_ptr<testsupport::TestDatabase> shared;
  // The server is optional: without one the list keeps the embedded target alone and the test
  // still checks that.
  if (testsupport::StartServerWithDatabase(server, shared)) {
    auto remote = std::make_shared<TFbConnection>(
        TFbConnectionParams{shared->ServerPath(*server), server->User, server->Password, "", {}});
    remote->Connect();
    // This database gets a t_types with just the three columns used here.
    remote->ExecSQL("CREATE TABLE t_types (k INTEGER NOT NULL PRIMARY KEY, i INTEGER, v VARCHAR(20))");
    targets.emplace_back("server", remote);
  }
  for (const auto& [target, connection] : targets) {
    TFbQuery insert(connection), select(connection);
    insert.SetSQL("INSERT INTO t_types (k, i, v) VALUES (?, ?, ?)");
    // Both columns are joined into one text such as "1|a". Each needs its own COALESCE, since
    // joining anything with NULL gives NULL.
    select.SetSQL(
        "SELECT COALESCE(CAST(i AS VARCHAR(20)), '<null>') || '|' || COALESCE(v, '<null>') FROM t_types "
        "WHERE k = ?");
    // The keys can start again for each target because each is a different database.
    int key = 3000;
    for (const Case& c : cases) {
      SCOPED_TRACE(target + ": " + c.name);
      insert.SetParam(0, std::int64_t{++key});
      c.bind(insert);
      ASSERT_NO_THROW(insert.Execute());
      select.SetParam(0, std::int64_t{key});
      ASSERT_NO_THROW(select.Open());
      ASSERT_FALSE(select.Eof());
      EXPECT_EQ(select.AsString(0), c.stored);
      // Closes the cursor before the next round binds a new key and opens the same query again.
      select.Close();
    }
  }
  // Comes last so that the embedded checks have run by then; a failure recorded before it still
  // fails the test.
  if (!server) GTEST_SKIP() << "embedded only: " << testsupport::NoTestServerReason();
}

TEST_F(FirebirdTest, NullsReadAsEmptyTextAndTimestampsAsDayCounts) {
  TFbQuery q(Connect());
  q.SetSQL(
      "SELECT CAST(NULL AS INTEGER) AS nothing, CAST('02.01.2024 13:05:09.5' AS TIMESTAMP) AS ts, "
      "CAST('1899-12-30 06:00:00' AS TIMESTAMP) AS zero FROM RDB$DATABASE");
  q.Open();
  EXPECT_TRUE(q.IsNull(0));
  EXPECT_EQ(q.AsString(0), "");
  // The text form stops at whole seconds, while the day count on the next line keeps the half
  // second.
  EXPECT_EQ(q.FieldByName("TS"), "02.01.2024 13:05:09");
  EXPECT_DOUBLE_EQ(q.AsDateTime(1), EncodeDateTime({2024, 1, 2, 13, 5, 9, 500}));
  // Day 0 is 1899-12-30, and six hours are a quarter of a day.
  EXPECT_DOUBLE_EQ(q.AsDateTime(2), 0.25);
  EXPECT_EQ(q.FieldIndex("Zero"), 2);
  // FieldIndex answers -1 for an unknown column, whereas FieldByName throws, so only the former
  // suits a test for presence.
  EXPECT_EQ(q.FieldIndex("missing"), -1);
  EXPECT_THROW(q.FieldByName("missing"), EFbError);
}

TEST_F(FirebirdTest, RecordCountTellsNoneOneAndMore) {
  TFbQuery q(Connect());
  q.SetSQL("SELECT id FROM SPLIT_STRING(:list)");
  // The count stops at 2, which stands for "more than one": three rows also give 2.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0}, {"7", 1}, {"7,8,9", 2}};
  for (const auto& [list, count] : cases) {
    q.SetParam("list", list);
    q.Open();
    EXPECT_EQ(q.RecordCount(), count) << list;
    std::vector<std::string> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.AsString(0));
    // The rows read are capped at 2 to compare with the count. The list "7" also shows that asking
    // for the count does not use up the row, since the loop after it still finds one.
    EXPECT_EQ(static_cast<int>(std::min<size_t>(ids.size(), 2)), count) << list;
    q.Close();
  }
}

TEST_F(FirebirdTest, InsertReturningGivesTheNewKey) {
  auto connection = Connect();
  TFbQuery q(connection);
  q.SetSQL("INSERT INTO t_system_log (f_text) VALUES (:text) RETURNING id");
  q.SetParam("text", "first");
  q.Execute();
  // Execute alone leaves the returned row readable; no Open follows.
  ASSERT_FALSE(q.Eof());
  const std::string id = q.FieldByName("ID");
  EXPECT_FALSE(id.empty());

  TFbQuery read(connection);
  read.SetSQL("SELECT f_text, f_ts FROM t_system_log WHERE id = :id");
  read.SetParam("id", id);
  read.Open();
  EXPECT_EQ(read.AsString(0), "first");
  // The insert named only the text, so the time stamp was filled in by the database.
  EXPECT_FALSE(read.IsNull(1));
}

struct ErrorCase {
  const char* name;
  const char* sql;
  // Only a part of the message is compared, as the full text also carries details of the
  // statement.
  const char* message;
  TVaskKestroFailure failure;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

class FirebirdErrors : public FirebirdTest, public ::testing::WithParamInterface<ErrorCase> {};

// The first two cases lean on rows the test database already has: the DB_VERSION setting and the
// user with id 0. The last compares 'x' with a number, which forces a conversion that cannot
// succeed.
INSTANTIATE_TEST_SUITE_P(
    Statements, FirebirdErrors,
    ::testing::Values(ErrorCase{"DuplicateKey", "INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', 'x')",
                                "violation of PRIMARY or UNIQUE KEY constraint", TVaskKestroFailure::Duplicate},
                      ErrorCase{"SuperUserDelete", "DELETE FROM t_users WHERE id = 0", "E_SU_USER",
                                TVaskKestroFailure::Refusal},
                      ErrorCase{"Syntax", "SELEC 1 FROM RDB$DATABASE", "Token unknown", TVaskKestroFailure::Other},
                      ErrorCase{"UnknownTable", "SELECT * FROM t_nothing", "Table unknown", TVaskKestroFailure::Other},
                      ErrorCase{"Conversion", "UPDATE t_settings SET f_value = 1 WHERE 'x' = 1", "conversion error",
                                TVaskKestroFailure::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FirebirdErrors, CarryFirebirdsMessageAndRollBack) {
  auto connection = Connect();
  TFbQuery q(connection);
  q.SetSQL(GetParam().sql);
  try {
    q.Execute();
    // Ends the test here, so the checks after the catch run only once the statement has really
    // failed.
    FAIL() << "no error";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(e.Code(), 0);
    EXPECT_FALSE(e.ConnectionLost());
    // The HTTP interface's answers follow from the engine's codes, not from the message texts.
    EXPECT_EQ(ClassifyFailure(e), GetParam().failure) << e.what();
    // Holds because the table has a single refusal, the one raising E_SU_USER. A case with another
    // exception would need its name in ErrorCase.
    EXPECT_EQ(e.UserException(), GetParam().failure == TVaskKestroFailure::Refusal ? "E_SU_USER" : "");
    // Only the failures the catching site answers by the table get its code.
    EXPECT_EQ(FailureStatusCode(e, {}, 400), 400);
  }
  // The failed statement's transaction is gone: the attachment keeps working.
  TFbQuery next(connection);
  // The count of 1 also shows that the refused delete left the user with id 0 in place.
  next.SetSQL("SELECT COUNT(*) FROM t_users WHERE id = 0");
  next.Open();
  EXPECT_EQ(next.AsString(0), "1");
}

TEST_F(FirebirdTest, StoredProcedureCallsByTheProceduresParameterNames) {
  auto connection = Connect();
  TFbQuery insert(connection);
  // One block puts in all the rows, each controller or item before the rows that refer to it. The
  // colons in the times stand inside literals, so they make no parameters.
  insert.SetSQL(
      "EXECUTE BLOCK AS BEGIN "
      "INSERT INTO t_controllers (id, f_display_name) VALUES (501, 'proc'); "
      "INSERT INTO t_items (id, f_controller_id, f_type, f_uid2) VALUES (501, 501, 1, 'AI1'); "
      "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (501, '1.5', '01.03.2024 10:00:00'); "
      "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (501, '2.5', '01.03.2024 11:00:00'); END");
  insert.Execute();

  TFbQuery proc(connection);
  proc.SetStoredProcName("report_item_v2");
  // The test gives only the procedure's name, in lower case; the parameter names and their order
  // come from its declaration in the database.
  EXPECT_EQ(proc.ParamNames(),
            (std::vector<std::string>{"START_TS", "END_TS", "ITEM_ID", "APPROX_UNIT", "ORDERING", "TIMEZONE"}));
  proc.SetParam("START_TS", "01.03.2024 00:00:00");
  proc.SetParam("END_TS", "02.03.2024 00:00:00");
  proc.SetParam("ITEM_ID", "501");
  proc.SetParam("APPROX_UNIT", "0");
  // With -1 the newest value comes first, hence 11:00 before 10:00 in the expected rows.
  proc.SetParam("ORDERING", -1);
  proc.SetParam("TIMEZONE", 0);
  proc.Open();
  std::vector<std::string> rows;
  for (; !proc.Eof(); proc.Next()) rows.push_back(proc.AsString(0) + " " + proc.AsString(1));
  EXPECT_EQ(rows, (std::vector<std::string>{"01.03.2024 11:00:00 2.5", "01.03.2024 10:00:00 1.5"}));

  TFbQuery missing(connection);
  missing.SetStoredProcName("NO_SUCH_PROC");
  // Naming an unknown procedure does not fail yet; the error comes when the query is opened.
  EXPECT_THROW(missing.Open(), EFbError);
}

// A statement whose row another transaction changed meanwhile waits for that transaction; once it has committed,
// the statement runs again in a transaction of its own and succeeds. In a caller's transaction it is the caller's
// to retry: the error says so.
TEST_F(FirebirdTest, AStatementThatMetAConcurrentChangeRunsAgainInATransactionOfItsOwn) {
  struct Case {
    const char* name;
    const char* held;     // run by the other transaction, committed while the statement waits
    const char* waiting;  // the statement
    // If true, the query runs without a TFbTransaction around it and may be repeated; if false,
    // the test opens one and the query must leave the retry to it.
    bool ownTransaction;
    const char* check;  // a query and what it gives afterwards
    const char* expected;
  };
  // The expected values tell who wrote last. "waiting" means the update ran again on top of the
  // committed "held", while "held" in the last case means the conflict left the other
  // transaction's value alone. The deletion is checked on item 700, which has to go with its
  // controller.
  const Case cases[] = {
      {"update of an updated row", "UPDATE t_controllers SET f_name = 'held' WHERE id = 70",
       "UPDATE t_controllers SET f_name = 'waiting' WHERE id = 70", true,
       "SELECT f_name FROM t_controllers WHERE id = 70", "waiting"},
      {"deletion of a row updated meanwhile", "UPDATE t_controllers SET f_name = 'held' WHERE id = 70",
       "DELETE FROM t_controllers WHERE id = 70", true, "SELECT COUNT(*) FROM t_items WHERE id = 700", "0"},
      {"in the caller's transaction", "UPDATE t_controllers SET f_name = 'held' WHERE id = 70",
       "UPDATE t_controllers SET f_name = 'waiting' WHERE id = 70", false,
       "SELECT f_name FROM t_controllers WHERE id = 70", "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same rows. Deleting controller 70 removes its item as well, so
    // both can be inserted anew.
    testsupport::Exec(
        *db, {"DELETE FROM t_controllers WHERE id = 70", "INSERT INTO t_controllers (id, f_name) VALUES (70, 'first')",
              "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (700, 70, 'a')"});
    auto holder = Connect();
    // Keeps the change below uncommitted, and with it the row held, until Commit is called further
    // down.
    TFbTransaction held(*holder);
    TFbQuery change(holder);
    change.SetSQL(c.held);
    change.Execute();

    auto waiter = Connect();
    // Needs a thread of its own: the statement blocks until this thread commits the other
    // transaction.
    auto statement = std::async(std::launch::async, [&] {
      std::optional<TFbTransaction> own;
      if (!c.ownTransaction) own.emplace(*waiter);
      TFbQuery q(waiter);
      q.SetSQL(c.waiting);
      try {
        q.Execute();
        // Reached only if Execute did not throw; after a conflict the transaction is left without
        // a commit.
        if (own) own->Commit();
        return std::string("done");
      } catch (const EFbError& e) {
        return std::string(e.Conflict() ? "conflict: " : "failed: ") + e.what();
      }
    });
    // The statement waits for the other transaction's row.
    ASSERT_EQ(statement.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    held.Commit();
    const std::string outcome = statement.get();
    // The lengths 4 and 9 are those of "done" and "conflict:"; the rest of the outcome is the
    // engine's message and is shown only on failure.
    EXPECT_EQ(outcome.substr(0, c.ownTransaction ? 4 : 9), c.ownTransaction ? "done" : "conflict:") << outcome;
    EXPECT_EQ(Scalar(c.check), c.expected);
  }
}

// Readers of many rows take each column in its own type; a reader for another kind of column is refused, and
// CHAR keeps its padding to the declared number of characters (not bytes: UTF8 pads to four per character).
TEST_F(FirebirdTest, ColumnsReadInTheirOwnTypes) {
  // The second row has only its key, so its table columns are NULL for the checks at the end. The
  // literal is split before the b because b is a hex digit and would otherwise be read as part of
  // the escape \xA4.
  testsupport::Exec(*db, {"INSERT INTO t_types (k, i, s, b, n, d, f, v, c, ts, dt, tm, bl, bo) VALUES (9001, 42, -7, "
                          "9007199254740993, -12.34, 2.5, 0.5, 'h\xC3\xA9', '\xC3\xA4"
                          "b', '02.01.2024 13:05:09.5', "
                          "'29.02.2024', '06:00:00', 'blob', TRUE)",
                          "INSERT INTO t_types (k) VALUES (9002)"});
  TFbQuery q(Connect());
  // The cases below are matched to these columns by position, so both lists must keep the same
  // order. Sorting by k puts the row with values first.
  q.SetSQL(
      "SELECT i, s, b, n, d, f, v, c, ts, dt, tm, bl, bo, CAST('xy' AS CHAR(2) CHARACTER SET OCTETS) AS o "
      "FROM t_types WHERE k IN (9001, 9002) ORDER BY k");
  q.Open();
  struct Case {
    const char* column;
    TFbFieldKind kind;
    // The power of ten that applies to the whole number AsInteger gives: -1234 with scale -2 is
    // -12.34.
    int scale;
    bool fixed;
    bool binary;
    // Reads from q at its current row, so it has to run before the move to the row of NULLs.
    std::function<void(int)> check;  // on the row of values
  };
  const Case cases[] = {
      {"I", TFbFieldKind::Integer, 0, false, false, [&](int i) { EXPECT_EQ(q.AsInteger(i), 42); }},
      {"S", TFbFieldKind::Integer, 0, false, false, [&](int i) { EXPECT_EQ(q.AsInteger(i), -7); }},
      {"B", TFbFieldKind::Integer, 0, false, false, [&](int i) { EXPECT_EQ(q.AsInteger(i), 9007199254740993); }},
      {"N", TFbFieldKind::Numeric, -2, false, false, [&](int i) { EXPECT_EQ(q.AsInteger(i), -1234); }},
      {"D", TFbFieldKind::Float, 0, false, false, [&](int i) { EXPECT_EQ(q.AsDouble(i), 2.5); }},
      {"F", TFbFieldKind::Float, 0, false, false, [&](int i) { EXPECT_EQ(q.AsDouble(i), 0.5); }},
      {"V", TFbFieldKind::Text, 0, false, false, [&](int i) { EXPECT_EQ(q.TextView(i), "h\xC3\xA9"); }},
      {"C", TFbFieldKind::Text, 0, true, false,
       [&](int i) {
         // Two characters and three blanks make the five declared, though they take six bytes.
         EXPECT_EQ(q.TextView(i),
                   "\xC3\xA4"
                   "b   ");
       }},
      {"TS", TFbFieldKind::Timestamp, 0, false, false,
       [&](int i) {
         EXPECT_DOUBLE_EQ(q.AsDateTime(i), EncodeDateTime({2024, 1, 2, 13, 5, 9, 500}));
       }},
      {"DT", TFbFieldKind::Date, 0, false, false,
       [&](int i) {
         EXPECT_DOUBLE_EQ(q.AsDateTime(i), EncodeDateTime({2024, 2, 29, 0, 0, 0, 0}));
       }},
      {"TM", TFbFieldKind::Time, 0, false, false, [&](int i) { EXPECT_DOUBLE_EQ(q.AsDateTime(i), 0.25); }},
      {"BL", TFbFieldKind::TextBlob, 0, false, false, [&](int i) { EXPECT_EQ(q.AsString(i), "blob"); }},
      {"BO", TFbFieldKind::Boolean, 0, false, false, [&](int i) { EXPECT_TRUE(q.AsBoolean(i)); }},
      {"O", TFbFieldKind::Text, 0, true, true, [&](int i) { EXPECT_EQ(q.TextView(i), "xy"); }},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.column);
    // Stops the test if the table and the select list are out of step, since each later check
    // would then read the wrong column.
    ASSERT_EQ(q.FieldName(i), c.column);
    const TFbFieldType type = q.FieldType(i);
    EXPECT_EQ(type.Kind, c.kind);
    EXPECT_EQ(type.Scale, c.scale);
    EXPECT_EQ(type.Fixed, c.fixed);
    EXPECT_EQ(type.Binary, c.binary);
    c.check(i);
  }
  // Each reader is for its own kinds only.
  EXPECT_THROW(q.AsInteger(6), EFbError);
  EXPECT_THROW(q.TextView(0), EFbError);
  EXPECT_THROW(q.AsDouble(0), EFbError);
  EXPECT_THROW(q.AsBoolean(0), EFbError);
  // The select has 14 columns, 0 to 13; an index beyond them throws instead of reading as NULL.
  EXPECT_THROW(q.AsInteger(99), EFbError);
  // NULLs read as nothing.
  q.Next();
  ASSERT_FALSE(q.Eof());
  // A NULL gives the same 0 as a stored zero, so code that must tell them apart has to ask IsNull.
  EXPECT_EQ(q.AsInteger(0), 0);
  EXPECT_EQ(q.TextView(6), "");
  EXPECT_EQ(q.AsDouble(4), 0);
  EXPECT_FALSE(q.AsBoolean(12));
}

// Text bound as a literal stays text when empty: the engine refuses it for a number, where the models' empty
// text means NULL.
TEST_F(FirebirdTest, EmptyTextBindsNullOrIsRefusedAsALiteral) {
  struct Case {
    const char* name;
    // Chooses the call: SetParamText if true, SetParam if false.
    bool literal;
    std::string value;
    std::optional<std::string> stored;  // nullopt: refused
  };
  // The same empty text appears twice and differs only in how it is bound. " 7" shows that a
  // literal is still converted by the engine, which ignores the leading blank.
  const Case cases[] = {{"EmptyIsNull", false, "", "<null>"},
                        {"EmptyLiteralRefused", true, "", std::nullopt},
                        {"LiteralConverted", true, " 7", "7"},
                        {"BadLiteralRefused", true, "x", std::nullopt}};
  int key = 9100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFbQuery insert(Connect());
    insert.SetSQL("INSERT INTO t_types (k, i) VALUES (?, ?)");
    EXPECT_EQ(insert.ParamCount(), 2);
    insert.SetParam(0, std::int64_t{++key});
    // For the INTEGER column SetParam turns empty text into NULL, while SetParamText passes it on
    // as text and the engine then fails to convert it.
    c.literal ? insert.SetParamText(1, c.value) : insert.SetParam(1, c.value);
    if (!c.stored) {
      EXPECT_THROW(insert.Execute(), EFbError);
      // Confirms that the refusal left no row, neither with NULL nor with 0 in place of the bad
      // text.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_types WHERE k = " + std::to_string(key)), "0");
      continue;
    }
    insert.Execute();
    EXPECT_EQ(Scalar("SELECT COALESCE(CAST(i AS VARCHAR(20)), '<null>') FROM t_types WHERE k = " + std::to_string(key)),
              *c.stored);
  }
}

}  // namespace
