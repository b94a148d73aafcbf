#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "DatabaseFixture.h"

// What a panel test object that works on a database holds for its whole run: the panel's data folder, the settings
// folder in it, the test server and a fresh database shared with it (initTestCase starts them, with
// StartServerWithDatabase). A test object derives from it after QObject.
class TPanelDatabaseFixture {
 protected:
  QTemporaryDir fData;
  QString fFolder;
  std::optional<testsupport::TestFbServer> fServer;
  std::unique_ptr<testsupport::TestDatabase> fDb;
};
