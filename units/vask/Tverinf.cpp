/*
 * Fills the version fields from fixed texts, the build's version macro and the program's own
 * names, for constructor and later callers alike.
 */
#include "vask/Tverinf.h"

#include "vask/AppUtils.h"

TVerInfo::TVerInfo() { ReInitialize(); }

bool TVerInfo::ReInitialize() {
  fCompanyName = "Morvent";
  fFileDescription = "Morvent Monitor";
  fFileVersion = KORVANE_VERSION;
  fInternalName = AppName();
  fLegalCopyright = "Morvent";
  fOriginalFilename = AppFileName();
  fProductName = "Korvane";
  fProductVersion = KORVANE_VERSION;
  return true;
}
