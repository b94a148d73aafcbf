#pragma once

#include <exception>
#include <initializer_list>

// What went wrong with a request, by cause: the one place that turns an exception into the status code the
// HTTP interface answers with. Database failures are told apart by the engine's error codes, never by their
// message texts.
enum class TVaskKestroFailure {
  Unavailable,  // the database could not be reached or did not answer in time: 503, the client tries again
  Duplicate,    // a unique key or index refused the value: 409
  Locked,       // another transaction holds the rows and did not end within the lock wait: 409
  Refusal,      // the database's "E_SU_USER" exception (the built-in administrator is protected): 403
  BadRequest,   // the request's text or values were wrong: 400
  Other,        // anything else: the site's own answer
};

TVaskKestroFailure ClassifyFailure(const std::exception& aError);

// The one table from failure to status code, for the failures the catching site answers by it (aAnswered);
// any other is aOther, the site's own answer (a write the database refused is the request's fault, 400; a
// failure outside any write is 500).
int FailureStatusCode(const std::exception& aError, std::initializer_list<TVaskKestroFailure> aAnswered, int aOther);
