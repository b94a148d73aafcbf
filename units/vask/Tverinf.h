/*
 * Keeps the program's version texts as strings that are filled on construction and read through
 * getters.
 */
#pragma once

#include <string>

// The program's version information, compiled in from the build's project version.
class TVerInfo {
 public:
  TVerInfo();
  // Sets every field again; the result is true in every case.
  bool ReInitialize();

  // The getters return references into this object, so they must not outlive it.
  const std::string& CompanyName() const { return fCompanyName; }
  const std::string& FileDescription() const { return fFileDescription; }
  const std::string& FileVersion() const { return fFileVersion; }
  const std::string& InternalName() const { return fInternalName; }
  const std::string& LegalCopyright() const { return fLegalCopyright; }
  const std::string& OriginalFilename() const { return fOriginalFilename; }
  const std::string& ProductName() const { return fProductName; }
  const std::string& ProductVersion() const { return fProductVersion; }

 private:
  std::string fCompanyName, fFileDescription, fFileVersion, fInternalName, fLegalCopyright, fOriginalFilename,
      fProductName, fProductVersion;
};
