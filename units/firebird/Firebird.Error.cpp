/*
 * Sorts database failures by their isc_ code into lost connections, unavailability and duplicate
 * keys. The two file-local tests nest: a code that means a lost connection also means unavailable,
 * and a cancelled statement is unavailable without counting as lost.
 */
#include "firebird/Firebird.Error.h"

#include <firebird/Interface.h>

namespace {

bool IsConnectionLost(std::intptr_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_bad_db_handle: return true;
    default: return false;
  }
}

// The attachment cannot be trusted with the next statement: lost, or cancelled at its deadline.
bool IsUnavailable(std::intptr_t code) { return IsConnectionLost(code) || code == isc_cancelled; }

}  // namespace

EFbError::EFbError(const std::string& message, std::intptr_t code, bool unavailable)
    : std::runtime_error(message), fCode(code), fUnavailable(unavailable) {}

bool EFbError::ConnectionLost() const { return IsConnectionLost(fCode); }

// The flag covers failures whose code tells nothing: the services layer raises its time-outs with
// code 0 and the flag set.
bool EFbError::Unavailable() const { return fUnavailable || IsUnavailable(fCode); }

bool EFbError::UniqueViolation() const { return fCode == isc_unique_key_violation || fCode == isc_no_dup; }

bool FbUnavailable(const std::exception& error) {
  const auto* fb = dynamic_cast<const EFbError*>(&error);
  return fb != nullptr && fb->Unavailable();
}
