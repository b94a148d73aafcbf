// The readings' spool: its files, and the writer that fills it and stores it back, against a real database.
#include "devices/Classes.ReadingsSpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "devices/Classes.ReadingsWriter.h"
#include "firebird/Firebird.TableTurn.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.Shortcut.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using TRow = TVaskKestroReadingsWriter::TRow;
using TSpool = TVaskKestroReadingsSpool;

std::string ReadBytes(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& aFile, const std::string& aBytes) {
  std::ofstream(aFile, std::ios::binary | std::ios::trunc) << aBytes;
}

std::vector<std::string> Names(const fs::path& aFolder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(aFolder, ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::erase(names, "spool.lock");
  return names;
}

class ReadingsSpoolTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    Exec({"DELETE FROM t_items_data", "DELETE FROM t_items", "DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (1, 'Boiler room', 'Tavrel')",
          "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (10, 1, 'a')"});
    TVaskKestroServiceRegistry::ServiceReady = true;
    TVaskKestroShortcut::SetLogRowInserts(
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLogLock);
          fLog.push_back(row["text"].get<std::string>());
        },
        {});
    fFields = TVaskKestroReadingsWriter::BuildStatement().props;
  }
  void TearDown() override {
    TSpool::BeforeWriteForTest = nullptr;
    TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
    TVaskKestroShortcut::SetLogRowInserts({}, {});
    TVaskKestroServiceRegistry::ServiceReady = false;
    CollectionTest::TearDown();
  }

  TVaskKestroReadingsWriter::TOptions Options() const {
    TVaskKestroReadingsWriter::TOptions options;
    options.interval = 10ms;
    options.spool = fFolder;
    options.spoolMaxBytes = 1ull << 30;
    options.spoolFileRows = 1000;
    return options;
  }

  std::unique_ptr<TVaskKestroReadingsWriter> NewWriter(TVaskKestroReadingsWriter::TOptions options) {
    return std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, std::move(options));
  }

  // Readings of item 10, one a second from 12.12.2026 10:00:00 on, whose value is their number from aFirst on.
  std::vector<TRow> Rows(int aFirst, int aCount) const {
    std::vector<TRow> rows;
    for (int i = aFirst; i < aFirst + aCount; ++i) {
      TRow row;
      char ts[32];
      std::snprintf(ts, sizeof ts, "%02d.12.2026 %02d:%02d:%02d", 12 + (10 + i / 3600) / 24, (10 + i / 3600) % 24,
                    i / 60 % 60, i % 60);
      for (const std::string& field : fFields)
        row.push_back(field == "item_id" ? "10" : field == "value" ? std::to_string(i) : field == "ts" ? ts : "");
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // How many readings are stored, and whether any of them twice.
  static std::size_t Stored(bool& aTwice) {
    const auto values = Column("SELECT f_value FROM t_items_data");
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    aTwice = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    return values.size();
  }

  // Every reading fed is stored once, and no file is left.
  void ExpectStoredOnceAndNoFileLeft(std::size_t aFed) const {
    bool twice = false;
    EXPECT_EQ(Stored(twice), aFed);
    EXPECT_FALSE(twice);
    EXPECT_THAT(Names(fFolder), testing::IsEmpty());
  }

  // A queue that another writer's turn at the table fills at once.
  TVaskKestroReadingsWriter::TOptions SmallQueueOptions() const {
    auto options = Options();
    options.capacity = 20;
    options.spoolFileRows = 100;
    options.enqueueTimeout = 5s;  // far longer than a batch takes
    return options;
  }

  std::vector<std::string> LogWith(const std::string& aText) {
    std::lock_guard guard(fLogLock);
    std::vector<std::string> lines;
    for (const auto& line : fLog)
      if (line.find(aText) != std::string::npos) lines.push_back(line);
    return lines;
  }

  testsupport::TempDir fDir;
  fs::path fFolder = fDir.Path() / "spool";
  std::vector<std::string> fFields;
  std::mutex fLogLock;
  std::vector<std::string> fLog;
};

// A file from an earlier run is stored at the next start as far as it can be read, and leaves the folder: whole to
// the table, damaged to bad/ with a line that says how many readings it held. Blocks hold 1,024 readings, so a
// damage in the last block keeps the two before it.
TEST_F(ReadingsSpoolTest, AFileOfAnEarlierRunIsStoredAsFarAsItIsWholeAndOnlyThen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::size_t stored;
    bool toBad;        // the file moves to bad/
    const char* line;  // in the log, "" for none
  };
  const std::vector<Case> cases = {
      {"whole", [](const fs::path&) {}, 2500, false, "2500 readings and 0 command statuses came back"},
      {"cut within its last block", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 10); }, 2048, true,
       "is cut short or damaged after 2048 of 2500 readings"},
      {"damaged in its second block",
       [](const fs::path& f) {
         std::string bytes = ReadBytes(f);
         bytes[bytes.size() / 2] ^= 0x55;
         WriteBytes(f, bytes);
       },
       1024, true, "1024 readings are stored, the file moved to bad/"},
      {"of another format version",
       [](const fs::path& f) {
         std::string bytes = ReadBytes(f);
         bytes[8] = 7;  // the version, after the magic
         WriteBytes(f, bytes);
       },
       0, true, "cannot be read (written in format 7, this build reads 1)"},
      {"no spool file at all", [](const fs::path& f) { WriteBytes(f, "<xml>not readings</xml>"); }, 0, true,
       "cannot be read (not a spool file); 0 readings moved with it to bad/"},
      {"with its header damaged",
       [](const fs::path& f) {
         std::string bytes = ReadBytes(f);
         bytes[14] ^= 1;
         WriteBytes(f, bytes);
       },
       0, true, "cannot be read (its header is damaged)"},
      {"torn while written (a crash before the rename)",
       [](const fs::path& f) { fs::rename(f, fs::path(f).replace_extension(".spool.tmp")); }, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec({"DELETE FROM t_items_data"});
    fs::remove_all(fFolder);
    std::string name;
    {
      TSpool spool({fFolder, 1ull << 30, 0}, fFields);
      ASSERT_TRUE(spool.Usable()) << spool.Refusal();
      std::string why;
      ASSERT_TRUE(spool.Write({Rows(0, 2500), {}}, why)) << why;
      name = spool.Files().at(0).filename().string();
    }
    c.spoil(fFolder / name);
    {
      auto writer = NewWriter(Options());
      ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
    }
    bool twice = false;
    EXPECT_EQ(Stored(twice), c.stored);
    EXPECT_FALSE(twice);
    EXPECT_THAT(Names(fFolder), testing::IsEmpty());
    EXPECT_EQ(Names(fFolder / "bad"), c.toBad ? std::vector<std::string>{name} : std::vector<std::string>{});
    if (*c.line != '\0') {
      EXPECT_EQ(LogWith(c.line).size(), 1u) << c.line;
    }
  }
}

// Files are stored back item by item, but each reading as it was polled: its item, time and value together, and
// the readings of one item in the order they came.
TEST_F(ReadingsSpoolTest, ReadingsStoredBackKeepTheirOwnTimesAndEachItemItsOrder) {
  Exec({"INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (11, 1, 'b')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (9, 1, 'c')"});
  // Documents of three items, one a second, as polling spools them (the value: the second * 100 + the item); item
  // 10 then once more with a later time before an earlier one.
  std::vector<TRow> rows;
  std::map<std::string, std::vector<std::string>> polled;  // item -> its values in the order polled
  std::vector<std::string> expected;                       // "item|value|second"
  const auto add = [&](int item, int second, int value) {
    TRow row = Rows(second, 1).front();
    for (std::size_t f = 0; f < fFields.size(); ++f) {
      if (fFields[f] == "item_id") row[f] = std::to_string(item);
      if (fFields[f] == "value") row[f] = std::to_string(value);
    }
    rows.push_back(std::move(row));
    polled[std::to_string(item)].push_back(std::to_string(value));
    expected.push_back(std::to_string(item) + "|" + std::to_string(value) + "|" + std::to_string(second));
  };
  for (int second = 0; second < 700; ++second)
    for (const int item : {11, 10, 9}) add(item, second, second * 100 + item);
  add(10, 5000, -1);
  add(10, 4000, -2);
  {
    TSpool spool({fFolder, 1ull << 30, 0}, fFields);
    std::string why;
    ASSERT_TRUE(spool.Write({rows, {}}, why)) << why;
  }
  {
    auto writer = NewWriter(Options());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
  }
  auto stored = Column(
      "SELECT f_item_id || '|' || f_value || '|' || DATEDIFF(SECOND FROM TIMESTAMP '2026-12-12 10:00:00' TO f_ts) "
      "FROM t_items_data");
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  for (const auto& [item, values] : polled)
    EXPECT_EQ(Column("SELECT f_value FROM t_items_data WHERE f_item_id = " + item + " ORDER BY id"), values)
        << "item " << item;
}

// A file that cannot be written (the disk full or failing, the size limit, the free-space floor) says why and
// leaves nothing behind: no temporary file, the earlier files as they were; the next file goes in when there is room.
TEST_F(ReadingsSpoolTest, AFileThatCannotBeWrittenLeavesNothingAndKeepsTheEarlierOnes) {
  struct Case {
    const char* name;
    TSpool::TOptions options;
    int error;  // the disk's answer to the write, 0 for none
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a full disk", {fFolder, 1ull << 30, 0}, ENOSPC, "No space left on device"},
      {"a failing disk", {fFolder, 1ull << 30, 0}, EIO, "Input/output error"},
      {"the size limit", {fFolder, 100 * 1024, 0}, 0, "the spool files reached their limit of 102400 bytes"},
      {"the free-space floor", {fFolder, 1ull << 30, 1ull << 60}, 0, "MB free, its floor is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fFolder);
    TSpool spool(c.options, fFields);
    std::string why;
    TSpool::BeforeWriteForTest = nullptr;
    if (c.options.freeFloor == 0) {
      ASSERT_TRUE(spool.Write({Rows(0, 1000), {}}, why)) << why;
    }
    const auto before = Names(fFolder);
    const std::string first = before.empty() ? std::string() : ReadBytes(fFolder / before.front());
    TSpool::BeforeWriteForTest = [&](std::size_t) { return c.error; };
    EXPECT_FALSE(spool.Write({Rows(1000, 3000), {"{\"id\":\"1\"}"}}, why));
    EXPECT_THAT(why, HasSubstr(c.why));
    EXPECT_EQ(Names(fFolder), before);
    if (!before.empty()) {
      EXPECT_EQ(ReadBytes(fFolder / before.front()), first);
    }
    TSpool::BeforeWriteForTest = nullptr;
    if (c.error != 0) {
      EXPECT_TRUE(spool.Write({Rows(1000, 10), {}}, why)) << why;
      EXPECT_EQ(spool.Files().size(), 2u);
    }
  }
}

// Two services of one instance share the folder: the second spools nothing and says why, and the first's files
// stay its own; a folder that cannot be made is refused likewise.
TEST_F(ReadingsSpoolTest, OneServiceAtATimeOwnsTheFolder) {
  TSpool first({fFolder, 1ull << 30, 0}, fFields);
  ASSERT_TRUE(first.Usable()) << first.Refusal();
  TSpool second({fFolder, 1ull << 30, 0}, fFields);
  EXPECT_FALSE(second.Usable());
  EXPECT_THAT(second.Refusal(), HasSubstr("another service of this instance uses"));
  std::string why;
  EXPECT_FALSE(second.Write({Rows(0, 1), {}}, why));
  EXPECT_TRUE(Names(fFolder).empty());

  WriteBytes(fDir.Path() / "a-file", "");
  TSpool nowhere({fDir.Path() / "a-file" / "spool", 1ull << 30, 0}, fFields);
  EXPECT_FALSE(nowhere.Usable());
  EXPECT_THAT(nowhere.Refusal(), HasSubstr("cannot create"));
}

// A value cut to its column travels with the number of its whole text (none, when that is no number): the spool
// gives each row back as it was written, with or without that number.
TEST_F(ReadingsSpoolTest, ARowKeepsTheNumberOfItsUncutValue) {
  TSpool spool({fFolder, 1ull << 30, 0}, fFields);
  ASSERT_TRUE(spool.Usable()) << spool.Refusal();
  std::vector<TRow> rows = Rows(0, 3);
  rows[1].push_back("1e+300");
  rows[2].push_back("");
  std::string why;
  ASSERT_TRUE(spool.Write({rows, {}}, why)) << why;
  TSpool::TContent content;
  std::uint64_t held = 0;
  ASSERT_EQ(spool.Read(spool.Files().at(0), content, held, why), TSpool::TRead::Whole) << why;
  EXPECT_EQ(content.rows, rows);
}

// What the end cannot store (the database away, or the end's time up) goes to the spool with the command statuses
// handed over, and the next writer stores every reading once, the statuses in their order.
TEST_F(ReadingsSpoolTest, WhatTheEndCannotStoreComesBackWithTheNextStart) {
  struct Case {
    const char* name;
    bool databaseAway;
  };
  for (const Case c : {Case{"the database away", true}, Case{"the end's time up", false}}) {
    SCOPED_TRACE(c.name);
    Exec({"DELETE FROM t_items_data"});
    fs::remove_all(fFolder);
    {
      auto options = Options();
      options.interval = 1h;  // nothing written before the end
      auto writer = NewWriter(options);
      ASSERT_TRUE(writer->Enqueue(Rows(0, 2500)));
      writer->KeepStatuses({R"({"id":"7","status":"5"})", R"({"id":"7","status":"2"})"});
      if (c.databaseAway)
        TVaskKestroServiceRegistry::Database->EndCallsBy(std::chrono::steady_clock::now());
      else
        writer->EndBy(std::chrono::steady_clock::now());
    }
    EXPECT_EQ(LogWith("readings were dropped").size(), 0u);
    EXPECT_EQ(LogWith("2500 readings went to the spool at the end").size(), 1u);
    EXPECT_EQ(LogWith("2 command statuses went to the spool").size(), 1u);
    bool twice = false;
    EXPECT_EQ(Stored(twice), 0u);

    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    std::vector<std::string> statuses;
    auto options = Options();
    options.storeStatus = [&](const std::string& s) {
      statuses.push_back(s);
      return true;
    };
    {
      auto writer = NewWriter(options);
      EXPECT_EQ(statuses, (std::vector<std::string>{R"({"id":"7","status":"5"})", R"({"id":"7","status":"2"})"}));
      ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
    }
    EXPECT_EQ(Stored(twice), 2500u);
    EXPECT_FALSE(twice);
    EXPECT_TRUE(Names(fFolder).empty());
    std::lock_guard guard(fLogLock);
    fLog.clear();
  }
}

// With the database away, a full queue hands the readings on to the spool instead of holding up whoever enqueues
// them, and a writer stores the files back once the database answers, every reading once. Past the spool's limit
// the queue pushes back again: Enqueue gives the rows back to the caller.
TEST_F(ReadingsSpoolTest, AFullQueueGoesOnToTheSpoolWhileTheDatabaseIsAwayUpToItsLimit) {
  auto options = Options();
  options.capacity = 100;
  options.spoolFileRows = 200;
  options.retryMax = 100ms;
  TVaskKestroServiceRegistry::Database->EndCallsBy(std::chrono::steady_clock::now());  // every call fails as away
  {
    auto writer = NewWriter(options);
    for (int i = 0; i < 2000; i += 50) ASSERT_TRUE(writer->Enqueue(Rows(i, 50))) << i;
    EXPECT_TRUE(testsupport::WaitFor([&] { return writer->SpoolCounts().spilled >= 1800; }, 30s))
        << writer->SpoolCounts().spilled;
  }
  EXPECT_EQ(LogWith("readings were dropped").size(), 0u);

  TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
  {
    auto writer = NewWriter(options);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
  }
  bool twice = false;
  EXPECT_EQ(Stored(twice), 2000u);
  EXPECT_FALSE(twice);

  options.spoolMaxBytes = 1;
  options.enqueueTimeout = 200ms;
  TVaskKestroServiceRegistry::Database->EndCallsBy(std::chrono::steady_clock::now());
  auto writer = NewWriter(options);
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; i += 50) {
    auto rows = Rows(i, 50);
    refused = !writer->Enqueue(std::move(rows));
    if (refused) {
      EXPECT_EQ(rows.size(), 50u) << "the rows are the caller's again";
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(LogWith("the spool takes no more readings (the spool files reached their limit").size(), 1u);
}

// A crash after the transaction that stored a file's readings committed, but before the file was removed, leaves
// both: the next start finds the file recorded as stored and removes it without storing it again. The records go
// once their files are gone, and so do those left long ago.
TEST_F(ReadingsSpoolTest, AFileStoredJustBeforeACrashIsNotStoredAgain) {
  const fs::path aside = fDir.Path() / "aside";
  {
    TSpool spool({fFolder, 1ull << 30, 0}, fFields);
    std::string why;
    ASSERT_TRUE(spool.Write({Rows(0, 1500), {}}, why)) << why;
    ASSERT_TRUE(spool.Write({Rows(1500, 700), {}}, why)) << why;
  }
  Exec(
      {"INSERT INTO t_stored_spool_files (f_name, f_stored) VALUES ('0000000000000009.0123456789abcdef.spool', "
       "DATEADD(-40 DAY TO CURRENT_TIMESTAMP))"});
  // The files as the commit left them: a crash would have left them so.
  TVaskKestroReadingsWriter::AfterCommitForTest = [&] {
    if (fs::exists(aside)) return;
    fs::create_directories(aside);
    for (const auto& entry : fs::directory_iterator(fFolder))
      if (entry.path().extension() == ".spool") fs::copy_file(entry.path(), aside / entry.path().filename());
  };
  {
    auto options = Options();
    options.restoreRows = 5000;  // both files in one transaction
    auto writer = NewWriter(options);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
  }
  TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
  bool twice = false;
  ASSERT_EQ(Stored(twice), 2200u);
  ASSERT_EQ(Names(aside).size(), 2u);
  EXPECT_THAT(Column("SELECT f_name FROM t_stored_spool_files"), testing::IsEmpty());

  // The crash: the files back, and their records as the commit left them.
  for (const std::string& name : Names(aside)) {
    fs::copy_file(aside / name, fFolder / name);
    Exec({"INSERT INTO t_stored_spool_files (f_name, f_stored) VALUES ('" + name + "', CURRENT_TIMESTAMP)"});
  }
  {
    auto writer = NewWriter(Options());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
  }
  EXPECT_EQ(Stored(twice), 2200u);
  EXPECT_FALSE(twice);
  EXPECT_THAT(Names(fFolder), testing::IsEmpty());
  EXPECT_THAT(Names(fFolder / "bad"), testing::IsEmpty());
  EXPECT_EQ(LogWith("was stored before; it is removed, not stored again").size(), 2u);
  EXPECT_THAT(Column("SELECT f_name FROM t_stored_spool_files"), testing::IsEmpty());
}

// While the files are stored back, new readings keep coming: a full queue hands them on to the spool rather than
// holding up whoever enqueues them, and every reading, spooled or new, is stored once.
// Another writer of the table, in the service (the data log import) or in another process (the panel's import),
// holds it for a whole transaction where the lanes take turns with it; meanwhile a full queue goes on to the spool
// instead of holding polling up, and all is stored once it is done. Where attachments share one cache nobody waits
// and nothing is spooled.
TEST_F(ReadingsSpoolTest, AFullQueueGoesOnToTheSpoolWhileAnotherWriterHasTheTable) {
  const bool shared = std::getenv("KORVANE_TEST_SHARED_ENGINE") != nullptr;
  const auto options = SmallQueueOptions();
  constexpr int Fed = 400;
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process" : "the import");
    Exec({"DELETE FROM t_items_data"});
    {
      auto writer = NewWriter(options);
      {
        using THold = TVaskKestroReadingsWriter::TTableTurn::THold;
        std::optional<THold> import;
        TFbTableTurn panel(TVaskKestroServiceRegistry::Database->DatabaseName(), "t_items_data");
        if (otherProcess) {
          ASSERT_FALSE(panel.LockFile().empty());
          panel.Take();
        } else {
          import.emplace(writer.get());
        }
        for (int i = 0; i < Fed; i += 10) ASSERT_TRUE(writer->Enqueue(Rows(i, 10))) << "held up at " << i;
      }
      writer->Flush();
      ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
      if (shared)
        EXPECT_GT(writer->SpoolCounts().spilled, 0u);
      else
        EXPECT_EQ(writer->SpoolCounts().spilled, 0u);
    }
    ExpectStoredOnceAndNoFileLeft(static_cast<std::size_t>(Fed));
  }
}

// The writer's first transaction after another writer's turn re-reads what that one wrote (one page cache per
// attachment): a full queue goes on to the spool through it too, rather than holding polling up.
TEST_F(ReadingsSpoolTest, TheTransactionAfterAnotherWritersTurnHoldsNoPollingUp) {
  if (std::getenv("KORVANE_TEST_SHARED_ENGINE") == nullptr) GTEST_SKIP() << "no turns at the table with one page cache";
  using THold = TVaskKestroReadingsWriter::TTableTurn::THold;
  const auto options = SmallQueueOptions();
  constexpr int Fed = 400;
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process" : "the import");
    Exec({"DELETE FROM t_items_data"});
    std::atomic<bool> laneWaits{false}, armed{false};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    TVaskKestroReadingsWriter::TTableTurn::WaitingForTest = [&] { laneWaits = true; };
    TVaskKestroReadingsWriter::AfterCommitForTest = [&] {
      if (!armed.exchange(false)) return;
      entered.set_value();
      released.wait();
    };
    {
      auto writer = NewWriter(options);
      {
        std::optional<THold> import;
        TFbTableTurn panel(TVaskKestroServiceRegistry::Database->DatabaseName(), "t_items_data");
        if (otherProcess)
          panel.Take();
        else
          import.emplace(writer.get());
        ASSERT_TRUE(writer->Enqueue(Rows(0, 10)));
        if (otherProcess) {
          laneWaits = testsupport::WaitFor([&] { return panel.OthersWait(); });
        }
        ASSERT_TRUE(testsupport::WaitFor([&] { return laneWaits.load(); }));
        armed = true;
      }
      entered.get_future().wait();  // the lane's transaction, held after its commit
      int heldUpAt = -1;
      for (int i = 10; i < Fed && heldUpAt < 0; i += 10)
        if (!writer->Enqueue(Rows(i, 10))) heldUpAt = i;
      release.set_value();
      ASSERT_EQ(heldUpAt, -1);
      writer->Flush();
      ASSERT_TRUE(testsupport::WaitFor([&] { return !writer->SpoolWaiting(); }, 60s));
      EXPECT_GT(writer->SpoolCounts().spilled, 0u);
    }
    TVaskKestroReadingsWriter::TTableTurn::WaitingForTest = nullptr;
    TVaskKestroReadingsWriter::AfterCommitForTest = nullptr;
    ExpectStoredOnceAndNoFileLeft(static_cast<std::size_t>(Fed));
  }
}

TEST_F(ReadingsSpoolTest, NewReadingsAreNotHeldUpWhileTheSpoolIsStoredBack) {
  constexpr int Spooled = 60000;
  {
    TSpool spool({fFolder, 1ull << 30, 0}, fFields);
    std::string why;
    for (int first = 0; first < Spooled; first += 20000) ASSERT_TRUE(spool.Write({Rows(first, 20000), {}}, why)) << why;
  }
  auto options = Options();
  options.capacity = 100;
  options.spoolFileRows = 20000;
  options.restoreRows = 20000;
  options.enqueueTimeout = 500ms;  // far less than a transaction of a file
  int fed = 0;
  {
    auto writer = NewWriter(options);
    ASSERT_TRUE(writer->SpoolWaiting());
    while (writer->SpoolWaiting()) {
      ASSERT_TRUE(writer->Enqueue(Rows(Spooled + fed, 28))) << "held up after " << fed << " new readings";
      fed += 28;
      std::this_thread::sleep_for(10ms);
    }
    writer->Flush();
  }
  EXPECT_GT(fed, 0);
  ExpectStoredOnceAndNoFileLeft(static_cast<std::size_t>(Spooled + fed));
}

}  // namespace
