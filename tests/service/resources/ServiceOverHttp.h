#pragma once
// The whole service started by its container on a seeded database, requests over HTTPS, as the front end and
// the control panel send them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DatabaseAccess.h"
#include "DatabaseAndCertificates.h"
#include "HttpClient.h"
#include "ServiceOnLoopback.h"
#include "TestSupport.h"
#include "api/Classes.Communicator.h"
#include "shell/Classes.DIContainer.h"
#include "vask/AppUtils.h"
#include "vask/Classes.Settings.h"

// The process runs three hours ahead of UTC, so a time taken in local time would show. Each test seeds the
// suite's database (Seed) and starts the service on free loopback ports.
class ServiceOverHttp : public testsupport::TestDatabaseAndCertificatesSuite {
 protected:
  using Strings = std::vector<std::string>;

  static void SetUpTestSuite() {
    setenv("TZ", "KRV-3", 1);
    tzset();
    TestDatabaseAndCertificatesSuite::SetUpTestSuite();
  }

  void SetUp() override {
    SetAppCompanyFolder("Morvent/");
    testsupport::PrepareServiceOnLoopback(*db, certs->Str());
    Seed();
    TVaskKestroDIContainer::Initialize();
    ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);
    ASSERT_TRUE(TVaskKestroDIContainer::Communicator);
  }
  // As the service stops: a restart that "/reboot" began ends first.
  void TearDown() override {
    TVaskKestroDIContainer::BlockReboots();
    TVaskKestroDIContainer::Uninitialize();
    TVaskKestroDIContainer::AllowRebootsForTest();
    TVaskKestroDIContainer::ConfigureCommunicatorForTest = nullptr;
  }

  virtual void Seed() = 0;

  static void Exec(const Strings& statements) { testsupport::Exec(*db, statements); }
  static Strings Column(const std::string& sql) { return testsupport::Column(*db, sql); }

  // The text with every character outside the alphanumerics and keep percent-encoded.
  static std::string PercentEncode(const std::string& text, std::string_view keep) {
    std::string encoded;
    for (unsigned char c : text) {
      if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
        encoded += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        encoded += buf;
      }
    }
    return encoded;
  }

  // The path with every character that a URL does not carry as it is percent-encoded.
  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" +
           std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault)) +
           PercentEncode(path, "/=&,._-");
  }
  static testsupport::HttpReply Get(const std::string& path, const Strings& headers = {}) {
    return testsupport::Http("GET", Url(path), std::nullopt, headers);
  }
  // The front end sends its JSON bodies form-encoded.
  static testsupport::HttpReply Send(const std::string& method, const std::string& path, const std::string& body = {}) {
    return testsupport::Http(method, Url(path),
                             body.empty() ? std::nullopt : std::optional<std::string>(PercentEncode(body, "")),
                             {"Content-Type: application/x-www-form-urlencoded"});
  }

  testsupport::TempDir fDataDir;
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDataDir.Str()};
  testsupport::ScopedEnv fInternalPort{"KORVANE_INTERNAL_PORT", "0"};
};
