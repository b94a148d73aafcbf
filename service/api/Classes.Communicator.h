#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/HttpServer.h"
#include "framework/Network.h"

class TVaskKestroRouter;
class TVaskKestroRouterRequest;

// What the communicator takes from its surroundings. Defaults() gives the service's own; tests replace the
// certificate folder, the address source and the restart.
struct TVaskKestroCommunicatorOptions {
  // The folder that holds cert/key.pem, cert/cert.pem and cert/server.pem, with a trailing "/".
  std::string CertFolder;
  // "127.0.0.1" first, then every IPv4 address of the machine.
  std::function<std::vector<std::string>()> LocalAddresses;
  // Starts watching for address changes, calling back on a thread of its own; watching ends when the
  // returned object is freed.
  std::function<std::shared_ptr<void>(std::function<void()> onChange)> WatchAddressChanges;
  // How long the start waits when the machine shows no address besides loopback (its network may still be
  // coming up).
  std::chrono::milliseconds AddressWait{30000};
  // TRACE "/reboot".
  std::function<void()> Reboot;
  unsigned Threads = THttpServerPool::DefaultThreadCount();  // workers for requests that may block
  unsigned IoThreads = THttpServerPool::DefaultIoThreadCount();
  // Workers for long work (0: the setting httpServer\longWork).
  unsigned LongThreads = 0;

  static TVaskKestroCommunicatorOptions Defaults();
};

enum class TVaskKestroServerKind { skDefault, skSecondary, skInternal };

// The service's HTTP front: the default server (HTTPS, or HTTP with "nossl"), the optional plain-HTTP
// secondary server, the internal HTTPS server, the router and the address-change watcher. All three
// servers run HandleCommand.
//
// Requests arrive on the pool's threads at once; the handler keeps no state of its own (the collections
// lock themselves). fServersLock serializes rebinding with switching the default server on and off.
class TVaskKestroCommunicator {
 public:
  // Starts every server; raises when the certificate files cannot be loaded or a server cannot listen on
  // 127.0.0.1 (a failure on another address is logged and that address left out).
  explicit TVaskKestroCommunicator(TVaskKestroCommunicatorOptions options = TVaskKestroCommunicatorOptions::Defaults());
  // Stops the watcher, stops accepting on every server and lets their requests finish, then frees the
  // router: nothing reaches a collection once the destructor returns.
  ~TVaskKestroCommunicator();
  TVaskKestroCommunicator(const TVaskKestroCommunicator&) = delete;
  TVaskKestroCommunicator& operator=(const TVaskKestroCommunicator&) = delete;

  // The default server listens.
  bool Active() const;
  void SetActive(bool aActive);

  // The port a server listens on (0 when it does not exist or does not listen) and its "ip:port" list.
  std::uint16_t Port(TVaskKestroServerKind aKind) const;
  std::vector<std::string> Endpoints(TVaskKestroServerKind aKind) const;

  // The one handler of all three servers: on the I/O thread, it answers what reads memory only and returns the
  // work of the rest.
  THttpWork HandleCommand(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse);
  // Rebinds every listening server to the machine's current addresses.
  void HandleIPChange();

 private:
  struct TServer {
    std::string Name;    // in the address-change messages
    std::string Scheme;  // in the listening message
    std::uint16_t Port = 0;
    TVaskSocketBindings Bindings;
    std::unique_ptr<THttpServer> Server;
  };

  THttpWork HandleRESTRequest(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse);
  void AnswerRESTRequest(const std::string& aPath, const TVaskKestroRouterRequest& aRequest,
                         THttpResponseInfo& aResponse);
  void HandleDeviceInput(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse);
  void HandleServiceCommand(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse);
  bool RestReady() const;
  // The work with the handler's answer to an exception that escapes it.
  THttpWork Guarded(const THttpRequestInfo& aRequest, THttpWork aWork);
  void AnswerUnhandled(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse, const std::exception& aError);
  std::unique_ptr<TServer> CreateServer(const std::string& aName, const std::string& aScheme, std::uint16_t aPort,
                                        bool aTls, bool aKeepAlive);
  // Rebuilds the bindings and listens on them; logs "Server is listening at (<label>): ..." when they
  // changed. Raises when 127.0.0.1 cannot be served.
  void BindAndListen(TServer& aServer, const std::string& aLabel);
  TServer* ServerOf(TVaskKestroServerKind aKind) const;

  TVaskKestroCommunicatorOptions fOptions;
  std::unique_ptr<THttpServerPool> fPool;
  std::unique_ptr<TServer> fHttpServer;
  std::unique_ptr<TServer> fAltHttpServer;
  std::unique_ptr<TServer> fPrivHttpServer;
  std::shared_ptr<void> fIPChgThread;
  std::unique_ptr<TVaskKestroRouter> fRouter;
  mutable std::mutex fServersLock;
};
