#pragma once

#include <cstdint>
#include <string>

#include "firebird/Firebird.Schema.h"
#include "framework/Collections.Base.h"

// The rows of t_settings, served as the resource "setting". Construction writes the machine's current UTC
// offset into the row TIME_ZONE_INT, then loading checks that the stored schema version (DB_VERSION) is the
// one this service expects and that the database holds what this service needs of that version
// (KorvaneRequiredObjects); the container stops building when it does not.
class TVaskKestroSettingsCollection : public TVaskKestroBaseCollection {
 public:
  static constexpr const char* ExpectedDBVersion = KorvaneDBVersion;

  // Build through TVaskKestroBaseCollection::New. A database that cannot be read or written raises.
  TVaskKestroSettingsCollection();

  bool ProperDBVersion() const { return fProperDBVersion; }
  // Empty when the version is the expected one and the schema whole.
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
