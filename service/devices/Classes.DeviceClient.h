#pragma once

// The device HTTP client: the one place of this layer that speaks HTTP to devices.

#include <cstddef>
#include <stop_token>
#include <string>

// The result of one device request.
struct TVaskKestroDeviceReply {
  bool ok = false;    // a response with status 2xx arrived
  std::string body;   // what arrived, also on failure
  std::string error;  // why it failed
};

// The most a device's answer may hold: a status document is a few kilobytes; more is a fault of the device,
// and a poll must not take the service's memory with it.
inline constexpr std::size_t DeviceReplyLimit = 4 * 1024 * 1024;

// One GET: the settings' time-outs, credentials as the request's basic authentication, and the
// stop token checked while it runs. aURL may carry credentials: it is never logged here.

TVaskKestroDeviceReply DeviceGet(const std::string& aURL, const std::string& aUser, const std::string& aPassword,
                                 long aConnectTimeoutMs, long aTotalTimeoutMs, std::stop_token aStop = {});

// Percent-encodes a value for a device's query string.
std::string DeviceEscape(const std::string& aText);
