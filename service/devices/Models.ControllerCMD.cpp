/*
 * Interprets one controller command held as text properties: reads its kind, relay and expected
 * answer out of the command text and renders it for a client. Getters parse on each call and keep
 * nothing, so a changed property shows at once. Validation has a fixed order: ask the host for the
 * model name, translate, stamp the time, then hand the command to the host for storing. The host
 * pointer is shared by all commands and may be null at either use.
 */
#include "devices/Models.ControllerCMD.h"

#include "devices/Classes.ControllerCMDAdapter.h"
#include "framework/Classes.ModelLayout.h"
#include "vask/TextUtils.h"

namespace {

std::int32_t IntOr(const std::string& aText, std::int32_t aDefault) { return ParseInt32(aText).value_or(aDefault); }

// A stored time stamp moved into the client's time zone; text of another form is left as it is.
std::string Shifted(const std::string& aStored, int aTimeOffset) {
  TDateTime value;
  if (!TryParseDBTimestamp(aStored, value)) return aStored;
  // TDateTime counts in days, so the minutes are divided by 1440, in floating point to keep the
  // fraction. An offset of 180 adds 0.125 day and turns 22:30 into 01:30 of the next day.
  return FormatDBTimestamp(value + aTimeOffset / (24.0 * 60.0));
}

}  // namespace

std::atomic<IVaskKestroControllerCMDHost*> TVaskKestroControllerCMD::fHost{nullptr};

void TVaskKestroControllerCMD::SetHost(IVaskKestroControllerCMDHost* aHost) { fHost = aHost; }

void TVaskKestroControllerCMD::ReleaseHost(IVaskKestroControllerCMDHost* aHost) {
  fHost.compare_exchange_strong(aHost, nullptr);
}

IVaskKestroControllerCMDHost* TVaskKestroControllerCMD::Host() { return fHost; }

namespace {

using enum TVaskKestroFieldFlag;

// "controller_name" comes from the loading query's join with the controllers.
constexpr TVaskKestroModelField CommandFields[] = {
    {"id", "id", Key},
    {"controller_id", "f_controller_id", Required},
    {"cmd", "f_cmd", Required},
    {"type", "f_type"},
    {"status", "f_status"},
    {"translated_cmd", "f_translated_cmd"},
    {"description", "f_description"},
    {"attempts", "f_attempts"},
    {"registered_ts", "f_registered_ts"},
    {"done_ts", "f_done_ts"},
    {"controller_name", "f_controller_name", Joined},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroControllerCMD::Layout{"command", "t_controller_commands",
                                                                        CommandFields};

std::int32_t TVaskKestroControllerCMD::ID() const { return IntOr(GetPropValue("id"), 0); }

std::int32_t TVaskKestroControllerCMD::ControllerID() const { return IntOr(GetPropValue("controller_id"), 0); }

std::string TVaskKestroControllerCMD::CMD() const { return GetPropValue("cmd"); }

// The kind is worked out from the command text on each call; the stored "type" property is not
// consulted.
std::int32_t TVaskKestroControllerCMD::CMDType() const { return TVaskKestroControllerCMDAdapter::GetCMDType(CMD()); }

std::string TVaskKestroControllerCMD::RelayNumber() const {
  const std::string cmd = CMD();
  // substr(1) throws on an empty string, hence the test. Without "=" the search below gives npos
  // and the rest of the text is taken, so "K12=1" and "K12" both give "12".
  const std::string relay = cmd.empty() ? cmd : cmd.substr(1);
  const std::int32_t number = IntOr(relay.substr(0, relay.find('=')), 0);
  return number > 0 ? std::to_string(number) : std::string();
}

std::string TVaskKestroControllerCMD::Description() const { return GetPropValue("description"); }

void TVaskKestroControllerCMD::SetDescription(const std::string& aValue) { SetPropValue("description", aValue); }

std::string TVaskKestroControllerCMD::TranslatedCMD() const { return GetPropValue("translated_cmd"); }

void TVaskKestroControllerCMD::SetTranslatedCMD(const std::string& aValue) { SetPropValue("translated_cmd", aValue); }

std::int32_t TVaskKestroControllerCMD::Attempts() const { return IntOr(GetPropValue("attempts"), 0); }

void TVaskKestroControllerCMD::SetDoneTS(TDateTime aValue) { SetPropValue("done_ts", FormatDBTimestamp(aValue)); }

std::string TVaskKestroControllerCMD::ExpectedValue() const {
  switch (CMDType()) {
    case kctSwitchON: return "ON";
    case kctPulse: return "in pulse";
    case kctPeriod: {
      std::string cmd = CMD();
      // Cuts out the three characters of the prefix: "pp=60" becomes "60".
      return cmd.erase(cmd.find("pp="), 3);
    }
    case kctSwitchOFF: return "OFF";
    case kctFIN: return "in fin";
    default: return {};
  }
}

std::string TVaskKestroControllerCMD::ControllerName() const { return GetPropValue("controller_name"); }

void TVaskKestroControllerCMD::SetControllerName(const std::string& aValue) { SetPropValue("controller_name", aValue); }

// -1 lies outside the status values, so an unreadable status is not taken for StatusNew, which is
// 0.
std::int32_t TVaskKestroControllerCMD::GetStatus() const { return IntOr(GetPropValue("status"), -1); }

void TVaskKestroControllerCMD::SetStatus(std::int8_t aValue) { SetPropValue("status", std::to_string(aValue)); }

std::int32_t TVaskKestroControllerCMD::IncAttempts() {
  // An unreadable count reads as 0 and so becomes 1. Reading and writing are two steps: threads
  // that count at once need a common lock.
  const std::int32_t attempts = Attempts() + 1;
  SetPropValue("attempts", std::to_string(attempts));
  return attempts;
}

bool TVaskKestroControllerCMD::Validate() {
  IVaskKestroControllerCMDHost* host = Host();
  return Validate(host ? host->ControllerModelName(ControllerID()) : std::string());
}

void TVaskKestroControllerCMD::Translate(const std::string& aModelName) {
  if (!TVaskKestroControllerCMDAdapter::TranslateCMD(aModelName, *this)) SetStatus(StatusInvalid);
  // The time is stamped after a failed translation too, so a filled "done_ts" does not mean that
  // the command is done.
  SetDoneTS(NowUTC());
}

bool TVaskKestroControllerCMD::Validate(const std::string& aModelName) {
  Translate(aModelName);
  // Comes last, so that the row gets the translation, the status and the time together.
  if (IVaskKestroControllerCMDHost* host = Host()) host->StoreCommand(*this);
  return true;
}

std::string TVaskKestroControllerCMD::Serialize(int aTimeOffset) const {
  nlohmann::ordered_json json = ToJSON();
  json["registered_ts"] = Shifted(GetPropValue("registered_ts"), aTimeOffset);
  json["done_ts"] = GetStatus() == StatusDone ? Shifted(GetPropValue("done_ts"), aTimeOffset) : "-";
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // instead of returning text.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
