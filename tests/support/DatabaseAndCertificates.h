#pragma once

#include "DatabaseFixture.h"
#include "HttpClient.h"
#include "TestSupport.h"
#include "vask/Classes.Settings.h"

namespace testsupport {

// The suite's database and the service's test certificates in the "cert" folder of certs, for the suites that
// start the service's HTTPS servers.
class TestDatabaseAndCertificatesSuite : public TestDatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    TestDatabaseSuite::SetUpTestSuite();
    certs = new TempDir();
    MakeTestCertificates(certs->Path() / "cert", TVaskKestroSettings::SSLCertPassword);
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    TestDatabaseSuite::TearDownTestSuite();
  }

  static inline TempDir* certs = nullptr;
};

}  // namespace testsupport
