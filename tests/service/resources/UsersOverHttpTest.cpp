// Users, permissions, user permissions and sessions as the front end meets them: the whole service started by
// its container on a seeded database, with the response cache on, requests over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "shell/Classes.DIContainer.h"
#include "vask/Classes.Settings.h"

namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

class UsersOverHttp : public ServiceOverHttp {
 protected:
  // The super user 0 (type 0) and the users 5 (type 1, an administrator), 7 (type 2) and 8 (no type); the
  // permissions a, b and c; user 5 has a and b, user 7 has c and "gone", which is no permission. A session
  // is left in the table.
  void Seed() override {
    Exec({"DELETE FROM t_user_sessions", "DELETE FROM t_users_permissions", "DELETE FROM t_permissions",
          "DELETE FROM t_user_log", "DELETE FROM t_users WHERE id <> 0",
          "UPDATE t_users SET f_username = 'admin', f_type = 0, f_name = 'Super user' WHERE id = 0",
          "INSERT INTO t_permissions (f_key, f_desc) VALUES ('a', 'A')",
          "INSERT INTO t_permissions (f_key, f_desc) VALUES ('b', 'B')",
          "INSERT INTO t_permissions (f_key, f_desc) VALUES ('c', 'C')",
          "INSERT INTO t_users (id, f_username, f_email, f_type) VALUES (5, 'eve', 'eve@example.org', 1)",
          "INSERT INTO t_users (id, f_username, f_email, f_type) VALUES (7, 'bob', 'bob@example.org', 2)",
          "INSERT INTO t_users (id, f_username, f_email) VALUES (8, 'dan', 'dan@example.org')",
          "INSERT INTO t_users_permissions (f_user_id, f_permission_key) VALUES (5, 'a')",
          "INSERT INTO t_users_permissions (f_user_id, f_permission_key) VALUES (5, 'b')",
          "INSERT INTO t_users_permissions (f_user_id, f_permission_key) VALUES (7, 'c')",
          "INSERT INTO t_users_permissions (f_user_id, f_permission_key) VALUES (7, 'gone')",
          "INSERT INTO t_user_sessions (id, f_payload) VALUES ('old', 'x')"});
    Configure([](TVaskKestroSettings& settings) { settings.SetCacheActive(true); });
  }

  // Changes the settings file that the next start reads.
  void Configure(const std::function<void(TVaskKestroSettings&)>& change) {
    const auto settings = TestSettings(*db);
    change(*settings);
    settings->Save();
  }
  void Restart(const std::function<void(TVaskKestroSettings&)>& change) {
    TVaskKestroDIContainer::Uninitialize();
    Configure(change);
    TVaskKestroDIContainer::Initialize();
    ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);
  }
  // TRACE "/reboot", then waits until the restart has ended.
  static void Reboot() {
    ASSERT_EQ(testsupport::Http("TRACE", Url("/reboot")).Status, 200);
    ASSERT_TRUE(testsupport::WaitFor(
        [] { return !TVaskKestroDIContainer::RebootInProgress && TVaskKestroDIContainer::Communicator; }));
    ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);
  }

  // Every assignment as "user:key", sorted: from the table, and from memory through each user's map.
  static Strings Stored() {
    return Column("SELECT f_user_id || ':' || f_permission_key FROM t_users_permissions ORDER BY 1");
  }
  static Strings InMemory() {
    Strings pairs;
    for (const std::string user : {"0", "5", "7", "8"})
      for (const std::string& key : KeysOf(user)) pairs.push_back(user + ":" + key);
    return pairs;
  }
  // The keys of one user's map, sorted; empty for a 204.
  static Strings KeysOf(const std::string& userId) {
    const auto reply = Get("/user/id=" + userId + "/permission");
    Strings keys;
    if (reply.Status == 204) return keys;
    EXPECT_EQ(reply.Status, 200) << reply.Error;
    for (const auto& key : Json::parse(reply.Body)) keys.push_back(key.get<std::string>());
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // A JSON text with every array sorted, so that answers compare whatever the load order; other text as it is.
  static std::string Sorted(const std::string& text) {
    if (text.empty() || (text.front() != '[' && text.front() != '{')) return text;
    Json json = Json::parse(text);
    if (json.is_array()) std::sort(json.begin(), json.end());
    if (json.is_object())
      for (auto& [key, value] : json.items()) std::sort(value.begin(), value.end());
    return json.dump();
  }
};

const Strings kSeededAssignments = {"5:a", "5:b", "7:c", "7:gone"};

// Assignments whose key is no permission are stored but never loaded.
Strings Loaded(Strings assignments) {
  std::erase_if(assignments, [](const std::string& pair) { return pair.ends_with(":gone"); });
  return assignments;
}

struct Case {
  std::string method, path, body;
  long status;
  std::string answer;  // the body expected (arrays compared sorted), when not empty
};
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.method << " " << c.path << " " << c.body; }

TEST_F(UsersOverHttp, CreatesAndReadsUsersWithEveryMemberInOrder) {
  const Json sent = {{"username", "ann"},
                     {"email", "ann@example.org"},
                     {"type", "2"},
                     {"password", "secret"},
                     {"name", "Ann"},
                     {"phone", "555"},
                     {"passwordToken", "tok"},
                     {"passwordTokenTS", "02.01.2024 13:05:09"},
                     {"passwordReset", "r1"},
                     {"data", R"({"d":1})"},
                     {"settings", "s=1"}};
  const auto created = Send("PUT", "/user", sent.dump());
  ASSERT_EQ(created.Status, 201) << created.Error << created.Body;
  const Json user = Json::parse(created.Body);
  const Strings names = TVaskKestroDIContainer::ModelPropsDirectory->GetDataUnit("user").PropNames;
  EXPECT_EQ(names, (Strings{"id", "username", "email", "type", "password", "name", "phone", "passwordToken",
                            "passwordTokenTS", "passwordReset", "data", "settings"}));
  EXPECT_EQ(Keys(user), names);
  for (const auto& [name, value] : sent.items()) EXPECT_EQ(user.at(name), value) << name;
  const std::string id = user.at("id");
  EXPECT_EQ(Column("SELECT f_password_token_ts FROM t_users WHERE id = " + id), Strings{"02.01.2024 13:05:09"});

  const auto read = Get("/user/id=" + id);
  ASSERT_EQ(read.Status, 200) << read.Error;
  EXPECT_EQ(Json::parse(read.Body), Json::array({user}));

  // Without models\user containsPermissions no user shows its permissions, also one that has some.
  const auto all = Get("/user");
  ASSERT_EQ(all.Status, 200) << all.Error;
  EXPECT_EQ(ResourceTest::Member(all.Body, "id"), (Strings{"0", "5", "7", "8", id}));
  for (const auto& each : Json::parse(all.Body)) EXPECT_EQ(Keys(each), names) << each.dump();
}

TEST_F(UsersOverHttp, ShowsPermissionsInTheUsersOnlyWithTheSettingOn) {
  Restart([](TVaskKestroSettings& settings) { settings.SetUserModelContainsPermissions(true); });
  const auto reply = Get("/user");
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const std::vector<std::optional<Strings>> expected = {std::nullopt, Strings{"a", "b"}, Strings{"c"}, std::nullopt};
  const Json users = Json::parse(reply.Body);
  ASSERT_EQ(users.size(), expected.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Json& user = users[i];
    if (!expected[i]) {
      EXPECT_FALSE(user.contains("permissions")) << user.dump();
      continue;
    }
    ASSERT_TRUE(user.contains("permissions")) << user.dump();
    EXPECT_EQ(Keys(user).back(), "permissions");
    Strings keys = user.at("permissions");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, *expected[i]) << user.dump();
  }
}

TEST_F(UsersOverHttp, AnswersUserRequestsAndProtectsTheSuperUser) {
  const std::vector<Case> cases = {
      {"PUT", "/user", R"({"id":"0","name":"Root"})", 200, ""},
      {"PUT", "/user", R"({"id":"0","username":"root"})", 403, ""},
      {"PUT", "/user", R"({"id":"0","type":"2"})", 403, ""},
      {"DELETE", "/user/id=0", "", 403, ""},
      {"PUT", "/user", R"({"id":"0"})", 400, ""},
      {"PUT", "/user", R"({"username":"eve","email":"e@example.org"})", 409, ""},
      {"PUT", "/user", R"({"username":"zoe"})", 400, ""},
      {"PUT", "/user/id=7", R"({"id":"7","name":"x"})", 400, ""},
      {"DELETE", "/user/id=8", "", 200, ""},
      {"DELETE", "/user/id=8", "", 404, ""},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Error;
    if (c.status == 403) {
      EXPECT_NE(reply.Body.find("E_SU_USER"), std::string::npos) << c << " " << reply.Body;
    }
  }
  EXPECT_EQ(Column("SELECT f_username || ':' || f_type || ':' || f_name FROM t_users WHERE id = 0"),
            Strings{"admin:0:Root"});
  const Json admin = Json::parse(Get("/user/id=0").Body).at(0);
  EXPECT_EQ(admin.at("username"), "admin");
  EXPECT_EQ(admin.at("type"), "0");
  EXPECT_EQ(Column("SELECT id FROM t_users ORDER BY id"), (Strings{"0", "5", "7"}));
}

TEST_F(UsersOverHttp, AnswersThePermissionMapOfOneUserOrSeveral) {
  const std::vector<Case> cases = {
      {"GET", "/user/id=5/permission", "", 200, R"(["a","b"])"},
      {"GET", "/user/id=7/permission", "", 200, R"(["c"])"},  // "gone" is no permission
      {"GET", "/user/id=8/permission", "", 204, ""},
      {"GET", "/user/id=9/permission", "", 204, ""},
      {"GET", "/user/permission", "", 200, R"({"5":["a","b"],"7":["c"]})"},
      {"GET", "/user/type=2/permission", "", 200, R"(["c"])"},
      {"GET", "/user/permission/key<>a", "", 200, R"({"5":["b"],"7":["c"]})"},
      {"GET", "/user/permission/key=b", "", 200, R"(["b"])"},
      {"GET", "/user/permission/key=x", "", 204, ""},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Error;
    EXPECT_EQ(Sorted(reply.Body), Sorted(c.answer)) << c;
  }
}

// Each case starts where the one before left; after every case memory holds what the table holds.
TEST_F(UsersOverHttp, ReplacesAUsersPermissionsWholeOrNotAtAll) {
  struct Replacement {
    Case request;
    Strings stored;  // every assignment in the table afterwards
  };
  const Strings bothOfFive = kSeededAssignments;
  const Strings onlyCForFive = {"5:c", "7:c", "7:gone"};
  const std::vector<Replacement> cases = {
      // The filters of the user request play no part: user_id names the user.
      {{"PUT", "/user/id=7/permission", R"({"user_id":5,"key":["c"]})", 200, R"(["c"])"}, onlyCForFive},
      {{"PUT", "/user/permission", R"({"user_id":"5","key":["a","b"]})", 200, R"(["a","b"])"}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":"c"})", 400, ""}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":["c"],"foo":1})", 422, "foo"}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":["c","c"]})", 409, ""}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":["c",null]})", 400, ""}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":99,"key":["c"]})", 400, ""}, bothOfFive},  // no such user
      {{"PUT", "/user/permission", R"({"user_id":5.5,"key":["c"]})", 400, ""}, bothOfFive},
      {{"PUT", "/user/permission", R"({"key":["c"]})", 400, ""}, bothOfFive},
      {{"PUT", "/user/permission", "[]", 400, ""}, bothOfFive},
      {{"DELETE", "/user/id=5/permission", "", 501, ""}, bothOfFive},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":[]})", 204, ""}, {"7:c", "7:gone"}},
      {{"PUT", "/user/permission", R"({"user_id":5,"key":["b"],"_timezone":60})", 200, R"(["b"])"},
       {"5:b", "7:c", "7:gone"}},
  };
  ASSERT_EQ(InMemory(), Loaded(kSeededAssignments));
  for (const auto& [request, stored] : cases) {
    const auto reply = Send(request.method, request.path, request.body);
    EXPECT_EQ(reply.Status, request.status) << request << " " << reply.Error;
    if (!request.answer.empty()) {
      EXPECT_EQ(Sorted(reply.Body), Sorted(request.answer)) << request;
    }
    EXPECT_EQ(Stored(), stored) << request;
    EXPECT_EQ(InMemory(), Loaded(stored)) << request;
  }
}

// Replacements of one user's set racing each other and the readers of the map: none fails, and memory ends
// as the last commit left the table.
TEST_F(UsersOverHttp, ConcurrentReplacementsLeaveMemoryAsTheTable) {
  const Strings sets = {R"(["a"])", R"(["b","c"])", R"(["a","b","c"])", "[]"};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const auto reply =
            Send("PUT", "/user/permission", R"({"user_id":5,"key":)" + sets[(t + i) % sets.size()] + "}");
        if (reply.Status != 200 && reply.Status != 204) ++failed;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 24; ++i)
        if (Get("/user/permission").Status != 200) ++failed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(InMemory(), Loaded(Stored()));
}

TEST_F(UsersOverHttp, RefusesAUserIdThatIsNoIntegerBeforeAnythingRuns) {
  for (const std::string userId :
       {"5 OR 1=1", "5; DELETE FROM t_users_permissions", "0 OR f_user_id > 0", "5)", "'5'", "", "0x5"}) {
    const Json body = {{"user_id", userId}, {"key", Json::array()}};
    const auto reply = Send("PUT", "/user/permission", body.dump());
    EXPECT_EQ(reply.Status, 400) << userId << " " << reply.Error;
    EXPECT_EQ(Stored(), kSeededAssignments) << userId;
  }
  EXPECT_EQ(InMemory(), Loaded(kSeededAssignments));
}

TEST_F(UsersOverHttp, GivesANewPermissionToEveryAdministratorInMemoryOnly) {
  ASSERT_EQ(KeysOf("5"), (Strings{"a", "b"}));  // a cached answer that the new permission must replace
  const auto created = Send("PUT", "/permission", R"({"key":"z","desc":"Z"})");
  ASSERT_EQ(created.Status, 201) << created.Error;
  const std::vector<std::pair<std::string, Strings>> expected = {
      {"0", {"z"}}, {"5", {"a", "b", "z"}}, {"7", {"c"}}, {"8", {}}};
  for (const auto& [user, keys] : expected) EXPECT_EQ(KeysOf(user), keys) << user;
  EXPECT_EQ(Stored(), kSeededAssignments);

  // A deleted permission leaves every user; after a restart only stored assignments of permissions remain.
  ASSERT_EQ(Send("DELETE", "/permission/key=a").Status, 200);
  EXPECT_EQ(KeysOf("5"), (Strings{"b", "z"}));
  Reboot();
  const std::vector<std::pair<std::string, Strings>> afterRestart = {{"0", {}}, {"5", {"b"}}, {"7", {"c"}}, {"8", {}}};
  for (const auto& [user, keys] : afterRestart) EXPECT_EQ(KeysOf(user), keys) << user;
}

TEST_F(UsersOverHttp, ADeletedUsersPermissionsLeaveMemoryWithItsRows) {
  ASSERT_EQ(Send("DELETE", "/user/id=5").Status, 200);
  EXPECT_EQ(Stored(), (Strings{"7:c", "7:gone"}));
  EXPECT_EQ(InMemory(), (Strings{"7:c"}));
  // A new user under the old id starts without them.
  ASSERT_EQ(Send("PUT", "/user", R"({"id":"5","username":"eve2","email":"eve2@example.org","type":"1"})").Status, 201);
  EXPECT_EQ(KeysOf("5"), Strings{});
}

TEST_F(UsersOverHttp, KeepsSessionsInMemoryForOneRunOfTheService) {
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_user_sessions"), Strings{"0"});  // emptied at the start
  const std::vector<Case> cases = {
      {"GET", "/session", "", 204, ""},
      {"PUT", "/session", R"({"payload":"p"})", 400, ""},
      {"PUT", "/session", R"({"id":"s1","payload":"p1","last_active":"t1"})", 201,
       R"({"id":"s1","payload":"p1","last_active":"t1"})"},
      {"PUT", "/session", R"({"id":"s2","payload":"p2","last_active":"t1"})", 201, ""},
      {"PUT", "/session", R"({"id":"s1","last_active":"t2"})", 200, R"({"id":"s1","payload":"p1","last_active":"t2"})"},
      {"GET", "/session/id=s1", "", 200, R"([{"id":"s1","payload":"p1","last_active":"t2"}])"},
      {"DELETE", "/session/id=s2", "", 200, ""},
      {"DELETE", "/session/id=s2", "", 404, ""},
      {"GET", "/session", "", 200, R"([{"id":"s1","payload":"p1","last_active":"t2"}])"},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Error;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.Body, c.answer) << c;
    }
  }
  // The update reached memory only.
  EXPECT_EQ(Column("SELECT id || ':' || f_last_active FROM t_user_sessions"), Strings{"s1:t1"});

  Reboot();
  EXPECT_EQ(Get("/session").Status, 204);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_user_sessions"), Strings{"0"});
}

}  // namespace

namespace {

// A refused update of a user changes neither the row nor the user in memory nor the cached answer.
TEST_F(UsersOverHttp, ARefusedUserUpdateChangesNothing) {
  const auto row = [] {
    return Column("SELECT f_username || ':' || f_name || ':' || f_type FROM t_users WHERE id = 5");
  };
  // Served from the cache and from memory.
  const auto served = [] {
    Strings answers;
    for (const bool cached : {true, false}) {
      TVaskKestroServiceRegistry::Settings->SetCacheActive(cached);
      answers.push_back(Get("/user/id=5").Body);
      answers.push_back(Get("/user").Body);
    }
    TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
    return answers;
  };
  const Strings storedBefore = row();
  const Strings servedBefore = served();
  const std::vector<Case> refused = {
      {"PUT", "/user", R"({"id":5,"foo":null,"name":"Ann2"})", 400, "null has no text value"},
      {"PUT", "/user", R"({"id":5,"name":"Ann2","type":{"x":1}})", 400, "object has no text value"},
      {"PUT", "/user", R"({"id":5,"foo":"bar"})", 400, "Nothing to update"},
      {"PUT", "/user", R"({"id":5,"name":"Ann2","type":"x"})", 400, ""},
  };
  for (const auto& c : refused) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c;
    EXPECT_NE(reply.Body.find(c.answer), std::string::npos) << c << " " << reply.Body;
    EXPECT_EQ(row(), storedBefore) << c;
    EXPECT_EQ(served(), servedBefore) << c;
  }
  // An integer column holds what it stores: "02" is 2 in the table and in memory alike.
  ASSERT_EQ(Send("PUT", "/user", R"({"id":5,"type":"02"})").Status, 200);
  EXPECT_EQ(Column("SELECT f_type FROM t_users WHERE id = 5"), Strings{"2"});
  EXPECT_EQ(Json::parse(Get("/user/id=5").Body).at(0).at("type"), "2");
  EXPECT_EQ(Get("/user/type=2").Status, 200);
}

// A JSON body nested far deeper than any real one is refused where it is parsed, by every resource, on creation
// and on update, and the service goes on serving.
TEST_F(UsersOverHttp, ABodyNestedTooDeeplyIsRefused) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(60000);
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"/user", R"({"id":"5","x":)" + deep + "}"},
      {"/user", R"({"username":"deep","email":"d@example.org","x":)" + deep + "}"},
      {"/session", R"({"id":"s1","payload":)" + deep + "}"},
      {"/mongroup", R"({"name":"g","x":)" + deep + "}"},
      {"/monunit", R"({"name":"u","x":)" + deep + "}"},
      {"/permission", R"({"key":"k","desc":)" + nested(65) + "}"},
  };
  for (const auto& [path, body] : bodies) {
    const auto reply = Send("PUT", path, body);
    EXPECT_EQ(reply.Status, 400) << path << " " << body.size() << " " << reply.Error;
  }
  EXPECT_EQ(Column("SELECT f_name FROM t_users WHERE id = 5"), Strings{""});
  // Depth within the bound is the JSON layer's to judge: here a member without text.
  EXPECT_EQ(Send("PUT", "/user", R"({"id":"5","name":)" + nested(64) + "}").Status, 400);
  // Brackets inside strings are text.
  const auto text = Send("PUT", "/user", R"({"id":"5","name":")" + std::string(100, '[') + R"("})");
  EXPECT_EQ(text.Status, 200) << text.Error;
  EXPECT_EQ(Get("/user/id=5").Status, 200);
}

// A deleted permission leaves the table with its assignments, so that a permission created again under its key
// grants nothing; a replacement naming a key that is no permission is refused whole.
TEST_F(UsersOverHttp, ARevokedOrUnknownPermissionIsNowhere) {
  ASSERT_EQ(Send("DELETE", "/permission/key=c").Status, 200);
  EXPECT_EQ(Stored(), (Strings{"5:a", "5:b", "7:gone"}));
  EXPECT_EQ(KeysOf("7"), Strings{});
  ASSERT_EQ(Send("PUT", "/permission", R"({"key":"c","desc":"C again"})").Status, 201);
  EXPECT_EQ(KeysOf("7"), Strings{});
  Reboot();
  EXPECT_EQ(KeysOf("7"), Strings{});

  for (const std::string keys : {R"(["a","nope"])", R"(["gone"])"}) {
    const auto reply = Send("PUT", "/user/permission", R"({"user_id":7,"key":)" + keys + "}");
    EXPECT_EQ(reply.Status, 400) << keys;
    EXPECT_NE(reply.Body.find("Not a permission"), std::string::npos) << reply.Body;
    EXPECT_EQ(Stored(), (Strings{"5:a", "5:b", "7:gone"})) << keys;
  }
}

}  // namespace
