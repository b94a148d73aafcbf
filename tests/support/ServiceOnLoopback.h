#pragma once
// The whole service as the tests start it through the container: the settings file points at the suite's
// database with the servers on free loopback ports, and the communicator serves 127.0.0.1 only, with the
// suite's test certificates and without watching for address changes.
#include <chrono>
#include <string>
#include <vector>

#include "DatabaseAccess.h"
#include "api/Classes.Communicator.h"
#include "shell/Classes.DIContainer.h"
#include "vask/Classes.Settings.h"

namespace testsupport {

// certFolder: the folder whose "cert" sub-folder MakeTestCertificates filled.
inline void PrepareServiceOnLoopback(const TestDatabase& db, const std::string& certFolder) {
  {
    const auto settings = TestSettings(db);
    settings->SetServerDefaultPort(0);
    settings->SetServerSecondaryPort(0);
    settings->Save();
  }
  TVaskKestroDIContainer::ConfigureCommunicatorForTest = [certFolder](TVaskKestroCommunicatorOptions& options) {
    options.CertFolder = certFolder + "/";
    options.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    options.WatchAddressChanges = nullptr;
    options.AddressWait = std::chrono::milliseconds(0);
    options.Threads = 2;
  };
}

}  // namespace testsupport
