#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"

// A fresh database per suite and, per test, the container's settings, model-properties directory and database
// objects pointing at it, as the container would build them.
class CollectionTest : public testsupport::TestDatabaseSuite {
 protected:
  void SetUp() override {
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*db));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
  }
  void TearDown() override {
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }

  static TVaskKestroSettings& Settings() { return *TVaskKestroServiceRegistry::Settings; }

 public:
  // Statements and queries on an attachment of their own.
  static void Exec(const std::vector<std::string>& statements) { testsupport::Exec(*db, statements); }
  // The first column of every row.
  static std::vector<std::string> Column(const std::string& sql) { return testsupport::Column(*db, sql); }

  static std::unique_ptr<TVaskKestroRouterRequest> Request(TVaskKestroRouterRequestType type, const std::string& path,
                                                           const std::string& body = {},
                                                           const std::vector<std::string>& headers = {}) {
    auto request = TVaskKestroRouterRequest::Deserialize(path, type, body, Models, false, headers);
    EXPECT_TRUE(request) << path;
    return request;
  }

  static inline const std::vector<std::string> Models = {"testrow", "setting"};
  testsupport::TempDir fDataDir;
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDataDir.Str()};
};
