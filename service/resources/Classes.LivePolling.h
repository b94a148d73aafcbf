#pragma once

#include <string>
#include <vector>

// What a monitoring unit asks of the controllers collection, which the device layer implements: the resources
// find it among the container's collections by this interface, never by its class.
class IVaskKestroLivePollingControllers {
 public:
  virtual ~IVaskKestroLivePollingControllers() = default;

  // Asks each controller whose id is among aIDs to be polled about once a second, readings not stored, for the
  // next ten seconds.
  virtual void SwitchLive(const std::vector<std::string>& aIDs) = 0;
};
