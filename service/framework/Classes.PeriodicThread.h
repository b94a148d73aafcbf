#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

// A thread that runs one pass at once and then once every interval until its owner is destroyed. A pass that
// raises is handed to aOnError and the thread goes on. The destructor stops the wait at once and joins the
// thread; an owner holds it as its last member, so that no pass runs on fields already gone.
//
// Locking: fWaitLock serves only the wait.
class TVaskKestroPeriodicThread {
 public:
  TVaskKestroPeriodicThread(std::string aName, std::chrono::milliseconds aInterval, std::function<void()> aPass,
                            std::function<void(const std::exception&)> aOnError);
  ~TVaskKestroPeriodicThread();
  TVaskKestroPeriodicThread(const TVaskKestroPeriodicThread&) = delete;
  TVaskKestroPeriodicThread& operator=(const TVaskKestroPeriodicThread&) = delete;

 private:
  void Execute(std::stop_token aStop);

  std::string fName;
  std::chrono::milliseconds fInterval;
  std::function<void()> fPass;
  std::function<void(const std::exception&)> fOnError;
  std::mutex fWaitLock;
  std::condition_variable_any fWake;
  std::jthread fThread;  // last: started once the fields above exist
};
