// The check of an import script, on the statements the runner executes, and the reading of script files.
#include "maintenance/ImportScript.h"

#include <gtest/gtest.h>
#include <QString>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseFixture.h"
#include "TestSupport.h"
#include "firebird/Firebird.TableTurn.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"

namespace {

// Follows an import script through its stages: SplitScript cuts it into statements,
// ParseImportStatement and FirstRefusedStatement decide what may run, ImportRefusal and
// CutShortRefusal word the reason when a file is refused as a whole or was cut, and
// RunImportScript executes the rest. The file tests hold ReadScriptFile, ReadScriptHead and
// ReadScriptStatements against the same text kept in memory. Only the last test needs a database,
// where the import and a second holder of the table's turn run side by side. Null() stands for an
// SQL NULL among expected values, which is distinct from an empty text.
std::optional<std::string> Null() { return std::nullopt; }

// The statement is given as the splitter hands it over, without its terminator. The expected value
// is compared as a whole: the commit flag, the column list and the values.
struct TParseCase {
  const char* name;
  const char* statement;
  std::optional<TImportStatement> expected;  // nullopt: refused
};

// Makes googletest show the case's name in a failure instead of the bytes of the struct.
void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.name; }

class ImportStatements : public ::testing::TestWithParam<TParseCase> {};

TEST_P(ImportStatements, OnlyCommitAndOneRowOfLiteralsPass) {
  EXPECT_EQ(ParseImportStatement(GetParam().statement), GetParam().expected);
}

// A commit carries neither columns nor values, so both spellings of it must give this same result.
const TImportStatement Commit{true, {}, {}};

// Unquoted names are folded to upper case and quoted ones kept, so "id, f_value" becomes "ID,
// F_VALUE", and "t_items_data" in quotes is a different table from T_ITEMS_DATA. Text loses its
// quotes and its doubled apostrophes: 'it''s' becomes it's. Numbers stay text, -1.5e3 as written
// and +.5 without its plus sign. What follows the literals matters too: a second row, RETURNING or
// an operator refuses the statement, as does a number of values that differs from the number of
// columns.
INSTANTIATE_TEST_SUITE_P(
    Statements, ImportStatements,
    ::testing::Values(
        TParseCase{"ExportLine",
                   R"(INSERT INTO t_items_data ("ID", "F_ITEM_ID", "F_VALUE", "F_TS", "F_LOG_TYPE") VALUES )"
                   R"((7, 1, 'it''s 21,5 °C', '13.12.2026 10:00:00.250', NULL))",
                   TImportStatement{false,
                                    R"("ID", "F_ITEM_ID", "F_VALUE", "F_TS", "F_LOG_TYPE")",
                                    {"7", "1", "it's 21,5 °C", "13.12.2026 10:00:00.250", Null()}}},
        TParseCase{"LowerCaseAndCommentsInside",
                   "insert /* a */ into T_Items_Data (id, f_value)\n -- here\n values (-1.5e3, '')",
                   TImportStatement{false, "ID, F_VALUE", {"-1.5e3", ""}}},
        TParseCase{"QuotedTableName", R"(INSERT INTO "T_ITEMS_DATA" (ID) VALUES (+.5))",
                   TImportStatement{false, "ID", {".5"}}},
        TParseCase{"Commit", "COMMIT", Commit}, TParseCase{"CommitWork", "commit work", Commit},
        TParseCase{"CommitRetain", "COMMIT RETAIN", std::nullopt},
        TParseCase{"Drop", "DROP TABLE t_items_data", std::nullopt},
        TParseCase{"Delete", "DELETE FROM t_items_data", std::nullopt},
        TParseCase{"OtherTable", "INSERT INTO t_users (ID) VALUES (1)", std::nullopt},
        TParseCase{"QuotedLowerCaseIsAnotherTable", R"(INSERT INTO "t_items_data" (ID) VALUES (1))", std::nullopt},
        TParseCase{"TableNamePrefix", "INSERT INTO t_items_data2 (ID) VALUES (1)", std::nullopt},
        TParseCase{"NoColumnList", "INSERT INTO t_items_data VALUES (1)", std::nullopt},
        TParseCase{"TwoRows", "INSERT INTO t_items_data (ID) VALUES (1), (2)", std::nullopt},
        TParseCase{"FromSelect", "INSERT INTO t_items_data (ID) SELECT id FROM t_users", std::nullopt},
        TParseCase{"Subquery", "INSERT INTO t_items_data (F_VALUE) VALUES ((SELECT f_pass FROM t_users))",
                   std::nullopt},
        TParseCase{"Function", "INSERT INTO t_items_data (ID) VALUES (GEN_ID(gen_t_items_data, 1))", std::nullopt},
        TParseCase{"Expression", "INSERT INTO t_items_data (ID) VALUES (1 + 1)", std::nullopt},
        TParseCase{"Returning", "INSERT INTO t_items_data (ID) VALUES (1) RETURNING ID", std::nullopt},
        TParseCase{"FewerValues", "INSERT INTO t_items_data (ID, F_VALUE) VALUES (1)", std::nullopt},
        TParseCase{"UnclosedText", "INSERT INTO t_items_data (F_VALUE) VALUES ('x)", std::nullopt},
        TParseCase{"NumberRunsIntoName", "INSERT INTO t_items_data (ID) VALUES (1x)", std::nullopt},
        TParseCase{"UpdateOrInsert", "UPDATE OR INSERT INTO t_items_data (ID) VALUES (1)", std::nullopt},
        TParseCase{"Block", "EXECUTE BLOCK AS BEGIN DELETE FROM t_items_data; END", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The Part's line check let through whatever followed an allowed beginning on the same line.
TEST(ImportScriptCheck, LooksAtEveryStatementNotAtLines) {
  // The refused text is expected without its terminator and without the comment before it. The
  // fifth script holds a semicolon, a DROP and a comment mark inside a literal, so it is one
  // insert and a commit. In the last one SET TERM changes the terminator to ^ and is not itself a
  // statement to check, so the block is the first one refused.
  struct {
    const char* script;
    const char* refused;  // nullptr: all pass
  } cases[] = {
      {"INSERT INTO t_items_data (ID) VALUES (1); DROP TABLE t_items_data;", "DROP TABLE t_items_data"},
      {"INSERT INTO t_items_data (ID) VALUES (1);\nCOMMIT; DELETE FROM t_users;", "DELETE FROM t_users"},
      {"/* comment */ DELETE FROM t_items_data;", "DELETE FROM t_items_data"},
      {"-- INSERT INTO t_items_data\nDELETE FROM t_items_data;", "DELETE FROM t_items_data"},
      {"INSERT INTO t_items_data (F_VALUE) VALUES ('; DROP TABLE t_users; --');\nCOMMIT;", nullptr},
      {"/*\n   EXPORT DATE: 13.12.2026 10:00:00\n   TABLE NAME: t_items_data\n   RECORDS: 1\n*/\n\n"
       "INSERT INTO t_items_data (ID) VALUES (1);\r\nCOMMIT;\r\n",
       nullptr},
      {"SET TERM ^ ;\nINSERT INTO t_items_data (ID) VALUES (1)^\nEXECUTE BLOCK AS BEGIN END^",
       "EXECUTE BLOCK AS BEGIN END"},
  };
  for (const auto& c : cases) {
    // The check counts its progress in an atomic, so another thread can read it meanwhile. When
    // nothing is refused it must end at the number of statements.
    std::atomic<size_t> checked = 0;
    const auto statements = SplitScript(c.script);
    const auto refused = FirstRefusedStatement(statements, checked);
    if (c.refused == nullptr) {
      // The streamed part is evaluated only when the check fails, that is, when refused holds a
      // statement to read.
      EXPECT_FALSE(refused) << c.script << "\nrefused: " << refused->Text;
      EXPECT_EQ(checked, statements.size());
    } else {
      // An assertion, not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(refused) << c.script;
      EXPECT_EQ(refused->Text, c.refused);
    }
  }
}

// The header's count is what an export cut short is caught by; a script without that header states nothing.
TEST(ImportScriptCheck, RecordsStatedInTheExportHeader) {
  // The count is taken only from a closed comment at the start of the script, with blanks allowed
  // before it and either kind of line end. It must be digits alone: "5x", "-5" and an empty count
  // state nothing, and neither does a number of 23 digits, which does not fit into size_t. A
  // stated 0 is a count and differs from nullopt.
  struct {
    const char* head;
    std::optional<size_t> stated;
  } cases[] = {
      {"/*\r\n   EXPORT DATE: 13.12.2026 10:00:00\r\n   TABLE NAME: t_items_data\r\n   RECORDS: 2500\r\n*/\r\n\r\n"
       "INSERT INTO t_items_data (ID) VALUES (1);",
       2500},
      {"\r\n/*\n   RECORDS: 0\n*/\n", 0},
      {"/*\nRECORDS:7\n*/", 7},
      {"INSERT INTO t_items_data (ID) VALUES (1);\n/*\n   RECORDS: 5\n*/", std::nullopt},
      {"/*\n   RECORDS: 5\n", std::nullopt},  // the comment never closes
      {"/*\n   TABLE NAME: t_items_data\n*/\n   RECORDS: 5\n", std::nullopt},
      {"/*\n   RECORDS: 5x\n*/", std::nullopt},
      {"/*\n   RECORDS: -5\n*/", std::nullopt},
      {"/*\n   RECORDS: \n*/", std::nullopt},
      {"/*\n   RECORDS: 99999999999999999999999\n*/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StatedRecords(c.head), c.stated) << c.head;

  // Five statements, two of them commits, so three inserts. The lower-case one after a comment
  // counts, and so does the last one, which has no terminator.
  const auto statements = SplitScript(
      "INSERT INTO t_items_data (ID) VALUES (1);\nCOMMIT;\n/* x */ insert into t_items_data (ID) VALUES (2);\n"
      "commit work;\nINSERT INTO t_items_data (ID) VALUES (3)");
  EXPECT_EQ(CountInserts(statements), 3u);
}

// An export cut anywhere (inside its header too) or a file with nothing to run is refused with the reason; a
// whole export runs, also that of an empty period, which holds its header alone.
TEST(ImportScriptCheck, ACutOrEmptyScriptIsRefusedWithTheReason) {
  // Left without its count and its closing mark, so that each case can end it at another place.
  const std::string header = "/*\r\n   EXPORT DATE: 13.12.26 10:00:00\r\n   TABLE NAME: t_items_data\r\n";
  const std::string rows = "INSERT INTO t_items_data (ID) VALUES (1);\r\nINSERT INTO t_items_data (ID) VALUES (2);\r\n";
  const std::string cutHeader = "The file is incomplete: it ends inside its header. Nothing has been imported.";
  const std::string nothing = "The file holds no statement to import. Nothing has been imported.";
  // "RECORDS: 2" without the closing mark counts as a cut header, since the 2 may be the beginning
  // of a longer number. An empty period passes because its header states 0 records and it holds 0,
  // while a header without a count gives nothing to compare with. The case cut in the rows keeps
  // the text up to the first line feed, which leaves 1 insert of the 2 stated.
  struct {
    const char* name;
    std::string script;
    std::optional<std::string> refusal;
  } cases[] = {
      {"whole", header + "   RECORDS: 2\r\n*/\r\n\r\n" + rows + "COMMIT;\r\n", std::nullopt},
      {"empty period", header + "   RECORDS: 0\r\n*/\r\n\r\n", std::nullopt},
      {"no header", rows, std::nullopt},
      {"cut in the header", header, cutHeader},
      {"cut in the count", header + "   RECORDS: 2", cutHeader},
      {"cut after the opening", "/*", cutHeader},
      {"cut before the rows", header + "   RECORDS: 2\r\n*/\r\n\r\n",
       "The file is incomplete: it holds 0 of the 2 records stated in its header. Nothing has been imported."},
      {"cut in the rows", header + "   RECORDS: 2\r\n*/\r\n" + rows.substr(0, rows.find('\n') + 1),
       "The file is incomplete: it holds 1 of the 2 records stated in its header. Nothing has been imported."},
      {"empty file", "", nothing},
      {"blanks", "\r\n  \r\n", nothing},
      {"comments only", "-- nothing here\r\n/* nor here */\r\n", nothing},
      {"header without a count", "/*\r\n   TABLE NAME: t_items_data\r\n*/\r\n", nothing},
  };
  // The text and its statements are both needed: the header is a comment, which the splitter does
  // not return as a statement.
  for (const auto& c : cases) EXPECT_EQ(ImportRefusal(c.script, SplitScript(c.script)), c.refusal) << c.name;
}

// An export cut inside its last insert was refused as a forbidden clause: the cut is told as such, and only there.
TEST(ImportScriptCheck, AnExportCutInsideItsLastInsertIsToldAsCut) {
  // States 3 records; the cases differ in how many whole rows come before the cut.
  const std::string header = "/*\r\n   TABLE NAME: t_items_data\r\n   RECORDS: 3\r\n*/\r\n";
  const std::string row = "INSERT INTO t_items_data (ID, F_VALUE) VALUES (1, 'a');\r\n";
  // Ends inside a literal, so neither a closing quote nor a terminator follows, and the splitter
  // returns the rest of the file as the last statement.
  const std::string cut = "INSERT INTO t_items_data (ID, F_VALUE) VALUES (2, 'b";
  // Told as a cut only when several things hold together: the refused statement is the last one,
  // it begins like an insert, and the header states more records than there are inserts before it.
  // With three whole rows of 3 stated the export is complete, so whatever follows them is not a
  // cut record. A nullopt leaves the ordinary refusal of the statement standing.
  struct {
    const char* name;
    std::string script;
    std::optional<std::string> refusal;
  } cases[] = {
      {"cut in the last insert", header + row + cut,
       "The file is incomplete: it ends inside a statement after 1 of the 3 records stated in its header. Nothing "
       "has been imported."},
      {"cut after its first word", header + row + row + "INSERT",
       "The file is incomplete: it ends inside a statement after 2 of the 3 records stated in its header. Nothing "
       "has been imported."},
      {"no header: no export", row + cut, std::nullopt},
      {"forbidden insert before the end", header + "INSERT INTO t_users (ID) VALUES (1);\r\n" + row, std::nullopt},
      {"forbidden last statement", header + row + "DROP TABLE t_items_data", std::nullopt},
      {"as many inserts as stated before it", header + row + row + row + cut, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto statements = SplitScript(c.script);
    std::atomic<size_t> done = 0;
    const auto refused = FirstRefusedStatement(statements, done);
    // Each script must be refused first, since CutShortRefusal only explains a refusal and is
    // given the refused statement.
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_EQ(CutShortRefusal(c.script, statements, *refused), c.refusal) << c.name;
  }
}

TEST(ScriptFiles, TheHeadIsReadInTheFilesEncoding) {
  testsupport::TempDir dir;
  const std::string head = "/*\r\n   RECORDS: 3\r\n*/\r\n";
  // 40000 rows of 43 characters make about 1.7 million characters, twice that in bytes, so that
  // reading only the head differs clearly from reading it all.
  const QString text =
      QString::fromStdString(head) + QString("INSERT INTO t_items_data (ID) VALUES (1);\r\n").repeated(40000);
  std::string utf16 = "\xFF\xFE";
  // The units are copied as they lie in memory, two bytes each, so the mark FF FE is right only on
  // a little-endian machine.
  utf16.append(reinterpret_cast<const char*>(text.utf16()), static_cast<size_t>(text.size()) * 2);
  testsupport::WriteFile(dir.Path() / "export.sql", utf16);
  const std::string read = ReadScriptHead((dir.Path() / "export.sql").string());
  // The head comes back as UTF-8 with its line ends kept, so it can be compared byte by byte.
  EXPECT_EQ(read.substr(0, head.size()), head);
  EXPECT_LT(read.size(), static_cast<size_t>(text.size()));  // the head, not the whole file
  EXPECT_EQ(StatedRecords(read), 3u);
}

TEST(ScriptFiles, TheEncodingComesFromTheByteOrderMark) {
  testsupport::TempDir dir;
  // The degree sign lies outside ASCII, so a wrong encoding shows: it is C2 B0 in UTF-8 and the
  // single unit 00B0 in UTF-16.
  const std::string text = "INSERT INTO t_items_data (F_UNIT) VALUES ('°C');\r\nCOMMIT;\r\n";
  const std::u16string wide = QString::fromStdString(text).toStdU16String();
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  // Written out byte by byte, so both orders come out right whatever the machine's own: the degree
  // sign gives B0 00 in the first and 00 B0 in the second.
  for (char16_t c : wide) {
    utf16le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    utf16be += {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  }
  // The results are all compared with the same UTF-8 text, so the mark must be dropped, and a file
  // without one is taken as UTF-8.
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"utf16le", utf16le}, {"utf16be", utf16be}, {"utf8bom", "\xEF\xBB\xBF" + text}, {"plain", text}};
  for (const auto& c : cases) {
    const std::string path = dir.Str() + "/" + c.name + ".sql";
    testsupport::WriteFile(path, c.bytes);
    EXPECT_EQ(ReadScriptFile(path), text) << c.name;
  }
  // A file that cannot be opened throws, so it is not mistaken for an empty script.
  EXPECT_THROW(ReadScriptFile(dir.Str() + "/missing.sql"), std::runtime_error);
}

// Read a piece at a time, a script of several pieces is cut as the whole text is, whatever a piece's end cuts:
// a character, a comment, a literal, a terminator of two characters.
TEST(ScriptFiles, StatementsReadInPiecesAreTheWholeTextsStatements) {
  testsupport::TempDir dir;
  std::string text;
  for (int n = 0; text.size() < 3'500'000; ++n) {
    // Each statement carries a semicolon, a doubled apostrophe, a line break and a two-byte
    // character inside its literal, and a semicolon in the comment after it. The run of 0 to 96
    // letters varies the length, so the ends of the pieces fall at different places in the
    // statements.
    text += "INSERT INTO t_items_data (ID, F_VALUE) VALUES (" + std::to_string(n) + ", '°C; it''s\n" +
            std::string(n % 97, 'x') + "');\r\n-- a comment; " + std::to_string(n) + "\n";
    // Switches to a terminator of two characters and back, starting with the first row. The commit
    // between is ended by !! and not by a semicolon.
    if (n % 5000 == 0) text += "/* a block;\n comment */ SET TERM !! ;\nCOMMIT!!\nSET TERM ; !!\n";
  }
  // No terminator follows, so the last statement has to be delivered by the end of the file.
  text += "COMMIT";
  const std::u16string wide = QString::fromStdString(text).toStdU16String();
  std::string utf16le = "\xFF\xFE";
  for (char16_t c : wide) utf16le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  const std::string path = dir.Str() + "/long.sql";
  testsupport::WriteFile(path, utf16le);
  const std::vector<TScriptStatement> whole = SplitScript(text);
  const std::vector<TScriptStatement> read = ReadScriptStatements(path);
  // The sizes must agree before the loop may use one index for both. The loop then stops at the
  // first difference, since everything after a wrong cut would differ as well.
  ASSERT_EQ(read.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(read[i], whole[i]) << i;
  EXPECT_EQ(read.back().Text, "COMMIT");
}

// The panel's import and the service's readings writer take turns at the table where the embedded engine is
// shared, a transaction each (each caching its own pages, they would hand them to each other at every statement):
// the import waits while the service has it, and leaves it free when it ends.
TEST(ImportScriptRun, TakesTurnsAtTheReadingsTableWithTheService) {
  testsupport::TestDatabase db;
  testsupport::TempDir settings;
  // The empty host selects the embedded engine, the case in which turns are taken. Declared after
  // the database and the settings folder, the connection is destroyed before them.
  TPanelConnection connection({"", testsupport::TestDatabase::User, "", db.Path(), settings.Str() + "/"});
  connection.Connect();
  connection.StartTransaction();
  // The readings below refer to item 1 and the item to controller 1, so both must be committed
  // before the import starts.
  connection.ExecSQL("INSERT INTO t_controllers (id) VALUES (1)");
  connection.ExecSQL("INSERT INTO t_items (id, f_controller_id) VALUES (1, 1)");
  connection.Commit();
  TFbTableTurn service(connection.DatabaseString(), "t_items_data");
  // Without a lock file there would be no turn to wait for, and the timeout below would show
  // nothing.
  ASSERT_FALSE(service.LockFile().empty());
  service.Take();

  std::string script;
  // A commit after each insert makes three transactions, so the import has to get its turn three
  // times and give it back in between.
  for (int n = 1; n <= 3; ++n)
    script += "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (" + std::to_string(n) + ", 1);\nCOMMIT;\n";
  const auto statements = SplitScript(script);
  std::atomic<size_t> done = 0;
  // launch::async gives the import a thread of its own; with the default policy it could be
  // deferred until get(), and wait_for would not report a timeout. The lambda holds references to
  // locals, which is fine because get() waits for its end. This thread leaves the connection alone
  // until then.
  auto import = std::async(std::launch::async, [&] { return RunImportScript(connection, statements, done); });
  // The import must still be waiting after 300 ms. A slow machine cannot make this fail, since it
  // would only delay the import further.
  EXPECT_EQ(import.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(done, 0u) << "nothing ran while the service had the table";
  service.Release();
  const TImportResult result = import.get();
  EXPECT_EQ(result.Inserted, 3u);
  EXPECT_FALSE(result.Failure);
  // Counted through the same connection after the import has ended, which also shows that it is
  // usable again.
  EXPECT_EQ(connection.SelectFirstValue("SELECT COUNT(*) FROM t_items_data"), "3");
  // TryTake does not wait, so a turn that the import had kept would show as a failed check instead
  // of a hanging test.
  EXPECT_TRUE(service.TryTake()) << "free once the import ended";
}
}  // namespace
