#include "firebird/Firebird.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FirebirdTestSupport.h"

namespace {

using firebirdtest::FirebirdTest;
using testsupport::TestDatabase;

TEST_F(FirebirdTest, BackupRestoreAndValidateThroughTheServicesManager) {
  TFbServices services({"", TestDatabase::User, "", ""});
  services.Attach();
  const std::string backup = (db->Folder() / "layer.fbk").string();
  std::vector<std::string> lines;
  services.Backup(db->Path(), backup, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(lines.empty());  // verbose output
  ASSERT_GT(std::filesystem::file_size(backup), 0u);

  const std::string restored = (db->Folder() / "restored.fdb").string();
  services.Restore(backup, restored, false);
  EXPECT_THROW(services.Restore(backup, restored, false), EFbError);  // exists, and no replace
  services.Restore(backup, restored, true);

  std::vector<std::string> report;
  services.Validate(restored, [&](const std::string& line) { report.push_back(line); });
  EXPECT_TRUE(report.empty()) << report.front();

  TFbQuery q(std::make_shared<TFbConnection>(TFbConnectionParams{restored, TestDatabase::User, "", ""}));
  q.Connection().Connect();
  q.SetSQL("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'");
  q.Open();
  EXPECT_EQ(q.AsString(0), "1.9");

  EXPECT_THROW(services.Backup(db->Path(), (db->Folder() / "no" / "such" / "x.fbk").string()), EFbError);
  services.Detach();
  EXPECT_FALSE(services.Attached());
}

TEST_F(FirebirdTest, ServerConnectionsAndServices) {
  const auto server = testsupport::TestServer();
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
  services.Backup(shared.Path(), backup);
  EXPECT_GT(std::filesystem::file_size(backup), 0u);

  TFbConnection wrong({shared.ServerPath(*server), server->User, server->Password + "x", ""});
  EXPECT_THROW(wrong.Connect(), EFbError);
}

}  // namespace
