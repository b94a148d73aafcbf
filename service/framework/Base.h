#pragma once

#include <string>
#include <vector>

// Root of models and collections: both serialise themselves to JSON text.
class TVaskKestroBase {
 public:
  virtual ~TVaskKestroBase();

  // aTimeOffset: the caller's time-zone offset in minutes, for those that shift time stamps.
  virtual std::string Serialize(int aTimeOffset) const = 0;
  virtual std::string Serialize(const std::vector<std::string>& aFilter) const = 0;
};
