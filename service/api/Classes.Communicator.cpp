/*
 * Runs up to three HTTP servers on one shared thread pool and turns their requests into REST
 * answers, device input or service commands. HandleCommand picks the path by method; it either
 * fills the response at once and returns empty work, or returns work that a worker runs later,
 * wrapped by Guarded so that a failure there still becomes an answer. The servers are rebound when
 * the machine's addresses change, under fServersLock, which SetActive takes too. The pool and the
 * router must outlive the servers, whose handlers use them, and the address watcher must go before
 * them.
 */
#include "api/Classes.Communicator.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/Classes.Router.h"
#include "firebird/Firebird.h"
#include "framework/Classes.CommResponse.h"
#include "framework/Classes.DeviceInput.h"
#include "framework/Classes.FailureStatus.h"
#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/IPChangeNotify.h"
#include "vask/AppUtils.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

constexpr const char* Loopback = "127.0.0.1";

// Replaces each "%s" with the next argument in one pass, so a "%s" inside an argument is not
// expanded again. When the arguments run out, the remaining "%s" stay as text: "%s of %s" with
// only "a" gives "a of %s".
std::string Format(const char* pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && arg != args.end()) {
      out += *arg++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The value of one hex digit in either case, or -1 for any other character: 'b' and 'B' both give
// 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" to its byte; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters is copied as it
    // is. "%2B" gives 2 * 16 + 11 = 43, which is "+".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Form parameters as one text: split at "&", "+" read as a blank, each piece percent-decoded and ended by
// CR LF. A trailing "&" adds no empty line.
void AppendParams(std::string_view raw, std::string& text) {
  // For "a=1&b=2&" the pieces start at 0 and 4; after the second one i is 8, the size, and the
  // loop ends. An empty piece between two "&" does add an empty line.
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string piece(raw.substr(i, j - i));
    for (char& c : piece)
      if (c == '+') c = ' ';
    // Decoding follows the replacement of "+", so that an encoded plus survives: "a%2Bb+c" becomes
    // "a+b c", not "a b c".
    text += PercentDecode(piece);
    text += "\r\n";
    i = j + 1;
  }
}

bool IsFormContent(std::string_view contentType) {
  // Anything after a semicolon, such as a charset, is left out of the comparison; without a
  // semicolon find gives npos and substr takes the whole text.
  const auto semicolon = contentType.find(';');
  return SameTextAscii(Trim(contentType.substr(0, semicolon)), "application/x-www-form-urlencoded");
}

// The content of a REST request: the decoded parameters of a form-encoded body followed by those of the
// query string. The front end sends a PUT's JSON form-encoded for this reason.
std::string RequestParamsText(const THttpRequestInfo& request) {
  std::string text;
  if (IsFormContent(request.ContentType)) AppendParams(request.Body, text);
  AppendParams(request.Query(), text);
  return text;
}

// Starts from a fresh response, so headers, content and lane set earlier are dropped. Whatever
// should go out with the status has to be set after this call.
void SetStatus(THttpResponseInfo& response, int code) {
  response = THttpResponseInfo{};
  response.ResponseNo = code;
}

}  // namespace

TVaskKestroCommunicatorOptions TVaskKestroCommunicatorOptions::Defaults() {
  TVaskKestroCommunicatorOptions options;
  options.CertFolder = AppPath();
  options.LocalAddresses = [] {
    std::vector<std::string> list;
    ResolveHostAddresses("localhost", list);
    return list;
  };
  // The watcher is handed out as shared_ptr<void>, so its holder needs no knowledge of the type;
  // releasing the last reference still destroys it as what it is.
  options.WatchAddressChanges = [](std::function<void()> onChange) -> std::shared_ptr<void> {
    auto watcher = std::make_shared<TWaitForIPChangeThread>(std::move(onChange));
    watcher->Start();
    return watcher;
  };
  return options;
}

TVaskKestroCommunicator::TVaskKestroCommunicator(TVaskKestroCommunicatorOptions options)
    : fOptions(std::move(options)) {
  // The certificates first: a start that cannot succeed says so at once, not after the wait for addresses.
  const std::string cert = fOptions.CertFolder;
  // The folder and the file names are joined as they stand, with no separator put between them.
  // The long-work thread count comes from the options when above 0, else from the settings, else
  // it is 2.
  fPool = std::make_unique<THttpServerPool>(
      fOptions.IoThreads,
      THttpTlsFiles{cert + TVaskKestroSettings::SSLKeyFile, cert + TVaskKestroSettings::SSLCertFile,
                    cert + TVaskKestroSettings::SSLRootCertFile, TVaskKestroSettings::SSLCertPassword},
      fOptions.Threads,
      fOptions.LongThreads > 0               ? fOptions.LongThreads
      : TVaskKestroServiceRegistry::Settings ? TVaskKestroServiceRegistry::Settings->LongWorkThreads()
                                             : 2u);

  // Calling an empty std::function throws, so a missing address source gets the default one. A
  // missing WatchAddressChanges gets none: addresses are then not watched.
  if (!fOptions.LocalAddresses) fOptions.LocalAddresses = TVaskKestroCommunicatorOptions::Defaults().LocalAddresses;
  // With one address or none the start pauses once for AddressWait and then goes on whatever it
  // finds; BindAndListen asks for the addresses again, so those that came up meanwhile are used.
  if (fOptions.LocalAddresses().size() <= 1) std::this_thread::sleep_for(fOptions.AddressWait);

  // The router has to exist before the first server listens, because a request can arrive as soon
  // as it does.
  fRouter = std::make_unique<TVaskKestroRouter>();

  // The registry's settings must be in place before a communicator is built: the ports are read
  // from them here.
  const auto& settings = *TVaskKestroServiceRegistry::Settings;
  const bool useSSL = TVaskKestroServiceRegistry::UseSSL;
  const std::uint16_t defaultPort = settings.ServerDefaultPort();
  const std::uint16_t secondaryPort = settings.ServerSecondaryPort();
  const std::uint16_t internalPort = TVaskKestroSettings::ServerInternalPort();

  // Servers listen as soon as they are bound; a failure later in this constructor stops the ones started.
  try {
    fHttpServer = CreateServer("HTTPServer", useSSL ? "https" : "http", defaultPort, useSSL, true);
    BindAndListen(*fHttpServer, fHttpServer->Scheme);
    // Port 0 means no secondary server. One equal to the default port is left out as well, since
    // the default server already holds that port. This server speaks plain HTTP even when the
    // default one uses TLS.
    if (secondaryPort != 0 && secondaryPort != defaultPort) {
      fAltHttpServer = CreateServer("AltHTTPServer", "http", secondaryPort, false, false);
      BindAndListen(*fAltHttpServer, fAltHttpServer->Scheme);
    }
    fPrivHttpServer = CreateServer("PrivHTTPServer", "https", internalPort, true, true);
    BindAndListen(*fPrivHttpServer, fPrivHttpServer->Scheme);
    // Watching starts last, since its callback walks over all the servers.
    if (fOptions.WatchAddressChanges) fIPChgThread = fOptions.WatchAddressChanges([this] { HandleIPChange(); });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the order is kept by hand
    // here: first the watcher, whose callback uses the servers, then the servers.
    fIPChgThread.reset();
    fHttpServer.reset();
    fAltHttpServer.reset();
    fPrivHttpServer.reset();
    throw;
  }
}

TVaskKestroCommunicator::~TVaskKestroCommunicator() {
  // The watcher goes first, so that an address change cannot make a server listen again while they
  // are being shut down.
  fIPChgThread.reset();
  // Stop accepting everywhere first, then wait for each server's connections.
  for (auto* server : {fHttpServer.get(), fAltHttpServer.get(), fPrivHttpServer.get()})
    if (server != nullptr) server->Server->StopListening();
  fHttpServer.reset();
  fAltHttpServer.reset();
  fPrivHttpServer.reset();
  // Requests still running use the router, and the servers hold a reference to the pool, so these
  // two go only after the last server.
  fRouter.reset();
  fPool.reset();
}

// Builds a server without opening its port; BindAndListen does that. The handler captures this, so
// a server must not outlive the communicator.
std::unique_ptr<TVaskKestroCommunicator::TServer> TVaskKestroCommunicator::CreateServer(const std::string& aName,
                                                                                        const std::string& aScheme,
                                                                                        std::uint16_t aPort, bool aTls,
                                                                                        bool aKeepAlive) {
  auto server = std::make_unique<TServer>();
  server->Name = aName;
  server->Scheme = aScheme;
  server->Port = aPort;
  THttpServerConfig config;
  config.Name = aName;
  config.Tls = aTls;
  config.KeepAlive = aKeepAlive;
  config.ReadTimeout = std::chrono::milliseconds(10000);
  // Data logs that devices upload (POST to a path longer than "/") are streamed to a file.
  config.IsUpload = [](const std::string& method, const std::string& path) {
    // "/" alone has length 1 and is no upload; "/A1" has length 3 and is. HandleDeviceInput
    // divides POSTs at the same length, so the two conditions must change together.
    return method == "POST" && path.size() >= 2;
  };
  server->Server = std::make_unique<THttpServer>(
      *fPool, std::move(config),
      [this](const THttpRequestInfo& rq, THttpResponseInfo& rs) { return HandleCommand(rq, rs); });
  return server;
}

void TVaskKestroCommunicator::BindAndListen(TServer& aServer, const std::string& aLabel) {
  std::string bound;
  // Fills the bindings that Listen uses below and that later rebinds start from; the addresses are
  // logged only when it returns true.
  if (SetServerBindings(aServer.Bindings, aServer.Port, fOptions.LocalAddresses(), bound))
    TVaskKestroShortcut::SystemLog(Format("Server is listening at (%s): %s", {aLabel, bound}), true, llInfo);
  // Each address fails on its own: one that cannot be opened is logged and the others go on
  // serving, unless it is the loopback address.
  for (const auto& failure : aServer.Server->Listen(aServer.Bindings)) {
    const std::string text =
        aServer.Name + " cannot listen at " + failure.IP + ":" + std::to_string(aServer.Port) + ": " + failure.Message;
    TVaskKestroShortcut::SystemLog(text, true, llError);
    // Without loopback the control panel cannot reach the service: that is no start.
    if (failure.IP == Loopback) throw std::runtime_error(text);
  }
}

// Null for a server that was not created, as the secondary one may not be; callers have to check.
TVaskKestroCommunicator::TServer* TVaskKestroCommunicator::ServerOf(TVaskKestroServerKind aKind) const {
  switch (aKind) {
    case TVaskKestroServerKind::skDefault: return fHttpServer.get();
    case TVaskKestroServerKind::skSecondary: return fAltHttpServer.get();
    case TVaskKestroServerKind::skInternal: return fPrivHttpServer.get();
  }
  return nullptr;
}

// Speaks for the default server alone; the other two may be listening or not.
bool TVaskKestroCommunicator::Active() const { return fHttpServer && fHttpServer->Server->Listening(); }

void TVaskKestroCommunicator::SetActive(bool aActive) {
  // Keeps the switch from running in the middle of a rebind. Only the default server is switched,
  // and a call that asks for the state it already has does nothing.
  std::lock_guard lock(fServersLock);
  if (!fHttpServer || aActive == fHttpServer->Server->Listening()) return;
  if (aActive)
    fHttpServer->Server->Listen(fHttpServer->Bindings);
  else
    fHttpServer->Server->StopListening();
}

std::uint16_t TVaskKestroCommunicator::Port(TVaskKestroServerKind aKind) const {
  const TServer* server = ServerOf(aKind);
  // 0 when there is no such server.
  return server == nullptr ? 0 : server->Server->Port();
}

std::vector<std::string> TVaskKestroCommunicator::Endpoints(TVaskKestroServerKind aKind) const {
  const TServer* server = ServerOf(aKind);
  return server == nullptr ? std::vector<std::string>{} : server->Server->Endpoints();
}

void TVaskKestroCommunicator::HandleIPChange() {
  // Held for the whole round, so SetActive cannot start or stop the default server between the
  // steps below.
  std::lock_guard lock(fServersLock);
  for (TServer* server : {fHttpServer.get(), fAltHttpServer.get(), fPrivHttpServer.get()}) {
    // A server that is off (a failed rebind left it so) stays off until the next start.
    if (server == nullptr || !server->Server->Listening()) continue;
    // Declared outside the try so that the handler can tell which step failed. Each server has its
    // own try, so a failure in one does not keep the next from being rebound.
    std::string phase;
    try {
      phase = "Stop listening";
      // From here until Listen succeeds the server is off. If a step in between throws, it stays
      // off, and later address changes pass it over.
      server->Server->StopListening();
      phase = "set bindings";
      std::string bound;
      const bool rebuilt = SetServerBindings(server->Bindings, server->Port, fOptions.LocalAddresses(), bound);
      phase = "logging";
      if (rebuilt)
        TVaskKestroShortcut::SystemLog(Format("Server is listening at (%s): %s", {server->Name, bound}), true, llInfo);
      phase = "active = true";
      for (const auto& failure : server->Server->Listen(server->Bindings)) {
        const std::string text = "cannot listen at " + failure.IP + ": " + failure.Message;
        // Losing loopback is handled as a failure of the whole server and goes to the handler
        // below; any other address is only logged and the loop continues.
        if (failure.IP == Loopback) throw std::runtime_error(text);
        TVaskKestroShortcut::SystemLog("OnIPChange Error: " + server->Name + ": " + text, true, llError);
      }
    } catch (const std::exception& e) {
      if (server == fHttpServer.get())
        TVaskKestroShortcut::SystemLog("OnIPChange Error phase [" + phase + "]: HTTPServer: " + e.what(), true,
                                       llError);
      else
        TVaskKestroShortcut::SystemLog("OnIPChange Error: " + server->Name + ": " + e.what(), true, llError);
    }
  }
}

// Empty work means that aResponse already holds the answer; otherwise the returned work fills a
// response later. The catch covers only what runs during this call, which is why deferred work
// goes through Guarded. TRACE carries the service commands, and methods not named here get 405.
THttpWork TVaskKestroCommunicator::HandleCommand(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse) {
  try {
    const std::string& method = aRequest.Method;
    if (method == "GET" || method == "PUT" || method == "DELETE") return HandleRESTRequest(aRequest, aResponse);
    // Device input is always left to a worker. The work refers to aRequest, which therefore has to
    // live until the work is done.
    if (method == "POST")
      return Guarded(aRequest,
                     [this, &aRequest](THttpResponseInfo& response) { HandleDeviceInput(aRequest, response); });
    if (method == "TRACE")
      HandleServiceCommand(aRequest, aResponse);
    else
      SetStatus(aResponse, 405);
  } catch (const std::exception& e) {
    AnswerUnhandled(aRequest, aResponse, e);
  }
  return {};
}

void TVaskKestroCommunicator::AnswerUnhandled(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse,
                                              const std::exception& aError) {
  // Only Unavailable is named here, with 500 as the fallback; AnswerRESTRequest also names bad
  // requests and locks, for failures raised while a request is processed.
  SetStatus(aResponse, FailureStatusCode(aError, {TVaskKestroFailure::Unavailable}, 500));
  TVaskKestroShortcut::SystemLog(
      Format("Unhandled exception! Method %s; URI: %s; %s", {aRequest.Method, aRequest.Path(), aError.what()}), true,
      llError);
}

THttpWork TVaskKestroCommunicator::Guarded(const THttpRequestInfo& aRequest, THttpWork aWork) {
  // The work runs after HandleCommand has returned, out of reach of its catch, so the same
  // handling is put around it here.
  return [this, &aRequest, work = std::move(aWork)](THttpResponseInfo& response) {
    try {
      work(response);
    } catch (const std::exception& e) {
      AnswerUnhandled(aRequest, response, e);
    }
  };
}

bool TVaskKestroCommunicator::RestReady() const {
  // The order matters: the router is checked for null before it is asked whether it is active. A
  // true result also means that ModelDictionary may be dereferenced.
  return TVaskKestroServiceRegistry::ServiceReady && fRouter && fRouter->Active() &&
         TVaskKestroServiceRegistry::ModelDictionary;
}

// Parsed here, on the I/O thread, once: a GET that reads memory is answered at once, anything else is parsed
// work for a worker.
THttpWork TVaskKestroCommunicator::HandleRESTRequest(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse) {
  if (!RestReady()) {
    SetStatus(aResponse, 503);
    return {};
  }
  const std::set<std::string>& models = *TVaskKestroServiceRegistry::ModelDictionary;
  std::string path = PercentDecode(aRequest.Path());
  std::shared_ptr<const TVaskKestroRouterRequest> request = TVaskKestroRouterRequest::Deserialize(
      path, TVaskKestroRouterRequestTypeUtils::MethodToRRTType(aRequest.Method), RequestParamsText(aRequest),
      [&](const std::string& segment) { return models.contains(segment); }, false, aRequest.RawHeaders);
  // Both a path that gives no request and one that names an unknown model get 400, before any
  // worker is taken.
  if (!request || !models.contains(request->Model())) {
    SetStatus(aResponse, 400);
    return {};
  }
  // This runs on the I/O thread, so only answers that need no waiting may take this way. Other
  // methods go to a worker even when they would be quick.
  if (request->Type() == rrtGET && fRouter->AnswersCheaplyFromMemory(*request)) {
    AnswerRESTRequest(path, *request, aResponse);
    return {};
  }
  // Set before the work is returned, so that the pool can choose between its ordinary and its
  // long-work threads.
  if (fRouter->LongWork(*request)) aResponse.Lane = THttpLane::Long;
  // The locals of this call are gone when a worker runs the work, so the path, the parsed request
  // and the client's stop token are carried inside it.
  return Guarded(aRequest, [this, path = std::move(path), request = std::move(request),
                            gone = aRequest.ClientGone](THttpResponseInfo& response) {
    // The service may have begun to stop while the request waited for a worker.
    if (!RestReady()) return SetStatus(response, 503);
    // A client that leaves takes the statements of its reading with it: nobody would read what they find. A write
    // goes on: its client cannot tell whether it landed, and landing is what it asked for.
    TFbCancellation cancellation;
    const bool reading = request->Type() == rrtGET;
    // A write gets an empty token, which never fires. If the client left while the request was
    // waiting, the callback runs right here, before the first statement. The three objects are
    // destroyed in reverse order, so the callback is unregistered before the cancellation it
    // refers to is gone.
    const std::stop_callback leaving(reading ? gone : std::stop_token(), [&cancellation] { cancellation.Cancel(); });
    const TFbCancellation::TScope scope(cancellation);
    AnswerRESTRequest(path, *request, response);
  });
}

// Called on the I/O thread for answers from memory and on a worker for the rest. Failures are
// turned into a status and logged here, so they do not reach AnswerUnhandled.
void TVaskKestroCommunicator::AnswerRESTRequest(const std::string& aPath, const TVaskKestroRouterRequest& aRequest,
                                                THttpResponseInfo& aResponse) {
  aResponse.CharSet = "utf-8";
  aResponse.ResponseNo = 200;
  aResponse.ContentType = "application/json; charset=utf-8";
  aResponse.ContentEncoding = "utf-8";
  try {
    const PVaskKestroSharedResponse response = fRouter->ProcessRequest(aRequest);
    // SetStatus also drops the JSON headers set above, so a 404 or a failure goes out without
    // them.
    if (!response) return SetStatus(aResponse, 404);
    // An empty body leaves SharedContent unset; the answer is then the status with the headers set
    // above.
    aResponse.ResponseNo = response->ResponseCode();
    // The body stays where it was built (a cached answer may be sent to many clients at once) and lives as
    // long as the answer is being sent.
    if (!response->ResponseContent().empty())
      aResponse.SharedContent = std::shared_ptr<const std::string>(response, &response->ResponseContent());
  } catch (const std::exception& e) {
    // A database that cannot be reached or did not answer in time is no error of the request: 503, which
    // clients try again.
    SetStatus(
        aResponse,
        FailureStatusCode(
            e, {TVaskKestroFailure::BadRequest, TVaskKestroFailure::Unavailable, TVaskKestroFailure::Locked}, 500));
    TVaskKestroShortcut::SystemLog(Format("Exception when processing request: %s. %s", {aPath, e.what()}), true,
                                   llError);
  }
}

void TVaskKestroCommunicator::HandleDeviceInput(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse) {
  // The checks run from the service to the request: not ready gives 503 even when the body is
  // missing, and a missing body gives 422 before the absence of a device handler gives 501.
  if (!TVaskKestroServiceRegistry::ServiceReady) return SetStatus(aResponse, 503);
  if (!aRequest.HasBody) return SetStatus(aResponse, 422);
  IVaskKestroDeviceInput* devices = TVaskKestroServiceRegistry::DeviceInput;
  if (devices == nullptr) return SetStatus(aResponse, 501);

  const std::string path = aRequest.Path();
  // A POST to "/" is a status report, read from memory and answered with text; a longer path is an
  // upload, answered with a status alone.
  if (path.size() < 2) {
    std::istringstream stream(aRequest.Body);
    const auto response = devices->ProcessControllerStatusInput(stream);
    if (!response) return;  // the device is not registered: the server's default answer
    aResponse.ContentType = "text/html";
    aResponse.ResponseNo = response->ResponseCode();
    aResponse.ContentText = response->ResponseContent() + "\r\n";
    return;
  }
  std::unique_ptr<std::istream> stream;
  // An upload that was streamed to disk is read from its file, in binary mode so that its bytes
  // arrive unchanged; otherwise the body is in memory.
  if (aRequest.BodyFile.empty())
    stream = std::make_unique<std::istringstream>(aRequest.Body);
  else
    stream = std::make_unique<std::ifstream>(aRequest.BodyFile, std::ios::binary);
  // The path goes in without its leading slash: "/A1" becomes "A1". A null result leaves the
  // server's default answer, as above.
  const auto response = devices->ProcessControllerStatusInput(*stream, path.substr(1));
  if (response) SetStatus(aResponse, response->ResponseCode());
}

void TVaskKestroCommunicator::HandleServiceCommand(const THttpRequestInfo& aRequest, THttpResponseInfo& aResponse) {
  // Restarting the service is the local control panel's business only.
  if (!aRequest.FromLoopback) return SetStatus(aResponse, 403);
  const std::string path = aRequest.Path();
  // Paths are compared exactly, case and spelling included, so the sender has to use the same
  // text.
  if (path == "/reboot") {
    // Called before the answer is set, so the callback has to return for the client to get its
    // 200.
    if (fOptions.Reboot) fOptions.Reboot();
    SetStatus(aResponse, 200);
  } else if (path == "/reloadcontrolersettings") {
    // No status is set on this branch: the server's default answer goes out.
    if (TVaskKestroServiceRegistry::Settings) TVaskKestroServiceRegistry::Settings->ReloadControllerSettings();
  } else {
    SetStatus(aResponse, 400);
  }
}
