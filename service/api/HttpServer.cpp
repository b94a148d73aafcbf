#include "api/HttpServer.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string THttpRequestInfo::Path() const { return Target.substr(0, Target.find('?')); }

std::string THttpRequestInfo::Query() const {
  const auto q = Target.find('?');
  return q == std::string::npos ? std::string() : Target.substr(q + 1);
}

// ---------------------------------------------------------------------------------------------------------
// Pool

struct THttpServerPool::Impl {
  // Workers and the jobs waiting for them. Locking: Lock guards Jobs and Stopping.
  struct TLane {
    std::mutex Lock;
    std::condition_variable Ready;
    std::deque<std::function<void()>> Jobs;
    bool Stopping = false;
    std::size_t Limit = 0;
    std::vector<std::jthread> Workers;  // last: they use the fields above

    // False when the queue is full or there are no workers.
    bool Submit(std::function<void()>&& job) {
      {
        std::lock_guard lock(Lock);
        if (Workers.empty() || Stopping || Jobs.size() >= Limit) return false;
        Jobs.push_back(std::move(job));
      }
      Ready.notify_one();
      return true;
    }

    void Start(unsigned count, unsigned queuePerWorker, const std::string& prefix) {
      Limit = std::size_t{queuePerWorker} * count;
      for (unsigned i = 0; i < count; ++i)
        Workers.emplace_back([this, i, prefix] {
          const std::string name = prefix + std::to_string(i);
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          Run();
        });
    }

    void Run() {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(Lock);
          Ready.wait(lock, [&] { return Stopping || !Jobs.empty(); });
          if (Stopping) return;
          job = std::move(Jobs.front());
          Jobs.pop_front();
        }
        job();  // handlers catch their own failures
      }
    }

    void Stop() {
      {
        std::lock_guard lock(Lock);
        Stopping = true;
        Jobs.clear();
      }
      Ready.notify_all();
      Workers.clear();
    }
  };

  net::io_context Ioc;
  net::executor_work_guard<net::io_context::executor_type> Work{Ioc.get_executor()};
  std::optional<ssl::context> Tls;
  std::vector<std::thread> Threads;
  TLane Short;
  TLane Long;  // without workers long work takes the short lane

  // False when the lane's queue is full or it has no workers.
  bool Submit(THttpLane lane, std::function<void()>&& job) {
    if (lane == THttpLane::Long && !Long.Workers.empty()) return Long.Submit(std::move(job));
    return Short.Submit(std::move(job));
  }
};

namespace {

void LoadTlsFiles(ssl::context& ctx, const THttpTlsFiles& files) {
  // TLS 1.2 is the oldest protocol we accept.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::single_dh_use);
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
  if (tls) {
    fImpl->Tls.emplace(ssl::context::tls_server);
    LoadTlsFiles(*fImpl->Tls, *tls);
  }
  fImpl->Short.Start(workers, WorkerQueueLimit, "http-work-");
  fImpl->Long.Start(longWorkers, LongQueueLimit, "http-long-");
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    fImpl->Threads.emplace_back([this, i] {
      const std::string name = "http-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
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

THttpServerPool::~THttpServerPool() {
  fImpl->Work.reset();
  fImpl->Ioc.stop();
  for (auto& t : fImpl->Threads) t.join();
  fImpl->Long.Stop();
  fImpl->Short.Stop();
}

unsigned THttpServerPool::DefaultIoThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

unsigned THttpServerPool::DefaultThreadCount() {
  // Handlers block on the database; enough threads that a few slow queries do not stall everything else.
  return std::clamp(4 * std::max(1u, std::thread::hardware_concurrency()), 16u, 64u);
}

// ---------------------------------------------------------------------------------------------------------
// Server

namespace {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

std::string DefaultBody(unsigned code) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  return "<HTML><BODY><B>" + std::to_string(code) + " " + std::string(reason) + "</B></BODY></HTML>";
}

bool BodyAllowed(unsigned code) { return code >= 200 && code != 204 && code != 304; }

bool IsLoopback(const net::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_loopback() || (a.to_v6().is_v4_mapped() && (a.to_v6().to_bytes()[12] == 127));
}

std::string MakeTempFile() {
  std::string path = (std::filesystem::temp_directory_path() / "korvane-upload-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("Cannot create a temporary file for an upload");
  close(fd);
  return path;
}

}  // namespace

struct THttpServer::Impl : std::enable_shared_from_this<THttpServer::Impl> {
  Impl(THttpServerPool::Impl& pool, THttpServerConfig config, THttpHandler handler)
      : Pool(pool), Config(std::move(config)), Handler(std::move(handler)) {}

  class Listener;

  THttpServerPool::Impl& Pool;
  const THttpServerConfig Config;
  const THttpHandler Handler;
  std::atomic<bool> Stopping{false};

  mutable std::mutex Lock;
  std::vector<std::shared_ptr<Listener>> Listeners;              // guarded by Lock
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> Sessions;  // guarded by Lock
  std::uint64_t NextSessionId = 0;                               // guarded by Lock
  std::condition_variable Drained;

  std::uint64_t Register(std::weak_ptr<SessionBase> session) {
    std::lock_guard lock(Lock);
    Sessions.emplace(++NextSessionId, std::move(session));
    return NextSessionId;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(Lock);
    Sessions.erase(id);
    if (Sessions.empty()) Drained.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::lock_guard lock(Lock);
    std::vector<std::shared_ptr<SessionBase>> result;
    for (auto& [id, weak] : Sessions)
      if (auto s = weak.lock()) result.push_back(std::move(s));
    return result;
  }

  void StartSession(tcp::socket&& socket);
};

namespace {

// One connection: reads requests one after the other, runs the handler on the connection's strand and
// writes the answers. Every read and write has a deadline.
template <bool kTls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<kTls>> {
 public:
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  Session(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP, bool loopback)
      : fServer(std::move(server)),
        fStream(MakeStream(std::move(socket))),
        fRemoteIP(std::move(remoteIP)),
        fLoopback(loopback) {}

  ~Session() override {
    RemoveTempFile();
    fServer->Unregister(fId);
  }

  void Run(std::uint64_t id) {
    fId = id;
    net::dispatch(fStream.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void CloseIfIdle() override {
    net::post(fStream.get_executor(), [self = this->shared_from_this()] {
      if (self->fIdle) self->Lowest().cancel();
    });
  }

  void ForceClose() override {
    net::post(fStream.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      self->Lowest().socket().close(ec);
    });
  }

 private:
  Stream MakeStream(tcp::socket&& socket) {
    if constexpr (kTls)
      return Stream(std::move(socket), *fServer->Pool.Tls);
    else
      return Stream(std::move(socket));
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(fStream); }
  const THttpServerConfig& Config() const { return fServer->Config; }

  void Begin() {
    if constexpr (kTls) {
      Lowest().expires_after(Config().ReadTimeout);
      fStream.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->DoRead();
      });
    } else {
      DoRead();
    }
  }

  void DoRead() {
    if (fServer->Stopping) return Close();
    fHeader.emplace();
    fHeader->header_limit(static_cast<std::uint32_t>(Config().HeaderLimit));
    // The body's limit depends on the request and is set once its header is known.
    fHeader->body_limit(std::numeric_limits<std::uint64_t>::max());
    fStringParser.reset();
    fFileParser.reset();
    fIdle = true;
    Lowest().expires_after(Config().ReadTimeout);
    http::async_read_header(
        fStream, fBuffer, *fHeader,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    fIdle = false;
    if (ec == net::error::operation_aborted) return;  // closed while idle: the server stops
    if (ec == http::error::header_limit) return ReplyAndClose(431);
    if (ec == http::error::body_limit) return ReplyAndClose(413);
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return ReplyAndClose(400);
    if (ec) return Close();

    const auto& req = fHeader->get();
    fMethod = std::string(req.method_string());
    fTarget = std::string(req.target());
    fUpload = Config().IsUpload && Config().IsUpload(fMethod, fTarget.substr(0, fTarget.find('?')));
    const std::uint64_t limit = fUpload ? Config().UploadBodyLimit : Config().BodyLimit;
    if (auto length = fHeader->content_length(); length && *length > limit) return ReplyAndClose(413);
    const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
    const unsigned version = req.version();

    if (fUpload) {
      try {
        fTempFile = MakeTempFile();
      } catch (const std::exception&) {
        return ReplyAndClose(500);
      }
      fFileParser.emplace(std::move(*fHeader));
      fFileParser->body_limit(limit);
      beast::error_code fileError;
      fFileParser->get().body().open(fTempFile.c_str(), beast::file_mode::write, fileError);
      if (fileError) return ReplyAndClose(500);
    } else {
      fStringParser.emplace(std::move(*fHeader));
      fStringParser->body_limit(limit);
    }
    fHeader.reset();

    if (!expectContinue) return ReadBody();
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
    Lowest().expires_after(Config().WriteTimeout);
    http::async_write(fStream, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void ReadBody() {
    if (fUpload)
      ReadBodyOf(*fFileParser);
    else
      ReadBodyOf(*fStringParser);
  }

  // The body arrives in pieces; each piece gets the read time-out, so a long upload that keeps moving is
  // not cut while a stalled one is.
  template <class Parser>
  void ReadBodyOf(Parser& parser) {
    if (parser.is_done()) return OnMessage();
    Lowest().expires_after(Config().ReadTimeout);
    http::async_read_some(fStream, fBuffer, parser,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->ReplyAndClose(413);
                            if (ec) return self->Close();
                            self->ReadBody();
                          });
  }

  void OnMessage() {
    // On the heap: the work the handler returns may refer to it while it waits for a worker.
    auto request = std::make_shared<THttpRequestInfo>();
    THttpRequestInfo& info = *request;
    info.RemoteIP = fRemoteIP;
    info.FromLoopback = fLoopback;
    info.Method = fMethod;
    info.Target = fTarget;
    unsigned version = 11;
    bool keepAlive = false;
    auto fillHeader = [&](const auto& req) {
      version = req.version();
      keepAlive = req.keep_alive();
      info.Version = std::to_string(version / 10) + "." + std::to_string(version % 10);
      for (const auto& field : req)
        info.RawHeaders.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
      info.ContentType = std::string(req[http::field::content_type]);
    };
    if (fUpload) {
      auto& req = fFileParser->get();
      fillHeader(req);
      beast::error_code ec;
      req.body().close();
      info.BodyFile = fTempFile;
      info.HasBody = std::filesystem::file_size(fTempFile, ec) > 0 && !ec;
    } else {
      auto& req = fStringParser->get();
      fillHeader(req);
      info.Body = std::move(req.body());
      info.HasBody = !info.Body.empty();
    }

    fGone = std::stop_source();
    info.ClientGone = fGone.get_token();
    THttpResponseInfo out;
    THttpWork work;
    Run(out, [&] { work = fServer->Handler(info, out); });
    if (!work) return Answer(std::move(out), version, keepAlive);

    const THttpLane lane = out.Lane;
    auto job = [self = this->shared_from_this(), request = std::move(request), work = std::move(work), version,
                keepAlive] {
      THttpResponseInfo out;
      // A reading whose client left while it waited for a worker is not worth starting; a write still lands.
      if (request->ClientGone.stop_requested() && (request->Method == "GET" || request->Method == "HEAD"))
        out.ResponseNo = 503;
      else
        Run(out, [&] { work(out); });
      net::post(self->fStream.get_executor(), [self, out = std::move(out), version, keepAlive]() mutable {
        self->fWorking = false;
        self->fWatch.cancel();
        self->Answer(std::move(out), version, keepAlive);
      });
    };
    if (fServer->Pool.Submit(lane, std::move(job))) {
      fWorking = true;
      WatchForLeaving();
      return;
    }
    // Every worker of the lane is busy and enough wait for them: try again later.
    THttpResponseInfo busy;
    busy.ResponseNo = 503;
    if (lane == THttpLane::Long) {
      busy.RetryAfter = THttpServerPool::LongRetryAfterSeconds;
      busy.ContentType = "text/plain";
      busy.ContentText = "Too much long work (reports, exports, deletions) is running and waiting; try again in " +
                         std::to_string(*busy.RetryAfter) + " s";
    }
    Answer(std::move(busy), version, keepAlive);
  }

  // While the request's work waits or runs, looks every LeaveCheck whether the client has closed its connection
  // (or reset it): then the work is told, so that its statement stops instead of running for nobody. A client
  // that sends its next request meanwhile has not left.
  void WatchForLeaving() {
    fWatch.expires_after(LeaveCheck);
    fWatch.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->fWorking) return;
      pollfd p{};
      p.fd = self->Lowest().socket().native_handle();
      p.events = POLLRDHUP;
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        self->fGone.request_stop();
        return;
      }
      self->WatchForLeaving();
    });
  }

  // A handler that raises answers 500.
  template <class F>
  static void Run(THttpResponseInfo& out, F&& handle) {
    try {
      handle();
    } catch (...) {
      out = THttpResponseInfo{};
      out.ResponseNo = 500;
    }
  }

  void Answer(THttpResponseInfo&& out, unsigned version, bool keepAlive) {
    RemoveTempFile();
    fStringParser.reset();
    fFileParser.reset();
    Reply(std::move(out), version, keepAlive && Config().KeepAlive && !fServer->Stopping, fMethod == "HEAD");
  }

  // An answer being written and the bytes its body points into, kept until the write ends.
  struct TReply {
    http::response<http::span_body<const char>> message;
    std::string ownBody;
    std::shared_ptr<const std::string> sharedBody;
  };

  // Takes the body over, or shares it: an answer of a whole collection is megabytes.
  void Reply(THttpResponseInfo&& out, unsigned version, bool keepAlive, bool head) {
    auto reply = std::make_shared<TReply>();
    auto& res = reply->message;
    res.version(version);
    const unsigned code = static_cast<unsigned>(out.ResponseNo);
    res.result(code);
    const std::string* body = &reply->ownBody;
    if (out.ContentText || out.SharedContent) {
      std::string type = out.ContentType;
      if (!out.CharSet.empty() && !type.empty() && type.find("charset") == std::string::npos)
        type += "; charset=" + out.CharSet;
      if (!type.empty()) res.set(http::field::content_type, type);
      if (out.SharedContent)
        body = (reply->sharedBody = std::move(out.SharedContent)).get();
      else
        reply->ownBody = std::move(*out.ContentText);
    } else if (BodyAllowed(code)) {
      res.set(http::field::content_type, "text/html");
      reply->ownBody = DefaultBody(code);
    }
    if (!out.ContentEncoding.empty()) res.set(http::field::content_encoding, out.ContentEncoding);
    if (out.RetryAfter) res.set(http::field::retry_after, std::to_string(*out.RetryAfter));
    if (BodyAllowed(code)) res.body() = {body->data(), body->size()};
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) res.body() = {};  // the length stays that of the body a GET would get
    Write(std::move(reply));
  }

  void ReplyAndClose(unsigned code) {
    fLinger = true;
    THttpResponseInfo out;
    out.ResponseNo = static_cast<int>(code);
    Reply(std::move(out), 11, false, false);
  }

  void Write(std::shared_ptr<TReply> reply) {
    Lowest().expires_after(Config().WriteTimeout);
    http::async_write(fStream, reply->message,
                      [self = this->shared_from_this(), reply](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!reply->message.keep_alive()) return self->Close();
                        self->DoRead();
                      });
  }

  void Close() {
    if constexpr (kTls) {
      Lowest().expires_after(std::chrono::seconds(2));
      fStream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      // After an early answer the client may still be sending; reading that off before closing keeps the
      // answer from being lost to a reset.
      if (fLinger) Discard();
    }
  }

  void Discard() {
    Lowest().expires_after(std::chrono::seconds(2));
    fBuffer.consume(fBuffer.size());
    Lowest().async_read_some(fBuffer.prepare(64 * 1024),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (!ec) self->Discard();
                             });
  }

  void RemoveTempFile() {
    if (fTempFile.empty()) return;
    if (fFileParser) fFileParser->get().body().close();
    std::error_code ec;
    std::filesystem::remove(fTempFile, ec);
    fTempFile.clear();
  }

  std::shared_ptr<THttpServer::Impl> fServer;
  Stream fStream;
  const std::string fRemoteIP;
  const bool fLoopback;
  std::uint64_t fId = 0;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<http::empty_body>> fHeader;
  std::optional<http::request_parser<http::string_body>> fStringParser;
  std::optional<http::request_parser<http::file_body>> fFileParser;
  std::string fMethod;
  std::string fTarget;
  std::string fTempFile;
  bool fUpload = false;
  bool fIdle = false;  // waiting for the next request; only touched on the strand
  bool fLinger = false;
  bool fWorking = false;   // the request's work waits or runs; only touched on the strand
  std::stop_source fGone;  // the request's ClientGone
  net::steady_timer fWatch{fStream.get_executor()};
  static constexpr std::chrono::milliseconds LeaveCheck{200};
};

}  // namespace

class THttpServer::Impl::Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<THttpServer::Impl> server, net::io_context& ioc)
      : fServer(std::move(server)), fIoc(ioc), fAcceptor(net::make_strand(ioc)), fRetry(fAcceptor.get_executor()) {}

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
    fAcceptor.async_accept(net::make_strand(fIoc),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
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
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  auto start = [&](auto session) {
    const auto id = Register(session);
    session->Run(id);
  };
  const std::string ip = remote.address().to_string();
  const bool loopback = IsLoopback(remote.address());
  if (Config.Tls)
    start(std::make_shared<Session<true>>(shared_from_this(), std::move(socket), ip, loopback));
  else
    start(std::make_shared<Session<false>>(shared_from_this(), std::move(socket), ip, loopback));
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
  fImpl->Stopping = true;
  StopListening();
  for (auto& s : fImpl->LiveSessions()) s->CloseIfIdle();
  std::unique_lock lock(fImpl->Lock);
  if (fImpl->Drained.wait_for(lock, grace, [&] { return fImpl->Sessions.empty(); })) return;
  lock.unlock();
  for (auto& s : fImpl->LiveSessions()) s->ForceClose();
  lock.lock();
  fImpl->Drained.wait(lock, [&] { return fImpl->Sessions.empty(); });
}
