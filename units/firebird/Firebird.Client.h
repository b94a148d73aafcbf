#pragma once

#include <string>
#include <utility>
#include <vector>

#include <firebird/Interface.h>

#include "firebird/Firebird.Error.h"

// The Firebird client's own interfaces as the database layer's sources use them: the loaded client libraries,
// call status, parameter blocks and owners of the interface pointers. Only units/firebird/Firebird.*.cpp
// include this header; the client's headers go no further.
namespace FbClient {

using Firebird::IMaster;

// Isolation of every transaction: read committed, waiting at most this long for a locked row.
inline constexpr int LockTimeoutSeconds = 30;
inline constexpr unsigned Dialect = 3;
inline constexpr unsigned CharsetNone = 0;
inline constexpr unsigned CharsetOctets = 1;

// The master interface of a client library (empty: the one the program is linked with); a library loaded once
// stays loaded for the process.
IMaster* MasterFor(const std::string& library);
// Every master handed out so far, the linked one first.
std::vector<IMaster*> MastersInUse();

EFbError MakeError(IMaster* master, const Firebird::IStatus* status);

// A status for one call; raises FbException on failure, which Call turns into EFbError.
class TStatus {
 public:
  explicit TStatus(IMaster* master) : fMaster(master), fWrapper(master->getStatus()) {}
  ~TStatus() { fWrapper.dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;

  template <class F>
  decltype(auto) Call(F&& f) {
    try {
      return f(&fWrapper);
    } catch (const Firebird::FbException& e) {
      throw MakeError(fMaster, e.getStatus());
    }
  }

 private:
  IMaster* fMaster;
  Firebird::ThrowStatusWrapper fWrapper;
};

// Owns one reference to a client interface and releases it when dropped. An interface ended by its closing
// call (detach, commit, free, close) has been released by the client already: End forgets it then.
template <class T>
class TRef {
 public:
  TRef() = default;
  explicit TRef(T* object) : fObject(object) {}
  ~TRef() { Reset(); }
  TRef(TRef&& other) noexcept : fObject(std::exchange(other.fObject, nullptr)) {}
  TRef& operator=(TRef&& other) noexcept {
    if (this != &other) {
      Reset();
      fObject = std::exchange(other.fObject, nullptr);
    }
    return *this;
  }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;

  // A reference of its own to an interface someone else holds too.
  static TRef Shared(T* object) {
    object->addRef();
    return TRef(object);
  }

  T* Get() const { return fObject; }
  T* operator->() const { return fObject; }
  explicit operator bool() const { return fObject != nullptr; }

  void Reset() {
    if (T* object = std::exchange(fObject, nullptr)) object->release();
  }
  // Takes over another interface without releasing the one held: the client has freed that one already.
  void Forget(T* other) noexcept { fObject = other; }

  // Runs the interface's closing call, which releases it on success; on failure the reference stays held.
  template <class F>
  void End(IMaster* master, F&& close) {
    TStatus st(master);
    st.Call([&](auto* s) { close(fObject, s); });
    fObject = nullptr;
  }

  // The same for an interface being given up: when the closing call fails (a lost connection cannot detach),
  // dropping the reference is all that is left.
  template <class F>
  void EndQuietly(IMaster* master, F&& close) noexcept {
    if (fObject == nullptr) return;
    try {
      End(master, std::forward<F>(close));
    } catch (const EFbError&) {
    }
    Reset();
  }

 private:
  T* fObject = nullptr;
};

// A transaction of ours: rolled back when dropped without a commit.
class TTransaction {
 public:
  TTransaction() = default;
  TTransaction(IMaster* master, Firebird::ITransaction* transaction) : fMaster(master), fTra(transaction) {}
  ~TTransaction() { Rollback(); }
  TTransaction(TTransaction&&) noexcept = default;
  TTransaction& operator=(TTransaction&& other) noexcept {
    if (this != &other) {
      Rollback();
      fMaster = other.fMaster;
      fTra = std::move(other.fTra);
    }
    return *this;
  }

  Firebird::ITransaction* Get() const { return fTra.Get(); }
  explicit operator bool() const { return static_cast<bool>(fTra); }

  // On failure the transaction stays, to be rolled back.
  void Commit() {
    fTra.End(fMaster, [](auto* tra, auto* s) { tra->commit(s); });
  }
  // A transaction the engine cannot roll back any more is only released.
  void Rollback() noexcept {
    fTra.EndQuietly(fMaster, [](auto* tra, auto* s) { tra->rollback(s); });
  }
  // A statement run in the transaction may have ended it (COMMIT) or started another (SET TRANSACTION): the
  // engine answers with the transaction open afterwards and has freed the one it ended, which is forgotten.
  void Adopt(Firebird::ITransaction* after) noexcept {
    if (after != fTra.Get()) fTra.Forget(after);
  }

 private:
  IMaster* fMaster = nullptr;
  TRef<Firebird::ITransaction> fTra;
};

// A parameter block (attachment, transaction, services).
class TXpb {
 public:
  TXpb(IMaster* master, unsigned kind);
  ~TXpb() { fBuilder->dispose(); }
  TXpb(const TXpb&) = delete;
  TXpb& operator=(const TXpb&) = delete;

  TXpb& Tag(unsigned char tag);
  TXpb& Int(unsigned char tag, int value);
  TXpb& Str(unsigned char tag, const std::string& value);
  unsigned Length();
  const unsigned char* Buffer();
  std::vector<unsigned char> Bytes();

 private:
  IMaster* fMaster;
  Firebird::IXpbBuilder* fBuilder;
};

// Read committed, record versions, waiting lockTimeout seconds (LockTimeoutSeconds unless given) for a locked
// row; or a snapshot that waits for a locked row as long as it takes, as the engine's default transaction does
// (lockTimeout 0: not at all).
TTransaction StartTransactionOn(IMaster* master, Firebird::IAttachment* att, bool snapshot = false,
                                int lockTimeout = LockTimeoutSeconds);

}  // namespace FbClient
