/*
 * Runs the Firebird layer against real databases: connections, queries with bound parameters,
 * error classification, backup services and call deadlines. Most tests follow one path: attach to
 * the suite's database, set the SQL, bind parameters by name or position, execute or open, then
 * read the row through typed accessors. Tests within a suite share one database, so rows written
 * by one test stay there for the next, and tests keep to their own keys. What was committed is
 * checked through a second attachment. The tests that need a network server skip themselves,
 * wholly or from that point on, when none is available.
 */
#include "framework/Firebird.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "framework/Classes.FailureStatus.h"

namespace {

using testsupport::TestDatabase;

class FirebirdTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the two parameterized fixtures inherit it, so each
  // of the three suites gets a new database of its own.
  static void SetUpTestSuite() {
    db = new TestDatabase();
    // One column per type under test, all nullable except the key, so a test can fill a single
    // column and leave the rest out.
    testsupport::Exec(
        *db, {"CREATE TABLE t_types (k INTEGER NOT NULL PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, n NUMERIC(9,2), "
              "d DOUBLE PRECISION, f FLOAT, v VARCHAR(20), c CHAR(5), ts TIMESTAMP, dt DATE, tm TIME, "
              "bl BLOB SUB_TYPE TEXT, bo BOOLEAN)"});
  }
  static void TearDownTestSuite() {
    // The pointer is reset because the next suite's set-up assigns the same static member.
    delete db;
    db = nullptr;
  }

  // Each call makes a separate attachment, so two results of Connect() do not share a transaction.
  std::shared_ptr<TFbConnection> Connect() { return testsupport::Attach(*db); }

  // The single value of a one-row, one-column statement.
  std::string Scalar(const std::string& sql) {
    // The query runs on its own attachment and therefore sees only what other connections have
    // committed. Callers rely on this to tell committed rows from pending ones.
    TFbQuery q(Connect());
    q.SetSQL(sql);
    q.Open();
    EXPECT_FALSE(q.Eof()) << sql;
    // EXPECT_FALSE does not end the function, so an empty result has to be handled here before a
    // field is read.
    return q.Eof() ? std::string() : q.AsString(0);
  }

  static TestDatabase* db;
};

TestDatabase* FirebirdTest::db = nullptr;

// One value bound as text into a column and read back as text.
struct TypeCase {
  const char* name;
  const char* column;
  std::string input;
  std::string expected;
  // Tells NULL from empty text, which AsString alone cannot do because it gives "" for both.
  bool expectNull = false;
};

// GoogleTest prints the parameter of a failing test; with this operator it shows the short name
// and not the whole struct.
std::ostream& operator<<(std::ostream& os, const TypeCase& c) { return os << c.name; }

class FirebirdTypes : public FirebirdTest, public ::testing::WithParamInterface<TypeCase> {};

// At 100000 bytes this is more than a 16-bit length can count (65535), so the blob cannot pass as
// one piece of that size.
const std::string LongText(100000, 'x');

// Several inputs are picked to expose a lossy conversion. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so a detour through floating point would change the last digit. NUMERIC(9,2)
// must give 12.50 for 12.5, and -0.05 must keep its sign although its whole part is zero. Three
// spellings of a timestamp come back in one form, without the fraction. Empty input is stored as
// text in a VARCHAR but becomes NULL in an INTEGER or TIMESTAMP column.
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
  // Static, so that it keeps counting across the parameterized runs, which insert into the same
  // table and would otherwise collide on the primary key.
  static int key = 0;
  const int k = ++key;
  auto connection = Connect();
  TFbQuery insert(connection);
  // A column name cannot be a bound parameter, so it is joined into the SQL; the values stay
  // bound.
  insert.SetSQL(std::string("INSERT INTO t_types (k, ") + c.column + ") VALUES (:k, :v)");
  insert.SetParam("k", k);
  insert.SetParam("v", c.input);
  insert.Execute();
  EXPECT_EQ(insert.RowsAffected(), 1);

  TFbQuery select(connection);
  select.SetSQL(std::string("SELECT ") + c.column + " FROM t_types WHERE k = ?");
  // This covers the other way of binding: a plain question mark addressed by index, with the
  // integer key sent as text.
  select.SetParam(0, std::to_string(k));
  select.Open();
  ASSERT_FALSE(select.Eof());
  EXPECT_EQ(select.IsNull(0), c.expectNull);
  EXPECT_EQ(select.AsString(0), c.expected);
  // Only the TIMESTAMP column counts as a timestamp; DATE and TIME must answer false.
  EXPECT_EQ(select.IsTimestamp(0), std::string(c.column) == "ts");
}

// Statements whose parameters are all text take the values in their own message; the values must arrive the
// same as through any other statement, one run after another on the same query.
TEST_F(FirebirdTest, TextParametersArriveWhateverTheirLength) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string stored;  // "<null>" for NULL
    // When set, the run must fail with a message containing this fragment, and the stored field is
    // not looked at.
    const char* error = nullptr;
  };
  const std::string euro = "\xE2\x82\xAC";
  // Twenty characters but 60 bytes, so a length check that counted bytes would wrongly refuse it
  // for VARCHAR(20).
  std::string twentyEuros;
  for (int i = 0; i < 20; ++i) twentyEuros += euro;
  // The order matters because one query object runs them all: a short value after a long one would
  // show leftover bytes, and the last case shows that the query still works after three failures.
  // UTF-8 needs up to four bytes a character, so 20 characters may take 80 bytes. Twenty-one euro
  // signs are only 63 bytes and must be refused by character count, while 1000 bytes go beyond the
  // space itself.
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
  // Declaring both block parameters as VARCHAR makes the whole parameter list text; Firebird
  // converts k to an integer inside the block.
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
        // ADD_FAILURE records the problem without leaving the test, so the remaining cases still
        // run.
        ADD_FAILURE() << "no error";
      } catch (const EFbError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      // A refused value must leave no row behind, not even a shortened one.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_types WHERE k = " + k), "0");
      continue;
    }
    insert.Execute();
    // COALESCE turns NULL into a visible marker, since Scalar would return "" for NULL and for
    // empty text alike.
    EXPECT_EQ(Scalar("SELECT COALESCE(v, '<null>') FROM t_types WHERE k = " + k), c.stored);
  }
}

// Day counts start at 1899-12-30, so six o'clock on that day is 6/24 = 0.25. The text form drops
// the half second that AsDateTime keeps as 500 milliseconds.
TEST_F(FirebirdTest, NullsReadAsEmptyTextAndTimestampsAsDayCounts) {
  TFbQuery q(Connect());
  q.SetSQL(
      "SELECT CAST(NULL AS INTEGER) AS nothing, CAST('02.01.2024 13:05:09.5' AS TIMESTAMP) AS ts, "
      "CAST('1899-12-30 06:00:00' AS TIMESTAMP) AS zero FROM RDB$DATABASE");
  q.Open();
  EXPECT_TRUE(q.IsNull(0));
  EXPECT_EQ(q.AsString(0), "");
  EXPECT_EQ(q.FieldByName("TS"), "02.01.2024 13:05:09");
  EXPECT_DOUBLE_EQ(q.AsDateTime(1), EncodeDateTime({2024, 1, 2, 13, 5, 9, 500}));
  EXPECT_DOUBLE_EQ(q.AsDateTime(2), 0.25);
  // Names are matched without regard to case. For an unknown name FieldIndex returns -1, whereas
  // FieldByName throws.
  EXPECT_EQ(q.FieldIndex("Zero"), 2);
  EXPECT_EQ(q.FieldIndex("missing"), -1);
  EXPECT_THROW(q.FieldByName("missing"), EFbError);
}

TEST_F(FirebirdTest, NamedParametersSkipLiteralsCommentsAndRepeat) {
  TFbQuery q(Connect());
  q.SetSQL(
      "SELECT ':text' AS lit, \":quoted\" FROM (SELECT 1 AS \":quoted\" FROM RDB$DATABASE) "
      "WHERE CAST(:A AS INTEGER) = :a /* :comment */ AND 1 = 1 -- :line\n");
  // The two spellings :A and :a make one parameter, listed as first written. The colons inside the
  // string literal, the quoted identifier and both kinds of comment add none.
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"A"}));
  q.SetParam("a", "5");  // names compare without regard to case; both places get the value
  q.Open();
  // A row proves that both places were bound: if either were NULL, the comparison would be unknown
  // and the result empty.
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsString(0), ":text");
  EXPECT_THROW(q.SetParam("comment", "x"), EFbError);
}

// Only the :n in the block's header is a parameter of the query. The colons in the body belong to
// the block's own variables and must reach Firebird unchanged. With n = 4 the loop adds 1 + 2 + 3
// + 4 = 10.
TEST_F(FirebirdTest, ExecuteBlockKeepsItsOwnVariables) {
  TFbQuery q(Connect());
  q.SetSQL(
      "EXECUTE BLOCK (n INTEGER = :n) RETURNS (cnt INTEGER) AS DECLARE i INTEGER = 0; BEGIN cnt = 0; "
      "WHILE (:i < :n) DO BEGIN i = :i + 1; cnt = :cnt + :i; END SUSPEND; END");
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"n"}));
  q.SetParam("n", "4");
  q.Open();
  EXPECT_EQ(q.FieldByName("cnt"), "10");
}

TEST_F(FirebirdTest, RecordCountTellsNoneOneAndMore) {
  TFbQuery q(Connect());
  q.SetSQL("SELECT id FROM SPLIT_STRING(:list)");
  // The count stops at 2, which stands for "more than one": three ids still give 2.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0}, {"7", 1}, {"7,8,9", 2}};
  for (const auto& [list, count] : cases) {
    q.SetParam("list", list);
    q.Open();
    // Asked before the rows are read, so it must not use up the row it looks at; the loop below
    // would then find none for "7".
    EXPECT_EQ(q.RecordCount(), count) << list;
    std::vector<std::string> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.AsString(0));
    EXPECT_EQ(static_cast<int>(std::min<size_t>(ids.size(), 2)), count) << list;
    // Closing ends this result so that the same query can take a new list and be opened again.
    q.Close();
  }
}

TEST_F(FirebirdTest, InsertReturningGivesTheNewKey) {
  auto connection = Connect();
  TFbQuery q(connection);
  q.SetSQL("INSERT INTO t_system_log (f_text) VALUES (:text) RETURNING id");
  q.SetParam("text", "first");
  // Execute also serves a statement with RETURNING: the returned row can be read straight
  // afterwards, without Open.
  q.Execute();
  ASSERT_FALSE(q.Eof());
  const std::string id = q.FieldByName("ID");
  EXPECT_FALSE(id.empty());

  TFbQuery read(connection);
  read.SetSQL("SELECT f_text, f_ts FROM t_system_log WHERE id = :id");
  read.SetParam("id", id);
  read.Open();
  EXPECT_EQ(read.AsString(0), "first");
  // The insert gave no f_ts, so the value has to come from the database itself.
  EXPECT_FALSE(read.IsNull(1));
}

struct ErrorCase {
  const char* name;
  const char* sql;
  // A fragment looked for anywhere in the error text, not the whole message.
  const char* message;
  TVaskKestroFailure failure;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

class FirebirdErrors : public FirebirdTest, public ::testing::WithParamInterface<ErrorCase> {};

// The set spans the classes that ClassifyFailure tells apart here: a key that already exists, a
// refusal raised by the database's own exception, and ordinary errors. The misspelt SELECT is
// deliberate.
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
    FAIL() << "no error";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(e.Code(), 0);
    EXPECT_FALSE(e.ConnectionLost());
    // The HTTP interface's answers follow from the engine's codes, not from the message texts.
    EXPECT_EQ(ClassifyFailure(e), GetParam().failure) << e.what();
    // The exception's name is filled in only when the database raised one itself; for engine
    // errors it stays empty.
    EXPECT_EQ(e.UserException(), GetParam().failure == TVaskKestroFailure::Refusal ? "E_SU_USER" : "");
    // Only the failures the catching site answers by the table get its code.
    EXPECT_EQ(FailureStatusCode(e, {}, 400), 400);
  }
  // The failed statement's transaction is gone: the attachment keeps working.
  TFbQuery next(connection);
  // For the refused delete this also shows that user 0 is still there.
  next.SetSQL("SELECT COUNT(*) FROM t_users WHERE id = 0");
  next.Open();
  EXPECT_EQ(next.AsString(0), "1");
}

TEST_F(FirebirdTest, StoredProcedureCallsByTheProceduresParameterNames) {
  auto connection = Connect();
  TFbQuery insert(connection);
  // A block lets the four inserts go as one statement. The controller and item come first, as the
  // later rows refer to them.
  insert.SetSQL(
      "EXECUTE BLOCK AS BEGIN "
      "INSERT INTO t_controllers (id, f_display_name) VALUES (501, 'proc'); "
      "INSERT INTO t_items (id, f_controller_id, f_type, f_uid2) VALUES (501, 501, 1, 'AI1'); "
      "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (501, '1.5', '01.03.2024 10:00:00'); "
      "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (501, '2.5', '01.03.2024 11:00:00'); END");
  insert.Execute();

  TFbQuery proc(connection);
  proc.SetStoredProcName("report_item_v2");
  // Only the procedure's name was given, so the parameter names and their order are looked up in
  // the database.
  EXPECT_EQ(proc.ParamNames(),
            (std::vector<std::string>{"START_TS", "END_TS", "ITEM_ID", "APPROX_UNIT", "ORDERING", "TIMEZONE"}));
  proc.SetParam("START_TS", "01.03.2024 00:00:00");
  proc.SetParam("END_TS", "02.03.2024 00:00:00");
  proc.SetParam("ITEM_ID", "501");
  proc.SetParam("APPROX_UNIT", "0");
  // Here -1 yields the newest row first, which is why 11:00 precedes 10:00 in the expected list.
  proc.SetParam("ORDERING", -1);
  proc.SetParam("TIMEZONE", 0);
  proc.Open();
  std::vector<std::string> rows;
  for (; !proc.Eof(); proc.Next()) rows.push_back(proc.AsString(0) + " " + proc.AsString(1));
  EXPECT_EQ(rows, (std::vector<std::string>{"01.03.2024 11:00:00 2.5", "01.03.2024 10:00:00 1.5"}));

  TFbQuery missing(connection);
  missing.SetStoredProcName("NO_SUCH_PROC");
  // An unknown procedure is reported when the query is opened; setting its name does not throw.
  EXPECT_THROW(missing.Open(), EFbError);
}

TEST_F(FirebirdTest, BatchTransactionCommitsOrRollsBackAllStatements) {
  auto connection = Connect();
  TFbQuery insert(connection);
  insert.SetSQL("INSERT INTO t_permissions (f_key, f_desc) VALUES (:k, 'batch')");
  // Rollback goes first because it leaves the table as it was. After a commit, the check for "0"
  // in the next round would already find three rows.
  for (bool commit : {false, true}) {
    connection->StartTransaction();
    for (const char* key : {"batch.a", "batch.b"}) {
      insert.SetParam("k", key);
      insert.Execute();
    }
    // ExecSQL on the connection must join the open transaction just as the query does. This row
    // has no f_desc, hence the second condition in the counts.
    connection->ExecSQL("INSERT INTO t_permissions (f_key) VALUES ('batch.c')");
    // Another attachment does not see the rows before the commit.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_desc = 'batch' OR f_key = 'batch.c'"), "0");
    commit ? connection->Commit() : connection->Rollback();
    EXPECT_FALSE(connection->InTransaction());
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_desc = 'batch' OR f_key = 'batch.c'"),
              commit ? "3" : "0");
  }
}

TEST_F(FirebirdTest, ConnectFailureCarriesTheClientsMessage) {
  TFbConnection connection({(db->Folder() / "missing.fdb").string(), TestDatabase::User, "", ""});
  try {
    connection.Connect();
    FAIL() << "connected";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.fdb"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(connection.Connected());
  // On a closed connection Ping answers false and does not throw.
  EXPECT_FALSE(connection.Ping());
}

TEST_F(FirebirdTest, DatabaseStringsAndServerNames) {
  EXPECT_EQ(FbDatabaseString("", "/data/k.fdb"), "/data/k.fdb");
  // Blanks around the host are trimmed before it is joined to the path.
  EXPECT_EQ(FbDatabaseString(" 127.0.0.1 ", "/data/k.fdb"), "127.0.0.1:/data/k.fdb");
  EXPECT_EQ(TFbConnection({"/data/k.fdb", "", "", ""}).ServerName(), "");
  // The colon after a drive letter does not separate a host, so this path counts as local.
  EXPECT_EQ(TFbConnection({"C:\\data\\k.fdb", "", "", ""}).ServerName(), "");
  EXPECT_EQ(TFbConnection({"db.local/3051:/data/k.fdb", "", "", ""}).ServerName(), "db.local/3051");
}

TEST_F(FirebirdTest, BackupRestoreAndValidateThroughTheServicesManager) {
  TFbServices services({"", TestDatabase::User, "", ""});
  services.Attach();
  const std::string backup = (db->Folder() / "layer.fbk").string();
  std::vector<std::string> lines;
  // The callback receives the service's output line by line.
  services.Backup(db->Path(), backup, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(lines.empty());  // verbose output
  // ASSERT, because the restore steps below cannot work without this file.
  ASSERT_GT(std::filesystem::file_size(backup), 0u);

  const std::string restored = (db->Folder() / "restored.fdb").string();
  services.Restore(backup, restored, false);
  EXPECT_THROW(services.Restore(backup, restored, false), EFbError);  // exists, and no replace
  services.Restore(backup, restored, true);

  std::vector<std::string> report;
  services.Validate(restored, [&](const std::string& line) { report.push_back(line); });
  // Validation of a sound database reports nothing. The message after the check is evaluated only
  // on failure, so front() is never called on an empty list.
  EXPECT_TRUE(report.empty()) << report.front();

  TFbQuery q(std::make_shared<TFbConnection>(TFbConnectionParams{restored, TestDatabase::User, "", ""}));
  q.Connection().Connect();
  q.SetSQL("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'");
  q.Open();
  EXPECT_EQ(q.AsString(0), "1.9");

  // The target folder does not exist; the failure must surface as an exception even when no
  // callback takes the output.
  EXPECT_THROW(services.Backup(db->Path(), (db->Folder() / "no" / "such" / "x.fbk").string()), EFbError);
  services.Detach();
  EXPECT_FALSE(services.Attached());
}

TEST_F(FirebirdTest, ServerConnectionsAndServices) {
  const auto server = testsupport::TestServer();
  // GTEST_SKIP returns from the test, so the server may be dereferenced below.
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  shared.ShareWithServer();
  auto connection = std::make_shared<TFbConnection>(
      TFbConnectionParams{shared.ServerPath(*server), server->User, server->Password, ""});
  connection->Connect();
  EXPECT_EQ(connection->ServerName(), server->Host);
  EXPECT_TRUE(connection->Ping());
  {
    TFbQuery q(connection);
    q.SetSQL("SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.Open();
    EXPECT_FALSE(q.IsNull(0));  // a network attachment, not the embedded engine
  }
  connection->Disconnect();

  TFbServices services({server->Host, server->User, server->Password, ""});
  services.Attach();
  const std::string backup = (shared.Folder() / "server.fbk").string();
  // The service is already attached to the server's host, so it takes the plain path, unlike the
  // connection, whose path carries the host.
  services.Backup(shared.Path(), backup);
  EXPECT_GT(std::filesystem::file_size(backup), 0u);

  TFbConnection wrong({shared.ServerPath(*server), server->User, server->Password + "x", ""});
  EXPECT_THROW(wrong.Connect(), EFbError);
}

// Every call has its deadline: a slow statement is cancelled, and a server that answers nothing (frozen) has the
// connection closed under the waiting call; either way the caller gets an Unavailable() error in time, and the
// attachment is not used again.
TEST_F(FirebirdTest, CallsEndAtTheirDeadlineWithAnUnavailableError) {
  using namespace std::chrono;
  // Runs a call that must fail and returns how long it took. If the call succeeds, the failure is
  // recorded and zero returned, so the caller's time limit does not report a second one.
  const auto timed = [](const std::function<void()>& call) {
    const auto start = steady_clock::now();
    try {
      call();
    } catch (const EFbError& e) {
      EXPECT_TRUE(e.Unavailable()) << e.what();
      return duration_cast<milliseconds>(steady_clock::now() - start);
    }
    ADD_FAILURE() << "the call did not fail";
    return milliseconds(0);
  };
  constexpr milliseconds deadline{800};

  auto slow = std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), TestDatabase::User, "", "", deadline});
  slow->Connect();
  TFbQuery busy(slow);
  // Ten billion rounds cannot finish within 800 ms, so only cancellation can end this statement.
  busy.SetSQL("EXECUTE BLOCK AS DECLARE i BIGINT = 0; BEGIN WHILE (i < 10000000000) DO i = i + 1; END");
  // The grace period is added because cancelling also takes time after the deadline has passed.
  EXPECT_LT(timed([&] { busy.Execute(); }), deadline + FbCancelGrace);
  EXPECT_FALSE(slow->Connected());

  // The server is about to be frozen, so it must be one that nothing else is using.
  const auto server = testsupport::PrivateTestServer();
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  shared.ShareWithServer();
  const TFbConnectionParams params{shared.ServerPath(*server), server->User, server->Password, "", deadline};
  auto frozen = std::make_shared<TFbConnection>(params);
  frozen->Connect();
  TFbQuery q(frozen);
  q.SetSQL("SELECT COUNT(*) FROM RDB$RELATIONS");
  // SIGSTOP halts the process but leaves its sockets open: the client sees no error, only silence,
  // and its own deadline has to end the wait.
  testsupport::SignalTestServer(SIGSTOP);
  EXPECT_LT(timed([&] { q.Open(); }), deadline + FbCancelGrace + 1s);
  EXPECT_FALSE(frozen->Connected());
  // Connecting has the same limit, although there is no attachment yet that could be cancelled.
  EXPECT_LT(timed([&] { TFbConnection(params).Connect(); }), deadline + 2s);
  // The server must run again before the last connection. The checks above are EXPECT and not
  // ASSERT, so a failed one does not leave it stopped.
  testsupport::SignalTestServer(SIGCONT);

  TFbConnection again(params);
  again.Connect();
  EXPECT_TRUE(again.Ping());
}

}  // namespace
