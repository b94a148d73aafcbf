/*
 * Finds the client library's master interface, the root object from which the rest of the Firebird
 * API is reached, and wraps the API's status reports, parameter blocks and transaction start for
 * C++ callers. A master comes from the linked client or from a library loaded by name and cached
 * under a lock. Blocks, errors and transactions are then made through the master passed in.
 */
#include "firebird/Firebird.Client.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "firebird/Firebird.Schema.h"

using namespace Firebird;

namespace FbClient {

namespace {
std::mutex gMastersLock;
std::map<std::string, IMaster*> gMasters;  // guarded by gMastersLock; libraries stay loaded for the process
}  // namespace

// An empty name takes the linked client without locking. Otherwise the lock stays held while
// loading, so that two threads asking for one name load it once; a failed load caches nothing, and
// the next call tries again.
IMaster* MasterFor(const std::string& library) {
  if (library.empty()) return fb_get_master_interface();
  std::lock_guard guard(gMastersLock);
  if (auto it = gMasters.find(library); it != gMasters.end()) return it->second;
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call into
  // it.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw EFbError("Cannot load the Firebird client library " + library + ": " + (why ? why : "unknown error"));
  }
  auto get = reinterpret_cast<IMaster* (*)()>(dlsym(handle, "fb_get_master_interface"));
  if (get == nullptr) throw EFbError("Not a Firebird client library: " + library);
  return gMasters[library] = get();
}

// The linked client comes first, even when only named libraries were asked for.
std::vector<IMaster*> MastersInUse() {
  std::vector<IMaster*> masters{fb_get_master_interface()};
  std::lock_guard guard(gMastersLock);
  for (const auto& [library, master] : gMasters) masters.push_back(master);
  return masters;
}

EFbError MakeError(IMaster* master, const IStatus* status) {
  char buf[4096];
  master->getUtilInterface()->formatStatus(buf, sizeof buf, const_cast<IStatus*>(status));
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const intptr_t* errors = status->getErrors();
  // The leading code, or 0 when the status holds no error vector or starts with another kind of
  // argument.
  const std::intptr_t code = (errors != nullptr && errors[0] == isc_arg_gds) ? errors[1] : 0;
  EFbError error(text, code);
  // Every cascading foreign key deletes the rows that refer to a deleted row, so references that remain were
  // stored by a transaction that was still open: like an update conflict, another run succeeds.
  for (const intptr_t* arg = errors; arg != nullptr && *arg != isc_arg_end;) {
    // The whole vector is searched, since the telling code may follow a more general one.
    if (*arg == isc_arg_gds &&
        (arg[1] == isc_update_conflict || arg[1] == isc_deadlock || arg[1] == isc_foreign_key_references_present))
      error.SetConflict();
    if (*arg == isc_arg_gds && arg[1] == isc_lock_timeout) error.SetLockWaitPassed();
    // Arguments take two slots (kind, value), but a counted string takes three (kind, length,
    // pointer); a wrong step would read values as kinds.
    arg += *arg == isc_arg_cstring ? 3 : 2;
  }
  // A user exception's status: isc_except, its number, then its name as the first string argument.
  if (code == isc_except) {
    for (const intptr_t* arg = errors + 2; *arg != isc_arg_end;) {
      if (*arg == isc_arg_string) {
        error.SetUserException(reinterpret_cast<const char*>(arg[1]));
        break;
      }
      if (*arg == isc_arg_cstring) {
        // A counted string carries its length instead of relying on a terminating zero.
        error.SetUserException(std::string(reinterpret_cast<const char*>(arg[2]), static_cast<std::size_t>(arg[1])));
        break;
      }
      arg += *arg == isc_arg_cstring ? 3 : 2;
    }
    // Raised when the wait for a turn ended while its holder is still going.
    if (error.UserException() == KorvaneTurnException) {
      error.SetConflict();
      error.SetLockWaitPassed();
    }
  }
  return error;
}

TXpb::TXpb(IMaster* master, unsigned kind) : fMaster(master) {
  TStatus st(master);
  fBuilder = st.Call([&](auto* s) { return master->getUtilInterface()->getXpbBuilder(s, kind, nullptr, 0); });
}

TXpb& TXpb::Tag(unsigned char tag) {
  TStatus st(fMaster);
  st.Call([&](auto* s) { fBuilder->insertTag(s, tag); });
  return *this;
}

TXpb& TXpb::Int(unsigned char tag, int value) {
  TStatus st(fMaster);
  st.Call([&](auto* s) { fBuilder->insertInt(s, tag, value); });
  return *this;
}

TXpb& TXpb::Str(unsigned char tag, const std::string& value) {
  TStatus st(fMaster);
  st.Call([&](auto* s) { fBuilder->insertString(s, tag, value.c_str()); });
  return *this;
}

unsigned TXpb::Length() {
  TStatus st(fMaster);
  return st.Call([&](auto* s) { return fBuilder->getBufferLength(s); });
}

const unsigned char* TXpb::Buffer() {
  TStatus st(fMaster);
  return st.Call([&](auto* s) { return fBuilder->getBuffer(s); });
}

std::vector<unsigned char> TXpb::Bytes() {
  const unsigned char* buf = Buffer();
  return std::vector<unsigned char>(buf, buf + Length());
}

// A snapshot only tests lockTimeout for zero: 0 fails at once on a locked row, while 10 waits with
// no time limit in the block. Read committed passes the number on as its limit in seconds, and
// rec_version lets it read the last committed version of a row that another transaction is
// changing.
TTransaction StartTransactionOn(IMaster* master, IAttachment* att, bool snapshot, int lockTimeout) {
  TXpb tpb(master, IXpbBuilder::TPB);
  if (snapshot) {
    tpb.Tag(isc_tpb_write).Tag(isc_tpb_concurrency).Tag(lockTimeout == 0 ? isc_tpb_nowait : isc_tpb_wait);
  } else {
    tpb.Tag(isc_tpb_write).Tag(isc_tpb_read_committed).Tag(isc_tpb_rec_version);
    tpb.Tag(isc_tpb_wait).Int(isc_tpb_lock_timeout, lockTimeout);
  }
  TStatus st(master);
  return TTransaction(master, st.Call([&](auto* s) { return att->startTransaction(s, tpb.Length(), tpb.Buffer()); }));
}

}  // namespace FbClient
