#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "firebird/Firebird.h"

namespace firebirdtest {

using testsupport::TestDatabase;

// A fresh database per suite, with a table of one column per type.
class FirebirdTest : public testsupport::TestDatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    TestDatabaseSuite::SetUpTestSuite();
    testsupport::Exec(
        *db, {"CREATE TABLE t_types (k INTEGER NOT NULL PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, n NUMERIC(9,2), "
              "d DOUBLE PRECISION, f FLOAT, v VARCHAR(20), c CHAR(5), ts TIMESTAMP, dt DATE, tm TIME, "
              "bl BLOB SUB_TYPE TEXT, bo BOOLEAN)"});
  }

  std::shared_ptr<TFbConnection> Connect() { return testsupport::Attach(*db); }

  // The single value of a one-row, one-column statement.
  std::string Scalar(const std::string& sql) {
    TFbQuery q(Connect());
    q.SetSQL(sql);
    q.Open();
    EXPECT_FALSE(q.Eof()) << sql;
    return q.Eof() ? std::string() : q.AsString(0);
  }
};

// Cases on the private server, which they freeze or stall, with a database it shares, at a short deadline.
class FirebirdServerTest : public FirebirdTest {
 protected:
  static constexpr std::chrono::milliseconds deadline{800};

  void SetUp() override {
    server = testsupport::PrivateTestServer();
    if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
    shared.ShareWithServer();
  }

  std::optional<testsupport::TestFbServer> server;
  TestDatabase shared;
};

}  // namespace firebirdtest
