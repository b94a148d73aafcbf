/*
 * Keeps the process-wide facts a program asks for: its parameters, the path and name of its
 * executable, and its data folder. They live in one AppGlobals, built at first use from /proc, so
 * the accessors work even before InitAppUtils, which replaces the parameters with those of main
 * and derives the rest again. Most accessors return references into that object without a lock, so
 * InitAppUtils has to run before other threads read them.
 */
#include "vask/AppUtils.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace {

// Here because every program links this unit; "used" keeps it in the file although no code reads it.
[[gnu::used]] constexpr char VersionBlock[] = "KORVANE-VERSION-INFO\0FileVersion\0" KORVANE_VERSION
                                              "\0ProductVersion\0" KORVANE_VERSION "\0ProductName\0Korvane\0";
// The view ends at the first NUL, so just the opening text of the block is compared; the build
// stops when it and the marker differ.
static_assert(std::string_view(VersionBlock) == VersionBlockMarker);

struct AppGlobals {
  TAppParams params;
  std::string modulePath, path, fileName, name, instance;
  std::string companyFolder = "Trelane/";
  std::mutex lock;  // guards companyFolder, which a program sets once at the start of main

  AppGlobals() { Fill(); }
  // Derives everything from params and the executable's path, and leaves companyFolder alone, so a
  // folder set earlier survives InitAppUtils. "/opt/k/app.bin" gives the path "/opt/k/" and the
  // file name "app.bin".
  void Fill() {
    instance = StripInvalidFileNameChars(params.Value("INSTANCE"));
    modulePath = GetModulePath();
    const std::filesystem::path p(modulePath);
    path = p.parent_path().string() + "/";
    fileName = p.filename().string();
    name = FileNameWithoutExt(fileName);
  }
};

AppGlobals& Globals() {
  static AppGlobals globals;
  return globals;
}

std::string WithTrailingSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

// The kernel ends each argument with a NUL, so "prog\0A=1\0" splits into "prog" and "A=1". An
// unreadable file leaves no parameters.
TAppParams::TAppParams() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program path is not an argument
  ParseCommandLine(args);
}

TAppParams::TAppParams(const std::vector<std::string>& args) { ParseCommandLine(args); }

// Splits at the first "=", so "path=/a=b" stores "/a=b" under PATH. A bare word is stored with an
// empty value, and a key given twice keeps the last one.
void TAppParams::ParseCommandLine(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    const std::string text = Trim(arg);
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
      fValues[UpperCaseAscii(text)] = "";
    else
      fValues[UpperCaseAscii(text.substr(0, eq))] = text.substr(eq + 1);
  }
}

// An absent key and one without a value both give ""; KeyExists tells them apart.
std::string TAppParams::Value(std::string_view key) const {
  auto it = fValues.find(UpperCaseAscii(key));
  return it == fValues.end() ? std::string() : it->second;
}

bool TAppParams::KeyExists(std::string_view key) const { return fValues.count(UpperCaseAscii(key)) > 0; }

void InitAppUtils(int argc, const char* const* argv) {
  // With argc 0 the range starts at argv itself, as skipping a program name would put its start
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto& g = Globals();
  g.params = TAppParams(args);
  g.Fill();
}

const TAppParams& AppParams() { return Globals().params; }
const std::string& AppModulePath() { return Globals().modulePath; }
const std::string& AppPath() { return Globals().path; }
const std::string& AppFileName() { return Globals().fileName; }
const std::string& AppName() { return Globals().name; }
const std::string& AppInstance() { return Globals().instance; }

// Returns a copy, since a reference would be read after the lock is gone.
std::string AppCompanyFolder() {
  auto& g = Globals();
  std::lock_guard lock(g.lock);
  return g.companyFolder;
}

void SetAppCompanyFolder(const std::string& folder) {
  auto& g = Globals();
  std::lock_guard lock(g.lock);
  g.companyFolder = folder;
}

// Gives "" instead of throwing when the link cannot be read.
std::string GetModulePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// With KORVANE_DATA "/srv/data", "logs" and "old" give "/srv/data/", the company folder, then
// "logs/old/". subFolder2 counts only when subFolder1 is set.
std::string GetAppDataFolder(const std::string& subFolder1, const std::string& subFolder2, bool create) {
  const char* env = std::getenv("KORVANE_DATA");
  std::string folder = WithTrailingSlash(env != nullptr && *env != '\0' ? env : "/var/lib");
  folder += AppCompanyFolder();
  if (!subFolder1.empty()) {
    folder = WithTrailingSlash(folder + subFolder1);
    if (!subFolder2.empty()) folder = WithTrailingSlash(folder + subFolder2);
  }
  // Existing folders are fine; a failure to create one throws.
  if (create) std::filesystem::create_directories(folder);
  return folder;
}

std::string GetAppDataFolder(const std::string& subFolder) { return GetAppDataFolder(subFolder, "", true); }
