#pragma once
// One connection's session, for the plain and the TLS kind: HttpSession.Plain.cpp and HttpSession.Tls.cpp each
// compile one of them.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "api/HttpServer.Internals.h"

namespace httpserver {

inline std::string DefaultBody(unsigned code) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  return "<HTML><BODY><B>" + std::to_string(code) + " " + std::string(reason) + "</B></BODY></HTML>";
}

inline bool BodyAllowed(unsigned code) { return code >= 200 && code != 204 && code != 304; }

inline std::string MakeTempFile() {
  std::string path = (std::filesystem::temp_directory_path() / "korvane-upload-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("Cannot create a temporary file for an upload");
  close(fd);
  return path;
}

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

template <bool kTls>
void StartSession(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP,
                  bool loopback) {
  auto session = std::make_shared<Session<kTls>>(server, std::move(socket), std::move(remoteIP), loopback);
  const auto id = server->Register(session);
  session->Run(id);
}

}  // namespace httpserver
