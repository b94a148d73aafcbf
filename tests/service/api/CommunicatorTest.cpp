// The service's HTTP front over real sockets: a communicator on free loopback ports with test certificates,
// the settings collection of a fresh database behind it, driven by libcurl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <ranges>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DatabaseAndCertificates.h"
#include "HttpClient.h"
#include "api/Classes.Communicator.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.DeviceInput.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Settings.h"
#include "framework/Network.h"
#include "vask/Classes.Settings.h"

namespace {

using testsupport::Http;
using testsupport::HttpCall;
using testsupport::HttpReply;

// The settings collection with a PUT that shows what reached it: the content in brackets, or a failure the
// content asks for. A PUT with content "wait" blocks until the test releases it; one with "long" too, and it is
// long work. A GET of a child ("/setting/test/x") runs a statement of a minute and records how it ended.
class TEchoSettings : public TVaskKestroSettingsCollection {
 public:
  // Static, because the registry owns the collection and the tests reach it only through HTTP. A
  // test points these at latches on its own stack before it sends "wait" or "long", and must let
  // those requests finish before it returns.
  static inline std::latch* Entered = nullptr;
  static inline std::latch* Release = nullptr;
  static inline std::atomic<int> LongEntered{0};
  // A promise takes one value, so a test may send just one GET of a child for each promise it sets
  // here.
  static inline std::promise<std::string>* StatementEnded = nullptr;

  // The communicator asks this to choose the workers for a request. Content carries a line end
  // after each parameter, so a body of "long" is compared as "long\r\n".
  bool LongWork(const TVaskKestroRouterRequest& aRequest) const override { return aRequest.Content() == "long\r\n"; }

 protected:
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override {
    const std::string& content = aRequest.Content();
    // The two exception types become different statuses: invalid_argument is answered with 400,
    // any other error such as this runtime_error with 500.
    if (content == "argument\r\n") throw std::invalid_argument("bad argument");
    if (content == "failure\r\n") throw std::runtime_error("failure");
    if (content == "wait\r\n" || content == "long\r\n") {
      if (content == "long\r\n") ++LongEntered;
      Entered->count_down();
      // Holds the worker thread itself, which is how a test keeps a lane busy. Once released, the
      // latch stays open and later requests pass straight through.
      Release->wait();
    }
    // The brackets make line ends and empty content visible in the reply.
    return NewResponse(201, "[" + content + "]");
  }

  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override {
    // Without a child the real collection answers, so a GET of "/setting" still tests its true
    // output.
    if (aRequest.ChildRequest() == nullptr) return TVaskKestroSettingsCollection::ProcessGETRequest(aRequest);
    std::string outcome = "ran to its end";
    try {
      auto query = Database().CreateQuery(TVaskKestroDatabase::TWork::Report);
      // CAST('NOW' AS TIMESTAMP) is evaluated anew in each turn of the loop, whereas
      // CURRENT_TIMESTAMP would stand still within the statement and the loop would never end. The
      // single row comes after the loop, so nothing can be fetched before the minute is over.
      query->SetSQL(
          "EXECUTE BLOCK RETURNS (n BIGINT) AS DECLARE since TIMESTAMP; BEGIN since = CAST('NOW' AS TIMESTAMP); "
          "n = 0; WHILE (DATEDIFF(SECOND FROM since TO CAST('NOW' AS TIMESTAMP)) < 60) DO n = n + 1; SUSPEND; END");
      // Counted down before Open, which blocks for as long as the statement runs; the test
      // therefore still has to allow a moment for it to start.
      Entered->count_down();
      query->Open();
    } catch (const std::exception& e) {
      // Any other error is passed on as its text, so the comparison in the test shows what
      // happened instead of a cancellation.
      outcome = FbUnavailable(e) ? "cancelled" : e.what();
    }
    // Set after the catch, so the waiting test gets a value whether the statement finished or
    // failed.
    StatementEnded->set_value(outcome);
    return NewResponse(200, "[]");
  }
};

// A device layer that records what it was handed and answers as told.
class TFakeDevices : public IVaskKestroDeviceInput {
 public:
  std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream) override {
    std::lock_guard lock(fLock);
    fBody = Read(aStream);
    // A mark that no upload target in these tests equals, so a test can tell which of the two
    // overloads was called.
    fTarget = "(push)";
    // Without a prepared reply the null pointer tells the handler that there is nothing to send
    // back.
    return fPushReply ? NewResponse(fPushReply->first, fPushReply->second) : nullptr;
  }
  std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream,
                                                                        const std::string& aTarget) override {
    std::lock_guard lock(fLock);
    fBody = Read(aStream);
    fTarget = aTarget;
    return NewResponse(fUploadCode);
  }
  static std::string Read(std::istream& s) {
    std::ostringstream out;
    // An empty stream sets the fail bit of out, but str() still returns the empty string wanted
    // here.
    out << s.rdbuf();
    return out.str();
  }

  std::mutex fLock;
  std::string fBody;
  std::string fTarget;
  std::optional<std::pair<int, std::string>> fPushReply;
  int fUploadCode = 200;
};

// A port nothing listens on right now.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back.
  // The socket is closed again without listening, which lets the communicator bind the same
  // number.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// SetUp fills the service registry but starts no server: each test first changes the settings,
// flags or addresses it needs and then calls Start, since several of them are read while the
// communicator is built.
class Communicator : public testsupport::TestDatabaseAndCertificatesSuite {
 protected:
  void SetUp() override {
    auto settings = std::make_unique<TVaskKestroSettings>();
    settings->SetSaveOnDestroy(false);
    settings->SetDBServer("");
    settings->SetDBPath(db->Path());
    settings->SetDBUser(testsupport::TestDatabase::User);
    settings->SetDBPass("");
    // Port 0 lets the system choose the default server's port, which Port(kind) reports
    // afterwards. For the secondary server 0 means that there is none.
    settings->SetServerDefaultPort(0);
    settings->SetServerSecondaryPort(0);
    TVaskKestroServiceRegistry::Settings.reset(std::move(settings));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    TVaskKestroServiceRegistry::SettingsCollection.reset(TVaskKestroBaseCollection::New<TEchoSettings>());
    TVaskKestroServiceRegistry::Collections = {TVaskKestroServiceRegistry::SettingsCollection.get()};
    // Both lists hold plain pointers to the collection that the registry owns, so TearDown clears
    // them before it destroys the collection.
    TVaskKestroServiceRegistry::RoutedCollections = {TVaskKestroServiceRegistry::SettingsCollection.get()};
    // A name in this set without a routed collection, such as "itemsdata", gives 404, while a name
    // outside it gives 400.
    TVaskKestroServiceRegistry::ModelDictionary =
        std::make_unique<std::set<std::string>>(std::set<std::string>{"setting", "itemsdata", "test"});
    TVaskKestroServiceRegistry::ServiceReady = true;
    TVaskKestroServiceRegistry::UseSSL = true;
    TVaskKestroServiceRegistry::DeviceInput = nullptr;
  }

  void TearDown() override {
    // Goes first: destroying the communicator waits for requests in progress, so no worker still
    // uses the registry while the rest is taken down.
    fCommunicator.reset();
    TVaskKestroServiceRegistry::DeviceInput = nullptr;
    TVaskKestroServiceRegistry::ServiceReady = false;
    TVaskKestroServiceRegistry::ModelDictionary.reset();
    TVaskKestroServiceRegistry::Collections.clear();
    TVaskKestroServiceRegistry::RoutedCollections.clear();
    TVaskKestroServiceRegistry::SettingsCollection.reset();
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }

  TVaskKestroCommunicatorOptions Options() {
    TVaskKestroCommunicatorOptions options;
    options.CertFolder = certs->Str() + "/";
    // Asked again after an address change, so a test can alter fAddresses while the servers run;
    // the lock covers that change.
    options.LocalAddresses = [this] {
      std::lock_guard lock(fAddressLock);
      return fAddresses;
    };
    // Keeps the callback instead of watching the machine's network, so a test decides when an
    // address change happens. There is no watch to hold, hence the null pointer.
    options.WatchAddressChanges = [this](std::function<void()> onChange) -> std::shared_ptr<void> {
      fOnAddressChange = std::move(onChange);
      return nullptr;
    };
    options.AddressWait = std::chrono::milliseconds(0);
    // Counts the reboots asked for, so a TRACE of "/reboot" can be tested without restarting the
    // machine.
    options.Reboot = [this] { ++fReboots; };
    options.Threads = 4;
    return options;
  }
  void Start() { fCommunicator = std::make_unique<TVaskKestroCommunicator>(Options()); }

  std::string Url(const std::string& path, TVaskKestroServerKind kind = TVaskKestroServerKind::skDefault,
                  const std::string& scheme = "https", const std::string& host = "127.0.0.1") {
    // The port is looked up at each call, so the communicator must exist: a test that destroys it
    // while still sending requests has to build its URL beforehand.
    return scheme + "://" + host + ":" + std::to_string(fCommunicator->Port(kind)) + path;
  }

  testsupport::TempDir fDataDir;
  // Declared after fDataDir, whose path it needs; members are destroyed in reverse order, so the
  // variable is restored before the folder goes.
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDataDir.Str()};
  testsupport::ScopedEnv fInternalPort{"KORVANE_INTERNAL_PORT", "0"};
  std::mutex fAddressLock;
  std::vector<std::string> fAddresses{"127.0.0.1"};  // guarded by fAddressLock
  std::function<void()> fOnAddressChange;
  std::atomic<int> fReboots{0};
  // Declared last and so destroyed first, because its callbacks use the members above.
  std::unique_ptr<TVaskKestroCommunicator> fCommunicator;
};

struct Case {
  const char* Name;
  HttpCall Call;  // Url holds the path
  long Status;
  std::string Body;  // expected exactly, unless empty
};

// Lets a failed expectation print the name of the case.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.Name; }

const std::string Form = "Content-Type: application/x-www-form-urlencoded";

// Every answer of the handler that depends on the request alone.
TEST_F(Communicator, AnswersEachRequestWithItsStatus) {
  Start();
  // Content is one decoded parameter per line, those of the body before those of the query: body
  // "a=1&b=%26" with "?x=1" becomes a=1, b=& and x=1, each ended by CR LF. A parameter without an
  // equals sign is a line by itself, and a plus sign decodes to a space. A JSON body adds nothing,
  // so just x=1 remains.
  const std::vector<Case> cases = {
      {"GetServesTheCollection", {"GET", "/setting"}, 200, ""},
      {"UnknownModel", {"GET", "/nosuchmodel"}, 400, ""},
      {"ModelNamesAreCaseSensitive", {"GET", "/Setting"}, 400, ""},
      {"GrammarError", {"GET", "/set,ting"}, 400, ""},
      {"LoneSlash", {"GET", "/"}, 400, ""},
      {"ModelWithoutRoute", {"GET", "/itemsdata"}, 404, ""},
      {"PercentEncodedPath", {"GET", "/set%74ing"}, 200, ""},
      {"FormBodyIsTheContent",
       {"PUT", "/setting", R"(%7B%22a%22%3A%22b+c%22%7D)", {Form}},
       201,
       "[{\"a\":\"b c\"}\r\n]"},
      {"FormBodyThenQuery", {"PUT", "/setting?x=1", "a=1&b=%26", {Form}}, 201, "[a=1\r\nb=&\r\nx=1\r\n]"},
      {"OtherBodyIsNotTheContent",
       {"PUT", "/setting?x=1", "{\"a\":1}", {"Content-Type: application/json"}},
       201,
       "[x=1\r\n]"},
      {"ArgumentErrorOfTheCollection", {"PUT", "/setting", "argument", {Form}}, 400, ""},
      {"OtherErrorOfTheCollection", {"PUT", "/setting", "failure", {Form}}, 500, ""},
      {"Head", {"HEAD", "/setting"}, 405, ""},
      {"Options", {"OPTIONS", "/setting"}, 405, ""},
      {"PostWithoutBody", {"POST", "/"}, 422, ""},
      {"PostWithoutDeviceLayer", {"POST", "/", "<Monitor/>"}, 501, ""},
      {"TraceReload", {"TRACE", "/reloadcontrolersettings"}, 200, ""},
      {"TraceIsCaseSensitive", {"TRACE", "/REBOOT"}, 400, ""},
      {"TraceUnknown", {"TRACE", "/restart"}, 400, ""},
  };
  for (const auto& c : cases) {
    // A copy, since the table holds bare paths and the port is known only once the server runs.
    HttpCall call = c.Call;
    call.Url = Url(c.Call.Url);
    const HttpReply reply = Http(call);
    EXPECT_EQ(reply.Status, c.Status) << c << " " << reply.Error;
    if (!c.Body.empty()) {
      EXPECT_EQ(reply.Body, c.Body) << c;
    }
  }
  // "/REBOOT" in capitals must be refused without rebooting, so the status alone would not be
  // enough.
  EXPECT_EQ(fReboots, 0);
}

TEST_F(Communicator, RestAnswersCarryJsonHeaders) {
  Start();
  const HttpReply reply = Http("GET", Url("/setting?ignored=1"));
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(reply.Headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.Headers.at("content-encoding"), "utf-8");
  EXPECT_NE(reply.Body.find("DB_VERSION"), std::string::npos) << reply.Body;
  // The query string never reaches the grammar: the same answer as without it.
  EXPECT_EQ(Http("GET", Url("/setting")).Body, reply.Body);
}

// A cached answer is sent from the cache's own copy: every client gets it whole, also when the cache drops it
// while it is being sent.
TEST_F(Communicator, ServesCachedAnswersWholeWhileTheCacheDropsThem) {
  TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
  Start();
  auto& settings = *TVaskKestroServiceRegistry::SettingsCollection;
  const HttpReply first = Http("GET", Url("/setting"));
  ASSERT_EQ(first.Status, 200) << first.Error;
  // One entry shows that the answer was cached, so the requests below can meet the cache and not
  // just the database.
  EXPECT_EQ(settings.CachedResponseCountForTest(), 1u);

  std::atomic<bool> done{false};
  // Clears without a pause, so entries vanish at any point of a reply. A client may get a cached
  // or a newly built answer, and both must equal the first one.
  std::thread clearing([&] {
    while (!done) settings.ClearResponseCache();
  });
  // One list per client thread, so the threads share no container they write to and need no lock:
  // 4 clients with 20 requests each make 80 replies to check.
  std::vector<std::vector<HttpReply>> replies(4);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < replies.size(); ++c)
    clients.emplace_back([&, c] {
      testsupport::HttpClient client;
      for (int i = 0; i < 20; ++i) replies[c].push_back(client.Do({"GET", Url("/setting")}));
    });
  for (auto& client : clients) client.join();
  // The clearing goes on until the last client is done, so no reply is sent without it running.
  done = true;
  clearing.join();
  for (const auto& reply : std::views::join(replies)) {
    EXPECT_EQ(reply.Status, 200) << reply.Error;
    EXPECT_EQ(reply.Body, first.Body);
    // A length that matches the first body rules out a reply cut short along with its header.
    EXPECT_EQ(reply.Headers.at("content-length"), std::to_string(first.Body.size()));
    EXPECT_EQ(reply.Headers.at("content-type"), "application/json; charset=utf-8");
  }
}

TEST_F(Communicator, NotReadyRefusesRestAndDevicesButTakesServiceCommands) {
  TVaskKestroServiceRegistry::ServiceReady = false;
  Start();
  EXPECT_EQ(Http("GET", Url("/setting")).Status, 503);
  EXPECT_EQ(Http("DELETE", Url("/setting/id=1")).Status, 503);
  EXPECT_EQ(Http("POST", Url("/"), "<Monitor/>").Status, 503);
  // Service commands are answered even now, so a service that is not ready can still be told to
  // reboot.
  EXPECT_EQ(Http("TRACE", Url("/reboot")).Status, 200);
  EXPECT_EQ(fReboots, 1);
}

TEST_F(Communicator, ReloadRereadsTheControllerColours) {
  Start();
  testsupport::WriteFile(
      TVaskKestroServiceRegistry::Settings->SettingsFilePath(),
      R"(<conf><controllers><Vintor><alarms><colors state0="123"/></alarms></Vintor></controllers></conf>)");
  // Writing the file changes nothing in memory; the new colour 123 shows up only after the reload
  // command.
  EXPECT_NE(TVaskKestroServiceRegistry::Settings->VintorAlarmColors().at(0), 123);
  EXPECT_EQ(Http("TRACE", Url("/reloadcontrolersettings")).Status, 200);
  EXPECT_EQ(TVaskKestroServiceRegistry::Settings->VintorAlarmColors().at(0), 123);
}

TEST_F(Communicator, ARouterBuiltWhileNotReadyRoutesNothing) {
  TVaskKestroServiceRegistry::ServiceReady = false;
  Start();
  // The routes are collected when the communicator is built. Setting the flag later lifts the 503,
  // but no route has been added, so the answer is 404.
  TVaskKestroServiceRegistry::ServiceReady = true;
  EXPECT_EQ(Http("GET", Url("/setting")).Status, 404);
}

TEST_F(Communicator, HandsPushesAndUploadsToTheDeviceLayer) {
  TFakeDevices devices;
  TVaskKestroServiceRegistry::DeviceInput = &devices;
  Start();

  // An unregistered device: nothing to reply, the server's default answer.
  HttpReply reply = Http("POST", Url("/"), "<Monitor>1</Monitor>");
  // The fake returned no response object, and the sender still gets a 200.
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(devices.fBody, "<Monitor>1</Monitor>");
  EXPECT_EQ(devices.fTarget, "(push)");

  // Changed between requests, when no worker is using the fake. The reply text gets a line end and
  // goes out as text/html, unlike the JSON of the REST answers.
  devices.fPushReply = {{200, "set FIN"}};
  reply = Http("POST", Url("/"), "<Monitor>2</Monitor>");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "set FIN\r\n");
  EXPECT_EQ(reply.Headers.at("content-type"), "text/html");

  struct Upload {
    std::string Path, Target;
    int Code;
  };
  // A POST to "/" is a push; any longer path is an upload whose target is the path without its
  // leading slash and query, so "/x?q=1" gives "x". The status the device layer chose reaches the
  // client unchanged.
  for (const auto& u : {Upload{"/ab12cd", "ab12cd", 200}, Upload{"/a/b", "a/b", 404}, Upload{"/x?q=1", "x", 400}}) {
    devices.fUploadCode = u.Code;
    reply = Http("POST", Url(u.Path), "t,1\nEOF");
    EXPECT_EQ(reply.Status, u.Code) << u.Path;
    EXPECT_EQ(devices.fTarget, u.Target) << u.Path;
    EXPECT_EQ(devices.fBody, "t,1\nEOF") << u.Path;
  }
}

TEST_F(Communicator, BoundsRequestBodies) {
  TFakeDevices devices;
  TVaskKestroServiceRegistry::DeviceInput = &devices;
  Start();
  const std::uint64_t MiB = 1024 * 1024;

  // A data log larger than a REST body may be is streamed through whole.
  HttpCall upload{"POST", Url("/ab12cd")};
  // Three times the limit of a REST body, so a 200 shows that uploads are bounded separately.
  upload.GeneratedBodySize = 3 * MiB;
  HttpReply reply = Http(upload);
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(devices.fBody.size(), 3 * MiB);

  struct Limit {
    const char* Name;
    std::string Method, Path;
    std::uint64_t Size;
    long Status;
  };
  // The limit itself is still allowed: a REST body of 1,048,576 bytes passes and one byte more
  // gives 413. A push has the same bound, while an upload is refused from 256 MiB and one byte.
  for (const auto& l :
       {Limit{"RestBodyAtLimit", "PUT", "/setting", MiB, 201},
        Limit{"RestBodyOverLimit", "PUT", "/setting", MiB + 1, 413}, Limit{"PushOverLimit", "POST", "/", MiB + 1, 413},
        Limit{"UploadOverLimit", "POST", "/ab12cd", 256 * MiB + 1, 413}}) {
    HttpCall call{l.Method, Url(l.Path)};
    call.GeneratedBodySize = l.Size;
    call.Headers = {Form};
    reply = Http(call);
    EXPECT_EQ(reply.Status, l.Status) << l.Name << " " << reply.Error;
  }
  // Headers have their own bound.
  EXPECT_EQ(Http("GET", Url("/setting"), std::nullopt, {"X-Padding: " + std::string(32 * 1024, 'p')}).Status, 431);
  // The connection that got the 413 is gone, the server is not.
  EXPECT_EQ(Http("GET", Url("/setting")).Status, 200);
}

TEST_F(Communicator, TraceFromAnotherAddressIsForbidden) {
  std::vector<std::string> local;
  ResolveHostAddresses("localhost", local);
  // The test takes the first entry as loopback and the second as an address of this machine on the
  // network, so it needs at least two.
  if (local.size() < 2) GTEST_SKIP() << "this machine has no address besides loopback";
  fAddresses = local;
  Start();
  HttpCall call{"TRACE", Url("/reboot", TVaskKestroServerKind::skDefault, "https", local[1])};
  // Binds the client's end to the network address too, so the server sees a peer that is not
  // loopback.
  call.Interface = local[1];
  EXPECT_EQ(Http(call).Status, 403);
  call.Method = "GET";
  call.Url = Url("/setting", TVaskKestroServerKind::skDefault, "https", local[1]);
  EXPECT_EQ(Http(call).Status, 200);  // REST is open to the network
  // The 403 must come before the command is carried out, not after it.
  EXPECT_EQ(fReboots, 0);
}

TEST_F(Communicator, ServersTheirSchemesAndKeepAlive) {
  // The secondary server needs a real number, because 0 would mean not to create it.
  const std::uint16_t secondary = FreePort();
  TVaskKestroServiceRegistry::Settings->SetServerSecondaryPort(secondary);
  TVaskKestroServiceRegistry::UseSSL = false;  // "nossl"
  Start();
  EXPECT_EQ(fCommunicator->Port(TVaskKestroServerKind::skSecondary), secondary);

  // One client for all requests, since it can reuse a connection only if it still holds it from
  // the request before.
  testsupport::HttpClient client;
  for (auto kind : {TVaskKestroServerKind::skDefault, TVaskKestroServerKind::skInternal}) {
    // Switching SSL off affects the default server; the internal one keeps https.
    const std::string scheme = kind == TVaskKestroServerKind::skDefault ? "http" : "https";
    const HttpReply first = client.Do({"GET", Url("/setting", kind, scheme)});
    const HttpReply second = client.Do({"GET", Url("/setting", kind, scheme)});
    EXPECT_EQ(first.Status, 200) << scheme << " " << first.Error;
    EXPECT_EQ(second.Status, 200) << scheme << " " << second.Error;
    EXPECT_FALSE(second.NewConnection) << scheme << ": the connection is kept";
  }
  // Plain HTTP sent to the internal port gets no 200, which shows that this server really speaks
  // TLS.
  EXPECT_NE(Http("GET", Url("/setting", TVaskKestroServerKind::skInternal, "http")).Status, 200);

  // The secondary server is plain HTTP and closes after every answer.
  const HttpReply first = client.Do({"GET", Url("/setting", TVaskKestroServerKind::skSecondary, "http")});
  const HttpReply second = client.Do({"GET", Url("/setting", TVaskKestroServerKind::skSecondary, "http")});
  EXPECT_EQ(first.Status, 200) << first.Error;
  EXPECT_EQ(first.Headers.at("connection"), "close");
  EXPECT_TRUE(second.NewConnection);
}

TEST_F(Communicator, CreatesTheSecondaryServerOnlyOnAPortOfItsOwn) {
  const std::uint16_t port = FreePort();
  struct Ports {
    std::uint16_t Default, Secondary;
    bool Created;
  };
  // No port is no server, and neither is the port the default server already uses. In the last row
  // the default server takes any free port, so the number is left to the secondary one.
  for (const auto& p : {Ports{0, 0, false}, Ports{port, port, false}, Ports{0, port, true}}) {
    TVaskKestroServiceRegistry::Settings->SetServerDefaultPort(p.Default);
    TVaskKestroServiceRegistry::Settings->SetServerSecondaryPort(p.Secondary);
    Start();
    EXPECT_EQ(fCommunicator->Port(TVaskKestroServerKind::skSecondary) != 0, p.Created)
        << p.Default << "/" << p.Secondary;
    // Frees the ports before the next row changes the settings and binds again.
    fCommunicator.reset();
  }
}

TEST_F(Communicator, RebindsAfterAnAddressChange) {
  Start();
  // An empty function would mean that the communicator never registered for address changes, and
  // calling it below would throw.
  ASSERT_TRUE(fOnAddressChange);
  EXPECT_EQ(fCommunicator->Endpoints(TVaskKestroServerKind::skInternal).size(), 1u);
  {
    std::lock_guard lock(fAddressLock);
    fAddresses = {"127.0.0.1", "127.0.0.2"};
  }
  fCommunicator->SetActive(false);  // a server that is off stays off
  // Runs the rebinding as the system's notice would. Switching off concerns the default server:
  // the internal one is rebound to both addresses, while the default one must not come back.
  fOnAddressChange();
  EXPECT_FALSE(fCommunicator->Active());
  EXPECT_TRUE(fCommunicator->Endpoints(TVaskKestroServerKind::skDefault).empty());

  const auto endpoints = fCommunicator->Endpoints(TVaskKestroServerKind::skInternal);
  // Stops the test here on a wrong count, because the next line reads the second entry.
  ASSERT_EQ(endpoints.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // endpoint begins with the new address.
  EXPECT_EQ(endpoints[1].rfind("127.0.0.2:", 0), 0u) << endpoints[1];
  const HttpReply reply = Http("GET", Url("/setting", TVaskKestroServerKind::skInternal, "https", "127.0.0.2"));
  EXPECT_EQ(reply.Status, 200) << reply.Error;
}

TEST_F(Communicator, AnAddressThatCannotBeBoundIsLeftOut) {
  // The second address is from a block reserved for documentation, so binding to it fails and one
  // endpoint remains of two.
  fAddresses = {"127.0.0.1", "192.0.2.222"};  // not this machine's
  Start();
  EXPECT_EQ(fCommunicator->Endpoints(TVaskKestroServerKind::skDefault).size(), 1u);
  EXPECT_EQ(Http("GET", Url("/setting")).Status, 200);
}

TEST_F(Communicator, LoopbackThatCannotBeBoundFailsTheStart) {
  // The internal port is taken by another listener.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Replaces the fixture's "0" until the test ends, so the internal server is told to use the port
  // that is already taken.
  testsupport::ScopedEnv port("KORVANE_INTERNAL_PORT", std::to_string(ntohs(addr.sin_port)));
  // Loopback is not optional as other addresses are: if it cannot be bound, the constructor throws
  // and fCommunicator stays empty.
  EXPECT_THROW(Start(), std::runtime_error);
  close(fd);
}

TEST_F(Communicator, MissingCertificatesFailTheStart) {
  auto options = Options();
  // The data folder holds no certificates. The constructor already fails, so the gap is noticed at
  // the start and not at the first https request.
  options.CertFolder = fDataDir.Str() + "/";
  EXPECT_THROW(TVaskKestroCommunicator{options}, std::runtime_error);
}

TEST_F(Communicator, StoppingLetsTheRequestInProgressFinish) {
  std::latch entered(1), release(1);
  TEchoSettings::Entered = &entered;
  TEchoSettings::Release = &release;
  Start();
  // Built now, because the communicator is being destroyed on another thread when the URL is used
  // again.
  const std::string url = Url("/setting");
  HttpReply reply;
  std::thread request([&] { reply = Http("PUT", url, "wait", {Form}); });
  // Stopping begins only when the request is inside the collection; otherwise it might be turned
  // away as a new one.
  entered.wait();
  std::atomic<bool> stopped{false};
  // The reset blocks until the request has finished, so it needs a thread of its own while this
  // one goes on checking and releases the request.
  std::thread stop([&] {
    fCommunicator.reset();
    stopped = true;
  });
  // New connections are refused once the servers stop accepting; the one in progress goes on.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Http("GET", url).Status == 0; }));
  // The ports are closed, yet the destructor is still waiting for the held request.
  EXPECT_FALSE(stopped);
  release.count_down();
  request.join();
  stop.join();
  EXPECT_EQ(reply.Status, 201) << reply.Error;
  EXPECT_EQ(reply.Body, "[wait\r\n]");
}

// Long work has workers of its own: while it takes all of them and fills its queue, a short request and a push are
// answered at once, and one more long request is refused at once with a time to come back.
TEST_F(Communicator, LongWorkNeverHoldsUpShortRequestsAndAFullLaneRefusesAtOnce) {
  using namespace std::chrono_literals;
  TFakeDevices devices;
  devices.fPushReply = {{200, "ok"}};
  TVaskKestroServiceRegistry::DeviceInput = &devices;
  std::latch entered(1), release(1);
  TEchoSettings::Entered = &entered;
  TEchoSettings::Release = &release;
  // The counter is static and keeps its value between tests, so it starts again from zero here.
  TEchoSettings::LongEntered = 0;
  auto options = Options();
  options.Threads = 2;
  // With a single long worker exactly one long request can be inside the collection; the others
  // have to queue.
  options.LongThreads = 1;
  fCommunicator = std::make_unique<TVaskKestroCommunicator>(options);
  const std::string url = Url("/setting");

  // One runs, the lane's queue fills up; more of them than the short lane has workers.
  const unsigned held = 1 + THttpServerPool::LongQueueLimit;
  std::vector<std::future<HttpReply>> longOnes;
  for (unsigned i = 0; i < held; ++i)
    longOnes.push_back(std::async(std::launch::async, [&] { return Http("PUT", url, "long", {Form}); }));
  entered.wait();
  ASSERT_TRUE(testsupport::WaitFor([&] { return TEchoSettings::LongEntered == 1; }));
  std::this_thread::sleep_for(300ms);  // the others reach the queue

  auto shortOne = std::async(std::launch::async, [&] { return Http("PUT", url, "short", {Form}); });
  auto push = std::async(std::launch::async, [&] { return Http("POST", Url("/"), "<Monitor>1</Monitor>"); });
  // The time limit turns a blocked lane into a failed expectation instead of a test that hangs.
  const bool shortAnswered = shortOne.wait_for(20s) == std::future_status::ready;
  const bool pushAnswered = push.wait_for(20s) == std::future_status::ready;
  HttpReply refused;
  // Sent only if the lanes proved separate. Otherwise this call could wait for a worker that only
  // the release below sets free.
  if (shortAnswered) refused = Http("PUT", url, "long", {Form});
  // Comes before the expectations and the calls of get, which would otherwise wait for requests
  // that are still held.
  release.count_down();
  EXPECT_TRUE(shortAnswered) << "a short request waited behind long work";
  EXPECT_TRUE(pushAnswered) << "a push waited behind long work";
  EXPECT_EQ(shortOne.get().Status, 201);
  EXPECT_EQ(push.get().Status, 200);
  if (shortAnswered) {
    EXPECT_EQ(refused.Status, 503);
    EXPECT_EQ(refused.Headers["retry-after"], std::to_string(THttpServerPool::LongRetryAfterSeconds));
    EXPECT_NE(refused.Body.find("try again"), std::string::npos) << refused.Body;
  }
  for (auto& f : longOnes) EXPECT_EQ(f.get().Status, 201);
  // All the queued requests ran in the end, and the refused one never reached the collection, or
  // the count would be higher by one.
  EXPECT_EQ(TEchoSettings::LongEntered, static_cast<int>(held));
}

// A client that closes its connection while its request's statement runs takes the statement with it.
TEST_F(Communicator, AReadingWhoseClientLeftHasItsStatementCancelled) {
  using namespace std::chrono_literals;
  // Release starts at zero and so is already open, as nothing is to be held in this test.
  std::latch entered(1), release(0);
  std::promise<std::string> ended;
  TEchoSettings::Entered = &entered;
  TEchoSettings::Release = &release;
  TEchoSettings::StatementEnded = &ended;
  // Plain HTTP, so the request can be written straight to a socket that the test closes at a
  // moment of its choosing.
  TVaskKestroServiceRegistry::UseSSL = false;
  Start();

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(fCommunicator->Port(TVaskKestroServerKind::skDefault));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The path names a child of the collection, which makes the GET run the long statement.
  const std::string request = "GET /setting/test/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  entered.wait();
  std::this_thread::sleep_for(300ms);  // the statement runs
  close(fd);

  // The statement runs a minute unless it is cancelled.
  auto outcome = ended.get_future();
  // 20 seconds is far below the statement's 60, so a result in time cannot come from its normal
  // end. The assertion stops the test before get, which would wait without limit.
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the statement ran on for nobody";
  EXPECT_EQ(outcome.get(), "cancelled");
}

}  // namespace
