#include "DatabaseAccess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "vask/Classes.Settings.h"

namespace testsupport {

namespace {

// Stops the engine's threads after the last test, before the process exits: a scan at exit (the leak checker's)
// must not meet engine threads still winding down.
class EngineShutdown : public testing::Environment {
 public:
  void TearDown() override {
    if (FbShutdown()) return;
    // A client still waiting for a server a test froze or broke: exit with the tests' verdict, not hang.
    std::fflush(nullptr);
    std::_Exit(testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};

[[maybe_unused]] testing::Environment* const gEngineShutdown = testing::AddGlobalTestEnvironment(new EngineShutdown);

}  // namespace

std::shared_ptr<TFbConnection> Attach(const TestDatabase& db) {
  auto connection = std::make_shared<TFbConnection>(TFbConnectionParams{db.Path(), TestDatabase::User, "", ""});
  connection->Connect();
  return connection;
}

void Exec(const TestDatabase& db, const std::vector<std::string>& statements) {
  const auto connection = Attach(db);
  for (const auto& sql : statements) connection->ExecSQL(sql);
}

std::vector<std::vector<std::string>> Rows(const TestDatabase& db, const std::string& sql) {
  TFbQuery q(Attach(db));
  q.SetSQL(sql);
  std::vector<std::vector<std::string>> rows;
  for (q.Open(); !q.Eof(); q.Next()) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.AsString(i));
  }
  return rows;
}

std::vector<std::string> Column(const TestDatabase& db, const std::string& sql) {
  std::vector<std::string> values;
  for (auto& row : Rows(db, sql)) values.push_back(std::move(row.at(0)));
  return values;
}

}  // namespace testsupport

std::unique_ptr<TVaskKestroSettings> TestSettings(const testsupport::TestDatabase& db) {
  auto settings = std::make_unique<TVaskKestroSettings>();
  settings->SetSaveOnDestroy(false);
  settings->SetDBServer("");
  settings->SetDBPath(db.Path());
  settings->SetDBUser(testsupport::TestDatabase::User);
  settings->SetDBPass("");
  return settings;
}
