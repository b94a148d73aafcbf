// The shared writer of polled readings, against a real database.
#include "devices/Classes.ReadingsWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "devices/Controllers.DataExtractor.h"
#include "firebird/Firebird.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "framework/Classes.Shortcut.h"
#include "vask/TextUtils.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using TRow = TVaskKestroReadingsWriter::TRow;

// Nothing is written until a flush, a full batch or the end: the tests decide when rows reach the database.
TVaskKestroReadingsWriter::TOptions Held(std::size_t capacity = 100000) {
  TVaskKestroReadingsWriter::TOptions options;
  options.capacity = capacity;
  options.interval = 1h;
  return options;
}

class ReadingsWriterTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    Exec({"DELETE FROM t_items_data", "DELETE FROM t_items", "DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (1, 'Boiler room', 'Tavrel')",
          "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (10, 1, 'a')",
          "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (11, 1, 'b')"});
    TVaskKestroServiceRegistry::ServiceReady = true;
    TVaskKestroShortcut::SetLogRowInserts(
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLogLock);
          fSystemLog.push_back(row["text"].get<std::string>());
        },
        {});
  }
  void TearDown() override {
    TVaskKestroShortcut::SetLogRowInserts({}, {});
    TVaskKestroServiceRegistry::ServiceReady = false;
    CollectionTest::TearDown();
  }

  std::unique_ptr<TVaskKestroReadingsWriter> NewWriter(TVaskKestroReadingsWriter::TOptions options) {
    return std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, options);
  }

  // A reading of the item with the value and a fixed time; every other column NULL.
  static TRow Row(const TVaskKestroReadingsWriter& writer, int itemID, const std::string& value) {
    TRow row;
    for (const std::string& prop : writer.Statement().props)
      row.push_back(prop == "item_id" ? std::to_string(itemID)
                    : prop == "value" ? value
                    : prop == "ts"    ? "12.12.2026 10:00:00"
                                      : "");
    return row;
  }

  static std::vector<std::string> StoredValues() {
    auto values = Column("SELECT f_item_id || ':' || f_value FROM t_items_data");
    std::sort(values.begin(), values.end());
    return values;
  }

  std::vector<std::string> SystemLog() {
    std::lock_guard guard(fLogLock);
    return fSystemLog;
  }

  std::mutex fLogLock;
  std::vector<std::string> fSystemLog;
};

// Every field a reading inserts is bound as its column's type: an integer or a time stamp bound to a text column
// (or the other way round) would make the engine convert every row, or refuse it.
TEST_F(ReadingsWriterTest, EachInsertedFieldIsBoundAsItsColumnsType) {
  using Record = TVaskKestroItemDataRecord;
  // The engine's codes of the column types (RDB$FIELD_TYPE).
  const auto typeOf = [](TFbFieldKind kind) {
    return kind == TFbFieldKind::Integer ? "8" : kind == TFbFieldKind::Timestamp ? "35" : "37";
  };
  const std::vector<std::string> columns = Column(
      "SELECT TRIM(LOWER(rf.RDB$FIELD_NAME)) || ':' || f.RDB$FIELD_TYPE FROM RDB$RELATION_FIELDS rf "
      "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'T_ITEMS_DATA'");
  const auto writer = NewWriter(Held());
  const TVaskKestroReadingsWriter::TStatement& statement = writer->Statement();
  std::size_t inserted = 0;
  for (std::size_t i = 0; i < Record::FieldCount; ++i) {
    const Record::TFieldInfo& field = Record::Fields[i];
    if (!field.inserted) continue;
    ASSERT_LT(inserted, statement.fields.size());
    EXPECT_EQ(statement.fields[inserted], static_cast<Record::TField>(i)) << field.name;
    EXPECT_EQ(statement.props[inserted], field.name);
    EXPECT_EQ(statement.kinds[inserted], field.kind) << field.name;
    EXPECT_THAT(columns, testing::Contains(std::string(field.column) + ":" + typeOf(field.kind))) << field.name;
    ++inserted;
  }
  EXPECT_EQ(inserted, statement.fields.size());
}

// One rule decides what is a number, the device layer's: the extractor keeps such a value, the writer stores its
// number, the database works out the same for a plain INSERT, and the approximated report averages it. Each value
// is stored at a minute of its own, by the writer (in blocks of eight rows and alone) and by an INSERT.
TEST_F(ReadingsWriterTest, EveryPlaceTakesTheSameValuesAsNumbers) {
  struct Case {
    std::string value;
    std::optional<double> number;
  };
  const std::string longValue = "1234567890123456789012345678901234567890123456789012345.6789012";  // 63 characters
  const std::vector<Case> cases = {{"21.5", 21.5},
                                   {" 4 ", 4},
                                   {"-4", -4},
                                   {"+7", 7},
                                   {"007.250", 7.25},
                                   {"-0", 0},
                                   {"123456789012345678901234567890.123456789", 1.2345678901234568e29},
                                   {longValue, 1.2345678901234568e54},
                                   {"0.00000000000000000000000000000000000000000000000000000000000001", 1e-62},
                                   {".5", 0.5},
                                   {"5.", 5},
                                   {"1e3", 1000},
                                   {"1.5E2", 150},
                                   {"-4.2e-1", -0.42},
                                   {"+1.5e+02", 150},
                                   {"0e999", 0},
                                   {"1e400", std::nullopt},
                                   {"1e-400", std::nullopt},
                                   {"4 5", std::nullopt},
                                   {"x", std::nullopt},
                                   {"12,5", std::nullopt},
                                   {"4\t", std::nullopt},
                                   {"", std::nullopt},
                                   {" ", std::nullopt},
                                   {".", std::nullopt},
                                   {"1e", std::nullopt},
                                   {"--4", std::nullopt},
                                   {"+-4", std::nullopt},
                                   {"0x10", std::nullopt}};
  auto writer = NewWriter(Held());
  std::vector<TRow> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string ts = "12.12.2026 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
    rows.push_back(Row(*writer, 10, c.value));
    rows.back()[std::find(writer->Statement().props.begin(), writer->Statement().props.end(), "ts") -
                writer->Statement().props.begin()] = ts;
    Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (11, " +
          (c.value.empty() ? std::string("NULL") : "'" + c.value + "'") + ", '" + ts + "')"});
    EXPECT_EQ(TVaskKestroControllerDataExtractor::CheckNumericValue(c.value, "none"), c.number ? c.value : "none")
        << '"' << c.value << '"';
  }
  ASSERT_TRUE(writer->Enqueue(std::move(rows)));
  writer->Flush();
  EXPECT_THAT(SystemLog(), testing::IsEmpty());

  const auto near = [](const std::string& stored, double expected) {
    const auto value = ParseDouble(stored);
    return value && std::abs(*value - expected) <= 1e-12 * std::abs(expected);
  };
  for (int item : {10, 11}) {
    SCOPED_TRACE(item == 10 ? "the writer" : "an INSERT");
    const std::vector<std::string> numbers =
        Column("SELECT f_value_num FROM t_items_data WHERE f_item_id = " + std::to_string(item) + " ORDER BY f_ts");
    ASSERT_EQ(numbers.size(), cases.size());
    // The approximated report of one-minute buckets: a row for each minute with a number, holding it.
    const std::vector<std::string> report = Column(
        "SELECT EXTRACT(MINUTE FROM f_ts) || ' ' || f_value FROM REPORT_ITEM('12.12.2026 10:00:00', "
        "'12.12.2026 10:59:59', '" +
        std::to_string(item) + "', '1', 0, 0)");
    std::size_t row = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (!c.number) {
        EXPECT_EQ(numbers[i], "") << '"' << c.value << '"';
        continue;
      }
      EXPECT_PRED2(near, numbers[i], *c.number) << '"' << c.value << '"';
      ASSERT_LT(row, report.size()) << '"' << c.value << '"';
      const std::string minute = std::to_string(i) + " ";
      EXPECT_EQ(report[row].substr(0, minute.size()), minute) << '"' << c.value << '"';
      EXPECT_PRED2(near, report[row].substr(minute.size()), *c.number) << '"' << c.value << '"';
      ++row;
    }
    EXPECT_EQ(row, report.size());
  }
}

TEST_F(ReadingsWriterTest, RowsOfManyThreadsAllArriveOnce) {
  auto writer = NewWriter({});
  constexpr int threads = 6, documents = 40, perDocument = 5;
  std::vector<std::string> expected;
  for (int t = 0; t < threads; ++t)
    for (int d = 0; d < documents; ++d)
      for (int r = 0; r < perDocument; ++r)
        expected.push_back(std::to_string(10 + t % 2) + ":" + std::to_string(t) + "-" + std::to_string(d) + "-" +
                           std::to_string(r));
  std::sort(expected.begin(), expected.end());

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int d = 0; d < documents; ++d) {
        std::vector<TRow> rows;
        for (int r = 0; r < perDocument; ++r)
          rows.push_back(
              Row(*writer, 10 + t % 2, std::to_string(t) + "-" + std::to_string(d) + "-" + std::to_string(r)));
        EXPECT_TRUE(writer->Enqueue(std::move(rows)));
      }
    });
  for (auto& worker : workers) worker.join();
  writer->Flush();
  EXPECT_EQ(StoredValues(), expected);
  EXPECT_THAT(SystemLog(), testing::IsEmpty());
}

TEST_F(ReadingsWriterTest, RowOfAMissingItemIsDroppedAndLoggedTheRestStored) {
  auto writer = NewWriter(Held());
  std::vector<TRow> first{Row(*writer, 10, "1"), Row(*writer, 999, "lost"), Row(*writer, 11, "2")};
  std::vector<TRow> second{Row(*writer, 10, "3")};
  ASSERT_TRUE(writer->Enqueue(std::move(first)));
  ASSERT_TRUE(writer->Enqueue(std::move(second)));
  writer->Flush();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:3", "11:2"}));
  ASSERT_EQ(SystemLog().size(), 1u);
  EXPECT_THAT(SystemLog()[0], HasSubstr("item 999"));

  // The writer goes on with the next batch as usual.
  std::vector<TRow> third{Row(*writer, 11, "4")};
  ASSERT_TRUE(writer->Enqueue(std::move(third)));
  writer->Flush();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:3", "11:2", "11:4"}));
  EXPECT_EQ(SystemLog().size(), 1u);
}

// Items deleted while their readings are being written: a batch and a deletion that overlap must not leave a
// reading behind whose item is gone, and the readings of the items that stay are all stored. The deleting client
// may be any: read committed, or a snapshot such as isql's default transaction (set transaction snapshot wait),
// which has seen none of the batches committed since it started and can never change a row they changed.
TEST_F(ReadingsWriterTest, ReadingsOfItemsDeletedMeanwhileLeaveNoneWithoutItsItem) {
  struct Case {
    const char* name;
    TFbIsolation isolation;
    bool oneTransaction;  // every deletion in one transaction, committed at the end (else one each)
  };
  const Case cases[] = {
      {"read committed, each deletion committed on its own", TFbIsolation::ReadCommitted, false},
      {"snapshot, a commit after each deletion", TFbIsolation::Snapshot, false},
      {"snapshot, every deletion in one transaction", TFbIsolation::Snapshot, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int first = 100, count = 30;
    std::vector<std::string> seed{"DELETE FROM t_items_data"};
    for (int id = first; id < first + count; ++id)
      seed.push_back("INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (" + std::to_string(id) + ", 1, 'p" +
                     std::to_string(id) + "')");
    Exec(seed);
    auto options = Held(400);  // a short queue: the devices go at the writer's pace
    options.interval = 2ms;    // many small batches, each one a chance to overlap a deletion
    // A transaction of deletions holds the storing of readings until it commits, however long that takes.
    options.enqueueTimeout = 5min;
    auto writer = NewWriter(options);

    std::atomic<bool> deleting{true};
    std::atomic<int> next{first};  // the item being deleted
    std::atomic<int> kept{0};
    std::vector<std::thread> devices;
    for (int t = 0; t < 4; ++t)
      devices.emplace_back([&] {
        while (deleting) {
          // A document: readings of the next items to be deleted, the first of them perhaps being deleted now,
          // and of one that stays. The writer is in a batch nearly all the time, each holding readings of those
          // items.
          std::vector<TRow> rows{Row(*writer, 10, "keep")};
          for (int id = next; id < std::min(next + 40, first + count); ++id) rows.push_back(Row(*writer, id, "x"));
          ASSERT_TRUE(writer->Enqueue(std::move(rows))) << c.name;
          ++kept;
        }
      });
    auto deleter = testsupport::Attach(*db);
    std::string failure;
    try {
      if (c.oneTransaction) deleter->StartTransaction(c.isolation);
      for (int id = first; id < first + count; ++id) {
        next = id;
        if (!c.oneTransaction) {
          deleter->StartTransaction(c.isolation);
          // Batches commit after the snapshot began and before the deletion.
          std::this_thread::sleep_for(5ms);
        }
        TFbQuery query(deleter);
        query.SetSQL("DELETE FROM t_items WHERE id = ?");
        query.SetParam(0, std::to_string(id));
        query.Execute();
        if (!c.oneTransaction) deleter->Commit();
      }
      if (c.oneTransaction) deleter->Commit();
    } catch (const std::exception& e) {
      failure = e.what();
      deleter->Rollback();
    }
    deleting = false;
    for (auto& device : devices) device.join();
    writer->Flush();
    writer.reset();

    EXPECT_EQ(failure, "");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items WHERE id >= 100"), std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items_data d WHERE NOT EXISTS "
                     "(SELECT 1 FROM t_items i WHERE i.id = d.f_item_id)"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 10"),
              std::vector<std::string>{std::to_string(kept.load())});
    Exec({"DELETE FROM t_items WHERE id >= 100"});
  }
}

// A snapshot client storing readings (the panel's import, a script) while the service deletes items: the turns
// the service held for its deletion never fail the client, whose snapshot began before the deletion committed;
// a reading of the deleted item is refused as one of a missing item, the others are stored. And a deletion that
// meets the client's readings of its item waits for them and then takes them with it.
TEST_F(ReadingsWriterTest, ASnapshotClientStoringReadingsMeetsTheServicesDeletionsAsCommittedOnes) {
  const auto serviceDeletes = [](int id) {
    auto query = TVaskKestroServiceRegistry::Database->CreateQuery();
    TVaskKestroItemsDataTurn turn(*TVaskKestroServiceRegistry::Database, 10s);
    const TVaskKestroItemsDataTurn::THold held(turn);
    TFbTransaction transaction(query->Connection());
    turn.Take(TVaskKestroItemsDataTurn::TKind::All, query->SharedConnection());
    query->SetSQL("DELETE FROM t_items WHERE id = " + std::to_string(id));
    query->Execute();
    transaction.Commit();
  };
  const auto store = [](const std::shared_ptr<TFbConnection>& client, int item, const char* value) {
    try {
      TFbQuery query(client);
      query.SetSQL("INSERT INTO t_items_data (f_item_id, f_value) VALUES (" + std::to_string(item) + ", '" + value +
                   "')");
      query.Execute();
      return std::string();
    } catch (const EFbError& e) {
      return std::string(e.what());
    }
  };
  Exec({"INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (12, 1, 'c')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (13, 1, 'd')"});
  auto client = testsupport::Attach(*db);

  // The deletion first, committed after the client's snapshot began (and after another batch of the client).
  client->StartTransaction(TFbIsolation::Snapshot);
  EXPECT_EQ(store(client, 10, "1"), "");
  client->Commit();
  client->StartTransaction(TFbIsolation::Snapshot);
  serviceDeletes(12);
  EXPECT_THAT(store(client, 12, "2"), HasSubstr("The reading names item 12, which does not exist"));
  EXPECT_EQ(store(client, 11, "3"), "");
  EXPECT_EQ(store(client, 10, "4"), "");
  client->Commit();

  // The client's readings first: the deletion waits until the client committed, then deletes them too.
  client->StartTransaction(TFbIsolation::Snapshot);
  EXPECT_EQ(store(client, 13, "5"), "");
  auto deletion = std::async(std::launch::async, [&] { serviceDeletes(13); });
  EXPECT_EQ(deletion.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(store(client, 13, "6"), "");
  client->Commit();
  deletion.get();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:4", "11:3"}));
}

TEST_F(ReadingsWriterTest, ABatchWhoseCommitAnswerWasLostIsStoredOnce) {
  // The commit reaches the database but its answer does not (the server froze or the line broke right after):
  // the writer tries again and must find the batch already stored, both for a block batch and a row-by-row one.
  struct Case {
    const char* name;
    int badItem;  // 0: none; else a row of a missing item sends the batch row by row
  };
  for (const Case c : {Case{"blocks", 0}, Case{"row by row", 999}}) {
    Exec({"DELETE FROM t_items_data"});
    std::atomic<int> lose{1};
    TVaskKestroReadingsWriter::AfterCommitForTest = [&] {
      if (lose.fetch_sub(1) > 0) throw EFbError("the answer of the commit was lost", 0, true);
    };
    auto writer = NewWriter(Held());
    std::vector<TRow> rows{Row(*writer, 10, "1"), Row(*writer, 11, "2"), Row(*writer, 10, "3")};
    if (c.badItem != 0) rows.insert(rows.begin() + 1, Row(*writer, c.badItem, "lost"));
    ASSERT_TRUE(writer->Enqueue(std::move(rows)));
    writer->Flush();
    EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:3", "11:2"})) << c.name;
    EXPECT_LE(lose.load(), 0) << c.name;
    writer.reset();
    TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
  }
}

TEST_F(ReadingsWriterTest, BatchesAcrossTheBlockSizesAreStoredWholeAndOnce) {
  // Sizes around the block sizes; a bad row sinks its whole block, so the batch is written again row by row.
  struct Case {
    int rows;
    int badAt;  // -1: none
  };
  // The blocks of the embedded engine (8), and those of a network (64, then 8).
  const std::vector<std::pair<std::size_t, std::vector<Case>>> sizes = {
      {0, {{1, -1}, {7, -1}, {8, -1}, {31, -1}, {32, -1}, {33, -1}, {41, -1}, {77, -1}, {45, 20}, {45, 36}, {45, 44}}},
      {TVaskKestroReadingsWriter::NetworkBlockRows,
       {{63, -1}, {64, -1}, {65, -1}, {73, -1}, {137, -1}, {137, 70}, {137, 136}}},
  };
  std::size_t bad = 0;
  for (const auto& [blockRows, cases] : sizes) {
    auto options = Held();
    options.blockRows = blockRows;
    auto writer = NewWriter(options);
    for (const auto& c : cases) {
      bad += c.badAt >= 0 ? 1 : 0;
      Exec({"DELETE FROM t_items_data"});
      std::vector<TRow> rows;
      std::vector<std::string> expected;
      for (int i = 0; i < c.rows; ++i) {
        const int item = i == c.badAt ? 999 : 10 + i % 2;
        rows.push_back(Row(*writer, item, std::to_string(i)));
        if (i != c.badAt) expected.push_back(std::to_string(item) + ":" + std::to_string(i));
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_TRUE(writer->Enqueue(std::move(rows)));
      writer->Flush();
      EXPECT_EQ(StoredValues(), expected) << c.rows << " rows, bad at " << c.badAt << ", blocks of " << blockRows;
    }
  }
  EXPECT_EQ(SystemLog().size(), bad);
}

TEST_F(ReadingsWriterTest, ItemsAndTimesArriveAsTheirColumnsHoldThemOrTheReadingIsDropped) {
  // The item goes as an integer and the time as a time stamp; what their columns cannot hold is refused with
  // its own reading only, whether the batch goes in blocks or row by row.
  struct Case {
    const char* name;
    std::string item, value, ts;
    const char* stored;  // "item|value|ts" as the table holds it; nullptr: dropped and logged
  };
  const std::vector<Case> cases = {
      {"plain", "10", "21.5", "12.12.2026 10:00:00", "10|21.5|2026-12-12 10:00:00.0000"},
      {"milliseconds", "10", "a", "12.12.2026 10:00:00.125", "10|a|2026-12-12 10:00:00.1250"},
      {"a tenth of a second", "11", "b", "12.12.2026 10:00:00.5", "11|b|2026-12-12 10:00:00.5000"},
      {"before day 0", "10", "c", "29.12.1899 18:00:00.250", "10|c|1899-12-29 18:00:00.2500"},
      {"long before day 0", "11", "d", "01.01.1850 00:00:00.999", "11|d|1850-01-01 00:00:00.9990"},
      {"first day", "10", "j", "01.01.0001 00:00:00", "10|j|0001-01-01 00:00:00.0000"},
      {"last moment", "11", "k", "31.12.9999 23:59:59.999", "11|k|9999-12-31 23:59:59.9990"},
      {"another form of time", "10", "e", "2026-12-12 10:00:01", "10|e|2026-12-12 10:00:01.0000"},
      {"empty value", "11", "", "12.12.2026 10:00:02", "11|<null>|2026-12-12 10:00:02.0000"},
      {"item past an integer", "2147483648", "f", "12.12.2026 10:00:00", nullptr},
      {"item past an integer by 2^32", "4294967306", "g", "12.12.2026 10:00:00", nullptr},
      {"item no number", "10x", "h", "12.12.2026 10:00:00", nullptr},
      {"no such day", "10", "i", "30.02.2026 10:00:00", nullptr},
  };
  const auto rowOf = [](const TVaskKestroReadingsWriter& writer, const Case& c) {
    TRow row;
    for (const std::string& prop : writer.Statement().props)
      row.push_back(prop == "item_id" ? c.item : prop == "value" ? c.value : prop == "ts" ? c.ts : "");
    return row;
  };
  const auto stored = [] {
    auto rows = Column(
        "SELECT f_item_id || '|' || COALESCE(f_value, '<null>') || '|' || CAST(f_ts AS VARCHAR(30)) "
        "FROM t_items_data");
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto writer = NewWriter(Held());
  std::vector<std::string> expected;
  std::size_t dropped = 0;
  std::vector<TRow> good, all;
  for (const Case& c : cases) {
    all.push_back(rowOf(*writer, c));
    if (c.stored) {
      expected.push_back(c.stored);
      good.push_back(rowOf(*writer, c));
    } else {
      ++dropped;
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GE(good.size(), TVaskKestroReadingsWriter::BlockSizes[0]);
  // The good ones alone go through a block; with the bad ones the batch goes row by row.
  for (auto* batch : {&good, &all}) {
    Exec({"DELETE FROM t_items_data"});
    const std::size_t logged = SystemLog().size();
    ASSERT_TRUE(writer->Enqueue(std::move(*batch)));
    writer->Flush();
    EXPECT_EQ(stored(), expected) << (batch == &good ? "blocks" : "row by row");
    EXPECT_EQ(SystemLog().size() - logged, batch == &good ? 0 : dropped);
  }
  EXPECT_THAT(SystemLog(), testing::Contains(HasSubstr("item 4294967306 was dropped")));
}

TEST_F(ReadingsWriterTest, FlushReturnsOnceEverythingQueuedIsStored) {
  auto writer = NewWriter(Held());
  writer->Flush();  // nothing queued: returns at once
  for (int i = 0; i < 3; ++i) {
    std::vector<TRow> rows{Row(*writer, 10, std::to_string(i))};
    ASSERT_TRUE(writer->Enqueue(std::move(rows)));
  }
  writer->Flush();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:0", "10:1", "10:2"}));
}

// Two threads write: a batch queued after a flush began may be done first, and the flush still waits for the
// earlier one.
TEST_F(ReadingsWriterTest, AFlushWaitsForAnEarlierBatchThatAnotherThreadStillWrites) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> commits{0};
  TVaskKestroReadingsWriter::AfterCommitForTest = [&] {
    if (commits.fetch_add(1) != 0) return;
    entered.set_value();
    released.wait();
  };
  auto options = Held();
  options.threads = 2;
  options.batchSize = 5;  // a full batch goes at once
  auto writer = NewWriter(options);
  const auto five = [&](const std::string& prefix) {
    std::vector<TRow> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(Row(*writer, 10, prefix + std::to_string(i)));
    return rows;
  };

  ASSERT_TRUE(writer->Enqueue(five("a")));
  entered.get_future().wait();  // one thread holds the first batch
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    writer->Flush();
    flushed = true;
  });
  std::this_thread::sleep_for(100ms);  // the flush waits for the five rows queued so far, not for those below
  ASSERT_TRUE(writer->Enqueue(five("b")));
  EXPECT_TRUE(testsupport::WaitFor([] { return Column("SELECT f_value FROM t_items_data").size() == 10; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(flushed);
  release.set_value();
  flusher.join();
  EXPECT_TRUE(flushed);
  writer.reset();
  TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
}

TEST_F(ReadingsWriterTest, FullQueuePushesBackUntilThereIsRoom) {
  auto options = Held(2);
  options.enqueueTimeout = 20ms;
  auto writer = NewWriter(options);
  std::vector<TRow> full{Row(*writer, 10, "1"), Row(*writer, 10, "2")};
  ASSERT_TRUE(writer->Enqueue(std::move(full)));

  // No room: the rows stay with the caller.
  std::vector<TRow> more{Row(*writer, 11, "3")};
  EXPECT_FALSE(writer->Enqueue(std::move(more)));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_THAT(StoredValues(), testing::IsEmpty());

  writer->Flush();
  EXPECT_TRUE(writer->Enqueue(std::move(more)));
  writer->Flush();
  writer.reset();
  TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:2", "11:3"}));
}

TEST_F(ReadingsWriterTest, WaitingEnqueueProceedsAfterAFlush) {
  auto options = Held(1);
  options.enqueueTimeout = 10min;
  auto writer = NewWriter(options);
  std::vector<TRow> first{Row(*writer, 10, "1")};
  ASSERT_TRUE(writer->Enqueue(std::move(first)));
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<TRow> rows{Row(*writer, 11, "2")};
    return writer->Enqueue(std::move(rows));
  });
  writer->Flush();
  EXPECT_TRUE(waiting.get());
  writer->Flush();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "11:2"}));
}

// Room made by one written batch is taken by as many waiting callers as it holds, not by one alone.
TEST_F(ReadingsWriterTest, RoomGoesToEveryWaitingEnqueueItHolds) {
  auto options = Held(4);
  options.enqueueTimeout = 10min;
  auto writer = NewWriter(options);
  std::vector<TRow> full{Row(*writer, 10, "1"), Row(*writer, 10, "2"), Row(*writer, 10, "3"), Row(*writer, 10, "4")};
  ASSERT_TRUE(writer->Enqueue(std::move(full)));
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      std::vector<TRow> rows{Row(*writer, 11, std::to_string(5 + i))};
      return writer->Enqueue(std::move(rows));
    }));
  std::this_thread::sleep_for(100ms);  // let them wait
  writer->Flush();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  writer->Flush();
  EXPECT_EQ(StoredValues().size(), 8u);
}

// A batch's place in the queue is free once a thread takes it: a waiting caller goes on while that batch's
// transaction is still under way.
TEST_F(ReadingsWriterTest, AWaitingEnqueueGoesOnOnceTheWriterTakesABatchNotOnceItIsStored) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  TVaskKestroReadingsWriter::AfterCommitForTest = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  auto options = Held(2);
  options.enqueueTimeout = 10min;
  auto writer = NewWriter(options);
  std::vector<TRow> full{Row(*writer, 10, "1"), Row(*writer, 10, "2")};
  ASSERT_TRUE(writer->Enqueue(std::move(full)));
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<TRow> rows{Row(*writer, 11, "3")};
    return writer->Enqueue(std::move(rows));
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  std::thread flusher([&] { writer->Flush(); });  // the two rows are taken, and held after their commit
  entered.get_future().wait();
  const bool wentOn = waiting.wait_for(5s) == std::future_status::ready;
  release.set_value();
  flusher.join();
  EXPECT_TRUE(wentOn);
  EXPECT_TRUE(waiting.get());
  writer->Flush();
  writer.reset();
  TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "10:2", "11:3"}));
}

TEST_F(ReadingsWriterTest, EndingTheWriterStoresWhatIsPending) {
  auto writer = NewWriter(Held());
  std::vector<TRow> rows{Row(*writer, 10, "1"), Row(*writer, 11, "2"), Row(*writer, 998, "lost")};
  ASSERT_TRUE(writer->Enqueue(std::move(rows)));
  writer.reset();
  EXPECT_EQ(StoredValues(), (std::vector<std::string>{"10:1", "11:2"}));
}

}  // namespace
