#pragma once
// What the server's units share (HttpServer.cpp and the sessions' HttpSession.*.cpp): the insides of the pool and
// of a server, and the start of a session. Only service/api includes it.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "api/HttpServer.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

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

namespace httpserver {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

}  // namespace httpserver

struct THttpServer::Impl : std::enable_shared_from_this<THttpServer::Impl> {
  Impl(THttpServerPool::Impl& pool, THttpServerConfig config, THttpHandler handler)
      : Pool(pool), Config(std::move(config)), Handler(std::move(handler)) {}

  class Listener;

  THttpServerPool::Impl& Pool;
  const THttpServerConfig Config;
  const THttpHandler Handler;
  std::atomic<bool> Stopping{false};

  mutable std::mutex Lock;
  std::vector<std::shared_ptr<Listener>> Listeners;                          // guarded by Lock
  std::map<std::uint64_t, std::weak_ptr<httpserver::SessionBase>> Sessions;  // guarded by Lock
  std::uint64_t NextSessionId = 0;                                           // guarded by Lock
  std::condition_variable Drained;

  std::uint64_t Register(std::weak_ptr<httpserver::SessionBase> session) {
    std::lock_guard lock(Lock);
    Sessions.emplace(++NextSessionId, std::move(session));
    return NextSessionId;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(Lock);
    Sessions.erase(id);
    if (Sessions.empty()) Drained.notify_all();
  }
  std::vector<std::shared_ptr<httpserver::SessionBase>> LiveSessions() {
    std::lock_guard lock(Lock);
    std::vector<std::shared_ptr<httpserver::SessionBase>> result;
    for (auto& [id, weak] : Sessions)
      if (auto s = weak.lock()) result.push_back(std::move(s));
    return result;
  }

  void StartSession(tcp::socket&& socket);
};

// Starts a new connection's session: a plain and a TLS one are compiled apart, in HttpSession.Plain.cpp and
// HttpSession.Tls.cpp, as each of them takes long to compile.
void StartPlainSession(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP,
                       bool loopback);
void StartTlsSession(std::shared_ptr<THttpServer::Impl> server, tcp::socket&& socket, std::string remoteIP,
                     bool loopback);
