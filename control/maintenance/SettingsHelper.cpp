#include "maintenance/SettingsHelper.h"

#include <algorithm>
#include <filesystem>
#include <memory>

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

std::set<std::pair<std::string, std::string>> KeysOf(const TIniXMLFile& ini) {
  std::map<std::pair<std::string, std::string>, std::string> values;
  Flatten(ini, "", values);
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& entry : values) keys.insert(entry.first);
  return keys;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

TVaskKestroSettingsHelper::TVaskKestroSettingsHelper()
    : TVaskKestroSettingsHelper(FileExists(PanelSettingsFilePath())) {}

TVaskKestroSettingsHelper::TVaskKestroSettingsHelper(bool fileExisted) : TVaskKestroSettings(PanelSettingsFilePath()) {
  TIniXMLFile ini(SettingsFilePath());
  ini.SetSaveOnFree(false);
  fWebServerConfigFile = ini.ReadString("webServer", "configFile", AppPath() + "webserver/conf/httpd.conf");
  fWebServerProcessName = ini.ReadString("webServer", "processName", "httpd");
  fFileKeys = KeysOf(ini);
  if (fileExisted) {
    fSaved = CurrentValues();
    return;
  }
  // A new file holds every key, so that the service and an administrator see what is in use. A folder that cannot
  // be written is told as the base tells it: the values are in use all the same.
  try {
    Save();
  } catch (const std::exception& e) {
    TLogObject::Instance().AddEvent(std::string("Settings: ") + e.what(), llError);
    fSaved = CurrentValues();
  }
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
  // A file emptied to no byte at all holds no document to read: it is written anew, as a missing one is.
  std::error_code ec;
  const bool empty = std::filesystem::file_size(SettingsFilePath(), ec) == 0 && !ec;
  std::unique_ptr<TIniXMLFile> file =
      empty ? std::make_unique<TIniXMLFile>() : std::make_unique<TIniXMLFile>(SettingsFilePath());
  TIniXMLFile& ini = *file;
  ini.SetSaveOnFree(false);
  const auto present = KeysOf(ini);
  // Removed or emptied since it was read: nothing of what the panel showed is left in it.
  const bool lost =
      std::none_of(current.begin(), current.end(), [&](const auto& entry) { return present.count(entry.first) > 0; });
  bool changed = false;
  for (const auto& [key, value] : current) {
    auto saved = fSaved.find(key);
    const bool dropped = fFileKeys.count(key) > 0 && present.count(key) == 0;
    if (!lost && !dropped && saved != fSaved.end() && saved->second == value) continue;
    ini.WriteVariant(key.first, key.second, value);
    changed = true;
  }
  if (changed) ini.SaveToFile(SettingsFilePath());
  fFileKeys = KeysOf(ini);
  fSaved = std::move(current);
}
