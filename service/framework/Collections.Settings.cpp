/*
 * Keeps the rows of t_settings in memory and decides from them whether the database fits this
 * service. Construction stores the current UTC offset first; LoadItems then reads the rows,
 * compares the DB_VERSION value with the expected one and, on a match, has the schema objects
 * looked up. Both checks report through fProperDBVersion and fDBValidationMsg, and a wrong version
 * ends the checking before the schema is looked at.
 */
#include "framework/Collections.Settings.h"

#include "framework/Classes.Database.h"
#include "framework/Models.Setting.h"
#include "vask/DateTimeUtils.h"

TVaskKestroSettingsCollection::TVaskKestroSettingsCollection()
    : TVaskKestroBaseCollection("setting", TVaskKestroModelClass::Of<TVaskKestroSetting>()) {
  // Before loading, so that the loaded row already holds the new offset.
  SetTimeZone(LocalUtcOffsetMinutes(NowUTC()));
}

void TVaskKestroSettingsCollection::SetTimeZone(std::int32_t aMinutes) {
  auto query = Database().CreateQuery();
  query->SetSQL("UPDATE t_settings SET F_VALUE = :value WHERE F_KEY = 'TIME_ZONE_INT'");
  query->SetParam("value", std::int64_t{aMinutes});
  query->Execute();
  fTimeZone = aMinutes;
}

void TVaskKestroSettingsCollection::LoadItems() {
  std::string version = "1.0";  // a table without the row
  auto query = Database().CreateQuery();
  query->SetSQL("SELECT * FROM t_settings");
  query->Open();
  if (!query->Eof()) {
    LoadItemsFromQuery(*query);
    std::lock_guard lock(fItemsCS);
    for (const auto& item : fItems)
      if (item->GetPropValue("key") == "DB_VERSION") version = item->GetPropValue("value");
  }
  query.reset();
  // A table that is empty or lacks the DB_VERSION row takes part in this comparison as "1.0".
  fProperDBVersion = version == ExpectedDBVersion;
  fDBValidationMsg = fProperDBVersion ? std::string()
                                      : "Wrong database version! Expected version --" + std::string(ExpectedDBVersion) +
                                            "--, but the actual is --" + version + "--";
  if (!fProperDBVersion) return;
  // The callback returns the first column of the first row as text, or nullopt when there is no
  // row.
  const auto missing = MissingSchemaObjects([this](const std::string& sql) -> std::optional<std::string> {
    auto count = Database().CreateQuery();
    count->SetSQL(sql);
    count->Open();
    return count->Eof() ? std::nullopt : std::optional<std::string>(count->AsString(0));
  });
  if (missing.empty()) return;
  fProperDBVersion = false;
  fDBValidationMsg = MissingSchemaMessage(missing);
}

PVaskKestroCommResponse TVaskKestroSettingsCollection::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
