#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vask/Classes.Settings.h"

// The control panel's settings: the service's settings file (Morvent/Korvane/Korvane.xml in the data folder,
// whatever the panel's own name or INSTANCE), read as the service reads it.
//
// Save writes only the keys whose values the panel changed since it read or last saved them, into the file as
// it is at that moment, so a value the service wrote meanwhile (the latest backup time) survives the panel. A
// file that lost what it held (removed, or replaced by an empty one, while the panel was open) gets every value
// the panel holds: a save never leaves the service less than the panel showed. The first start without a file
// writes every key with its default.
class TVaskKestroSettingsHelper : public TVaskKestroSettings {
 public:
  TVaskKestroSettingsHelper();
  ~TVaskKestroSettingsHelper() override;

  // True when the database user, password and path all hold text (a blank counts). The address may be empty:
  // that names the embedded engine.
  bool DBConnStrAvailable() const;
  void Save() override;

  // The web server that serves the front end, as the settings file's "webServer" section names it (read only:
  // the installation sets them): its configuration file ("configFile", by default
  // webserver/conf/httpd.conf in the panel's folder) and its process name ("processName", by default "httpd").
  const std::string& WebServerConfigFile() const { return fWebServerConfigFile; }
  const std::string& WebServerProcessName() const { return fWebServerProcessName; }

  static std::string PanelSettingsFilePath();

 protected:
  std::string GetSettingsFilePath() const override;

 private:
  explicit TVaskKestroSettingsHelper(bool fileExisted);
  using TKeyValues = std::map<std::pair<std::string, std::string>, std::string>;  // (section, key) -> text
  TKeyValues CurrentValues() const;

  std::string fWebServerConfigFile;
  std::string fWebServerProcessName;
  TKeyValues fSaved;  // the values as the file held them when read or last saved by the panel
  std::set<std::pair<std::string, std::string>> fFileKeys;  // the keys the file held then
};

// The changes of one dialog's save. Each Set keeps the value it replaces; unless Save succeeds, the destructor
// puts them back, so a failed save leaves nothing that the save on exit would write after a Cancel.
class TSettingsEdit {
 public:
  explicit TSettingsEdit(TVaskKestroSettingsHelper& settings) : fSettings(settings) {}
  ~TSettingsEdit() {
    for (auto undo = fUndo.rbegin(); undo != fUndo.rend(); ++undo) (*undo)();
  }
  TSettingsEdit(const TSettingsEdit&) = delete;
  TSettingsEdit& operator=(const TSettingsEdit&) = delete;

  template <class Getter, class Setter, class Value>
  void Set(Getter get, Setter set, Value&& value) {
    auto old = (fSettings.*get)();
    fUndo.push_back([this, set, old = std::move(old)] { (fSettings.*set)(old); });
    (fSettings.*set)(std::forward<Value>(value));
  }
  void Save() {
    fSettings.Save();
    fUndo.clear();
  }

 private:
  TVaskKestroSettingsHelper& fSettings;
  std::vector<std::function<void()>> fUndo;
};
