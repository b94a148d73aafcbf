// The shared HTTP client against a small server on loopback that answers as each case needs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "TestSupport.h"
#include "http/HttpClient.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the server received of one request.
struct TSeen {
  // Keeps the blank line that ends it, so even the last header stands between two line ends and
  // can be searched for as a whole line.
  std::string head;  // request line and headers
  std::string body;
};

// An HTTP/1.1 server on 127.0.0.1: each request is recorded, then answered with what Answer makes of it (its raw
// bytes, sent whole); an empty answer holds the connection open without a byte until the server ends. The
// connection is kept for the next request unless the answer closes it.
class TLoopbackServer {
 public:
  // Runs on the I/O thread with fLock released, so it may call Url or Seen. Nothing guards the
  // assignment, so set it before the first request goes out.
  std::function<std::string(const TSeen&)> Answer = [](const TSeen&) { return Reply(200, "fine"); };

  // Port 0 lets the system pick a free port, which Url then reads back. The acceptor listens as
  // soon as it is built, so a client may connect before the thread runs. Accept comes before run,
  // because run returns at once when no work is pending.
  TLoopbackServer() : fAcceptor(fIoc, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    fThread = std::jthread([this] { fIoc.run(); });
  }
  // An accept is always pending, so run would not return by itself and the join in the destructor
  // of fThread would hang without this stop.
  ~TLoopbackServer() { fIoc.stop(); }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(fAcceptor.local_endpoint().port()) + path;
  }
  // A copy taken under the lock, so a test can look through it while the I/O thread adds more
  // requests.
  std::vector<TSeen> Seen() {
    std::lock_guard guard(fLock);
    return fSeen;
  }
  int Connections() {
    std::lock_guard guard(fLock);
    return fConnections;
  }

  // Each line in headers must bring its own line end, as the blank line follows directly.
  // Reply(404, "no such page") starts with "HTTP/1.1 404 Status 404" and announces 12 bytes.
  static std::string Reply(int status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Status " + std::to_string(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }

 private:
  // Owned by the handlers of its pending operation: when a handler returns without starting
  // another or storing it in fHeld, the last reference goes and the socket closes.
  struct TConnection {
    explicit TConnection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string buffer;
  };

  // Accepts one connection and then arms itself again. Read only starts an operation and returns,
  // so several connections can take turns on the one I/O thread.
  void Accept() {
    fAcceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      {
        std::lock_guard guard(fLock);
        ++fConnections;
      }
      Read(std::make_shared<TConnection>(std::move(socket)));
      Accept();
    });
  }

  void Read(std::shared_ptr<TConnection> c) {
    // The read may take in more than the head. headEnd counts up to and including the blank line,
    // and what lies beyond it stays in the buffer as the start of the body.
    asio::async_read_until(c->socket, asio::dynamic_buffer(c->buffer), "\r\n\r\n",
                           [this, c](boost::system::error_code error, std::size_t headEnd) {
                             if (error) return;
                             TSeen seen{c->buffer.substr(0, headEnd), {}};
                             c->buffer.erase(0, headEnd);
                             ReadBody(c, std::move(seen), ContentLength(seen.head));
                           });
  }

  // Reads just the missing bytes, then calls itself to go on with a full buffer: with a length of
  // 8 and 3 bytes already there, it asks for 5. A length of 0 goes straight to the answer.
  void ReadBody(std::shared_ptr<TConnection> c, TSeen seen, std::size_t length) {
    if (c->buffer.size() < length) {
      asio::async_read(c->socket, asio::dynamic_buffer(c->buffer), asio::transfer_exactly(length - c->buffer.size()),
                       [this, c, seen, length](boost::system::error_code error, std::size_t) {
                         if (!error) ReadBody(c, seen, length);
                       });
      return;
    }
    seen.body = c->buffer.substr(0, length);
    // Removes only this body, so bytes of a following request remain for the next Read.
    c->buffer.erase(0, length);
    {
      // The request is recorded before it is answered, so a client that has its reply can rely on
      // Seen to include the request. The lock is released before Answer runs, since Answer may
      // take it through Seen or Connections.
      std::lock_guard guard(fLock);
      fSeen.push_back(seen);
    }
    // Shared because async_write only refers to the bytes: the handler's copy of the pointer keeps
    // them alive until the write is over.
    auto answer = std::make_shared<std::string>(Answer(seen));
    if (answer->empty()) {
      // Without this reference the connection would close here, and the client would see an end
      // instead of silence.
      fHeld.push_back(c);  // only the I/O thread touches it
      return;
    }
    asio::async_write(c->socket, asio::buffer(*answer),
                      [this, c, answer](boost::system::error_code error, std::size_t) {
                        if (!error) Read(c);
                      });
  }

  // Header names may come in any case, so the search runs on a lowered copy. The leading line end
  // ties the match to the start of a line, and 17 is the length of the text searched for. stoul
  // skips the space before the number and stops at the line end. No such header means no body, as
  // with a plain GET.
  static std::size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

  asio::io_context fIoc;
  tcp::acceptor fAcceptor;
  std::vector<std::shared_ptr<TConnection>> fHeld;
  std::mutex fLock;
  std::vector<TSeen> fSeen;  // guarded by fLock
  int fConnections = 0;      // guarded by fLock
  std::jthread fThread;      // last: stops before the rest goes
};

// A port that nothing listens on: one the system gave and took back.
unsigned short ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------------------------------
// What comes back

struct TOutcomeCase {
  std::string name;
  std::string answer;  // raw bytes the server sends; empty: none at all
  // Applied after the URL and the 5 s limit are set, so it can replace either. Null leaves the
  // request as it is.
  std::function<void(THttpRequest&)> adjust;
  // 0 where no HTTP answer arrived. An answer refused for its size still has its status.
  long status;
  std::string body;
  std::string error;  // a part of the expected error; empty: the transfer completes
  bool tooLarge = false;
  friend std::ostream& operator<<(std::ostream& out, const TOutcomeCase& c) { return out << c.name; }
};

class HttpOutcomes : public testing::TestWithParam<TOutcomeCase> {};

TEST_P(HttpOutcomes, StatusBodyAndError) {
  const TOutcomeCase& c = GetParam();
  TLoopbackServer server;
  // The reference stays good because the parameter outlives the server, whose thread is joined at
  // the end of the test.
  server.Answer = [&c](const TSeen&) { return c.answer; };
  THttpRequest request{.url = server.Url("/status.xml"), .totalTimeout = 5s};
  if (c.adjust) c.adjust(request);
  const THttpReply reply = HttpDo(request);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.tooLarge, c.tooLarge);
  if (c.error.empty()) {
    EXPECT_EQ(reply.error, "");
  } else {
    EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
  }
}

// Exactly 1024 bytes, so a limit of 1024 just fits and 1023 is one byte short.
const std::string Kilobyte(1024, 'k');
// Sends the body as one chunk, its size in hex (1024 becomes "400"), then the closing chunk of
// size 0. With no Content-Length, the client learns the size only as the data comes.
std::string Chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}
void Limit1024(THttpRequest& r) { r.maxReply = 1024; }
void Limit1023(THttpRequest& r) { r.maxReply = 1023; }

// The cases that replace the URL never reach the loopback server, so their empty answer is not
// used. The closing lambda turns each name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpOutcomes,
    testing::Values(
        // An error status is an answer: the transfer completed, the caller judges the status.
        TOutcomeCase{"ErrorStatusWithBody", TLoopbackServer::Reply(404, "no such page"), nullptr, 404, "no such page",
                     ""},
        TOutcomeCase{"EmptyBody", TLoopbackServer::Reply(204, ""), nullptr, 204, "", ""},
        TOutcomeCase{"BodyDropped", TLoopbackServer::Reply(200, Kilobyte), [](THttpRequest& r) { r.keepBody = false; },
                     200, "", ""},
        TOutcomeCase{"BodyAtTheLimit", TLoopbackServer::Reply(200, Kilobyte), Limit1024, 200, Kilobyte, ""},
        // Announced by its length: refused before a byte of the body is taken.
        TOutcomeCase{"LengthBeyondTheLimit", TLoopbackServer::Reply(200, Kilobyte), Limit1023, 200, "",
                     "The answer is larger than 1023 bytes", true},
        // Not announced: refused while it arrives, and what came is dropped.
        TOutcomeCase{"ChunksBeyondTheLimit", Chunked(Kilobyte), Limit1023, 200, "",
                     "The answer is larger than 1023 bytes", true},
        TOutcomeCase{"ChunksWithinTheLimit", Chunked(Kilobyte), Limit1024, 200, Kilobyte, ""},
        TOutcomeCase{"NoAnswerWithinTheTotalTimeout", "", [](THttpRequest& r) { r.totalTimeout = 200ms; }, 0, "",
                     "timed out"},
        TOutcomeCase{"NoAnswerWithinTheStallTimeout", "",
                     [](THttpRequest& r) {
                       // Clears the 5 s limit set by the test body, so the stall limit is what
                       // ends the transfer. The expected error text tells the two limits apart.
                       r.totalTimeout = 0ms;
                       r.stallTimeout = 1ms;
                     },
                     0, "", "Operation too slow"},
        TOutcomeCase{"RefusedConnection", "",
                     [](THttpRequest& r) { r.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"; }, 0, "",
                     "Couldn't connect"},
        TOutcomeCase{"OnlyHttpIsAsked", "", [](THttpRequest& r) { r.url = "file:///etc/hostname"; }, 0, "",
                     "not supported"}),
    [](const testing::TestParamInfo<TOutcomeCase>& info) { return info.param.name; });

TEST(HttpClient, KeepsTheStatusLineAndHeadersOfTheLastAnswer) {
  TLoopbackServer server;
  server.Answer = [&server](const TSeen& seen) {
    // The space after the path makes this match /old alone; the request for /new falls through to
    // the 200.
    if (seen.head.starts_with("GET /old "))
      return TLoopbackServer::Reply(302, "", "Location: " + server.Url("/new") + "\r\nX-Old: 1\r\n");
    return TLoopbackServer::Reply(200, "here", "X-Where:  New Place \r\n");
  };
  const THttpReply followed = HttpDo({.url = server.Url("/old"), .totalTimeout = 5s, .followRedirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.statusLine, "HTTP/1.1 200 Status 200");
  EXPECT_EQ(followed.body, "here");
  // Only the final answer's headers are kept: X-Old came with the redirect and must not show up
  // among them.
  EXPECT_EQ(followed.headers.count("x-old"), 0u);
  // Names are looked up in lower case, and the blanks around the value are gone.
  EXPECT_EQ(followed.headers.at("x-where"), "New Place");

  // Redirects are not followed unless asked for, so here the 302 itself is the result, with its
  // own headers.
  const THttpReply notFollowed = HttpDo({.url = server.Url("/old"), .totalTimeout = 5s});
  EXPECT_EQ(notFollowed.status, 302);
  EXPECT_EQ(notFollowed.headers.at("x-old"), "1");
}

// ---------------------------------------------------------------------------------------------------------------
// What is sent

struct TSentCase {
  std::string name;
  THttpRequest request;  // url is filled in
  // Without its line end, which the test adds so that the whole line must match.
  std::string requestLine;
  std::vector<std::string> headLines;  // each must stand in the head
  std::vector<std::string> notInHead;  // none may
  std::string body;
  friend std::ostream& operator<<(std::ostream& out, const TSentCase& c) { return out << c.name; }
};

class HttpSent : public testing::TestWithParam<TSentCase> {};

TEST_P(HttpSent, MethodHeadersAndBody) {
  const TSentCase& c = GetParam();
  TLoopbackServer server;
  // A copy, since the parameter is constant and the server's port is known only now.
  THttpRequest request = c.request;
  request.url = server.Url("/path?a=1");
  request.totalTimeout = 5s;
  const THttpReply reply = HttpDo(request);
  ASSERT_EQ(reply.error, "");
  const std::vector<TSeen> seen = server.Seen();
  // Exactly one, so a request repeated by the client would fail here too.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with(c.requestLine + "\r\n")) << seen[0].head;
  for (const std::string& line : c.headLines)
    EXPECT_NE(seen[0].head.find("\r\n" + line + "\r\n"), std::string::npos) << line << " in\n" << seen[0].head;
  for (const std::string& text : c.notInHead) EXPECT_EQ(seen[0].head.find(text), std::string::npos) << text;
  EXPECT_EQ(seen[0].body, c.body);
  // The server sends "fine" to a HEAD as well, but an answer to HEAD has no body, so the client
  // must not hand those bytes over.
  EXPECT_EQ(reply.body, c.requestLine.starts_with("HEAD") ? "" : "fine");
}

THttpRequest Streamed(std::uint64_t size) {
  THttpRequest r{.method = "PUT"};
  // Fills whatever space it is offered and never signals an end, so the given size alone settles
  // where the body stops.
  r.bodySource = THttpBodySource{size, [](char* buffer, std::size_t capacity) {
                                   std::fill_n(buffer, capacity, 'x');
                                   return capacity;
                                 }};
  return r;
}

// The POST body holds a zero byte and a byte beyond ASCII, so its length of 8 is given explicitly;
// a body treated as a C string would stop after 6. Its bare "Expect:" asks for that header to be
// left out.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpSent,
    testing::Values(
        TSentCase{"PlainGet", {}, "GET /path?a=1 HTTP/1.1", {}, {"Authorization", "Content-Length"}, ""},
        TSentCase{"Head", {.method = "HEAD"}, "HEAD /path?a=1 HTTP/1.1", {}, {}, ""},
        TSentCase{"TraceWithoutBody", {.method = "TRACE"}, "TRACE /path?a=1 HTTP/1.1", {}, {"Content-Length"}, ""},
        TSentCase{"PostAsItIs",
                  {.method = "POST",
                   .headers = {"Content-Type: application/octet-stream", "Expect:"},
                   .body = std::string("a=1&b=\0\xff", 8)},
                  "POST /path?a=1 HTTP/1.1",
                  {"Content-Type: application/octet-stream", "Content-Length: 8"},
                  {"Expect"},
                  std::string("a=1&b=\0\xff", 8)},
        TSentCase{"BasicAuthentication",
                  {.user = "admin", .password = "p:w"},
                  "GET /path?a=1 HTTP/1.1",
                  {"Authorization: Basic YWRtaW46cDp3"},
                  {},
                  ""},
        TSentCase{"StreamedBody",
                  Streamed(100000),
                  "PUT /path?a=1 HTTP/1.1",
                  {"Content-Length: 100000"},
                  {},
                  std::string(100000, 'x')}),
    [](const testing::TestParamInfo<TSentCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Connections and stopping

TEST(HttpClient, AClientKeepsItsConnectionUnlessAFreshOneIsAsked) {
  TLoopbackServer server;
  THttpClient client;
  EXPECT_TRUE(client.Do({.url = server.Url(), .totalTimeout = 5s}).newConnection);
  EXPECT_FALSE(client.Do({.url = server.Url(), .totalTimeout = 5s}).newConnection);
  EXPECT_EQ(server.Connections(), 1);

  // Two rounds, to show that a fresh request does not reuse the connection left by the fresh one
  // before it.
  for (int i = 0; i < 2; ++i) {
    const THttpReply reply = client.Do({.url = server.Url(), .totalTimeout = 5s, .freshConnection = true});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.newConnection);
  }
  // One connection shared by the first two requests, plus one for each of the two fresh ones.
  EXPECT_EQ(server.Connections(), 3);
}

TEST(HttpClient, AStopEndsATransferThatWaitsForAnAnswer) {
  TLoopbackServer server;
  server.Answer = [](const TSeen&) { return std::string(); };
  std::stop_source stop;
  // Waits until the server has recorded the request, so the stop comes while the client waits for
  // an answer and not while it connects. Declared after server and stop, the thread is joined
  // before either goes.
  std::jthread stopper([&] {
    testsupport::WaitFor([&] { return !server.Seen().empty(); });
    stop.request_stop();
  });
  // No time-out: only the stop can end it.
  const THttpReply reply = HttpDo({.url = server.Url(), .stop = stop.get_token()});
  EXPECT_EQ(reply.status, 0);
  EXPECT_NE(reply.error.find("abort"), std::string::npos) << reply.error;
}

// ---------------------------------------------------------------------------------------------------------------
// TLS

// An HTTPS server on 127.0.0.1 with the test certificates: completes the handshake and answers "secure".
class TTlsServer {
 public:
  explicit TTlsServer(const std::filesystem::path& certFolder)
      : fTls(asio::ssl::context::tls_server), fAcceptor(fIoc, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Must be set before the private key is loaded, as loading an encrypted key asks for the
    // password.
    fTls.set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return Password; });
    fTls.use_certificate_chain_file((certFolder / "server.pem").string());
    fTls.use_private_key_file((certFolder / "key.pem").string(), asio::ssl::context::pem);
    Accept();
    fThread = std::jthread([this] { fIoc.run(); });
  }
  ~TTlsServer() { fIoc.stop(); }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(fAcceptor.local_endpoint().port()) + "/"; }

  // Public because the fixture creates the certificates with the same password that the callback
  // hands out.
  static constexpr const char* Password = "secret";

 private:
  struct TConnection {
    TConnection(tcp::socket s, asio::ssl::context& tls) : stream(std::move(s), tls) {}
    asio::ssl::stream<tcp::socket> stream;
    std::string buffer;
  };

  // Handshake, request and answer are nested handlers, each holding the connection alive for the
  // next step. The next accept starts without waiting for them, so a client that breaks off the
  // handshake does not block later ones.
  void Accept() {
    fAcceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      auto c = std::make_shared<TConnection>(std::move(socket), fTls);
      c->stream.async_handshake(asio::ssl::stream_base::server, [c](boost::system::error_code error) {
        if (error) return;  // the client refused the certificate
        asio::async_read_until(
            c->stream, asio::dynamic_buffer(c->buffer), "\r\n\r\n", [c](boost::system::error_code error, std::size_t) {
              if (error) return;
              // The request is no longer needed, so its buffer carries the answer and lives as
              // long as the connection. The header tells the client not to reuse the connection,
              // which is dropped after this one answer.
              c->buffer = TLoopbackServer::Reply(200, "secure", "Connection: close\r\n");
              // The handler does nothing but hold the connection until the write is over.
              asio::async_write(c->stream, asio::buffer(c->buffer), [c](boost::system::error_code, std::size_t) {});
            });
      });
      Accept();
    });
  }

  asio::io_context fIoc;
  asio::ssl::context fTls;
  tcp::acceptor fAcceptor;
  std::jthread fThread;  // last: stops before the rest goes
};

class HttpTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new testsupport::TempDir();
    // Has to come before any server is built, since the constructor loads its certificate and key
    // from this folder.
    testsupport::MakeTestCertificates(folder->Path(), TTlsServer::Password);
  }
  static void TearDownTestSuite() { delete folder; }
  // A pointer, so the folder is created and removed with the suite and not with each test.
  static inline testsupport::TempDir* folder = nullptr;
};

TEST_F(HttpTls, ThePeerIsCheckedUnlessTheCallerTurnsItOff) {
  TTlsServer server(folder->Path());
  const struct {
    const char* name;
    bool verifyPeer;
    std::string caFile;
    bool answered;
  } cases[] = {{"an authority of its own is not trusted", true, "", false},
               {"the authority named by the caller vouches", true, (folder->Path() / "cert.pem").string(), true},
               {"the check turned off", false, "", true}};
  // All cases share one server: a refused handshake ends only that connection. The client's
  // refusal comes before any HTTP, hence the status 0.
  for (const auto& c : cases) {
    const THttpReply reply =
        HttpDo({.url = server.Url(), .totalTimeout = 10s, .verifyPeer = c.verifyPeer, .caFile = c.caFile});
    if (c.answered) {
      EXPECT_EQ(reply.error, "") << c.name;
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.body, "secure") << c.name;
    } else {
      EXPECT_EQ(reply.status, 0) << c.name;
      EXPECT_NE(reply.error.find("SSL certificate problem"), std::string::npos) << c.name << ": " << reply.error;
    }
  }
}

// Works on bytes, not characters: the degree sign is two bytes in UTF-8 and gives two escapes. A
// space becomes %20, not a plus sign, and a zero byte is escaped like others instead of ending the
// text.
TEST(HttpClient, EscapesEverythingButUnreservedCharacters) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"", ""},        {"abc-._~XYZ09", "abc-._~XYZ09"}, {"a b&c=d", "a%20b%26c%3Dd"}, {"p:w/?#", "p%3Aw%2F%3F%23"},
      {"°", "%C2%B0"}, {std::string("a\0b", 3), "a%00b"}};
  for (const auto& c : cases) EXPECT_EQ(HttpEscape(c.text), c.escaped) << c.text;
}

}  // namespace
