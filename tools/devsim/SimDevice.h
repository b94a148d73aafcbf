#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "SimDocument.h"
#include "SimHttpClient.h"
#include "SimModels.h"

namespace boost::asio {
class io_context;
}

// How a device misbehaves towards its pollers.
enum class TSimFault {
  None,
  Slow,       // answers, but only after the configured delay
  Refused,    // its port is closed: connections are refused
  Empty,      // 200 with an empty body
  Html,       // 200 with an HTML page that is no well-formed XML
  Malformed,  // 200 with a status document cut off in the middle
  Http500,    // 500
  Huge,       // 200 with its status document followed by HugeBodySize bytes of blanks
};
inline constexpr std::size_t HugeBodySize = 64 * 1024 * 1024;
std::string_view SimFaultName(TSimFault fault);
std::optional<TSimFault> SimFaultFromName(std::string_view name);

struct TSimDeviceConfig {
  TSimModel model = TSimModel("Tavrel");
  std::string deviceName{};  // the model text it reports; empty: the model's name ("Wexal-4" picks that firmware)
  std::string uid{};         // empty: made from the device's number in its farm
  std::string host{};        // empty: likewise
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  std::string username{};   // username and password both empty: no credentials asked
  std::string password{};
  int periodSeconds = 60;
  std::string pushUrl{};  // the service's base URL; set: the device pushes its document there every period
  TSimFault fault = TSimFault::None;
  std::chrono::milliseconds slowDelay{6000};  // beyond the default read time-out of a poller (5 s)
};

struct TSimCounters {
  std::uint64_t polls = 0;  // authorised status requests, answered with a document or a fault
  std::uint64_t authFailures = 0;
  std::uint64_t commandsApplied = 0;
  std::uint64_t commandsRejected = 0;
  std::uint64_t pushes = 0;          // documents posted to the service
  std::uint64_t pushesAnswered = 0;  // of those, answered 200
  std::uint64_t uploads = 0;         // data logs answered 200
};

// The answer to one HTTP request of a poller, before it is written.
struct TSimReply {
  unsigned status = 200;
  std::string contentType = "text/xml; charset=utf-8";
  std::string body;
  std::chrono::milliseconds delay{0};
  bool challenge = false;  // ask for basic credentials
};

// One simulated device: its state, the commands it understands, its HTTP server on one address and port of the
// loopback range, its push to the service and its data-log upload.
//
// Commands arrive as query parameters of "GET /status.xml" (or in a push reply "set a&b") and are taken in the
// model's syntax only (SimModelTraits); the document of the same request already shows their effect. A pulse
// shows the relay "in pulse" in exactly one document. Credentials are taken as the parameter "a=user:password"
// or as basic authentication; a request without them gets 401. A device in a broken fault mode (empty, HTML,
// malformed, 500) answers without applying the commands; a slow one applies them and answers late.
//
// Locking: fMutex guards fState, fFault and fCounters and the last push answer; it is never held across
// network I/O. The listener's own operations run on its strand.
class TSimDevice {
 public:
  TSimDevice(boost::asio::io_context& ioc, TSimDeviceConfig config, TSimHttpOptions clientOptions);
  ~TSimDevice();
  TSimDevice(const TSimDevice&) = delete;
  TSimDevice& operator=(const TSimDevice&) = delete;

  TSimModel Model() const { return fConfig.model; }
  const std::string& DeviceName() const { return fConfig.deviceName; }
  const std::string& Uid() const { return fConfig.uid; }
  const std::string& Address() const { return fConfig.address; }
  unsigned short Port() const { return fPort; }
  std::string StatusUrl() const;
  const std::string& PushUrl() const { return fConfig.pushUrl; }

  int PeriodSeconds() const;
  TSimRelay Relay(int number) const;  // 1-based; Off outside the model's relays
  TSimCounters Counters() const;
  TSimFault Fault() const;
  long LastPushStatus() const;
  std::string LastPushReply() const;

  // Takes effect for the next connection; switching to or from Refused closes or reopens the port and waits for
  // it (throws when the port was taken meanwhile). Not to be called on the farm's I/O threads.
  void SetFault(TSimFault fault);

  // Applies one command as if it came with a request; false when the model does not take it.
  bool ApplyCommand(std::string_view parameter);
  // The document a poll would get now (counts as a rendered document, not as a poll).
  std::string StatusDocument();

  // Answers one request; the server calls it for every request it reads.
  TSimReply Serve(std::string_view method, std::string_view target, std::string_view authorization);

  // Posts the document (as the fault mode shapes it) to the service URL + "/" and applies the commands of a
  // "set ..." answer; the HTTP status, 0 when nothing answered. A device whose port is refused pushes nothing.
  long PushNow(const std::string& serviceUrl);
  // Posts a data log of `rows` lines, one per `step` up to now, to the service URL + "/" + the uid without ":";
  // the HTTP status. Throws std::invalid_argument for a model that keeps no data log.
  long UploadDataLog(const std::string& serviceUrl, int rows, std::chrono::seconds step = std::chrono::seconds(60));

  // Closes the port and ends accepting; waits. Called by the farm before it stops its I/O threads.
  void Close();

 private:
  struct TListener;

  bool ApplyLocked(std::string_view parameter);
  std::string RenderLocked();
  std::string FaultBodyLocked(TSimFault fault);

  const TSimDeviceConfig fConfig;
  const TSimModelTraits fTraits;
  const TSimHttpOptions fClientOptions;
  unsigned short fPort = 0;

  mutable std::mutex fMutex;
  TSimState fState;            // guarded by fMutex
  TSimFault fFault;            // guarded by fMutex
  TSimCounters fCounters;      // guarded by fMutex
  long fLastPushStatus = 0;    // guarded by fMutex
  std::string fLastPushReply;  // guarded by fMutex

  std::shared_ptr<TListener> fListener;
};
