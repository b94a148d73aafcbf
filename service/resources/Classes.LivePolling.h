#pragma once

#include <cstdint>

// What a monitoring unit asks of a controller: its id and short live polling. The device layer's controller
// implements it; the resources see the controllers only through the container's list and this interface.
class IVaskKestroLivePolling {
 public:
  virtual ~IVaskKestroLivePolling() = default;

  // 0 when "id" is not a number.
  virtual std::int32_t ID() const = 0;
  // True asks the device to be polled about once a second, readings not stored, for the next ten seconds.
  virtual void SetLive(bool aValue) = 0;
};
