/*
 * Sorts a caught exception by cause and looks up the HTTP status for that cause. FailureStatusCode
 * calls ClassifyFailure, then applies its table only to the causes its caller listed.
 */
#include "framework/Classes.FailureStatus.h"

#include <algorithm>
#include <stdexcept>

#include "firebird/Firebird.h"

namespace {

constexpr const char* SuperUserException = "E_SU_USER";

}  // namespace

TVaskKestroFailure ClassifyFailure(const std::exception& aError) {
  // A database error is settled within this block, so it never reaches the argument tests below.
  if (const auto* database = dynamic_cast<const EFbError*>(&aError)) {
    if (database->Unavailable()) return TVaskKestroFailure::Unavailable;
    if (database->UniqueViolation()) return TVaskKestroFailure::Duplicate;
    if (database->LockWaitPassed()) return TVaskKestroFailure::Locked;
    if (database->UserException() == SuperUserException) return TVaskKestroFailure::Refusal;
    return TVaskKestroFailure::Other;
  }
  // std::stoi and its kin throw these two for text that is no number or does not fit.
  if (dynamic_cast<const std::invalid_argument*>(&aError) != nullptr ||
      dynamic_cast<const std::out_of_range*>(&aError) != nullptr)
    return TVaskKestroFailure::BadRequest;
  return TVaskKestroFailure::Other;
}

int FailureStatusCode(const std::exception& aError, std::initializer_list<TVaskKestroFailure> aAnswered, int aOther) {
  const TVaskKestroFailure failure = ClassifyFailure(aError);
  // With only Unavailable listed and aOther 400, a duplicate key answers 400, not 409.
  if (std::find(aAnswered.begin(), aAnswered.end(), failure) == aAnswered.end()) return aOther;
  switch (failure) {
    case TVaskKestroFailure::Unavailable: return 503;
    case TVaskKestroFailure::Duplicate:
    case TVaskKestroFailure::Locked: return 409;
    case TVaskKestroFailure::Refusal: return 403;
    case TVaskKestroFailure::BadRequest: return 400;
    case TVaskKestroFailure::Other: break;
  }
  return aOther;
}
