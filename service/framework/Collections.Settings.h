#pragma once

#include <cstdint>
#include <string>

#include "framework/Collections.Base.h"

// The rows of t_settings, served as the resource "setting". Construction writes the machine's current UTC
// offset into the row TIME_ZONE_INT, then loading checks that the stored schema version (DB_VERSION) is the
// one this service expects; the container stops building when it is not.
class TVaskKestroSettingsCollection : public TVaskKestroBaseCollection {
 public:
  static constexpr const char* ExpectedDBVersion = "1.9";

  // Build through TVaskKestroBaseCollection::New. A database that cannot be read or written raises.
  TVaskKestroSettingsCollection();

  bool ProperDBVersion() const { return fProperDBVersion; }
  // Empty when the version is the expected one.
  const std::string& DBVersionErrorMsg() const { return fDBValidationMsg; }
  std::int32_t TimeZone() const { return fTimeZone; }
  // Writes the offset (minutes local time is ahead of UTC) into TIME_ZONE_INT; a failing statement raises
  // and keeps the old value.
  void SetTimeZone(std::int32_t aMinutes);

 protected:
  void LoadItems() override;
  // Settings are not written over the REST interface: 405.
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  bool fProperDBVersion = false;
  std::string fDBValidationMsg;
  std::int32_t fTimeZone = 0;
};
