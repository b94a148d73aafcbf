/*
 * Runs HTTP servers on one shared Asio context. The pool loads the TLS files, then starts the
 * worker lanes and the I/O threads; each server opens its listeners on that context. An accepted
 * socket goes from its Listener to StartSession, which hands it to a plain or a TLS session.
 * Stopping a server needs the pool's threads still running, because closing a listener waits for a
 * handler on its strand.
 */
#include "api/HttpServer.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "api/HttpServer.Internals.h"

// Without a "?" find gives npos and substr returns the whole target. "/a?b=1?c" splits at the
// first mark into "/a" and "b=1?c".
std::string THttpRequestInfo::Path() const { return Target.substr(0, Target.find('?')); }

std::string THttpRequestInfo::Query() const {
  const auto q = Target.find('?');
  return q == std::string::npos ? std::string() : Target.substr(q + 1);
}

// ---------------------------------------------------------------------------------------------------------
// Pool

namespace {

void LoadTlsFiles(ssl::context& ctx, const THttpTlsFiles& files) {
  // TLS 1.2 is the oldest protocol we accept.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::single_dh_use);
  // Set before the key is loaded, since an encrypted key asks for its password during loading. The
  // password is captured by copy because the callback stays in the context after files is gone.
  ctx.set_password_callback(
      [password = files.Password](std::size_t, ssl::context::password_purpose) { return password; });
  // A file that is missing or unreadable is told with the system's reason: the TLS library's own error for
  // it says neither which file nor why.
  auto load = [](const char* what, const std::string& file, auto&& fn) {
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
      std::fclose(f);
    } else {
      throw std::runtime_error(std::string("cannot read the ") + what + " file " + file + ": " +
                               std::error_code(errno, std::generic_category()).message());
    }
    beast::error_code ec;
    fn(ec);
    if (ec) throw std::runtime_error(std::string("cannot use the ") + what + " file " + file + ": " + ec.message());
  };
  // The certificate goes first: OpenSSL checks a key against a certificate already loaded, so a
  // mismatched pair fails at the key step.
  load("certificate", files.CertFile,
       [&](beast::error_code& ec) { ctx.use_certificate_chain_file(files.CertFile, ec); });
  load("key", files.KeyFile,
       [&](beast::error_code& ec) { ctx.use_private_key_file(files.KeyFile, ssl::context::pem, ec); });
  load("root certificate", files.RootCertFile,
       [&](beast::error_code& ec) { ctx.load_verify_file(files.RootCertFile, ec); });
}

}  // namespace

THttpServerPool::THttpServerPool(unsigned threads, const std::optional<THttpTlsFiles>& tls, unsigned workers,
                                 unsigned longWorkers)
    : fImpl(std::make_unique<Impl>()) {
  // Done before any thread starts, so a throw from LoadTlsFiles leaves no thread to stop or join.
  if (tls) {
    fImpl->Tls.emplace(ssl::context::tls_server);
    LoadTlsFiles(*fImpl->Tls, *tls);
  }
  // The queue limit is per worker: 16 workers with a limit of 4 let 64 jobs wait. With 0 workers
  // the lane starts no thread and Submit refuses.
  fImpl->Short.Start(workers, WorkerQueueLimit, "http-work-");
  fImpl->Long.Start(longWorkers, LongQueueLimit, "http-long-");
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    fImpl->Threads.emplace_back([this, i] {
      const std::string name = "http-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      // The work guard keeps run() from returning while the context is idle, so a normal return
      // means the pool is stopping. After an exception run() can simply be entered again.
      for (;;) {
        try {
          fImpl->Ioc.run();
          return;
        } catch (...) {
          // Handlers catch their own failures; nothing may end a pool thread.
        }
      }
    });
}

// The I/O threads are joined first, so no handler can submit a job to a lane being stopped. Each
// lane then drops its queued jobs and waits for the running ones, while the context still exists.
THttpServerPool::~THttpServerPool() {
  fImpl->Work.reset();
  fImpl->Ioc.stop();
  for (auto& t : fImpl->Threads) t.join();
  fImpl->Long.Stop();
  fImpl->Short.Stop();
}

unsigned THttpServerPool::DefaultIoThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// An unknown core count (0) is taken as 1, giving 4, raised to 16; 8 cores give 32, and 16 or more
// give 64.
unsigned THttpServerPool::DefaultThreadCount() {
  // Handlers block on the database; enough threads that a few slow queries do not stall everything else.
  return std::clamp(4 * std::max(1u, std::thread::hardware_concurrency()), 16u, 64u);
}

// ---------------------------------------------------------------------------------------------------------
// Server

namespace {

// All of 127.x.x.x counts, not just one address. An IPv4-mapped IPv6 address carries its IPv4
// octets in bytes 12 to 15, so byte 12 is the one compared.
bool IsLoopback(const net::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_loopback() || (a.to_v6().is_v4_mapped() && (a.to_v6().to_bytes()[12] == 127));
}

}  // namespace

// After Start the acceptor and the retry timer are used only on the acceptor's strand, so they
// need no lock. A listener and its server's Impl own each other until StopListening takes the
// listener out of the list.
class THttpServer::Impl::Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<THttpServer::Impl> server, net::io_context& ioc)
      : fServer(std::move(server)), fIoc(ioc), fAcceptor(net::make_strand(ioc)), fRetry(fAcceptor.get_executor()) {}

  // Throws when a step fails. The endpoint is read back after binding because port 0 makes the
  // system choose one; it never changes later, so Endpoint() may be read from other threads.
  void Open(const tcp::endpoint& endpoint) {
    fAcceptor.open(endpoint.protocol());
    fAcceptor.set_option(net::socket_base::reuse_address(true));
    fAcceptor.bind(endpoint);
    fAcceptor.listen(net::socket_base::max_listen_connections);
    fEndpoint = fAcceptor.local_endpoint();
  }
  void Start() {
    net::dispatch(fAcceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }
  // Closes the listening socket on its strand and waits until it is closed, so the port is free again.
  void Close() {
    std::promise<void> done;
    // Capturing by reference is sound only because Close waits for this handler. Called on the
    // strand itself, it would wait forever.
    net::post(fAcceptor.get_executor(), [&] {
      beast::error_code ec;
      fAcceptor.close(ec);
      fRetry.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  const tcp::endpoint& Endpoint() const { return fEndpoint; }

 private:
  void Accept() {
    // Each connection gets a strand of its own, separate from the acceptor's, so sessions can run
    // in parallel.
    fAcceptor.async_accept(net::make_strand(fIoc),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             // Returning without another Accept ends the loop and drops this
                             // handler's reference to the listener.
                             if (!self->fAcceptor.is_open()) return;
                             if (ec) {
                               // Out of descriptors and the like: try again shortly instead of spinning.
                               self->fRetry.expires_after(std::chrono::milliseconds(50));
                               self->fRetry.async_wait([self](beast::error_code e) {
                                 if (!e && self->fAcceptor.is_open()) self->Accept();
                               });
                               return;
                             }
                             if (!self->fServer->Stopping) self->fServer->StartSession(std::move(socket));
                             self->Accept();
                           });
  }

  std::shared_ptr<THttpServer::Impl> fServer;
  net::io_context& fIoc;
  tcp::acceptor fAcceptor;
  net::steady_timer fRetry;
  tcp::endpoint fEndpoint;
};

void THttpServer::Impl::StartSession(tcp::socket&& socket) {
  beast::error_code ec;
  // Fails when the peer has already gone; the socket then closes as the accept handler ends.
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  const std::string ip = remote.address().to_string();
  const bool loopback = IsLoopback(remote.address());
  if (Config.Tls)
    StartTlsSession(shared_from_this(), std::move(socket), ip, loopback);
  else
    StartPlainSession(shared_from_this(), std::move(socket), ip, loopback);
}

THttpServer::THttpServer(THttpServerPool& pool, THttpServerConfig config, THttpHandler handler)
    : fImpl(std::make_shared<Impl>(pool.Internals(), std::move(config), std::move(handler))) {
  if (fImpl->Config.Tls && !fImpl->Pool.Tls) throw std::logic_error("A TLS server needs a pool with TLS files");
}

THttpServer::~THttpServer() { Shutdown(); }

std::vector<THttpServer::TBindFailure> THttpServer::Listen(const TVaskSocketBindings& bindings) {
  std::vector<TBindFailure> failures;
  std::vector<std::shared_ptr<Impl::Listener>> opened;
  std::uint16_t sharedPort = 0;
  for (const auto& b : bindings.Items) {
    auto listener = std::make_shared<Impl::Listener>(fImpl, fImpl->Pool.Ioc);
    try {
      // With three bindings on port 0, the first might get 40001 and the other two then ask for
      // 40001. If the first fails, sharedPort stays 0 and the next one chooses.
      const std::uint16_t port = b.Port == 0 ? sharedPort : b.Port;
      listener->Open(tcp::endpoint(net::ip::make_address(b.IP), port));
      if (b.Port == 0 && sharedPort == 0) sharedPort = listener->Endpoint().port();
      opened.push_back(listener);
    } catch (const std::exception& e) {
      failures.push_back({b.IP, e.what()});
    }
  }
  {
    std::lock_guard lock(fImpl->Lock);
    fImpl->Listeners.insert(fImpl->Listeners.end(), opened.begin(), opened.end());
  }
  for (auto& l : opened) l->Start();
  return failures;
}

void THttpServer::StopListening() {
  std::vector<std::shared_ptr<Impl::Listener>> listeners;
  {
    std::lock_guard lock(fImpl->Lock);
    // The list is emptied under the lock but closed outside it: Close waits for the strand, where
    // a handler needing Lock, as Register does, would otherwise deadlock with it.
    listeners.swap(fImpl->Listeners);
  }
  for (auto& l : listeners) l->Close();
}

bool THttpServer::Listening() const {
  std::lock_guard lock(fImpl->Lock);
  return !fImpl->Listeners.empty();
}

std::uint16_t THttpServer::Port() const {
  std::lock_guard lock(fImpl->Lock);
  return fImpl->Listeners.empty() ? 0 : fImpl->Listeners.front()->Endpoint().port();
}

std::vector<std::string> THttpServer::Endpoints() const {
  std::lock_guard lock(fImpl->Lock);
  std::vector<std::string> result;
  for (const auto& l : fImpl->Listeners)
    result.push_back(l->Endpoint().address().to_string() + ":" + std::to_string(l->Endpoint().port()));
  return result;
}

void THttpServer::Shutdown(std::chrono::milliseconds grace) {
  // Set before the listeners close, so a connection accepted in between is dropped instead of
  // starting a session.
  fImpl->Stopping = true;
  StopListening();
  for (auto& s : fImpl->LiveSessions()) s->CloseIfIdle();
  std::unique_lock lock(fImpl->Lock);
  if (fImpl->Drained.wait_for(lock, grace, [&] { return fImpl->Sessions.empty(); })) return;
  // Released because LiveSessions takes the same lock, and a session that ends needs it to
  // unregister.
  lock.unlock();
  for (auto& s : fImpl->LiveSessions()) s->ForceClose();
  lock.lock();
  // This wait has no time limit: returning earlier would let the pool be freed under a live
  // session. A repeated Shutdown finds no sessions and returns at the first wait.
  fImpl->Drained.wait(lock, [&] { return fImpl->Sessions.empty(); });
}
