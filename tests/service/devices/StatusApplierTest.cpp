// Applying a status document: readings waiting for room in the readings queue, the push-period command, the
// cached item answers, and status documents as devices really send them.
#include <gtest/gtest.h>

#include "DeviceLayerFixture.h"

namespace {

class StatusApplierTest : public DeviceLayerFixture {};

// A writer that cannot keep up holds its workers back: nothing is stored around it, and the document that
// waited arrives once the writer catches up.
TEST_F(StatusApplierTest, AFullReadingsQueueHoldsThePollingBack) {
  UseHeldReadingsWriter(20ms);
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();

  ASSERT_TRUE(WaitFor(
      [&] { return fLog.SystemHas("the database is behind; polling waits for the readings to be stored"); }, 20s));
  const std::uint64_t polls = device.Counters().polls;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(device.Counters().polls, polls);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data"), 0);

  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  ASSERT_TRUE(WaitFor([&] { return device.Counters().polls > polls; }, 5s));
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  const int stored = Count("SELECT COUNT(*) FROM t_items_data");
  EXPECT_GE(stored, 2 * 28);
  EXPECT_EQ(stored % 28, 0);

  // This writer drains only when asked: it is asked until the worker, perhaps waiting again, has ended.
  std::atomic<bool> ended = false;
  std::thread drain([&] {
    while (!ended) {
      TVaskKestroDeviceSlots::ReadingsWriter->Flush();
      std::this_thread::sleep_for(10ms);
    }
  });
  for (auto* collection : TVaskKestroServiceRegistry::Collections) collection->UnsetBindings();
  TVaskKestroServiceRegistry::Collections.clear();
  fControllers.reset();
  ended = true;
  drain.join();
}

// The device is told to send again later (503) rather than holding one of the service's connections while the
// database is behind; once the readings are stored it is answered as before.
TEST_F(StatusApplierTest, APushIsRefusedWhileTheReadingsQueueStaysFull) {
  UseHeldReadingsWriter(300ms);
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (3, 'Boiler', '" + device.Uid() +
      "', 0, 0)");
  Start();
  auto& writer = *TVaskKestroDeviceSlots::ReadingsWriter;
  ASSERT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);
  writer.Flush();
  const int perDocument = Count("SELECT COUNT(*) FROM t_items_data");
  ASSERT_GT(perDocument, 0);
  ASSERT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);  // the queue is full now

  auto refused = std::async(std::launch::async, [&] { return PushCode(*fControllers, device.StatusDocument()); });
  const bool answered = refused.wait_for(5s) == std::future_status::ready;
  const int code = AnswerOf(refused);
  EXPECT_TRUE(answered) << "the push waited for room in the readings queue without end";
  EXPECT_EQ(code, 503);

  writer.Flush();
  EXPECT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);
  writer.Flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data"), (answered ? 3 : 4) * perDocument);
}

// The service never asks a device for a period of zero itself; a user's period goes as the model writes it.
TEST_F(StatusApplierTest, PeriodsUnderAMinuteAreAskedOfAWexalOnlyByAUser) {
  TSimDevice& device = AddDevice(TSimModel("Wexal"));
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (3, 'Tank', '" + device.Uid() +
      "', 0, 0)");
  Start();
  auto push = [&] {
    std::istringstream body(device.StatusDocument());
    const auto reply = fControllers->ProcessControllerStatusInput(body);
    return reply == nullptr ? std::string("<none>") : reply->ResponseContent();
  };
  const auto setInterval = [&](const char* seconds) {
    const auto update = Request(*fControllers, rrtPUT, "/controller",
                                nlohmann::ordered_json{{"id", "3"}, {"refresh_interval", seconds}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
  };

  // Without an interval of its own the controller wants a period of a second: zero minutes.
  EXPECT_EQ(push(), "set FIN");
  setInterval("120");
  EXPECT_EQ(push(), "set pp=2");
  device.ApplyCommand("pp=2");
  EXPECT_EQ(push(), "set FIN");
  setInterval("30");
  EXPECT_EQ(push(), "set FIN");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands"), 1);

  const std::string user = NewCommand("3", "pp=30");
  EXPECT_EQ(CommandStatus(user), "1");
  EXPECT_EQ(push(), "set pp=0");
}

// With the response cache on, an item's answer follows everything that changes what it shows: a document's
// readings, the controller going offline, the controller's new name; so does the controller's answer, which
// lists its items.
TEST_F(StatusApplierTest, CachedItemAnswersFollowReadingsStatusAndControllerChanges) {
  TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  const std::string id = RegisterPushing(1, device);
  Start();
  // After the worker's first status check, which finds no contact yet; the next is a minute away.
  ASSERT_TRUE(WaitFor([&] { return Controller(1)->GetStatus() == 2; }));
  const auto push = [&] {
    std::istringstream document(device.StatusDocument());
    ASSERT_NE(fControllers->ProcessControllerStatusInput(document), nullptr);
  };
  push();

  std::string relay;
  {
    const auto lock = fItems->CollectionReadLock();
    for (int i = 0; i < fItems->Count(); ++i)
      if (fItems->Items(i)->GetPropValue("uid2") == "R1") relay = fItems->Items(i)->GetPropValue("id");
  }
  ASSERT_FALSE(relay.empty());
  const auto served = [&] {
    const auto response = Request(*fItems, rrtGET, "/item/id=" + relay);
    EXPECT_TRUE(response->Cached());
    return nlohmann::ordered_json::parse(response->ResponseContent()).at(0);
  };
  const auto servedInController = [&] {
    const auto response = Request(*fControllers, rrtGET, "/controller/id=" + id);
    const auto controller = nlohmann::ordered_json::parse(response->ResponseContent()).at(0);
    for (const auto& item : controller.at("items"))
      if (item.at("id") == relay) return item;
    ADD_FAILURE() << "item " << relay << " not listed";
    return nlohmann::ordered_json::object();
  };
  const auto current = [&] { return LatestValue(*fItems, id, "R1"); };

  const std::string off = served().at("latest_value");
  EXPECT_EQ(servedInController().at("latest_value"), off);
  ASSERT_TRUE(device.ApplyCommand("ron=1"));
  push();
  ASSERT_NE(current(), off);
  EXPECT_EQ(served().at("latest_value"), current());
  EXPECT_EQ(servedInController().at("latest_value"), current());

  Controller(1)->SetConnectAttempts(3);
  ASSERT_EQ(current(), "");
  EXPECT_EQ(served().at("latest_value"), "");
  EXPECT_EQ(servedInController().at("latest_value"), "");

  const auto renamed = Request(*fControllers, rrtPUT, "/controller", R"({"id":"1","display_name":"Boiler"})");
  ASSERT_EQ(renamed->ResponseCode(), 200) << renamed->ResponseContent();
  EXPECT_EQ(served().at("controller_name"), "Boiler");
  EXPECT_EQ(servedInController().at("controller_name"), "Boiler");
}

// ---- Status documents as devices really send them ----

// One change of a model's sample document (a fixture beside the samples, or edits of the sample) and what a push
// of it must store: every reading of the sample but the lost ones, the values given, and the controller's
// fields. The controller starts with its own values in the fields a document may lack.
struct TDocumentMutation {
  const char* name;
  const char* model;
  const char* fixture;                                     // instead of the model's sample; may be empty
  std::vector<std::pair<std::string, std::string>> edits;  // first match of the pattern replaced
  std::set<std::string> lost;                              // uid2 of sample readings not stored
  std::map<std::string, std::string> values;               // uid2 -> "value|unit" stored
  std::map<std::string, std::string> fields;               // t_controllers column -> value afterwards
  const char* logged = "";                                 // a text of a system-log line
};

void PrintTo(const TDocumentMutation& m, std::ostream* os) { *os << m.model << " " << m.name; }

class DocumentMutations : public DeviceLayerFixture, public testing::WithParamInterface<TDocumentMutation> {};

const char* const kRemove = "";

const std::vector<TDocumentMutation> kDocumentMutations = {
    {"declared windows-1252", "Wexal", "Wexal-windows-1252.xml", {}, {}, {{"Sensor0_0", "21.1|°C"}}, {}},
    {"comment, instruction and count before S1",
     "Wexal",
     "",
     {{"<S>", "<S><!-- sensors --><?probe 1?><count>8</count>"}},
     {},
     {{"Sensor0_0", "21.1|°C"}},
     {}},
    {"markup inside a value",
     "Wexal",
     "",
     {{"<value>21.1</value>", "<value>21.1<!-- raw --></value>"}},
     {"Sensor0_0"},
     {{"Sensor0_1", "21.2|%RH"}},
     {{"f_fw_version", "2.0.7"}, {"f_mnf_info", "Morvent"}}},
    {"undeclared Latin-1", "Yastel", "Yastel-latin1.xml", {}, {}, {}, {}},
    {"without S1", "Yastel", "", {{R"(<S1>[\s\S]*?</S1>)", kRemove}}, {"Sensor0_0", "Sensor0_1"}, {}, {}},
    {"without S3", "Tavrel", "", {{R"(<S3>[\s\S]*?</S3>)", kRemove}}, {"Sensor2_0", "Sensor2_1"}, {}, {}},
    {"without its relay block", "Tavrel", "", {{R"(<R>[\s\S]*?</R>)", kRemove}}, {"R1", "R2", "R3", "R4"}, {}, {}},
    {"markup in a description and fields it lacks",
     "Tavrel",
     "",
     {{"<description> Office </description>", "<description>Office <b>A</b></description>"},
      {R"(<FwVer>[^<]*</FwVer>)", kRemove},
      {R"(<MnfInfo>[^<]*</MnfInfo>)", kRemove},
      {R"(<Key>[^<]*</Key>)", kRemove}},
     {"Sensor0_0", "Sensor0_1"},
     {},
     {{"f_fw_version", "fw-old"}, {"f_mnf_info", "mnf-old"}, {"f_client_key", "key-old"}, {"f_host", "plant-tavrel"}},
     "could not be read! S1/item1 <item1>"},
    {"a unit longer than its column",
     "Tavrel",
     "",
     {{"<unit>%RH</unit>", "<unit>" + std::string(70, 'u') + "</unit>"}},
     {},
     {{"Sensor0_1", "21.2|" + std::string(64, 'u')}},
     {},
     "Sensor0_1/unit uuuuuuuuuu"},
    {"CH5 missing", "Ulmera", "", {{R"(<CH5>[\s\S]*?</CH5>)", kRemove}}, {"CH5"}, {}, {}},
    {"CH5 repeated", "Ulmera", "", {{R"((<CH5>[\s\S]*?</CH5>))", "$1$1"}}, {}, {}, {}},
    {"without its relay block", "Ulmera", "", {{R"(<R>[\s\S]*?</R>)", kRemove}}, {"R1", "R2", "R3", "R4"}, {}, {}},
    {"a channel type beyond an integer",
     "Ulmera",
     "",
     {{R"(<CH3>\s*<type>4</type>)", "<CH3><type>99999999999</type>"}},
     {"CH3"},
     {},
     {},
     "CH3 <CH3><type>99999999999</type>"},
    {"CH5 missing", "Vintor", "", {{R"(<CH5>[\s\S]*?</CH5>)", kRemove}}, {"CH5"}, {}, {}},
    {"a description longer than its column",
     "Sorvan",
     "",
     {{"<description>Room 1</description>", "<description>" + std::string(300, 'd') + "</description>"}},
     {},
     {},
     {},
     "Sensor0_0/description S11: dddddddddd"},
    {"comment before S1", "Rasmet", "", {{"<S>", "<S><!-- first -->"}}, {}, {}, {}},
    {"markup inside a value", "Quillon", "", {{"<value>", "<value><![CDATA[]]>"}}, {"Sensor0_0"}, {}, {}},
    {"blanks and lower case in states",
     "Orvik",
     "",
     {{"<DigitalInput1>OPEN</DigitalInput1>", "<DigitalInput1> open </DigitalInput1>"}},
     {},
     {{"DI1", "OPEN|"}},
     {}},
    {"only Device and ID", "Peltra", "", {{R"(<Hostname>[\s\S]*</Monitor>)", "</Monitor>"}}, {"*"}, {}, {}},
};

std::string ApplyEdits(std::string aText, const std::vector<std::pair<std::string, std::string>>& aEdits) {
  for (const auto& [pattern, replacement] : aEdits) {
    const std::string before = aText;
    aText = std::regex_replace(aText, std::regex(pattern), replacement, std::regex_constants::format_first_only);
    EXPECT_NE(aText, before) << "the sample holds no " << pattern;
  }
  return aText;
}

TEST_P(DocumentMutations, StoreWhatTheDocumentHoldsAndNothingElse) {
  const TDocumentMutation& m = GetParam();
  const std::string folder = KORVANE_MODEL_SAMPLES;
  const std::string sample = testsupport::ReadFile(folder + "/" + m.model + ".xml");
  const std::string document =
      *m.fixture ? testsupport::ReadFile(folder + "/" + m.fixture) : ApplyEdits(sample, m.edits);

  // What the sample itself gives: its device's uid and the readings a push of it stores.
  TVaskKestroControllerDataExtractor reference(*TVaskKestroServiceRegistry::ModelPropsDirectory, sample, "",
                                               TVaskKestroControllerDataExtractor::dtestXML);
  const std::string uid = reference.ControllerInfo().at("uid");
  std::set<std::string> expected;
  for (const auto& record : reference.Items())
    if (!record->Value().empty() && record->Value().rfind("---", 0) != 0 && !m.lost.contains(record->UID2()) &&
        !m.lost.contains("*"))
      expected.insert(record->UID2());

  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state, f_update_data, f_refresh_interval, "
      "f_host, f_fw_version, f_mnf_info, f_client_key) VALUES (7, 'Mutated', '" +
      uid + "', 0, 0, 1, 60, 'host-old', 'fw-old', 'mnf-old', 'key-old')");
  Start();
  ASSERT_EQ(PushCode(*fControllers, document), 200);
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();

  std::map<std::string, std::string> stored;
  for (const auto& row : Run("SELECT i.f_uid2, d.f_value, d.f_unit FROM t_items_data d JOIN t_items i ON "
                             "i.id = d.f_item_id WHERE i.f_controller_id = 7"))
    stored[row[0]] = row[1] + "|" + row[2];
  std::set<std::string> keys;
  for (const auto& [key, value] : stored) keys.insert(key);
  EXPECT_EQ(keys, expected);
  for (const auto& [key, value] : m.values) EXPECT_EQ(stored[key], value) << key;
  // Every text arrived as UTF-8: the degree sign of a single-byte document is one character.
  for (const auto& [key, value] : stored) EXPECT_TRUE(IsValidUtf8(value)) << key;
  for (const auto& [column, value] : m.fields)
    EXPECT_EQ(Run("SELECT " + column + " FROM t_controllers WHERE id = 7")[0][0], value) << column;
  if (*m.logged) {
    // Said once while the device keeps sending it so.
    ASSERT_EQ(PushCode(*fControllers, document), 200);
    EXPECT_EQ(fLog.SystemCount(m.logged), 1) << m.logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DocumentMutations, testing::ValuesIn(kDocumentMutations),
                         [](const testing::TestParamInfo<TDocumentMutation>& info) {
                           std::string name = std::string(info.param.model) + "_" + info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// An unlisted device is listed with what its document gives, whatever one field of it holds: a period the table
// cannot hold gives the default interval (with a log line), an over-long host name is cut.
TEST_F(StatusApplierTest, AnUnlistedDeviceIsListedWithWhatCanBeRead) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string host, interval, logged;
  };
  const std::string longHost(300, 'h');
  const std::vector<Case> cases = {
      {"period no number",
       {{"<PushPeriod> 300 </PushPeriod>", "<PushPeriod>abc</PushPeriod>"}},
       "plant-tavrel",
       "",
       "its period \\\"abc\\\" is no number of seconds"},
      {"period beyond an integer",
       {{"<PushPeriod> 300 </PushPeriod>", "<PushPeriod>9999999999</PushPeriod>"}},
       "plant-tavrel",
       "",
       "its period \\\"9999999999\\\" is no number of seconds"},
      {"long host name",
       {{"<HostName> plant-tavrel </HostName>", "<HostName>" + longHost + "</HostName>"}},
       std::string(255, 'h'),
       "300",
       "host hhhhhhhhhh"},
  };
  Start();
  const std::string sample = testsupport::ReadFile(std::string(KORVANE_MODEL_SAMPLES) + "/Tavrel.xml");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each its own device.
    const std::string uid = "00:04:A3:77:00:0" + std::to_string(++n);
    std::vector<std::pair<std::string, std::string>> edits = c.edits;
    edits.emplace_back("00:04:A3:10:00:06", uid);
    EXPECT_EQ(PushCode(*fControllers, ApplyEdits(sample, edits)), -1);
    const auto rows =
        Run("SELECT f_host, f_refresh_interval, f_state, f_server FROM t_controllers WHERE f_uid = '" + uid + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.host);
    if (!c.interval.empty()) {
      EXPECT_EQ(rows[0][1], c.interval);
    }
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_TRUE(fLog.SystemHas(c.logged)) << c.logged;  // as the row's JSON text holds it
  }
}

// A device that reports no period can never confirm one: it is never asked for one, however often its record
// changes. One that reports a period other than its controller's is asked once.
TEST_F(StatusApplierTest, APeriodIsAskedOnlyOfADeviceThatReportsADifferentOne) {
  TSimDevice& orvik = AddDevice(TSimModel("Orvik"));
  TSimDevice& ulmera = AddDevice(TSimModel("Ulmera"));
  // Listed as a pushing device lists itself: with its model's name.
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_uid, f_server, f_state, f_update_data) VALUES (3, "
      "'Lab', 'Orvik', '" +
      orvik.Uid() + "', 0, 0, 1)");
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_uid, f_server, f_state, f_refresh_interval) VALUES "
      "(4, 'Line', 'Ulmera', '" +
      ulmera.Uid() + "', 0, 0, 90)");
  Start();
  const auto reply = [&](TSimDevice& device) {
    std::istringstream body(device.StatusDocument());
    const auto answer = fControllers->ProcessControllerStatusInput(body);
    return answer == nullptr ? std::string("<none>") : answer->ResponseContent();
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reply(orvik), "set FIN") << "push " << i;
    const auto update =
        Request(*fControllers, rrtPUT, "/controller",
                nlohmann::ordered_json{{"id", "3"}, {"display_name", "Lab " + std::to_string(i)}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 3"), 0);

  EXPECT_EQ(reply(ulmera), "set pper=90");
  ulmera.ApplyCommand("pper=90");
  EXPECT_EQ(reply(ulmera), "set FIN");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 4"), 1);
}

}  // namespace
