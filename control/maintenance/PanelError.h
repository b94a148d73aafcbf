#pragma once

#include <stdexcept>
#include <string>

// The panel's own user-facing failures; shown like any other exception.
class ERaiseExtMsgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void RaiseExtMsgError(const std::string& msg);
