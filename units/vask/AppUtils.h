#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The command line as a dictionary: keys are compared without regard to letter case (stored upper-cased),
// values keep their case. "key=value" stores value under KEY; a bare word stores an empty value.
class TAppParams {
 public:
  TAppParams();  // parses this process's own command line
  explicit TAppParams(const std::vector<std::string>& args);

  std::string Value(std::string_view key) const;
  bool KeyExists(std::string_view key) const;

 private:
  void ParseCommandLine(const std::vector<std::string>& args);
  std::map<std::string, std::string> fValues;
};

// The program's own parameters, filled at start-up; InitAppUtils re-reads them from main's arguments.
void InitAppUtils(int argc, const char* const* argv);
const TAppParams& AppParams();
const std::string& AppModulePath();  // full path of the running program file
const std::string& AppPath();        // its folder, with a trailing "/"
const std::string& AppFileName();
const std::string& AppName();      // the file name without extension, "Korvane" for the service
const std::string& AppInstance();  // INSTANCE argument without characters a file name may not hold
std::string AppCompanyFolder();    // company sub-folder of the data root, with a trailing "/"
void SetAppCompanyFolder(const std::string& folder);
std::string GetModulePath();

// The data folder: $KORVANE_DATA when set, else /var/lib; then the company folder, then the sub-folders
// (the second only when the first is given), each with a trailing "/". Creates it when asked.
std::string GetAppDataFolder(const std::string& subFolder1, const std::string& subFolder2, bool create);
std::string GetAppDataFolder(const std::string& subFolder);

// The start of the version block that every program linking this unit carries in its file (name and value
// pairs, compiled in from the build's version), which GetFileVersionString finds in another program's file.
inline constexpr char VersionBlockMarker[] = "KORVANE-VERSION-INFO";
