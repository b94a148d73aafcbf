/*
 * Simulates a network device over HTTP: it serves a status document, takes commands from the
 * query, can act out a chosen fault, and pushes documents or data logs to a service. The listener
 * accepts connections and starts a session for each, which passes every parsed request to Serve
 * and writes the reply. Serve, the pushes and the public getters share the device state under
 * fMutex, and methods ending in Locked expect the caller to hold it. Opening and closing the port
 * after construction goes through the listener's strand, so the I/O context must be running by
 * then.
 */
#include "SimDevice.h"

#include "SimDataLog.h"
#include "vask/TextUtils.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <functional>
#include <future>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// SimFaultName uses the enum value as an index and SimFaultFromName casts the index back, so the
// order must match TSimFault.
constexpr std::array<std::string_view, 8> FaultNames = {"none", "slow",      "refused", "empty",
                                                        "html", "malformed", "http500", "huge"};

// Not well-formed XML on purpose: the paragraph and the line break are never closed.
constexpr std::string_view HtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Device</title></head>\n"
    "<body><p>Configuration page<br>Log in to continue</body></html>\n";

constexpr auto ReadTimeout = std::chrono::seconds(10);
constexpr auto WriteTimeout = std::chrono::seconds(10);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text as the device reads it: "%XX" escapes decoded, anything else kept.
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so a "%4" at the end stays as it is. "%3D" becomes "=",
    // and a "%" before anything but two hex digits is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // A missing separator is clamped to the end of the text; start then becomes size + 1 and ends
    // the loop. Empty parts are dropped, so "a&&b" gives "a" and "b".
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string BasicCredentials(std::string_view authorization) {
  constexpr std::string_view scheme = "Basic ";
  if (!authorization.starts_with(scheme)) return "";
  const std::string_view encoded = authorization.substr(scheme.size());
  std::string decoded(beast::detail::base64::decoded_size(encoded.size()), '\0');
  const auto [written, read] = beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
  decoded.resize(written);
  return read == encoded.size() ? decoded : "";
}

std::string ServiceUrl(const std::string& base, std::string_view path) {
  // Trailing slashes go first so that exactly one separates base and path. An empty path, as
  // PushNow passes, leaves a URL ending in "/".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + std::string(path);
}

// One connection: reads requests with limits and a timer on every read, answers each through the device.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket&& socket, TSimDevice& device)
      : fStream(std::move(socket)), fDelay(fStream.get_executor()), fDevice(device) {}

  // Starts on the connection's strand. It cannot be part of the constructor, because
  // shared_from_this needs an owning shared_ptr; afterwards each pending operation holds a
  // reference that keeps the session alive.
  void Run() { asio::dispatch(fStream.get_executor(), beast::bind_front_handler(&TSession::Read, shared_from_this())); }

 private:
  void Read() {
    // A parser handles a single message, so every request on a kept-alive connection gets a new
    // one, with the limits set again.
    fParser.emplace();
    fParser->header_limit(8 * 1024);
    fParser->body_limit(64 * 1024);
    // The time also covers waiting for the next request, so an idle kept-alive connection is
    // closed after 10 seconds.
    fStream.expires_after(ReadTimeout);
    http::async_read(fStream, fBuffer, *fParser, beast::bind_front_handler(&TSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    // A closed peer, a timeout, an exceeded limit and an unparsable request all end here without a
    // reply.
    if (ec) return Close();
    const auto& request = fParser->get();
    TSimReply reply = fDevice.Serve(request.method_string(), request.target(), request[http::field::authorization]);
    fResponse = {};
    fResponse.version(request.version());
    fResponse.result(reply.status);
    fResponse.set(http::field::server, "devsim");
    fResponse.set(http::field::content_type, reply.contentType);
    if (reply.challenge) fResponse.set(http::field::www_authenticate, "Basic realm=\"device\"");
    fResponse.keep_alive(request.keep_alive());
    fResponse.body() = std::move(reply.body);
    // Derives the length header from the body, so it must follow the body assignment.
    fResponse.prepare_payload();
    if (reply.delay.count() > 0) {
      fDelay.expires_after(reply.delay);
      // Waiting on a timer leaves the I/O thread free for other connections, and the captured
      // pointer keeps the session alive meanwhile.
      fDelay.async_wait([self = shared_from_this()](beast::error_code waitError) {
        if (!waitError) self->Write();
      });
      return;
    }
    Write();
  }

  void Write() {
    // Set only now, so a reply delayed on purpose still has the full write time.
    fStream.expires_after(WriteTimeout);
    http::async_write(fStream, fResponse, beast::bind_front_handler(&TSession::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec || !fResponse.keep_alive()) return Close();
    Read();
  }

  void Close() {
    // The peer may already be gone, so a failing shutdown is of no interest.
    beast::error_code ignored;
    fStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    fStream.close();
  }

  beast::tcp_stream fStream;
  asio::steady_timer fDelay;
  beast::flat_buffer fBuffer{8 * 1024};
  std::optional<http::request_parser<http::string_body>> fParser;
  http::response<http::string_body> fResponse;
  TSimDevice& fDevice;  // outlives every session: the farm joins its I/O threads before it frees devices
};

TSimDeviceConfig WithDefaults(TSimDeviceConfig config) {
  if (config.deviceName.empty()) config.deviceName = SimModelName(config.model);
  if (config.host.empty()) config.host = "devsim-" + config.uid;
  return config;
}

}  // namespace

// The accepting socket; all its operations after the first open run on its strand.
struct TSimDevice::TListener : std::enable_shared_from_this<TListener> {
  TListener(asio::io_context& ioc, TSimDevice& device)
      : fIoc(ioc), fAcceptor(asio::make_strand(ioc)), fDevice(device) {}

  void Open(const tcp::endpoint& endpoint) {
    fAcceptor.open(endpoint.protocol());
    // Lets the port be bound again soon after closing, while old connections may still linger;
    // SetFault relies on reopening the same port.
    fAcceptor.set_option(asio::socket_base::reuse_address(true));
    fAcceptor.bind(endpoint);
    fAcceptor.listen(asio::socket_base::max_listen_connections);
    Accept();
  }

  void Close() {
    beast::error_code ignored;
    fAcceptor.close(ignored);
  }

  unsigned short Port() const { return fAcceptor.local_endpoint().port(); }

  // Runs `action` on the strand and waits for it; rethrows what it raised.
  void RunOnStrand(std::function<void()> action) {
    std::packaged_task<void()> task(std::move(action));
    auto done = task.get_future();
    // The task is captured by reference, which works because the caller waits on the next line.
    // Some thread must be running the I/O context, and it must not be this one, or the wait never
    // ends.
    asio::post(fAcceptor.get_executor(), [&task] { task(); });
    done.get();
  }

  void Accept() {
    // Every connection gets a strand of its own, so sessions run independently while the handlers
    // of one session never overlap.
    fAcceptor.async_accept(asio::make_strand(fIoc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor completes the pending accept with an error; returning here ends the
      // chain. Any other accept error is skipped and the next connection is awaited.
      if (!self->fAcceptor.is_open()) return;
      if (!ec) std::make_shared<TSession>(std::move(s), self->fDevice)->Run();
      self->Accept();
    });
  }

  asio::io_context& fIoc;
  tcp::acceptor fAcceptor;
  TSimDevice& fDevice;
};

std::string_view SimFaultName(TSimFault fault) { return FaultNames[static_cast<std::size_t>(fault)]; }

std::optional<TSimFault> SimFaultFromName(std::string_view name) {
  for (std::size_t i = 0; i < FaultNames.size(); ++i)
    if (FaultNames[i] == name) return static_cast<TSimFault>(i);
  return std::nullopt;
}

TSimDevice::TSimDevice(asio::io_context& ioc, TSimDeviceConfig config, TSimHttpOptions clientOptions)
    : fConfig(WithDefaults(std::move(config))),
      fTraits(SimModelTraits(fConfig.model, fConfig.deviceName)),
      fClientOptions(std::move(clientOptions)),
      fFault(fConfig.fault) {
  fState.model = fConfig.model;
  fState.deviceName = fConfig.deviceName;
  fState.uid = fConfig.uid;
  fState.host = fConfig.host;
  fState.key = "key-" + fConfig.uid;
  fState.periodSeconds = fConfig.periodSeconds;
  fState.relays.assign(static_cast<std::size_t>(fTraits.relays), TSimRelay::Off);
  fState.pulsing.assign(static_cast<std::size_t>(fTraits.relays), false);

  fListener = std::make_shared<TListener>(ioc, *this);
  fListener->Open(tcp::endpoint(asio::ip::make_address(fConfig.address), fConfig.port));
  // Yields the port the system chose when the configured one is 0. It must be read before a
  // refusing device closes its socket, and SetFault later reopens this same port.
  fPort = fListener->Port();
  if (fFault == TSimFault::Refused) fListener->RunOnStrand([this] { fListener->Close(); });
}

TSimDevice::~TSimDevice() = default;

// Returns once the accepting socket is closed.
void TSimDevice::Close() {
  fListener->RunOnStrand([this] { fListener->Close(); });
}

std::string TSimDevice::StatusUrl() const {
  return "http://" + fConfig.address + ":" + std::to_string(fPort) + "/status.xml";
}

int TSimDevice::PeriodSeconds() const {
  std::lock_guard lock(fMutex);
  return fState.periodSeconds;
}

TSimRelay TSimDevice::Relay(int number) const {
  std::lock_guard lock(fMutex);
  // Relays are numbered from 1; a number the model does not have reads as Off.
  if (number < 1 || number > static_cast<int>(fState.relays.size())) return TSimRelay::Off;
  return fState.relays[number - 1];
}

TSimCounters TSimDevice::Counters() const {
  std::lock_guard lock(fMutex);
  return fCounters;
}

TSimFault TSimDevice::Fault() const {
  std::lock_guard lock(fMutex);
  return fFault;
}

long TSimDevice::LastPushStatus() const {
  std::lock_guard lock(fMutex);
  return fLastPushStatus;
}

std::string TSimDevice::LastPushReply() const {
  std::lock_guard lock(fMutex);
  return fLastPushReply;
}

void TSimDevice::SetFault(TSimFault fault) {
  TSimFault old;
  {
    // The lock ends with this block, before the socket is touched. Otherwise an I/O thread waiting
    // for fMutex in Serve could be the very one needed to run the action that this call waits for.
    std::lock_guard lock(fMutex);
    old = fFault;
    fFault = fault;
  }
  // The socket changes only when the fault moves into or out of Refused; switching between other
  // faults leaves it open.
  if (old != TSimFault::Refused && fault == TSimFault::Refused) {
    Close();
  } else if (old == TSimFault::Refused && fault != TSimFault::Refused) {
    // Uses the port obtained at construction, so StatusUrl stays valid after the device returns.
    const tcp::endpoint endpoint(asio::ip::make_address(fConfig.address), fPort);
    fListener->RunOnStrand([this, endpoint] { fListener->Open(endpoint); });
  }
}

bool TSimDevice::ApplyCommand(std::string_view parameter) {
  std::lock_guard lock(fMutex);
  return ApplyLocked(parameter);
}

bool TSimDevice::ApplyLocked(std::string_view parameter) {
  const auto command = ParseSimCommand(fTraits, parameter);
  if (!command) {
    ++fCounters.commandsRejected;
    return false;
  }
  ++fCounters.commandsApplied;
  for (std::size_t i = 0; i < fState.relays.size(); ++i) {
    // Bit i stands for relay i + 1, so a mask of 5 selects relays 1 and 3.
    if ((command->relayMask & (1u << i)) == 0) continue;
    if (command->kind == TSimCommand::TKind::Switch) {
      fState.relays[i] = command->on ? TSimRelay::On : TSimRelay::Off;
      // Switching a relay also cancels a pulse not yet reported, while a pulse below leaves the
      // switched state alone.
      fState.pulsing[i] = false;
    } else if (command->kind == TSimCommand::TKind::Pulse) {
      fState.pulsing[i] = true;
    }
  }
  if (command->kind == TSimCommand::TKind::Period) fState.periodSeconds = command->periodSeconds;
  return true;
}

std::string TSimDevice::RenderLocked() {
  // Rendered before the tick advances and the pulses are cleared, so a pulse shows in one document
  // and is gone from the next.
  std::string document = RenderSimDocument(fState);
  ++fState.tick;
  fState.pulsing.assign(fState.pulsing.size(), false);
  return document;
}

std::string TSimDevice::StatusDocument() {
  std::lock_guard lock(fMutex);
  return RenderLocked();
}

std::string TSimDevice::FaultBodyLocked(TSimFault fault) {
  switch (fault) {
    case TSimFault::Empty: return "";
    case TSimFault::Html: return std::string(HtmlPage);
    case TSimFault::Malformed: {
      std::string document = RenderLocked();
      // Half of a 4001-byte document is 2000 bytes, which cuts off the closing tags. The tick has
      // advanced all the same.
      document.resize(document.size() / 2);
      return document;
    }
    // XML allows white space after the root element, so the reply is unusual only in its size.
    case TSimFault::Huge: return RenderLocked() + std::string(HugeBodySize, ' ');
    default: return RenderLocked();
  }
}

TSimReply TSimDevice::Serve(std::string_view method, std::string_view target, std::string_view authorization) {
  const std::size_t question = target.find('?');
  // Without a "?" the position is npos, and the substring is then the whole target.
  const std::string_view path = target.substr(0, question);
  const std::vector<std::string> parameters =
      question == std::string_view::npos ? std::vector<std::string>{} : Split(target.substr(question + 1), '&');

  TSimReply reply;
  // A wrong method or path is answered before the lock is taken, so it changes neither the state
  // nor a counter.
  if (method != "GET") {
    reply.status = 405;
    reply.contentType = "text/plain";
    return reply;
  }
  if (path != "/status.xml") {
    reply.status = 404;
    reply.contentType = "text/plain";
    return reply;
  }

  std::lock_guard lock(fMutex);
  // Credentials are required as soon as either part is configured. They may come in the
  // Authorization header or as a query parameter "a=user:password", which is compared after
  // decoding.
  if (!fConfig.username.empty() || !fConfig.password.empty()) {
    const std::string expected = fConfig.username + ":" + fConfig.password;
    bool authorised = BasicCredentials(authorization) == expected;
    for (const std::string& parameter : parameters)
      if (UrlDecode(parameter) == "a=" + expected) authorised = true;
    if (!authorised) {
      ++fCounters.authFailures;
      reply.status = 401;
      reply.contentType = "text/plain";
      reply.challenge = true;
      return reply;
    }
  }
  // Counted before the faults are looked at, so an authorised request that gets a broken answer is
  // still a poll.
  ++fCounters.polls;

  // A broken device answers, but takes no command.
  switch (fFault) {
    case TSimFault::Http500:
      reply.status = 500;
      reply.contentType = "text/html";
      reply.body = "<html><body>Internal Server Error</body></html>";
      return reply;
    case TSimFault::Empty:
    case TSimFault::Html:
    case TSimFault::Malformed:
    case TSimFault::Huge:
      reply.contentType = fFault == TSimFault::Html ? "text/html" : reply.contentType;
      reply.body = FaultBodyLocked(fFault);
      return reply;
    default: break;
  }
  for (const std::string& parameter : parameters) {
    const std::string decoded = UrlDecode(parameter);
    // Parameters starting with "a=" carry credentials and must not be counted as rejected
    // commands.
    if (!decoded.starts_with("a=")) ApplyLocked(decoded);
  }
  // Rendered after the commands, so the reply already shows their effect.
  reply.body = RenderLocked();
  // Only recorded here; the session waits after Serve has released the lock, so a slow device does
  // not block its other callers.
  if (fFault == TSimFault::Slow) reply.delay = fConfig.slowDelay;
  return reply;
}

long TSimDevice::PushNow(const std::string& serviceUrl) {
  std::string body;
  {
    std::lock_guard lock(fMutex);
    // 0 tells the caller that nothing was sent; the push counter stays unchanged.
    if (fFault == TSimFault::Refused) return 0;
    body = FaultBodyLocked(fFault);
    ++fCounters.pushes;
  }
  // Sent without holding the lock, so polls are still answered while the service takes its time.
  // The state may therefore have changed before the reply's commands are applied.
  const TSimHttpResult result = SimHttpPost(ServiceUrl(serviceUrl, ""), body, fClientOptions);

  std::lock_guard lock(fMutex);
  fLastPushStatus = result.status;
  fLastPushReply = result.body;
  if (result.status != 200) return result.status;
  ++fCounters.pushesAnswered;
  // "set FIN" ends the dialogue; "set a&b" carries commands in the model's syntax.
  const std::string reply = Trim(result.body);
  // For "set a&b" the four characters "set " are cut off, and a and b are applied in turn. A bare
  // "set FIN" applies nothing.
  if (reply.starts_with("set "))
    for (const std::string& command : Split(std::string_view(reply).substr(4), '&'))
      if (command != "FIN") ApplyLocked(command);
  return result.status;
}

long TSimDevice::UploadDataLog(const std::string& serviceUrl, int rows, std::chrono::seconds step) {
  std::string log;
  {
    std::lock_guard lock(fMutex);
    // The first line lies rows steps in the past: three rows of 60 seconds fall 180, 120 and 60
    // seconds before now. A model without a data log makes this throw before anything is sent.
    log = BuildSimDataLog(fState, rows, std::chrono::system_clock::now() - step * rows, step);
  }
  std::string target = fConfig.uid;
  // The path carries the uid without its colons, so "00:11:22" would become "001122".
  std::erase(target, ':');
  // Works on a copy, so the CSV content type does not carry over to later pushes.
  TSimHttpOptions options = fClientOptions;
  options.contentType = "text/csv";
  const TSimHttpResult result = SimHttpPost(ServiceUrl(serviceUrl, target), log, options);
  if (result.status == 200) {
    std::lock_guard lock(fMutex);
    ++fCounters.uploads;
  }
  return result.status;
}
