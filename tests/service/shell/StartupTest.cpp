// The service program started as an administrator starts it: a start that cannot succeed says what is wrong
// and where on standard error, and ends with a non-zero status.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpClient.h"
#include "TestSupport.h"
#include "vask/Classes.Settings.h"

namespace {

namespace fs = std::filesystem;

struct TProgramRun {
  int status;
  std::string err;
};

// The program reads its certificates beside itself, so each case runs a copy in a folder of its own.
TProgramRun StartCopy(const fs::path& folder, const fs::path& data) {
  const fs::path program = folder / "Korvane";
  fs::copy_file(KORVANE_SERVICE_PROGRAM, program, fs::copy_options::overwrite_existing);
  const fs::path err = folder / "stderr.txt";
  // A start that got further would run until stopped: the time-out ends it with 124.
  const std::string command = "KORVANE_DATA='" + data.string() + "' KORVANE_INTERNAL_PORT=0 timeout 60 '" +
                              program.string() + "' >/dev/null 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testsupport::ReadFile(err)};
}

TEST(Startup, WithoutUsableCertificatesTellsWhichFileAndWhyThenExits) {
  testsupport::TempDir data;
  // No database there: the service would start without one, so only the certificates stop it.
  fs::create_directories(data.Path() / "Morvent" / "Korvane");
  testsupport::WriteFile(data.Path() / "Morvent" / "Korvane" / "Korvane.xml",
                         "<?xml version=\"1.0\"?><conf><database address=\"\" user=\"SYSDBA\" path=\"" +
                             (data.Path() / "none.fdb").string() + "\"/></conf>");
  testsupport::TempDir full;
  testsupport::MakeTestCertificates(full.Path(), TVaskKestroSettings::SSLCertPassword);
  struct Case {
    std::string label;
    std::vector<std::string> files;  // of the full set, copied into the program's cert folder
    std::string notPEM;              // a file replaced by text
    std::string message;             // what standard error says, {cert} standing for the cert folder
  };
  const std::vector<Case> cases = {
      {"NoFolder", {}, "", "cannot read the certificate file {cert}/server.pem: No such file or directory"},
      {"NoKey", {"server.pem", "cert.pem"}, "", "cannot read the key file {cert}/key.pem: No such file or directory"},
      {"NoRoot",
       {"server.pem", "key.pem"},
       "",
       "cannot read the root certificate file {cert}/cert.pem: No such file or directory"},
      {"BrokenCertificate",
       {"server.pem", "key.pem", "cert.pem"},
       "server.pem",
       "cannot use the certificate file {cert}/server.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir folder;
    const fs::path cert = folder.Path() / "cert";
    if (!c.files.empty()) fs::create_directories(cert);
    for (const auto& name : c.files) fs::copy_file(full.Path() / name, cert / name);
    if (!c.notPEM.empty()) testsupport::WriteFile(cert / c.notPEM, "not a certificate\n");

    const TProgramRun run = StartCopy(folder.Path(), data.Path());
    EXPECT_EQ(run.status, 1) << run.err;
    std::string message = c.message;
    message.replace(message.find("{cert}"), 6, cert.string());
    EXPECT_NE(run.err.find("Error starting Morvent Monitor Service: " + message), std::string::npos) << run.err;
  }
}

}  // namespace
