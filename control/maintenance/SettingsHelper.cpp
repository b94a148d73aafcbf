#include "maintenance/SettingsHelper.h"

#include "vask/AppUtils.h"
#include "vask/Logger.h"
#include "vask/XMLUtils.h"

namespace {

void Flatten(const TIniXMLFile& ini, const std::string& section,
             std::map<std::pair<std::string, std::string>, std::string>& out) {
  for (const auto& key : ini.ReadSection(section)) out[{section, key}] = ini.ReadVariant(section, key, "");
  for (const auto& child : ini.ReadSections(section))
    Flatten(ini, section.empty() ? child : section + "\\" + child, out);
}

}  // namespace

TVaskKestroSettingsHelper::TVaskKestroSettingsHelper() : TVaskKestroSettings(PanelSettingsFilePath()) {
  TIniXMLFile ini(SettingsFilePath());
  ini.SetSaveOnFree(false);
  fWebServerConfigFile = ini.ReadString("webServer", "configFile", AppPath() + "webserver/conf/httpd.conf");
  fWebServerProcessName = ini.ReadString("webServer", "processName", "httpd");
  fSaved = CurrentValues();
}

TVaskKestroSettingsHelper::~TVaskKestroSettingsHelper() {
  // The base destructor would call the base Save, which writes every key: save the changes here instead.
  if (SaveOnDestroy()) {
    try {
      Save();
    } catch (const std::exception& e) {
      TLogObject::Instance().AddEvent(std::string("Settings: ") + e.what(), llError);
    }
    SetSaveOnDestroy(false);
  }
}

std::string TVaskKestroSettingsHelper::PanelSettingsFilePath() {
  return GetAppDataFolder("", "", true) + "Korvane/Korvane.xml";
}

std::string TVaskKestroSettingsHelper::GetSettingsFilePath() const { return PanelSettingsFilePath(); }

bool TVaskKestroSettingsHelper::DBConnStrAvailable() const {
  // No address is no gap here: it names the embedded engine, which reaches the file itself.
  return !DBUser().empty() && !DBPass().empty() && !DBPath().empty();
}

TVaskKestroSettingsHelper::TKeyValues TVaskKestroSettingsHelper::CurrentValues() const {
  TIniXMLFile ini;
  ini.SetSaveOnFree(false);
  WriteValues(ini);
  TKeyValues values;
  Flatten(ini, "", values);
  return values;
}

void TVaskKestroSettingsHelper::Save() {
  TKeyValues current = CurrentValues();
  TIniXMLFile ini(SettingsFilePath());
  ini.SetSaveOnFree(false);
  bool changed = false;
  for (const auto& [key, value] : current) {
    auto saved = fSaved.find(key);
    if (saved != fSaved.end() && saved->second == value) continue;
    ini.WriteVariant(key.first, key.second, value);
    changed = true;
  }
  if (changed) ini.UpdateFile();
  fSaved = std::move(current);
}
