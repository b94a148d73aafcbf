#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TVaskKestroControllerCMD;

// The kinds of unified commands, the device-independent syntax in which clients write commands.
enum TVaskKestroCMDType : std::int32_t {
  kctUnknown = 0,
  kctSwitchON = 1,   // rN=1
  kctPulse = 2,      // rplN=value
  kctPeriod = 3,     // pp=seconds, the period of a push-mode device's status document
  kctSwitchOFF = 4,  // rN=0
  kctFIN = 5,        // FIN, the end of the push dialogue
};

// Turns unified commands into the request syntax of each device model. Class operations only.
//
// The translation is given the controller's model text rather than finding it itself, so it takes no lock
// and can run under any of the controller's or the collections' locks.
class TVaskKestroControllerCMDAdapter {
 public:
  TVaskKestroControllerCMDAdapter() = delete;

  // Case-sensitive: "pp=", then "rpl", then "r" (on when the text ends with "1", off otherwise), then "FIN".
  static TVaskKestroCMDType GetCMDType(std::string_view aUnifiedCMD);

  // Translates aCMD's unified command for the model that aControllerName starts with: on success writes the
  // translated text and the description ("Relay N" for switch and pulse commands, empty otherwise) and
  // returns true. False, with aCMD unchanged, for an unknown model, a kind the model does not take, a relay
  // outside the model's range or a switch value other than "0" or "1". A period is passed on as it is, or as
  // whole minutes (0 for no number) where the model counts minutes, so "pp=30" asks a Wexal for "pp=0".
  static bool TranslateCMD(const std::string& aControllerName, TVaskKestroControllerCMD& aCMD);

  // Whether the model takes the push-period command: false only for the exact name, in any case, of a model
  // that takes none; a name with a suffix passes, and its command then fails translation.
  static bool SupportsPPCMD(std::string_view aControllerName);

 private:
  // The text after the first "=", or the whole text without one.
  static std::string GetCMDValue(std::string_view aUnifiedCMD);
  // The relay of a switch or pulse command; 0 for other kinds and for a part that is no number.
  static std::int32_t GetCMDRelayNumber(std::string_view aUnifiedCMD);
};
