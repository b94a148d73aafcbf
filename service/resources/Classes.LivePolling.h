#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a monitoring unit asks of a controller: its id and short live polling. The device layer's controller
// implements it.
class IVaskKestroLivePolling {
 public:
  virtual ~IVaskKestroLivePolling() = default;

  // 0 when "id" is not a number.
  virtual std::int32_t ID() const = 0;
  // True asks the device to be polled about once a second, readings not stored, for the next ten seconds.
  virtual void SetLive(bool aValue) = 0;
};

// What a monitoring unit asks of the controllers collection, which the device layer implements: the resources
// find it among the container's collections by this interface, never by its class.
class IVaskKestroLivePollingControllers {
 public:
  virtual ~IVaskKestroLivePollingControllers() = default;

  // Switches live polling on (IVaskKestroLivePolling::SetLive) for each controller whose id is among aIDs.
  virtual void SwitchLive(const std::vector<std::string>& aIDs) = 0;
};
