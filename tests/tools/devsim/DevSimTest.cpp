/*
 * Checks simulated devices from the outside, by polling them over loopback HTTP or by letting them
 * push to a small local server, and in places by calling them directly. A test builds a farm with
 * short time limits, adds a device, sends it queries or faults, parses the document it gets into a
 * TDoc and compares leaves, relay states and counters. Counters add up over a device's life, so
 * the expected totals depend on the exact requests a test makes. Where a test has a TServiceStub,
 * it is declared before the farm so that it outlives the devices that push to it.
 */
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <pugixml.hpp>

#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "SimDataLog.h"
#include "SimDeviceFarm.h"
#include "TestSupport.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Bounds a request to a device that does not answer at two seconds. The authorization is the plain
// "user:password" text, and an empty one stands for a request without credentials.
TSimHttpOptions QuickClient(std::string authorization = "") {
  TSimHttpOptions options;
  options.connectTimeout = std::chrono::milliseconds(500);
  options.totalTimeout = std::chrono::milliseconds(2000);
  options.authorization = std::move(authorization);
  return options;
}

// A period unit of 20 ms keeps the push tests short: the three pushes awaited there, at periods of
// 1 and then 2, do not take real seconds.
TSimFarmOptions QuickFarm() {
  TSimFarmOptions options;
  options.periodUnit = std::chrono::milliseconds(20);
  options.client = QuickClient();
  return options;
}

struct TDoc {
  pugi::xml_document doc;
  bool ok = false;

  // A text that does not parse, the empty one included, leaves ok false and throws nothing.
  // pugixml parses its own copy, so the text may be a temporary.
  explicit TDoc(const std::string& text) { ok = static_cast<bool>(doc.load_string(text.c_str())); }
  // The text of the element at a path below the root ("R/R1/value").
  std::string At(const std::string& path) const {
    const pugi::xml_node node = doc.document_element().first_element_by_path(path.c_str());
    // The marker tells an absent element from an empty one and puts the path into the failure
    // message: a document without Relay9 gives "<missing Relay9>", while an empty Relay9 gives "".
    return node ? node.text().get() : "<missing " + path + ">";
  }
};

// Every leaf below the root with its path, in document order.
void Leaves(pugi::xml_node node, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  bool hasElements = false;
  for (pugi::xml_node child : node.children()) {
    // Text is a child node too in pugixml. Without this check a leaf with text would count as a
    // parent and drop out of the list.
    if (child.type() != pugi::node_element) continue;
    hasElements = true;
    Leaves(child, path.empty() ? child.name() : path + "/" + child.name(), out);
  }
  // For a root holding R, R1 and value inside each other, the recursion adds the single pair
  // "R/R1/value" with its text; R and R1 add nothing themselves.
  if (!hasElements) out.emplace_back(path, node.text().get());
}

// The flat documents give the device information as leaves of the root.
bool HasDeviceInfo(TSimModel model) { return model.Row().flat.points.empty(); }

// gtest wants parameter names that are unique within the suite and made of letters, digits and
// underscores, so model names must keep to that.
std::string ModelName(const testing::TestParamInfo<TSimModel>& info) { return std::string(SimModelName(info.param)); }

// A stand-in for the service: answers every POST through `answer` and keeps what it received.
class TServiceStub {
 public:
  struct TReceived {
    std::string target, body;
  };
  using TAnswer = std::function<std::pair<unsigned, std::string>(const TReceived&, std::size_t index)>;

  // Port 0 lets the system choose a free port, which Url() then reads back. Listening starts
  // before the thread does, so a client may connect as soon as the constructor returns and waits
  // in the backlog until Serve accepts it.
  explicit TServiceStub(TAnswer answer) : fAnswer(std::move(answer)) {
    fAcceptor.open(tcp::v4());
    fAcceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    fAcceptor.listen();
    fThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TServiceStub() {
    // The stop must be requested before the wake-up connection is made. The other way round, Serve
    // could take that connection, find the stop not yet requested and block in accept again, and
    // the join would never return.
    fThread.request_stop();
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    tcp::socket wake(fIoc);
    wake.connect(fAcceptor.local_endpoint(), ignored);
    fThread.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fAcceptor.local_endpoint().port()); }
  // Hands out a copy made under the lock, so a test can walk through it while the server thread
  // goes on appending.
  std::vector<TReceived> Received() const {
    std::lock_guard lock(fMutex);
    return fReceived;
  }
  std::size_t Count() const { return Received().size(); }

 private:
  // Takes one connection at a time and one request from each, so a slow answer holds up the
  // clients behind it. A failed accept or read drops that connection and the loop goes on, without
  // recording a request.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      boost::system::error_code ec;
      tcp::socket socket = fAcceptor.accept(ec);
      // The destructor's wake-up connection ends up here: it is dropped unread, and the loop
      // condition then ends the thread.
      if (ec || stop.stop_requested()) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      TReceived received{std::string(request.target()), request.body()};
      std::size_t index;
      {
        // The request is stored before it is answered, so a client that has its reply can rely on
        // finding its request in Received(). The lock is released before fAnswer runs, which keeps
        // Received() from waiting for the answer.
        std::lock_guard lock(fMutex);
        index = fReceived.size();
        fReceived.push_back(received);
      }
      const auto [status, body] = fAnswer(received, index);
      http::response<http::string_body> response(static_cast<http::status>(status), request.version());
      response.set(http::field::content_type, "text/html");
      response.body() = body;
      response.keep_alive(false);
      // Sets the content length from the body, so it has to follow the body's assignment.
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  TAnswer fAnswer;
  // Must stay above fAcceptor, which is constructed from it and destroyed before it.
  asio::io_context fIoc;
  tcp::acceptor fAcceptor{fIoc};
  mutable std::mutex fMutex;
  std::vector<TReceived> fReceived;
  std::jthread fThread;
};

// ---------------------------------------------------------------------------------------------------------------
// Status documents of every model

class SimDocuments : public testing::TestWithParam<TSimModel> {};

TEST_P(SimDocuments, AreRecognisableAndMove) {
  const TSimModel model = GetParam();
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = model});

  // Two plain polls in a row: the first document is checked leaf by leaf, the second shows whether
  // the readings move. The poll counter at the end expects exactly these two.
  const TSimHttpResult first = SimHttpGet(device.StatusUrl(), QuickClient());
  const TSimHttpResult second = SimHttpGet(device.StatusUrl(), QuickClient());
  ASSERT_EQ(first.status, 200) << first.error;
  ASSERT_EQ(second.status, 200) << second.error;
  TDoc doc(first.body), next(second.body);
  ASSERT_TRUE(doc.ok);
  ASSERT_TRUE(next.ok);
  EXPECT_STREQ(doc.doc.document_element().name(), "Monitor");
  EXPECT_EQ(doc.At(HasDeviceInfo(model) ? "DeviceInfo/DeviceName" : "Device"), SimModelName(model));
  EXPECT_EQ(doc.At(HasDeviceInfo(model) ? "DeviceInfo/ID" : "ID"), device.Uid());

  // The template's placeholders (each leaf's own path) are all replaced, and only free texts stay empty, so
  // that readers that convert strictly get a value everywhere.
  std::vector<std::pair<std::string, std::string>> leaves, nextLeaves;
  Leaves(doc.doc.document_element(), "", leaves);
  Leaves(next.doc.document_element(), "", nextLeaves);
  // The loop below pairs the leaves of both documents by index, so a difference in number has to
  // stop the test here.
  ASSERT_EQ(leaves.size(), nextLeaves.size());
  static const std::regex freeText(R"((AL/AL\d+/(description|alarm))|(CH/CH\d+/alarm)|(Sys/HighAlarm))");
  // Readings that the service keeps only when they read as numbers, with "." whatever the locale.
  static const std::regex reading(R"((S/S\d/item\d|AI/AI\d|CH/CH\d+)/value)");
  // Exactly one decimal is asked for, and the whole text must match: "-3.5" and "21.0" pass, while
  // "21", "21,5" and "21.55" do not.
  static const std::regex number(R"(-?\d+\.\d)");
  int changed = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto& [path, text] = leaves[i];
    EXPECT_NE(text, path);
    if (!std::regex_match(path, freeText)) {
      EXPECT_FALSE(text.empty()) << path;
    }
    if (std::regex_match(path, reading)) {
      EXPECT_TRUE(std::regex_match(text, number)) << path << " " << text;
    }
    // Leaves under Time/ are left out because a running clock alone would otherwise pass for
    // moving readings.
    if (text != nextLeaves[i].second && !path.starts_with("Time/")) ++changed;
  }
  EXPECT_GT(changed, 0) << "the readings stand still between two polls";
  EXPECT_EQ(device.Counters().polls, 2u);
}

INSTANTIATE_TEST_SUITE_P(Models, SimDocuments, testing::ValuesIn(AllSimModels), ModelName);

// ---------------------------------------------------------------------------------------------------------------
// Commands in each model's syntax

struct TCommandCase {
  std::string name;
  TSimModel model;
  std::string deviceName;
  std::string query;
  std::string path;      // leaf that shows the effect, empty for a rejected command
  std::string expected;  // its text in the document of the same request
  // gtest prints the parameter through this operator when a case fails, so the report shows the
  // case's name instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const TCommandCase& c) { return out << c.name; }
};

class SimCommands : public testing::TestWithParam<TCommandCase> {};

// Sends one command in the query of a status request and looks for its effect in that very answer.
// A rejected command still gets status 200 and a document that parses; what sets it apart is the
// counters.
TEST_P(SimCommands, ShowInTheDocumentOfTheSameRequest) {
  const TCommandCase& c = GetParam();
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = c.model, .deviceName = c.deviceName});
  // This poll carries no command, so it leaves both command counters at zero.
  const std::string before = SimHttpGet(device.StatusUrl(), QuickClient()).body;

  const TSimHttpResult result = SimHttpGet(device.StatusUrl() + "?" + c.query, QuickClient());
  ASSERT_EQ(result.status, 200) << result.error;
  TDoc doc(result.body);
  ASSERT_TRUE(doc.ok);
  const TSimCounters counters = device.Counters();
  if (c.path.empty()) {
    EXPECT_EQ(counters.commandsRejected, 1u);
    EXPECT_EQ(counters.commandsApplied, 0u);
    return;
  }
  EXPECT_EQ(counters.commandsApplied, 1u);
  EXPECT_EQ(counters.commandsRejected, 0u);
  // Makes sure that the command caused the value: a case whose expected text was there beforehand
  // would prove nothing.
  EXPECT_NE(TDoc(before).At(c.path), c.expected);
  EXPECT_EQ(doc.At(c.path), c.expected);
}

using M = TSimModel;
// The same parameter differs by model. Rasmet reads ron as a relay number, so ron=2 switches relay
// 2; Tavrel and Ulmera read it as a bit mask, so ron=4 (binary 100) switches relay 3 and ron=8
// relay 4. ron=5 is 1 + 4 and covers relays 1 and 3, of which the case checks the first. Wexal-4
// takes its period in seconds but shows minutes, hence 600 becomes "10". In the last case %3D has
// to be decoded to "=" before the command can be recognised.
INSTANTIATE_TEST_SUITE_P(
    Accepted, SimCommands,
    testing::Values(TCommandCase{"WexalSwitch", M("Wexal"), "", "r2=1", "R/R2/value", "ON"},
                    TCommandCase{"WexalPeriodInMinutes", M("Wexal"), "", "pp=5", "HTTPPush/PushPeriod", "5"},
                    TCommandCase{"Wexal4Switch", M("Wexal"), "Wexal-4", "r1=on", "R/R1/value", "ON"},
                    TCommandCase{"Wexal4PeriodInSeconds", M("Wexal"), "Wexal-4", "pper=600", "HTTPPush/PushPeriod",
                                 "10"},
                    TCommandCase{"WexalPulse", M("Wexal"), "", "pl1=300", "R/R1/value", "in pulse"},
                    TCommandCase{"OrvikSwitch", M("Orvik"), "", "r2=1", "Relay2", "ON"},
                    TCommandCase{"OrvikPulse", M("Orvik"), "", "pl1=500", "Relay1", "in pulse"},
                    TCommandCase{"PeltraSwitch", M("Peltra"), "", "r8=1", "Relay8", "ON"},
                    TCommandCase{"QuillonPeriod", M("Quillon"), "", "pper=120", "HTTPPush/PushPeriod", "120"},
                    TCommandCase{"RasmetSwitchByNumber", M("Rasmet"), "", "ron=2", "R/R2/value", "ON"},
                    TCommandCase{"SorvanSwitch", M("Sorvan"), "", "r4=1", "R/R4/value", "ON"},
                    TCommandCase{"SorvanPeriod", M("Sorvan"), "", "pp=30", "HTTPPush/PushPeriod", "30"},
                    TCommandCase{"SorvanPulse", M("Sorvan"), "", "pl3=250", "R/R3/value", "in pulse"},
                    TCommandCase{"TavrelSwitchByMask", M("Tavrel"), "", "ron=4", "R/R3/value", "ON"},
                    TCommandCase{"TavrelMaskOfTwo", M("Tavrel"), "", "ron=5", "R/R1/value", "ON"},
                    TCommandCase{"TavrelPeriod", M("Tavrel"), "", "pper=45", "HTTPPush/PushPeriod", "45"},
                    TCommandCase{"YastelSwitch", M("Yastel"), "", "r3=on", "R/R3/valuebin", "1"},
                    TCommandCase{"YastelPulse", M("Yastel"), "", "r2=pl", "R/R2/value", "in pulse"},
                    TCommandCase{"VintorPeriod", M("Vintor"), "", "pper=90", "HTTPPost/PostPeriod", "90"},
                    TCommandCase{"UlmeraSwitchByMask", M("Ulmera"), "", "ron=8", "R/R4/value", "ON"},
                    TCommandCase{"EscapedQuery", M("Rasmet"), "", "pper%3D75", "HTTPPush/PushPeriod", "75"}),
    [](const testing::TestParamInfo<TCommandCase>& info) { return info.param.name; });

// An empty path marks these cases as rejected. They mirror accepted ones: r1=on suits Wexal-4 but
// not the plain Wexal, and r1=1 the reverse. Tavrel's ron=16 is the bit for a fifth relay, one
// beyond its range, while Rasmet's ron=3 fails as a relay number. Each query holds a single
// command, which gives the rejected count of 1.
INSTANTIATE_TEST_SUITE_P(Rejected, SimCommands,
                         testing::Values(TCommandCase{"OrvikRelayOutOfRange", M("Orvik"), "", "r3=1", "", ""},
                                         TCommandCase{"PeltraHasNoPeriod", M("Peltra"), "", "pp=5", "", ""},
                                         TCommandCase{"PeltraHasNoPulse", M("Peltra"), "", "pl1=5", "", ""},
                                         TCommandCase{"RasmetTakesNoDigitSwitch", M("Rasmet"), "", "r1=1", "", ""},
                                         TCommandCase{"RasmetRelayOutOfRange", M("Rasmet"), "", "ron=3", "", ""},
                                         TCommandCase{"TavrelMaskBeyondRelays", M("Tavrel"), "", "ron=16", "", ""},
                                         TCommandCase{"WexalTakesNoOnOff", M("Wexal"), "", "r1=on", "", ""},
                                         TCommandCase{"Wexal4TakesNoDigit", M("Wexal"), "Wexal-4", "r1=1", "", ""},
                                         TCommandCase{"YastelTakesNoDigit", M("Yastel"), "", "r1=1", "", ""},
                                         TCommandCase{"QuillonHasNoFin", M("Quillon"), "", "FIN", "", ""},
                                         TCommandCase{"VintorTakesNoPp", M("Vintor"), "", "pp=60", "", ""},
                                         TCommandCase{"SorvanTakesNoPper", M("Sorvan"), "", "pper=60", "", ""},
                                         TCommandCase{"ZeroPeriod", M("Ulmera"), "", "pper=0", "", ""},
                                         TCommandCase{"SwitchValueNeitherOnNorOff", M("Sorvan"), "", "r1=2", "", ""}),
                         [](const testing::TestParamInfo<TCommandCase>& info) { return info.param.name; });

TEST(SimCommandState, RelaysKeepTheirStateAndAPulseLastsOneDocument) {
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& ulmera = farm.Add({.model = M("Ulmera")});
  // Polls with the given query and joins the four relay states, each followed by a space, which is
  // why the expected strings end in one.
  const auto relays = [&](const std::string& query) {
    TDoc doc(SimHttpGet(ulmera.StatusUrl() + query, QuickClient()).body);
    std::string states;
    for (int n = 1; n <= 4; ++n) states += doc.At("R/R" + std::to_string(n) + "/value") + " ";
    return states;
  };
  // The masks add up over the requests: ron=3 is 1 + 2 and switches relays 1 and 2 on, then rof=1
  // switches relay 1 off and leaves relay 2 alone. The poll without a query shows that the state
  // lasts.
  EXPECT_EQ(relays("?ron=3"), "ON ON OFF OFF ");
  EXPECT_EQ(relays("?rof=1"), "OFF ON OFF OFF ");
  EXPECT_EQ(relays(""), "OFF ON OFF OFF ");
  EXPECT_EQ(ulmera.Relay(2), TSimRelay::On);

  TSimDevice& orvik = farm.Add({.model = M("Orvik")});
  // The relay is switched on first so that the end of the pulse can be seen: building one document
  // uses up the pulse, and the next shows the ON that lay beneath it.
  ASSERT_TRUE(orvik.ApplyCommand("r1=1"));
  ASSERT_TRUE(orvik.ApplyCommand("pl1=500"));
  EXPECT_EQ(TDoc(orvik.StatusDocument()).At("Relay1"), "in pulse");
  EXPECT_EQ(TDoc(orvik.StatusDocument()).At("Relay1"), "ON");

  // FIN has nothing to show; only the model that takes it counts it as applied.
  EXPECT_TRUE(farm.Add({.model = M("Vintor")}).ApplyCommand("FIN"));
}

// ---------------------------------------------------------------------------------------------------------------
// Credentials

TEST(SimCredentials, AreAskedForInTheQueryOrAsBasicAuthentication) {
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = M("Tavrel"), .username = "admin", .password = "s3cret"});
  struct TCase {
    std::string query, basic;
    long status;
  };
  const std::vector<TCase> cases = {
      {"", "", 401},
      {"?a=admin:s3cret", "", 200},
      {"?a=admin:wrong", "", 401},
      {"?a=admin", "", 401},
      {"", "admin:s3cret", 200},
      {"", "admin:wrong", 401},
      {"?a=admin:s3cret&ron=1&pper=30", "", 200},
  };
  for (const TCase& c : cases) {
    const TSimHttpResult result = SimHttpGet(device.StatusUrl() + c.query, QuickClient(c.basic));
    EXPECT_EQ(result.status, c.status) << c.query << " / " << c.basic;
  }
  const TSimCounters counters = device.Counters();
  // Refused are the request without credentials, the two with a wrong password and the one with a
  // name but no password. The other three count as polls; a refused request does not.
  EXPECT_EQ(counters.authFailures, 4u);
  EXPECT_EQ(counters.polls, 3u);
  // A refused request applies nothing; the credentials parameter is no command.
  EXPECT_EQ(counters.commandsApplied, 2u);
  EXPECT_EQ(counters.commandsRejected, 0u);
  EXPECT_EQ(device.Relay(1), TSimRelay::On);
  EXPECT_EQ(device.PeriodSeconds(), 30);
}

// ---------------------------------------------------------------------------------------------------------------
// Fault modes

struct TFaultCase {
  TSimFault fault;
  long status;  // 0: no HTTP answer
  // Called for a case with a status other than 0, so the cases without an HTTP answer can leave it
  // null.
  std::function<bool(const std::string&)> body;
  // Whether the relay switches although the answer is faulty or never arrives.
  bool commandTaken;
  friend std::ostream& operator<<(std::ostream& out, const TFaultCase& c) { return out << SimFaultName(c.fault); }
};

class SimFaults : public testing::TestWithParam<TFaultCase> {};

// Sends a command to a device with a fault, then clears the fault and expects the same device to
// answer at the same address with a document that parses.
TEST_P(SimFaults, BehaveAndRecover) {
  const TFaultCase& c = GetParam();
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = M("Tavrel"), .slowDelay = std::chrono::milliseconds(5000)});
  device.SetFault(c.fault);

  TSimHttpOptions impatient = QuickClient();
  // Far below the slow delay of 5000 ms, so the slow device shows up as status 0. Its relay is on
  // all the same, because the command is taken before the delayed answer.
  impatient.totalTimeout = std::chrono::milliseconds(300);
  const TSimHttpResult result = SimHttpGet(device.StatusUrl() + "?ron=1", impatient);
  EXPECT_EQ(result.status, c.status) << result.error;
  if (c.status != 0) {
    EXPECT_TRUE(c.body(result.body)) << result.body;
  }
  EXPECT_EQ(device.Relay(1), c.commandTaken ? TSimRelay::On : TSimRelay::Off);

  device.SetFault(TSimFault::None);
  // This client waits two seconds at most, less than the slow delay, so the poll succeeds only if
  // the earlier delay no longer holds the device up.
  const TSimHttpResult healthy = SimHttpGet(device.StatusUrl(), QuickClient());
  ASSERT_EQ(healthy.status, 200) << healthy.error;
  EXPECT_TRUE(TDoc(healthy.body).ok);
}

// An empty body counts as not XML too, as the parser finds no root element in it.
bool NotXml(const std::string& body) { return !TDoc(body).ok; }

// Slow is the one mode that takes the command. The HTML and malformed bodies must look right at
// the start and yet fail to parse; for the 500 answer any body will do.
INSTANTIATE_TEST_SUITE_P(
    Modes, SimFaults,
    testing::Values(TFaultCase{TSimFault::Slow, 0, nullptr, true}, TFaultCase{TSimFault::Refused, 0, nullptr, false},
                    TFaultCase{TSimFault::Empty, 200, [](const std::string& b) { return b.empty(); }, false},
                    TFaultCase{TSimFault::Html, 200,
                               [](const std::string& b) { return b.find("<html>") != b.npos && NotXml(b); }, false},
                    TFaultCase{TSimFault::Malformed, 200,
                               [](const std::string& b) { return b.starts_with("<?xml") && NotXml(b); }, false},
                    TFaultCase{TSimFault::Http500, 500, [](const std::string&) { return true; }, false}),
    [](const testing::TestParamInfo<TFaultCase>& info) { return std::string(SimFaultName(info.param.fault)); });

// A device added in the refusing state already has its port, so its address is valid before it
// ever answers, and clearing the fault makes that address work. Status 0 stands for no HTTP
// answer.
TEST(SimFaults, RefusedFromTheStartHasAPortThatRefuses) {
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = M("Sorvan"), .fault = TSimFault::Refused});
  ASSERT_NE(device.Port(), 0);
  EXPECT_EQ(SimHttpGet(device.StatusUrl(), QuickClient()).status, 0);
  device.SetFault(TSimFault::None);
  EXPECT_EQ(SimHttpGet(device.StatusUrl(), QuickClient()).status, 200);
}

// ---------------------------------------------------------------------------------------------------------------
// Push mode

TEST(SimPush, PostsTheDocumentEveryPeriodAndAppliesTheReply) {
  TServiceStub service([](const TServiceStub::TReceived&, std::size_t index) -> std::pair<unsigned, std::string> {
    if (index == 0) return {200, "set ron=1&pper=2\r\n"};
    return {200, "set FIN\r\n"};
  });
  TSimDeviceFarm farm(QuickFarm());
  // With a push address in its configuration the device starts pushing by itself; the test calls
  // nothing.
  TSimDevice& device = farm.Add({.model = M("Tavrel"), .periodSeconds = 1, .pushUrl = service.Url()});

  // Three pushes are awaited although two are examined: by the time the third arrives, the device
  // has dealt with the second reply, which the check of the last reply needs.
  ASSERT_TRUE(testsupport::WaitFor([&] { return service.Count() >= 3; }));
  const auto received = service.Received();
  TDoc first(received[0].body), second(received[1].body);
  EXPECT_EQ(received[0].target, "/");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.At("DeviceInfo/ID"), device.Uid());
  EXPECT_EQ(first.At("R/R1/value"), "OFF");
  EXPECT_EQ(first.At("HTTPPush/PushPeriod"), "1");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.At("R/R1/value"), "ON");
  EXPECT_EQ(second.At("HTTPPush/PushPeriod"), "2");
  EXPECT_EQ(device.PeriodSeconds(), 2);
  EXPECT_EQ(device.LastPushReply(), "set FIN\r\n");
  // The service has the third push once it has read it; the device counts it once it has read the reply.
  EXPECT_TRUE(testsupport::WaitFor([&] { return device.Counters().pushesAnswered >= 3; }));
  // These are ron and pper from the first reply; the FIN in the later replies adds nothing to the
  // count for this model.
  EXPECT_EQ(device.Counters().commandsApplied, 2u);
}

// The device has no push address, so the service receives nothing but what PushNow sends, and
// PushNow returns the service's status once the exchange is over. No waiting is needed.
TEST(SimPush, AppliesNothingFromARefusalAndShapesTheBodyByTheFault) {
  TServiceStub service([](const TServiceStub::TReceived&, std::size_t) -> std::pair<unsigned, std::string> {
    return {403, "set ron=1"};
  });
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = M("Ulmera")});

  EXPECT_EQ(device.PushNow(service.Url()), 403);
  EXPECT_EQ(device.Relay(1), TSimRelay::Off);
  device.SetFault(TSimFault::Malformed);
  device.PushNow(service.Url());
  device.SetFault(TSimFault::Refused);
  // A refusing device sends nothing and reports 0, which is why the service has two requests after
  // three calls.
  EXPECT_EQ(device.PushNow(service.Url()), 0);

  const auto received = service.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(TDoc(received[0].body).ok);
  EXPECT_FALSE(TDoc(received[1].body).ok);
  // Both requests that arrived were answered with 403, and such a refusal does not count as
  // answered.
  EXPECT_EQ(device.Counters().pushesAnswered, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Data logs

struct TLogCase {
  TSimModel model;
  std::size_t fields;
};

class SimDataLogs : public testing::TestWithParam<TLogCase> {};

// Uploads a log of three readings 90 seconds apart and takes the received body to pieces: lines
// first, then the fields between semicolons.
TEST_P(SimDataLogs, ArriveUnderTheUidWithoutColonsAndEndInEOF) {
  const TLogCase& c = GetParam();
  TServiceStub service([](const TServiceStub::TReceived&, std::size_t) -> std::pair<unsigned, std::string> {
    return {200, ""};
  });
  TSimDeviceFarm farm(QuickFarm());
  TSimDevice& device = farm.Add({.model = c.model, .uid = "02:4B:56:0A:0B:0C"});
  // Switches one relay on before the upload so that the two relay columns checked at the end
  // differ.
  if (c.model == M("Rasmet")) {
    ASSERT_TRUE(device.ApplyCommand("ron=2"));
  }

  EXPECT_EQ(device.UploadDataLog(service.Url() + "/", 3, std::chrono::seconds(90)), 200);
  const auto received = service.Received();
  ASSERT_EQ(received.size(), 1u);
  // The address ends in a slash and the colons are dropped from the uid, which leaves twelve hex
  // digits as the target.
  EXPECT_EQ(received[0].target, "/024B560A0B0C");
  const std::string& log = received[0].body;
  ASSERT_TRUE(log.ends_with("\r\nEOF"));

  std::vector<std::string> lines;
  std::istringstream in(log);
  // Splitting at the line feed leaves the carriage return on each line but the last, as the
  // closing EOF has no line break after it.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);  // the units, three readings, EOF
  static const std::regex stamp(R"(\d{2}\.\d{2}\.\d{4},\d{2}:\d{2}:\d{2}\r)");
  std::vector<std::vector<std::string>> rows;
  // Stops one short of the end to leave out the EOF line, so rows[0] holds the units and rows[1]
  // to rows[3] the readings.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream line(lines[i]);
    // The carriage return stays in the last field, so a line ending in a semicolon still yields a
    // last field for it and the count comes out right.
    for (std::string field; std::getline(line, field, ';');) fields.push_back(field);
    EXPECT_EQ(fields.size(), c.fields) << "line " << i;
    rows.push_back(fields);
  }
  // The third field tells the two kinds of line apart: "type" on the units line, "time" on a
  // reading.
  EXPECT_EQ(rows[0][2], "type");
  EXPECT_TRUE(rows[0][3].find('/') != std::string::npos && rows[0][3].size() > rows[0][3].find('/') + 1);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][2], "time");
    EXPECT_TRUE(std::regex_match(rows[i][1] + "\r", stamp)) << rows[i][1];
    EXPECT_FALSE(rows[i][3].empty());
  }
  // Lines go forward in time by the step (same day unless the test runs across midnight).
  EXPECT_LT(rows[1][1].substr(11), rows[3][1].substr(11));
  if (c.model == M("Rasmet")) {
    EXPECT_EQ(rows[1][23], "0");
    EXPECT_EQ(rows[1][24], "1");  // relay 2 is on
  }
  EXPECT_EQ(device.Counters().uploads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, SimDataLogs,
                         testing::Values(TLogCase{M("Yastel"), 51}, TLogCase{M("Rasmet"), 45},
                                         TLogCase{M("Quillon"), 51}, TLogCase{M("Ulmera"), 79},
                                         TLogCase{M("Vintor"), 75}),
                         [](const testing::TestParamInfo<TLogCase>& info) {
                           return std::string(SimModelName(info.param.model));
                         });

TEST(SimDataLogs, ModelsWithoutALogRefuseToUpload) {
  TSimDeviceFarm farm(QuickFarm());
  // The exception has to be invalid_argument, which shows that the model itself was turned down
  // rather than that a connection failed.
  for (TSimModel model : {M("Wexal"), M("Orvik"), M("Peltra"), M("Sorvan"), M("Tavrel")})
    EXPECT_THROW(farm.Add({.model = model}).UploadDataLog("http://127.0.0.1:1", 1), std::invalid_argument)
        << SimModelName(model);
}

// ---------------------------------------------------------------------------------------------------------------
// Farm

TEST(SimFarm, RunsManyDevicesEachOnItsOwnLoopbackAddress) {
  TSimDeviceFarm farm(QuickFarm());
  TSimDeviceConfig base{.model = M("Yastel")};
  const std::vector<TSimDevice*> devices = farm.AddMany(base, 20, true);
  ASSERT_EQ(farm.Size(), 20u);
  std::set<std::string> addresses, uids;
  for (TSimDevice* device : devices) {
    addresses.insert(device->Address());
    uids.insert(device->Uid());
    const TSimHttpResult result = SimHttpGet(device->StatusUrl(), QuickClient());
    ASSERT_EQ(result.status, 200) << device->StatusUrl() << " " << result.error;
    EXPECT_EQ(TDoc(result.body).At("DeviceInfo/ID"), device->Uid());
  }
  // A set keeps one of each value, so 20 entries mean that no two devices share an address or,
  // below, a uid.
  EXPECT_EQ(addresses.size(), 20u);
  EXPECT_EQ(uids.size(), 20u);
  EXPECT_EQ(devices.front()->Address(), "127.0.0.2");
}

}  // namespace
