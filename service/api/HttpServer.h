#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/Network.h"

// One request as the handler sees it.
struct THttpRequestInfo {
  std::string Method;                   // as sent: "GET", "TRACE", ...
  std::string Target;                   // as sent: path and query, not decoded
  std::string Version;                  // "1.1"
  std::vector<std::string> RawHeaders;  // "Name: value", in the order received
  std::string ContentType;
  bool HasBody = false;
  std::string Body;      // the body, unless it was streamed to BodyFile
  std::string BodyFile;  // a data-log upload's temporary file; removed after the handler returns
  std::string RemoteIP;
  bool FromLoopback = false;
  // Stopped once the client has closed its connection while the request's work waits for a worker or runs:
  // nobody reads its answer, and the work may end early.
  std::stop_token ClientGone;

  std::string Path() const;   // the target up to its first "?"
  std::string Query() const;  // the text after the first "?"
};

// Where the work of a request runs: long work (reports, exports, deletions of many rows) has workers of its own,
// so that it never holds up the rest.
enum class THttpLane { Short, Long };

// The handler's answer. A response without content carries the server's default body.
struct THttpResponseInfo {
  int ResponseNo = 200;
  // Set with the work the handler returns: the lane it runs on.
  THttpLane Lane = THttpLane::Short;
  // A "Retry-After" header (seconds) when set.
  std::optional<unsigned> RetryAfter;
  std::string ContentType;
  std::string CharSet;
  std::string ContentEncoding;
  std::optional<std::string> ContentText;
  // Content held elsewhere and sent without a copy (a cached answer of megabytes that other requests send
  // too); when set it is the content and ContentText is not read.
  std::shared_ptr<const std::string> SharedContent;
};

// The part of a request's handling that may block (the database, a device): it runs on one of the pool's
// workers. It may refer to the request it was made for, which the server keeps until it returns.
using THttpWork = std::function<void(THttpResponseInfo&)>;
// Runs on the I/O thread, where the request is read once: either answers at once (from memory) and returns
// no work, or leaves the answer to the work it returns, carrying what it read of the request along.
using THttpHandler = std::function<THttpWork(const THttpRequestInfo&, THttpResponseInfo&)>;

// The certificate files of the TLS servers and the private key's password.
struct THttpTlsFiles {
  std::string KeyFile;
  std::string CertFile;
  std::string RootCertFile;
  std::string Password;
};

// The connections of every server run on one pool of I/O threads. The work of a request that may block (the
// database, a device) runs on one of the workers instead, so that a database that stops answering cannot take
// the threads that serve everything else; when every worker is busy and WorkerQueueLimit requests wait for
// them, or there are no workers, the request is answered 503 at once.
//
// Long work runs on a lane of its own, longWorkers workers with LongQueueLimit requests waiting per worker (none:
// it shares the short lane), so that however much of it arrives, pushes and short requests find their workers
// free. A long request that finds its lane's queue full is answered 503 at once, with "Retry-After".
class THttpServerPool {
 public:
  // Raises when the TLS files cannot be loaded.
  THttpServerPool(unsigned threads, const std::optional<THttpTlsFiles>& tls, unsigned workers = 0,
                  unsigned longWorkers = 0);
  ~THttpServerPool();  // servers first: a pool outlives every server on it
  THttpServerPool(const THttpServerPool&) = delete;
  THttpServerPool& operator=(const THttpServerPool&) = delete;

  // Workers: handlers block on the database or a device.
  static unsigned DefaultThreadCount();
  // I/O threads: they only read, write and answer from memory.
  static unsigned DefaultIoThreadCount();
  // Requests waiting for a worker per worker.
  static constexpr unsigned WorkerQueueLimit = 4;
  static constexpr unsigned LongQueueLimit = 4;
  // What a long request refused for a full lane is told to wait before it asks again.
  static constexpr unsigned LongRetryAfterSeconds = 30;

  struct Impl;
  Impl& Internals() { return *fImpl; }

 private:
  std::unique_ptr<Impl> fImpl;
};

struct THttpServerConfig {
  std::string Name;  // in log lines
  bool Tls = false;
  bool KeepAlive = true;
  // Read time-out of one message; also how long an idle keep-alive connection is kept.
  std::chrono::milliseconds ReadTimeout{10000};
  std::chrono::milliseconds WriteTimeout{30000};
  std::size_t HeaderLimit = 16 * 1024;
  std::size_t BodyLimit = 1024 * 1024;
  // Requests for which IsUpload holds stream their body to a temporary file, up to UploadBodyLimit.
  std::function<bool(const std::string& method, const std::string& path)> IsUpload;
  std::uint64_t UploadBodyLimit = 256ull * 1024 * 1024;
};

// One HTTP(S) server: listeners on a list of bindings and the connections they accept.
//
// Listening can be stopped and started again (rebinding) while connections go on. Shutdown stops
// listening, closes idle connections, lets the requests in progress finish and waits for them.
class THttpServer {
 public:
  THttpServer(THttpServerPool& pool, THttpServerConfig config, THttpHandler handler);
  ~THttpServer();  // Shutdown
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  struct TBindFailure {
    std::string IP;
    std::string Message;
  };
  // Listens on every binding it can; returns those that failed. A binding on port 0 takes the port the
  // first listener got, so that all addresses share one port.
  std::vector<TBindFailure> Listen(const TVaskSocketBindings& bindings);
  void StopListening();
  bool Listening() const;
  // The port of the first listener; 0 when none.
  std::uint16_t Port() const;
  // "ip:port" of every listener.
  std::vector<std::string> Endpoints() const;

  // Stops listening and waits until every connection has ended; connections still busy after the grace
  // period are closed at their next step.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(30));

  struct Impl;

 private:
  std::shared_ptr<Impl> fImpl;
};
