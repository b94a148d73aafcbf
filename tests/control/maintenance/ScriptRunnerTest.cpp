// The script splitter, and the pure pieces of the database update and the services address.
#include "maintenance/ScriptRunner.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>

#include "TestSupport.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/DatabaseFiles.h"
#include "maintenance/PanelDatabase.h"

// gtest finds this by the argument's namespace when a comparison fails, so it stands outside the
// unnamed namespace; without it a mismatch would not show the line and text.
std::ostream& operator<<(std::ostream& os, const TScriptStatement& s) {
  return os << "line " << s.Line << ": [" << s.Text << "]";
}

namespace {

// The expected line is counted from 1 and is where the statement's own text begins, not where the
// comments dropped before it begin.
struct TSplitCase {
  const char* name;
  const char* script;
  std::vector<TScriptStatement> expected;
};

// Has gtest show a case by its name instead of dumping the bytes of the struct.
void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.name; }

class SplitScriptCases : public ::testing::TestWithParam<TSplitCase> {};

// Comparing the vectors checks the number of statements and their order along with each text and
// line.
TEST_P(SplitScriptCases, CutsAtTheTerminatorOnly) { EXPECT_EQ(SplitScript(GetParam().script), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Scripts, SplitScriptCases,
    ::testing::Values(
        TSplitCase{"Plain", "select 1 from a;\nselect 2 from b ;", {{"select 1 from a", 1}, {"select 2 from b", 2}}},
        TSplitCase{"SemicolonInLiteral",
                   "insert into t values ('a;b', 'it''s; here');\nupdate t set x = 1;",
                   {{"insert into t values ('a;b', 'it''s; here')", 1}, {"update t set x = 1", 2}}},
        TSplitCase{"SemicolonInQuotedName", "select \"a;b\" from t;", {{"select \"a;b\" from t", 1}}},
        TSplitCase{"CommentsBetweenAreDropped",
                   "-- first; not a statement\n/* block; \n comment */\nselect 1 from a; -- after;\n",
                   {{"select 1 from a", 4}}},
        TSplitCase{"CommentsInsideAreKept",
                   "select 1 /* ; */ from a -- ;\n where x = 1;",
                   {{"select 1 /* ; */ from a -- ;\n where x = 1", 1}}},
        TSplitCase{"SetTerm",
                   "SET TERM ^ ;\ncreate procedure p as begin x = 1; y = 2; end^\nSET TERM ; ^\ncommit;",
                   {{"create procedure p as begin x = 1; y = 2; end", 2}, {"commit", 4}}},
        TSplitCase{"SetTermWithLongTerminator",
                   "set term !! ;\nexecute block as begin end!!\nset term ; !!\nselect 1 from a;",
                   {{"execute block as begin end", 2}, {"select 1 from a", 4}}},
        TSplitCase{"LastStatementWithoutTerminator",
                   "select 1 from a;\n\nselect 2\nfrom b\n",
                   {{"select 1 from a", 1}, {"select 2\nfrom b", 3}}},
        TSplitCase{"OnlyComments", "/* nothing */\n-- here\n", {}},
        TSplitCase{"UnterminatedLiteralRunsToTheEnd", "select 'abc; from a;", {{"select 'abc; from a;", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parts are numbers, not decimals: 1.10 gives {1, 10}, which sorts above {1, 9}. A missing or
// unreadable part counts as 0 without spoiling the other, as x.5 gives {0, 5}.
TEST(DBUpdatePieces, VersionTexts) {
  struct {
    const char* text;
    std::pair<int, int> expected;
  } cases[] = {{"1.9", {1, 9}}, {" 1.5 ", {1, 5}}, {"", {0, 0}},    {"1.10", {1, 10}},
               {"2", {2, 0}},   {"x.5", {0, 5}},   {"1.a", {1, 0}}, {"0.9", {0, 9}}};
  for (const auto& c : cases) EXPECT_EQ(ParseDBVersion(c.text), c.expected) << "[" << c.text << "]";
}

TEST(DBUpdatePieces, BackupBeforeUpdateIsNamedWithItsTime) {
  EXPECT_EQ(UpdateBackupFileName("/srv/data/KESTRO.FDB", EncodeDateTime({2024, 1, 31, 14, 25, 2, 0})),
            "/srv/data/KESTRO_20240131-142502.fbk");
  // With no extension to replace, the stamp goes at the end; the dot in the folder name must not
  // be taken for the start of one.
  EXPECT_EQ(UpdateBackupFileName("/srv/da.ta/kestro", EncodeDateTime({2024, 1, 31, 0, 0, 0, 0})),
            "/srv/da.ta/kestro_20240131-000000.fbk");
}

// The offset is read from the machine's zone now: fixed zones (no daylight saving) give fixed answers.
TEST(DBUpdatePieces, DataFixMovesReadingsByTheZoneOffset) {
  // POSIX zone strings count westwards, so <+02>-2 lies two hours east of UTC and gives +120. The
  // setting stores that offset as it is, while the readings move by its negative, -120, which
  // turns local time into UTC.
  struct {
    const char* tz;
    int minutes;
    const char* readings;
  } cases[] = {{"<+02>-2", 120, "UPDATE t_items_data SET   f_ts = DATEADD(-120 minute to f_ts)"},
               {"<-05>5", -300, "UPDATE t_items_data SET   f_ts = DATEADD(300 minute to f_ts)"},
               {"UTC0", 0, "UPDATE t_items_data SET   f_ts = DATEADD(0 minute to f_ts)"},
               {"<+0530>-5:30", 330, "UPDATE t_items_data SET   f_ts = DATEADD(-330 minute to f_ts)"}};
  for (const auto& c : cases) {
    testsupport::ScopedEnv tz("TZ", c.tz);
    // Makes the C library take up the changed TZ before the offset is computed.
    tzset();
    const int minutes = CurrentUtcOffsetMinutes();
    EXPECT_EQ(minutes, c.minutes) << c.tz;
    const auto [offset, readings] = DataFix16Statements(minutes);
    EXPECT_EQ(offset,
              "UPDATE t_settings SET   f_value = '" + std::to_string(c.minutes) + "' WHERE f_key = 'TIME_ZONE_INT'");
    EXPECT_EQ(readings, c.readings);
  }
  // The last case's variable has gone out of scope, and this call keeps its zone from lingering in
  // the C library for later tests.
  tzset();
}

TEST(PanelAddresses, ServicesAddress) {
  struct {
    const char *server, *path, *expectServer, *expectDatabase;
  } cases[] = {{"127.0.0.1", "C:\\Data\\DB.FDB", "127.0.0.1", "C:\\Data\\DB.FDB"},
               {"C", "\\Data\\DB.FDB", "localhost", "C:\\Data\\DB.FDB"},
               {"127.0.0.1/3051", "/srv/kestro.fdb", "127.0.0.1/3051", "/srv/kestro.fdb"},
               {"", "/srv/kestro.fdb", "", "/srv/kestro.fdb"}};
  for (const auto& c : cases) {
    const TServicesAddress a = PanelServicesAddress(c.server, c.path);
    EXPECT_EQ(a.Server, c.expectServer) << c.server;
    EXPECT_EQ(a.Database, c.expectDatabase) << c.server;
  }
  // A port does not affect the answer, and an empty server name counts as local.
  for (const char* local : {"", "localhost", "127.0.0.1", "127.0.0.1/3051", "::1"}) EXPECT_TRUE(IsLocalServer(local));
  for (const char* remote : {"db.example", "10.0.0.5", "10.0.0.5/3050"}) EXPECT_FALSE(IsLocalServer(remote));
}

TEST(PanelAddresses, TheActiveDatabaseInAnyNameIsTheSameFile) {
  testsupport::TempDir dir;
  const std::string db = dir.Str() + "/kestro.fdb";
  testsupport::WriteFile(db, "x");
  std::filesystem::create_symlink(db, dir.Path() / "link.fdb");
  EXPECT_TRUE(SameDatabaseFile(db, db));
  // No file of this spelling was created, so a difference in case alone has to count as the same
  // database, even where the file system tells the two apart.
  EXPECT_TRUE(SameDatabaseFile(dir.Str() + "/KESTRO.FDB", db));
  // The folder sub does not exist, so the .. has to be resolved in the path's text.
  EXPECT_TRUE(SameDatabaseFile(dir.Str() + "/sub/../kestro.fdb", db));
  EXPECT_TRUE(SameDatabaseFile(dir.Str() + "/link.fdb", db));
  EXPECT_FALSE(SameDatabaseFile(dir.Str() + "/other.fdb", db));
}

}  // namespace
