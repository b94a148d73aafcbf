#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Classes.DIContainer.h"
#include "Classes.Database.h"
#include "Classes.ModelPropsDirectory.h"
#include "Classes.RouterRequest.h"
#include "Classes.Settings.h"
#include "DatabaseFixture.h"
#include "Firebird.h"

// A fresh database per suite and, per test, the container's settings, model-properties directory and database
// objects pointing at it, as the container would build them.
class CollectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new testsupport::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  void SetUp() override {
    auto settings = std::make_unique<TVaskKestroSettings>();
    settings->SetSaveOnDestroy(false);
    settings->SetDBServer("");
    settings->SetDBPath(db->Path());
    settings->SetDBUser(testsupport::TestDatabase::User);
    settings->SetDBPass("");
    TVaskKestroDIContainer::Settings.reset(std::move(settings));
    TVaskKestroDIContainer::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroDIContainer::Database.reset(std::make_unique<TVaskKestroDatabase>());
  }
  void TearDown() override {
    TVaskKestroDIContainer::Database.reset();
    TVaskKestroDIContainer::ModelPropsDirectory.reset();
    TVaskKestroDIContainer::Settings.reset();
  }

  static TVaskKestroSettings& Settings() { return *TVaskKestroDIContainer::Settings; }

 public:
  // Runs statements on an attachment of their own.
  static void Exec(const std::vector<std::string>& statements) {
    for (const auto& sql : statements) {
      auto q = TVaskKestroDIContainer::Database->CreateQuery();
      q->SetSQL(sql);
      q->Execute();
    }
  }
  // The first column of every row.
  static std::vector<std::string> Column(const std::string& sql) {
    auto q = TVaskKestroDIContainer::Database->CreateQuery();
    q->SetSQL(sql);
    q->Open();
    std::vector<std::string> values;
    for (; !q->Eof(); q->Next()) values.push_back(q->AsString(0));
    return values;
  }

  static std::unique_ptr<TVaskKestroRouterRequest> Request(TVaskKestroRouterRequestType type, const std::string& path,
                                                           const std::string& body = {},
                                                           const std::vector<std::string>& headers = {}) {
    auto request = TVaskKestroRouterRequest::Deserialize(path, type, body, Models, false, headers);
    EXPECT_TRUE(request) << path;
    return request;
  }

  static inline const std::vector<std::string> Models = {"testrow", "setting"};
  static inline testsupport::TestDatabase* db = nullptr;
  testsupport::TempDir fDataDir;
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDataDir.Str()};
};
