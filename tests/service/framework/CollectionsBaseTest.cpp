/*
 * Exercises TVaskKestroBaseCollection against a real Firebird table, checking the answer to a
 * request, the rows left in the table and the models left in memory. A test seeds the table first
 * and then creates the collection with New, because the rows are loaded at creation and later
 * inserts from outside stay unseen. Requests go straight to the collection's ProcessRouterRequest,
 * with no router in between. The later tests attach listeners, run threads against each other or
 * switch on the response cache, where latches, flags and a global gate fix the order of steps.
 * Table and list are compared separately, since some requests change only one of them.
 */
#include "framework/Collections.Base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CollectionTestSupport.h"
#include "TestSupport.h"
#include "framework/Classes.ModelLayout.h"

namespace {

using Strings = std::vector<std::string>;

// Holds the serialisation of the row named "row1" until it is opened, while set.
struct SerializeGate {
  // Counted down by the serialising thread when it reaches the gate. A latch of 1 can be used
  // once, so while a gate is set "row1" may be serialised a single time.
  std::latch entered{1};
  // Set by the test to let the held serialisation go on; atomic because another thread polls it.
  std::atomic<bool> open{false};
};
// Null means no gate, and serialisation runs straight through. A test that sets it must join its
// threads and put null back before its SerializeGate goes out of scope.
std::atomic<SerializeGate*> gSerializeGate{nullptr};

// A model over a table of the test's own: "note" is read-only, "computed" has no column, and a new row
// named "invalid" fails validation.
constexpr TVaskKestroModelField TestRowFields[] = {{"id", "id", TVaskKestroFieldFlag::Key},
                                                   {"name", "f_name", TVaskKestroFieldFlag::Required},
                                                   {"kind", "f_kind"},
                                                   {"note", "f_note", TVaskKestroFieldFlag::ReadOnly},
                                                   {"computed", ""}};

// The model class under test. It adds a layout, a validation rule that can be made to fail by
// name, and a hook that can stop a GET in the middle of writing its answer.
class TestRow : public TVaskKestroModel {
 public:
  // The layout's order is also the order of members in the JSON answers, which the tests compare
  // as exact text.
  static constexpr TVaskKestroModelLayout Layout{"testrow", "t_test_rows", TestRowFields};
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;
  // Creation runs this after the insert: a PUT of "invalid" answers 400 and adds no model, yet its
  // row stays in the table.
  bool Validate() override { return GetPropValue("name") != "invalid"; }
  std::string Serialize(int aTimeOffset) const override {
    // The pointer is read once, so the null check and the later uses refer to the same gate even
    // if the global changes meanwhile.
    SerializeGate* gate = gSerializeGate;
    if (gate != nullptr && GetPropValue("name") == "row1") {
      // Announce first, then wait: the test thread blocks on "entered" before it starts the
      // competing work and opens the gate.
      gate->entered.count_down();
      testsupport::WaitFor([&] { return gate->open.load(); });
    }
    return TVaskKestroModel::Serialize(aTimeOffset);
  }
};

// The collection under test, with its two switches set by the constructor and its protected state
// made readable. Create it through New, which also gets LoadItems run; the constructor itself
// loads nothing.
class TestRows : public TVaskKestroBaseCollection {
 public:
  explicit TestRows(bool insertOnTop = false, bool buffered = true)
      : TVaskKestroBaseCollection("testrow", TVaskKestroModelClass::Of<TestRow>()) {
    // Set in the constructor so that both switches hold their final values before New loads the
    // items.
    fInsertOnTop = insertOnTop;
    fInMemoryBufferedCollection = buffered;
  }
  using TVaskKestroBaseCollection::ProcessUPDATERequest;

  // "name/note" of every item in list order.
  Strings State() {
    // Locks the list so that it can be read while another thread changes it. The text carries only
    // name and note, so a changed "kind" does not show here.
    std::lock_guard lock(fItemsCS);
    Strings state;
    for (const auto& item : fItems) state.push_back(item->GetPropValue("name") + "/" + item->GetPropValue("note"));
    return state;
  }
  // Compares addresses, not keys: another model object with the same id gives -1, as does one
  // already removed from the list.
  int IndexOf(const TVaskKestroModel& model) {
    std::lock_guard lock(fItemsCS);
    for (int i = 0; i < Count(); ++i)
      if (Items(i) == &model) return i;
    return -1;
  }

 protected:
  // Ordering by id makes list positions equal ids after Seed, and lets State be compared with
  // Rows, which sorts the same way.
  void LoadItems() override {
    auto q = Database().CreateQuery();
    q->SetSQL("SELECT * FROM t_test_rows ORDER BY id");
    q->Open();
    LoadItemsFromQuery(*q);
  }
};

// Adds the test table to the suite's database and offers helpers to fill it, read it and send
// requests. The table outlives a single test, so a test must call Seed or clear the table itself
// before relying on its rows.
class CollectionsBaseTest : public CollectionTest {
 protected:
  // Hides the base class's static function of the same name, so it has to call that one itself,
  // and first: db must exist before the connection below can use its path.
  static void SetUpTestSuite() {
    CollectionTest::SetUpTestSuite();
    TFbConnection setup({db->Path(), testsupport::TestDatabase::User, "", ""});
    setup.Connect();
    // Row 0 is locked: deleting it or renaming it raises the database's refusal, as the super user does.
    setup.ExecSQL(
        "CREATE TABLE t_test_rows (id INTEGER NOT NULL PRIMARY KEY, f_name VARCHAR(40) NOT NULL UNIQUE, "
        "f_kind VARCHAR(10), f_note VARCHAR(40), f_locked SMALLINT DEFAULT 0)");
    // Supplies ids for rows inserted without one. Seed does not reset it, so the id of a new row
    // depends on earlier tests; the tests check its place in the order instead.
    setup.ExecSQL("CREATE SEQUENCE gen_t_test_rows");
    // A row without an id takes the next sequence value. A row with a higher id pulls the sequence
    // up to it: with the sequence at 1, inserting id 3 adds 3 - 1 = 2, and the next row without an
    // id gets 4. Without this, new rows would collide with seeded ones. The variable g only
    // receives the result of GEN_ID.
    setup.ExecSQL(
        "CREATE TRIGGER t_test_rows_bi FOR t_test_rows ACTIVE BEFORE INSERT AS DECLARE g BIGINT; BEGIN "
        "IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_test_rows; "
        "ELSE IF (NEW.id > GEN_ID(gen_t_test_rows, 0)) THEN "
        "g = GEN_ID(gen_t_test_rows, NEW.id - GEN_ID(gen_t_test_rows, 0)); END");
    // Only a changed name is refused, so Seed can still clear f_locked on a locked row. E_SU_USER
    // is not created here; the suite's database must already define it.
    setup.ExecSQL(
        "CREATE TRIGGER t_test_rows_bu FOR t_test_rows ACTIVE BEFORE UPDATE AS BEGIN "
        "IF (OLD.f_locked = 1 AND NEW.f_name IS DISTINCT FROM OLD.f_name) THEN EXCEPTION E_SU_USER; END");
    // This refusal is why the rows must be unlocked before the table can be emptied.
    setup.ExecSQL(
        "CREATE TRIGGER t_test_rows_bd FOR t_test_rows ACTIVE BEFORE DELETE AS BEGIN "
        "IF (OLD.f_locked = 1) THEN EXCEPTION E_SU_USER; END");
    // A row named "moved" changes its key right after the insert, so the read-back finds nothing.
    setup.ExecSQL(
        "CREATE TRIGGER t_test_rows_ai FOR t_test_rows ACTIVE AFTER INSERT AS BEGIN "
        "IF (NEW.f_name = 'moved') THEN UPDATE t_test_rows SET id = id + 1000 WHERE id = NEW.id; END");
  }

  // Rows 0 to n-1 named "row<i>", of kind "even" or "odd"; row 0 locked.
  void Seed(int n) {
    // The order matters: deleting row 0 while it is still locked would raise E_SU_USER and leave
    // the old rows in place.
    Exec({"UPDATE t_test_rows SET f_locked = 0", "DELETE FROM t_test_rows"});
    // Seed(3) gives row0 even and locked, row1 odd, row2 even. With n = 0 the table is just
    // emptied.
    for (int i = 0; i < n; ++i)
      Exec({"INSERT INTO t_test_rows (id, f_name, f_kind, f_locked) VALUES (" + std::to_string(i) + ", 'row" +
            std::to_string(i) + "', '" + (i % 2 ? "odd" : "even") + "', " + (i == 0 ? "1" : "0") + ")"});
  }
  // "name/note" of every row by id.
  static Strings Rows() { return Column("SELECT f_name || '/' || COALESCE(f_note, '') FROM t_test_rows ORDER BY id"); }

  // Also checks the form of the answer: a missing id, or one written as a JSON number instead of
  // text, throws and fails the test.
  static Strings Ids(const std::string& json) {
    Strings ids;
    for (const auto& item : nlohmann::json::parse(json)) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }
  // The end is exclusive: Range(5, 10) gives "5" to "9", and equal bounds give an empty list.
  static Strings Range(int from, int to) {
    Strings ids;
    for (int i = from; i < to; ++i) ids.push_back(std::to_string(i));
    return ids;
  }

 public:
  // Public because the lambdas in the cache test call it through a CollectionsBaseTest reference,
  // which protected access from a derived test class does not allow.
  PVaskKestroSharedResponse Send(TVaskKestroBaseCollection& c, TVaskKestroRouterRequestType type,
                                 const std::string& path, const std::string& body = {}, const Strings& headers = {}) {
    auto request = Request(type, path, body, headers);
    return c.ProcessRouterRequest(*request);
  }
};

// --- GET: window and filters ---------------------------------------------------------------------------------

struct WindowCase {
  // Path as the router would pass it: the collection name, then filters and window settings in one
  // segment.
  std::string path;
  int code;
  // Expected ids in list order; compared only when the code is 200.
  Strings ids;
};
std::ostream& operator<<(std::ostream& os, const WindowCase& c) { return os << c.path; }

// The window is cut from the list first and the filter then looks only inside it. For
// kind=odd&offset=14&limit=18 the window holds rows 14 to 17, of which 15 and 17 are odd; row 19
// is odd too but lies outside.
TEST_F(CollectionsBaseTest, GetWindowsTheListAndFiltersInsideTheWindow) {
  Seed(20);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  // The two empty results differ: a filter on the key that finds nothing answers 404, while
  // another filter or an empty window without a filter answers 204. The misspelt ID is no key, so
  // it gives 204. An offset at or past the end falls back to 0 instead of giving an empty window.
  const std::vector<WindowCase> cases = {
      {"/testrow", 200, Range(0, 20)},
      {"/testrow/offset=5&limit=10", 200, Range(5, 10)},   // limit is an end position, not a count
      {"/testrow/offset=10&limit=10", 200, Range(0, 10)},  // offset at the end starts at 0
      {"/testrow/offset=25", 200, Range(0, 20)},
      {"/testrow/offset=19", 200, {"19"}},
      {"/testrow/limit=25", 200, Range(0, 20)},  // beyond the count: the whole list
      {"/testrow/offset=-5&limit=3", 200, Range(0, 3)},
      {"/testrow/limit=0", 204, {}},
      {"/testrow/id=3&limit=0", 404, {}},
      {"/testrow/kind=odd&limit=1", 204, {}},  // row 0 is even; row 1 lies outside the window
      {"/testrow/kind=odd&offset=14&limit=18", 200, {"15", "17"}},
      {"/testrow/id=7", 200, {"7"}},
      {"/testrow/id=77", 404, {}},
      {"/testrow/kind=none", 204, {}},
      {"/testrow/ID=7", 204, {}},  // property names are case-sensitive
      {"/testrow/id>16,kind=even", 200, {"18"}},
      {"/testrow/fields=id&sort=-id&limit=2", 200, {"0", "1"}},  // the base GET ignores fields and sort
  };
  for (const auto& c : cases) {
    auto response = Send(*rows, rrtGET, c.path);
    EXPECT_EQ(response->ResponseCode(), c.code) << c;
    // An empty result has no JSON to parse, so its body is compared with the empty string instead.
    if (c.code == 200)
      EXPECT_EQ(Ids(response->ResponseContent()), c.ids) << c;
    else
      EXPECT_EQ(response->ResponseContent(), "") << c;
  }
}

// The integer id comes out quoted, and both the NULL note and the property without a column come
// out as empty text rather than null or left out.
TEST_F(CollectionsBaseTest, GetAnswersEveryPropertyAsText) {
  Seed(2);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  EXPECT_EQ(Send(*rows, rrtGET, "/testrow/id=1")->ResponseContent(),
            R"([{"id":"1","name":"row1","kind":"odd","note":"","computed":""}])");
}

TEST_F(CollectionsBaseTest, SerializeWrapsEveryItemUnderThePluralName) {
  Seed(0);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  // Without items the plural member is left out altogether; there is no empty array.
  EXPECT_EQ(rows->Serialize(0), "{}");
  Seed(2);
  // A new collection is needed here: the one above loaded an empty table and does not notice the
  // rows seeded since.
  rows = TVaskKestroBaseCollection::New<TestRows>();
  EXPECT_EQ(rows->Serialize(120), R"({"testrows":[{"id":"0","name":"row0","kind":"even","note":"","computed":""},)"
                                  R"({"id":"1","name":"row1","kind":"odd","note":"","computed":""}]})");
  // Positions outside the list give null at both ends, so callers have to test the pointer before
  // using it.
  EXPECT_EQ(rows->Items(-1), nullptr);
  EXPECT_EQ(rows->Items(rows->Count()), nullptr);
  ASSERT_NE(rows->Items(1), nullptr);
  EXPECT_EQ(rows->Items(1)->GetPropValue("name"), "row1");
}

// An empty model class must not stop New from calling LoadItems, exactly once, on a collection
// that manages its own data.
TEST_F(CollectionsBaseTest, ACollectionWithoutModelClassStillLoads) {
  struct NoModels : TVaskKestroBaseCollection {
    NoModels() : TVaskKestroBaseCollection("nothing", {}) {}
    int loads = 0;
    void LoadItems() override { ++loads; }
  };
  auto none = TVaskKestroBaseCollection::New<NoModels>();
  EXPECT_EQ(none->loads, 1);
  EXPECT_EQ(none->Count(), 0);
}

TEST_F(CollectionsBaseTest, AnotherRequestTypeIsRejected) {
  Seed(1);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  auto response = Send(*rows, rrtUNKNOWN, "/testrow");
  EXPECT_EQ(response->ResponseCode(), 400);
  EXPECT_EQ(response->ResponseContent(), "");
}

// --- PUT and DELETE ------------------------------------------------------------------------------------------

struct WriteCase {
  // Also used as the name of the generated test, so it must be unique and hold only letters and
  // digits.
  std::string name;
  TVaskKestroRouterRequestType type;
  std::string path;
  std::string body;
  // Expected response code; the table and the list are checked whatever the code is.
  int code;
  std::string content;  // the answer contains it; empty: the answer is empty
  Strings table{};      // "name/note" by id afterwards; empty: unchanged
  Strings memory{};     // "name/note" in list order afterwards; empty: unchanged
};
// Found by GoogleTest through the argument's type; a failure then shows the case name instead of
// the struct's raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// What Seed(4) leaves in both the table and the list, used wherever a case expects no change.
const Strings Seeded = {"row0/", "row1/", "row2/", "row3/"};

// Gets a SetUpTestSuite run of its own, so the test table is created again for this suite.
class Writes : public CollectionsBaseTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, AnswerAndEffect) {
  const WriteCase& c = GetParam();
  // Each case starts from the same four rows and a newly loaded collection, so cases do not depend
  // on their order.
  Seed(4);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  auto response = Send(*rows, c.type, c.path, c.body, {"X-User-Timezone: 60"});
  EXPECT_EQ(response->ResponseCode(), c.code);
  // Searching for an empty text succeeds in any string, so an expected empty answer needs a
  // comparison of its own.
  if (c.content.empty())
    EXPECT_EQ(response->ResponseContent(), "");
  else
    EXPECT_NE(response->ResponseContent().find(c.content), std::string::npos) << response->ResponseContent();
  // Table and list can end up different: a read-only note given in an update is kept in memory but
  // not written, and a row that fails validation is written but not listed.
  EXPECT_EQ(Rows(), c.table.empty() ? Seeded : c.table);
  EXPECT_EQ(rows->State(), c.memory.empty() ? Seeded : c.memory);
}

// A PUT updates when an item in memory has the given key and otherwise creates: id 1 answers 200,
// id 50 answers 201. "Unchanged" covers just name and note, so UpdateWithANumberKey leaves both
// lists empty although it writes "kind". The filter kind=odd matches rows 1 and 3, but only row 1
// is deleted. CreateNotReadBack answers 204 because the insert trigger has moved the row to
// another id before it is read again.
INSTANTIATE_TEST_SUITE_P(
    Collections, Writes,
    testing::Values(
        WriteCase{"UpdateByKey",
                  rrtPUT,
                  "/testrow",
                  R"({"id":"1","name":"renamed"})",
                  200,
                  R"({"id":"1","name":"renamed","kind":"odd","note":"","computed":""})",
                  {"row0/", "renamed/", "row2/", "row3/"},
                  {"row0/", "renamed/", "row2/", "row3/"}},
        WriteCase{"UpdateWithANumberKey", rrtPUT, "/testrow", R"({"id":2,"kind":"x"})", 200, R"("kind":"x")"},
        WriteCase{"UpdateWithOnlyTheKey", rrtPUT, "/testrow", R"({"id":"1"})", 400, ""},
        WriteCase{"UpdateRefusedByTheDatabase", rrtPUT, "/testrow", R"({"id":"0","name":"boss"})", 403, "E_SU_USER"},
        WriteCase{"UpdateToADuplicate", rrtPUT, "/testrow", R"({"id":"2","name":"row1"})", 409, ""},
        WriteCase{"UpdateOfAReadOnlyMemberStaysInMemory",
                  rrtPUT,
                  "/testrow",
                  R"({"id":"1","kind":"k","note":"kept"})",
                  200,
                  R"("kind":"k","note":"kept")",
                  {},
                  {"row0/", "row1/kept", "row2/", "row3/"}},
        WriteCase{"UpdateWithNothingWritable", rrtPUT, "/testrow", R"({"id":"1","note":"kept"})", 400,
                  "Nothing to update"},
        WriteCase{"PutWithAFilter", rrtPUT, "/testrow/id=1", R"({"id":"1","name":"x"})", 400, ""},
        WriteCase{"PutWithALimit", rrtPUT, "/testrow/limit=5", R"({"id":"1","name":"x"})", 400, ""},
        WriteCase{"PutWithFields", rrtPUT, "/testrow/fields=name", R"({"id":"1","name":"x"})", 400, ""},
        WriteCase{"PutBlank", rrtPUT, "/testrow", " \r\n ", 400, ""},
        WriteCase{"PutArray", rrtPUT, "/testrow", R"([{"id":"1"}])", 400, ""},
        WriteCase{"PutEmptyObject", rrtPUT, "/testrow", "{}", 400, ""},
        WriteCase{"PutNotJson", rrtPUT, "/testrow", "name=x", 400, ""},
        WriteCase{"CreateWithAKeyNoItemHas",
                  rrtPUT,
                  "/testrow",
                  R"({"id":"50","name":"fifty"})",
                  201,
                  R"({"id":"50","name":"fifty","kind":"","note":"","computed":""})",
                  {"row0/", "row1/", "row2/", "row3/", "fifty/"},
                  {"row0/", "row1/", "row2/", "row3/", "fifty/"}},
        WriteCase{"CreateLeavesReadOnlyMembersOut",
                  rrtPUT,
                  "/testrow",
                  R"({"name":"new","note":"x"})",
                  201,
                  R"("name":"new","kind":"","note":"")",
                  {"row0/", "row1/", "row2/", "row3/", "new/"},
                  {"row0/", "row1/", "row2/", "row3/", "new/"}},
        WriteCase{"CreateWithoutARequiredMember", rrtPUT, "/testrow", R"({"kind":"x"})", 400, ""},
        WriteCase{"CreateADuplicate", rrtPUT, "/testrow", R"({"name":"row1"})", 409, ""},
        WriteCase{"CreateWithANullMember", rrtPUT, "/testrow", R"({"name":null})", 400, "null"},
        WriteCase{"CreateFailingValidationKeepsTheRow",
                  rrtPUT,
                  "/testrow",
                  R"({"name":"invalid"})",
                  400,
                  "",
                  {"row0/", "row1/", "row2/", "row3/", "invalid/"}},
        WriteCase{"CreateNotReadBack",
                  rrtPUT,
                  "/testrow",
                  R"({"name":"moved"})",
                  204,
                  "",
                  {"row0/", "row1/", "row2/", "row3/", "moved/"}},
        WriteCase{"DeleteByFilter",
                  rrtDELETE,
                  "/testrow/id=3",
                  "",
                  200,
                  "",
                  {"row0/", "row1/", "row2/"},
                  {"row0/", "row1/", "row2/"}},
        WriteCase{"DeleteOnlyTheFirstMatch",
                  rrtDELETE,
                  "/testrow/kind=odd",
                  "",
                  200,
                  "",
                  {"row0/", "row2/", "row3/"},
                  {"row0/", "row2/", "row3/"}},
        WriteCase{"DeleteWithoutFilterDeletesNothing", rrtDELETE, "/testrow", "", 400, ""},
        WriteCase{"DeleteMatchingNothing", rrtDELETE, "/testrow/id=99", "", 404, ""},
        WriteCase{"DeleteRefusedByTheDatabase", rrtDELETE, "/testrow/id=0", "", 403, "E_SU_USER"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(CollectionsBaseTest, UpdateOfAKeyNotInMemoryAnswers404ButWritesTheRow) {
  Seed(1);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  // Inserted after the load, so the table has the row but the collection has no model for it.
  Exec({"INSERT INTO t_test_rows (id, f_name) VALUES (60, 'ghost')"});
  // Called directly because a PUT with this key would be taken as a creation. The statement runs
  // before the model is looked up, hence the written name despite the 404.
  EXPECT_EQ(rows->ProcessUPDATERequest({{"id", "60"}, {"name", "seen"}})->ResponseCode(), 404);
  EXPECT_EQ(Rows(), (Strings{"row0/", "seen/"}));
  EXPECT_EQ(rows->ProcessUPDATERequest({{"name", "nokey"}})->ResponseCode(), 404);
}

TEST_F(CollectionsBaseTest, ValuesFromTheRequestAreNeverSqlText) {
  Seed(2);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  // Pasted into a statement, the quote would end the literal and the DELETE would empty the table.
  // Kept as a value, it is merely an odd name.
  const std::string hostile = "x'); DELETE FROM t_test_rows; --";
  auto created = Send(*rows, rrtPUT, "/testrow", nlohmann::json{{"name", hostile}, {"kind", "o'k"}}.dump());
  ASSERT_EQ(created->ResponseCode(), 201) << created->ResponseContent();
  // Column takes plain SQL text, so the quote inside the name is doubled here by hand.
  EXPECT_EQ(Column("SELECT f_kind FROM t_test_rows WHERE f_name = '" +
                   std::string("x''); DELETE FROM t_test_rows; --") + "'"),
            Strings{"o'k"});
  // The quote in the filter value must match as well: only the new row has this kind, and the two
  // seeded rows remain.
  EXPECT_EQ(Send(*rows, rrtDELETE, "/testrow/kind=o'k")->ResponseCode(), 200);
  EXPECT_EQ(Rows(), (Strings{"row0/", "row1/"}));
}

TEST_F(CollectionsBaseTest, NewModelsGoToTheFrontOrAreOnlyAnnounced) {
  struct Case {
    bool onTop, buffered;
    Strings memory;
  };
  // The three cases are append, insert at the front, and a collection that keeps no rows.
  for (const Case& c : {Case{false, true, {"row0/", "row1/", "new/"}}, Case{true, true, {"new/", "row0/", "row1/"}},
                        Case{false, false, {"row0/", "row1/"}}}) {
    Seed(2);
    auto rows = TVaskKestroBaseCollection::New<TestRows>(c.onTop, c.buffered);
    struct Announced {
      TestRows* rows;
      Strings names;
      // Neither a position nor IndexOf's -1, so a listener that never ran cannot pass for one that
      // saw an unlisted model.
      int index = -2;
      void OnNew(TVaskKestroModel& m) {
        names.push_back(m.GetPropValue("name"));
        index = rows->IndexOf(m);
      }
    } announced{rows.get(), {}};
    rows->AttachOnNewItemListener(TNotifyEvent::Of<&Announced::OnNew>(announced));
    EXPECT_EQ(Send(*rows, rrtPUT, "/testrow", R"({"name":"new"})")->ResponseCode(), 201);
    EXPECT_EQ(rows->State(), c.memory) << c.onTop << c.buffered;
    EXPECT_EQ(announced.names, Strings{"new"});
    // On-new listeners see the model already in the list, unless the collection keeps no rows.
    EXPECT_EQ(announced.index, c.buffered ? (c.onTop ? 0 : 2) : -1);
    // The row is stored in all three cases; the switches affect only the list in memory.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM t_test_rows"), Strings{"3"});
  }
}

// --- Listeners -----------------------------------------------------------------------------------------------

// Records what each listener saw: the model's name and whether the model was in the list and its row in the
// table at that moment.
struct Recorder {
  TestRows* rows;
  Strings seen;
  // Reads the table over an attachment of its own, which sees committed data only. So "gone" means
  // the delete is already committed, and "stored" that the row is still visible to others.
  std::string Where(TVaskKestroModel& m) {
    const std::string id = m.GetPropValue("id");
    return m.GetPropValue("name") + (rows->IndexOf(m) >= 0 ? " listed" : " unlisted") +
           (CollectionTest::Column("SELECT COUNT(*) FROM t_test_rows WHERE id = " + id) == Strings{"1"} ? " stored"
                                                                                                        : " gone");
  }
  void BeforeUpdate(TVaskKestroModel& m) { seen.push_back("before-update " + Where(m)); }
  void AfterUpdate(TVaskKestroModel& m) { seen.push_back("after-update " + Where(m)); }
  void BeforeDelete(TVaskKestroModel& m) { seen.push_back("before-delete " + Where(m)); }
  // Stands for a listener that fails in the middle of a change.
  void Raise(TVaskKestroModel&) { throw std::runtime_error("listener failed"); }
};

// Before an update the model still has its old name, afterwards the new one. Before-delete runs
// between the two removals: the row has already left the table while the model is still listed.
TEST_F(CollectionsBaseTest, ListenersSeeTheModelAtTheirMomentOfTheChange) {
  Seed(3);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  Recorder r{rows.get(), {}};
  rows->AttachBeforeUpdateItemListener(TNotifyEvent::Of<&Recorder::BeforeUpdate>(r));
  rows->AttachBeforeUpdateItemListener(TNotifyEvent::Of<&Recorder::BeforeUpdate>(r));  // kept once
  rows->AttachAfterUpdateItemListener(TNotifyEvent::Of<&Recorder::AfterUpdate>(r));
  rows->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&Recorder::BeforeDelete>(r));
  rows->DeatachOnNewItemListener(TNotifyEvent::Of<&Recorder::BeforeUpdate>(r));  // not there: no change

  ASSERT_EQ(Send(*rows, rrtPUT, "/testrow", R"({"id":"1","name":"renamed"})")->ResponseCode(), 200);
  ASSERT_EQ(Send(*rows, rrtDELETE, "/testrow/id=2")->ResponseCode(), 200);
  // The second update must therefore add only an after-update entry; the listener attached twice
  // is gone after one detach.
  rows->DeatachBeforeUpdateItemListener(TNotifyEvent::Of<&Recorder::BeforeUpdate>(r));
  ASSERT_EQ(Send(*rows, rrtPUT, "/testrow", R"({"id":"1","name":"again"})")->ResponseCode(), 200);
  EXPECT_EQ(r.seen, (Strings{"before-update row1 listed stored", "after-update renamed listed stored",
                             "before-delete row2 listed gone", "after-update again listed stored"}));
}

// A DELETE request still answers 200 when a listener throws, because the row is already gone and
// keeping its model would leave the list out of step with the table.
TEST_F(CollectionsBaseTest, ADeletedRowLeavesMemoryWhateverItsListenersDo) {
  Seed(3);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  Recorder r{rows.get(), {}};
  rows->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&Recorder::Raise>(r));
  EXPECT_EQ(Send(*rows, rrtDELETE, "/testrow/id=1")->ResponseCode(), 200);
  EXPECT_EQ(rows->State(), (Strings{"row0/", "row2/"}));
  EXPECT_EQ(Rows(), (Strings{"row0/", "row2/"}));

  // DeleteItem removes the model too, then passes the listener's error on.
  EXPECT_THROW(rows->DeleteItem(0), std::runtime_error);
  // Row 0 is locked against deletion in the table, yet its model leaves the list.
  EXPECT_EQ(rows->State(), Strings{"row2/"});
  rows->DeleteItem(5);  // out of range: nothing
  EXPECT_EQ(rows->Count(), 1);
}

// The listener removes the very model being updated. The update must keep it alive until the
// answer is written, and must not put it back in the list afterwards.
TEST_F(CollectionsBaseTest, AnUpdatedModelSurvivesItsRemovalDuringTheUpdate) {
  Seed(2);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  struct Remover {
    TestRows* rows;
    void Remove(TVaskKestroModel& m) { rows->DeleteItem(rows->IndexOf(m)); }
  } remover{rows.get()};
  rows->AttachBeforeUpdateItemListener(TNotifyEvent::Of<&Remover::Remove>(remover));
  auto response = Send(*rows, rrtPUT, "/testrow", R"({"id":"1","name":"renamed"})");
  EXPECT_EQ(response->ResponseCode(), 200);
  EXPECT_NE(response->ResponseContent().find("renamed"), std::string::npos);
  EXPECT_EQ(rows->State(), Strings{"row0/"});
}

// Once Detach returns, its caller may destroy the listener, so it must not return while a call on
// another thread is still running.
TEST_F(CollectionsBaseTest, DetachWaitsForARunningCallOnAnotherThread) {
  Seed(2);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  struct Slow {
    std::latch entered{1};
    std::atomic<bool> detachStarted{false}, detachDone{false}, detachDoneDuringCall{false};
    void Call(TVaskKestroModel&) {
      entered.count_down();
      // Holds the call open until the detaching thread has started, so that the two really
      // overlap.
      testsupport::WaitFor([&] { return detachStarted.load(); });
      // A Detach that does not wait would end now; give it the chance to show that.
      testsupport::WaitFor([&] { return detachDone.load(); }, std::chrono::milliseconds(200));
      detachDoneDuringCall = detachDone.load();
    }
  } slow;
  const auto listener = TNotifyEvent::Of<&Slow::Call>(slow);
  rows->AttachBeforeDeleteItemListener(listener);
  std::thread notifier([&] { rows->DeleteItem(0); });
  // Without this wait the detach could come before the notification, and the listener would never
  // be called.
  slow.entered.wait();
  std::thread detacher([&] {
    slow.detachStarted = true;
    rows->DeatachBeforeDeleteItemListener(listener);
    slow.detachDone = true;
  });
  notifier.join();
  detacher.join();
  // When Detach waits as required, the 200 ms in Call run out and the flag is still false at that
  // point.
  EXPECT_FALSE(slow.detachDoneDuringCall);
  EXPECT_TRUE(slow.detachDone);
}

TEST_F(CollectionsBaseTest, GetsDoNotWaitForEachOtherWhileAChangeWaitsForThem) {
  Seed(4);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  SerializeGate gate;
  // Set before the thread starts, so its GET is sure to meet the gate.
  gSerializeGate = &gate;
  std::thread slowGet([&] { EXPECT_EQ(Send(*rows, rrtGET, "/testrow/id=1")->ResponseCode(), 200); });
  gate.entered.wait();

  // Another GET of the same collection, while the first one is still writing its answer.
  std::atomic<bool> otherDone{false};
  // Picks the even rows so that it never serialises "row1", where it would be held too and would
  // count the latch down a second time.
  std::thread otherGet([&] {
    EXPECT_EQ(Ids(Send(*rows, rrtGET, "/testrow/kind=even")->ResponseContent()), (Strings{"0", "2"}));
    otherDone = true;
  });
  // EXPECT rather than ASSERT: returning early would destroy threads that are still joinable,
  // which ends the whole program.
  EXPECT_TRUE(testsupport::WaitFor([&] { return otherDone.load(); }, std::chrono::seconds(5)));

  // A change waits until the answer is written.
  std::atomic<bool> deleted{false};
  std::thread change([&] {
    rows->DeleteItem(3);
    deleted = true;
  });
  // Here the timeout is the expected result: the delete must still be waiting after 200 ms.
  EXPECT_FALSE(testsupport::WaitFor([&] { return deleted.load(); }, std::chrono::milliseconds(200)));
  // Must come before the joins, since the first GET waits for it and the change waits for that
  // GET.
  gate.open = true;
  slowGet.join();
  otherGet.join();
  change.join();
  gSerializeGate = nullptr;
  EXPECT_TRUE(deleted);
  EXPECT_EQ(rows->Count(), 3);
}

// Detach normally waits for a running call, but a listener that detaches itself would then wait
// for its own end. Calls from inside the notification must therefore go through, and take effect
// within the same round.
TEST_F(CollectionsBaseTest, AListenerMayDetachItselfAndTheOthersOfItsRound) {
  Seed(3);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();
  struct Once {
    TestRows* rows;
    int first = 0, second = 0;
    void First(TVaskKestroModel&) {
      ++first;
      rows->DeatachBeforeDeleteItemListener(TNotifyEvent::Of<&Once::First>(*this));
      rows->DeatachBeforeDeleteItemListener(TNotifyEvent::Of<&Once::Second>(*this));
    }
    void Second(TVaskKestroModel&) { ++second; }
  } once{rows.get()};
  rows->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&Once::First>(once));
  rows->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&Once::Second>(once));
  rows->DeleteItem(0);
  // A second round, on what was row 1, shows that First stays detached.
  rows->DeleteItem(0);
  EXPECT_EQ(once.first, 1);
  EXPECT_EQ(once.second, 0);  // detached before its turn came
}

// --- Where an answer from memory is built --------------------------------------------------------------------

// An answer from memory is built on the I/O thread that read the request only while it is cheap: few items, a
// filter that picks some, or an answer in the cache. The whole answer of many items takes tens of milliseconds,
// for which every other answer of that thread would wait.
TEST_F(CollectionsBaseTest, OnlyCheapAnswersFromMemoryAreBuiltWhereTheRequestWasRead) {
  struct TCase {
    const char* name;
    int rows;
    const char* path;
    bool cached;
    bool cheap;
  };
  // One item over the limit, so the cases with "many" rows sit just past the boundary.
  const int many = TVaskKestroBaseCollection::CheapAnswerItems + 1;
  for (const TCase& c :
       {TCase{"few items", 10, "/testrow", false, true}, TCase{"many items", many, "/testrow", false, false},
        TCase{"many items, one picked", many, "/testrow/id=3", false, true},
        TCase{"many items, the answer cached", many, "/testrow", true, true}}) {
    SCOPED_TRACE(c.name);
    // One block inserts all rows on the server, where Seed would send a statement for each. Locked
    // rows left by an earlier test are released first so that they can be deleted.
    Exec({"UPDATE t_test_rows SET f_locked = 0", "DELETE FROM t_test_rows",
          "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(c.rows) +
              ") DO BEGIN INSERT INTO t_test_rows (id, f_name, f_kind) VALUES (:i, 'row' || :i, 'even'); "
              "i = i + 1; END END"});
    Settings().SetCacheActive(c.cached);
    Settings().SetCacheSize(2);
    auto rows = TVaskKestroBaseCollection::New<TestRows>();
    const auto request = Request(rrtGET, c.path, "", {});
    // The first GET builds the whole answer and stores it; after that the same path is cheap
    // despite the number of items.
    if (c.cached) Send(*rows, rrtGET, c.path);
    // True in all four cases: being answerable from memory does not depend on the cost, which the
    // next check tells apart.
    EXPECT_TRUE(rows->AnswersFromMemory(*request));
    EXPECT_EQ(rows->AnswersCheaply(*request), c.cheap);
  }
  Settings().SetCacheActive(false);
}

// --- Response cache ------------------------------------------------------------------------------------------

TEST_F(CollectionsBaseTest, CacheKeepsOnly200AnswersPerUriAndTimeZone) {
  Seed(4);
  Settings().SetCacheActive(true);
  Settings().SetCacheSize(2);
  auto rows = TVaskKestroBaseCollection::New<TestRows>();

  auto first = Send(*rows, rrtGET, "/testrow");
  EXPECT_TRUE(first->Cached());
  // Compares pointers: a hit returns the same response object, not an equal copy.
  EXPECT_EQ(Send(*rows, rrtGET, "/testrow"), first);
  EXPECT_NE(Send(*rows, rrtGET, "/testrow", "", {"X-User-Timezone: 60"}), first);  // another time zone

  auto empty = Send(*rows, rrtGET, "/testrow/kind=none");
  EXPECT_EQ(empty->ResponseCode(), 204);
  EXPECT_FALSE(empty->Cached());
  // The earlier response is still held, so a different address proves that a new one was built.
  EXPECT_NE(Send(*rows, rrtGET, "/testrow/kind=none"), empty);

  // At most caching\size answers; the oldest goes first.
  EXPECT_EQ(rows->CachedResponseCountForTest(), 2u);
  // The cache is full with the two answers for /testrow, one for each time zone. This third one
  // pushes out the answer without a time zone, which was stored first.
  Send(*rows, rrtGET, "/testrow/id=1");
  EXPECT_EQ(rows->CachedResponseCountForTest(), 2u);
  auto again = Send(*rows, rrtGET, "/testrow");
  EXPECT_NE(again, first);
  EXPECT_EQ(again->ResponseContent(), first->ResponseContent());  // a dropped answer stays valid for its holder

  Settings().SetCacheActive(false);
  // This path was stored above and not pushed out since, so a fresh answer shows that an inactive
  // cache is not consulted.
  auto uncached = Send(*rows, rrtGET, "/testrow/id=1");
  EXPECT_FALSE(uncached->Cached());
  EXPECT_NE(Send(*rows, rrtGET, "/testrow/id=1"), uncached);
}

TEST_F(CollectionsBaseTest, AnAnswerBuiltBeforeAChangeIsNotCachedAfterIt) {
  // A change that lands between building a GET's answer and storing it.
  struct ChangingRows : TestRows {
    // Deletes row 0 after the answer is built but before the caller gets the chance to store it,
    // which reproduces the race on a single thread.
    PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override {
      auto response = TestRows::ProcessGETRequest(aRequest);
      DeleteItem(0);
      return response;
    }
  };
  Seed(3);
  Settings().SetCacheActive(true);
  auto rows = TVaskKestroBaseCollection::New<ChangingRows>();
  auto stale = Send(*rows, rrtGET, "/testrow");
  EXPECT_EQ(Ids(stale->ResponseContent()), (Strings{"0", "1", "2"}));
  // The answer still goes to its requester, but stored it would go on showing row 0 to later ones.
  EXPECT_EQ(rows->CachedResponseCountForTest(), 0u);
}

TEST_F(CollectionsBaseTest, EveryChangeOfTheItemsClearsTheCache) {
  struct Change {
    std::string name;
    // Takes the fixture as well, because three of the changes go through Send and one calls the
    // collection directly.
    std::function<void(CollectionsBaseTest&, TestRows&)> apply;
    Strings ids;  // GET /testrow afterwards
  };
  const std::vector<Change> changes = {
      {"update", [](auto& t, auto& c) { t.Send(c, rrtPUT, "/testrow", R"({"id":"1","kind":"x"})"); }, {"0", "1", "2"}},
      {"creation",
       [](auto& t, auto& c) { t.Send(c, rrtPUT, "/testrow", R"({"id":"9","name":"n"})"); },
       {"0", "1", "2", "9"}},
      {"deletion", [](auto& t, auto& c) { t.Send(c, rrtDELETE, "/testrow/id=2"); }, {"0", "1"}},
      {"DeleteItem", [](auto&, auto& c) { c.DeleteItem(0); }, {"1", "2"}},
  };
  Settings().SetCacheActive(true);
  for (const auto& change : changes) {
    Seed(3);
    auto rows = TVaskKestroBaseCollection::New<TestRows>();
    auto before = Send(*rows, rrtGET, "/testrow");
    // If nothing had been cached, the count of 0 below would prove nothing.
    ASSERT_TRUE(before->Cached());
    change.apply(*this, *rows);
    // Checked before the next GET, which fills the cache again.
    EXPECT_EQ(rows->CachedResponseCountForTest(), 0u) << change.name;
    auto after = Send(*rows, rrtGET, "/testrow");
    EXPECT_EQ(Ids(after->ResponseContent()), change.ids) << change.name;
    // An update leaves the ids as they were, so only the new "kind" shows that the answer was
    // rebuilt.
    if (change.name == "update") {
      EXPECT_NE(after->ResponseContent().find(R"("kind":"x")"), std::string::npos);
    }
  }
}

}  // namespace
