#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixture.h"
#include "firebird/Firebird.h"

class TVaskKestroSettings;

namespace testsupport {

// A new embedded attachment to the test database as the test user, apart from any the code under test holds.
std::shared_ptr<TFbConnection> Attach(const TestDatabase& db);

// Runs statements without rows (seeding, DDL) on one attachment of their own, each committed on its own.
void Exec(const TestDatabase& db, const std::vector<std::string>& statements);

// Every row of a query, each as the text of its columns.
std::vector<std::vector<std::string>> Rows(const TestDatabase& db, const std::string& sql);

// The first column of every row of a query.
std::vector<std::string> Column(const TestDatabase& db, const std::string& sql);

}  // namespace testsupport

// Settings pointing at the test database (embedded, as the test user), never saved on destruction.
std::unique_ptr<TVaskKestroSettings> TestSettings(const testsupport::TestDatabase& db);
