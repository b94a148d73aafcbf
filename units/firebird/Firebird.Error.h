#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

// A failure reported by the client or the engine. what() is Firebird's own message text (its lines joined by
// "\n"); callers decide by its codes (Code(), UniqueViolation(), UserException()).
class EFbError : public std::runtime_error {
 public:
  // unavailable: the database could not be reached at all (a failed attach), whatever the code.
  explicit EFbError(const std::string& message, std::intptr_t code = 0, bool unavailable = false);
  // The first error code of the engine's status (isc_...), 0 for failures of this layer itself.
  std::intptr_t Code() const { return fCode; }
  // A unique or primary key, or a unique index, refused a duplicate value.
  bool UniqueViolation() const;
  // The name of the user exception a trigger or procedure raised ("E_SU_USER"), empty for other failures.
  const std::string& UserException() const { return fUserException; }
  void SetUserException(std::string aName) { fUserException = std::move(aName); }
  // The statement met the change of a concurrent transaction and waited for it to end: an update conflict, a
  // deadlock, or rows that a cascading delete could not see yet. Run again, it sees that transaction's outcome.
  bool Conflict() const { return fConflict; }
  void SetConflict() { fConflict = true; }
  // The statement waited for a row that another transaction holds until its transaction's lock wait passed: that
  // transaction is still open, so running the statement again only waits as long again.
  bool LockWaitPassed() const { return fLockWaitPassed; }
  void SetLockWaitPassed() { fLockWaitPassed = true; }
  // The attachment is gone (network failure, server shut down): it must not be used again.
  bool ConnectionLost() const;
  // The database did not serve the statement: it could not be reached, the attachment was lost, or the
  // statement was cancelled at its deadline. Nothing was wrong with the statement; it may succeed later.
  bool Unavailable() const;

 private:
  std::intptr_t fCode;
  bool fUnavailable;
  bool fConflict = false;
  bool fLockWaitPassed = false;
  std::string fUserException;
};

// An EFbError whose Unavailable() holds.
bool FbUnavailable(const std::exception& error);
