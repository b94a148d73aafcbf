#pragma once

#include <istream>
#include <memory>
#include <string>

class TVaskKestroCommResponse;

// What the HTTP front hands to the device layer: status documents that devices push and data logs they
// upload. The controllers collection implements it; the container's DeviceInput slot refers to it.
class IVaskKestroDeviceInput {
 public:
  virtual ~IVaskKestroDeviceInput() = default;

  // A pushed status document: the reply to the device (its code and content), or null when the device is
  // not registered (the server's default 200 goes out).
  virtual std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream) = 0;
  // A data log uploaded to "/" + aTarget: a response without content.
  virtual std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream,
                                                                                const std::string& aTarget) = 0;
};
