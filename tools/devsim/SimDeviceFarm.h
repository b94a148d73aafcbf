#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "SimDevice.h"

namespace boost::asio {
class io_context;
}

struct TSimFarmOptions {
  int ioThreads = 2;
  int pushThreads = 2;
  // The length of one period second: tests and benchmarks shrink it to push many times a second.
  std::chrono::milliseconds periodUnit{1000};
  TSimHttpOptions client;  // time-outs of pushes and uploads
};

// Many simulated devices on one io_context with a small thread pool; pushing devices share a few push threads.
// Devices live as long as the farm.
//
// Locking: fDevicesMutex guards fDevices; fPushMutex guards fDue. Neither is held while a device works.
class TSimDeviceFarm {
 public:
  explicit TSimDeviceFarm(TSimFarmOptions options = {});
  ~TSimDeviceFarm();
  TSimDeviceFarm(const TSimDeviceFarm&) = delete;
  TSimDeviceFarm& operator=(const TSimDeviceFarm&) = delete;

  // Starts one device; an empty uid or host is made from the device's number ("02:4B:56:00:00:07",
  // "devsim-7"). A device with a push URL pushes at once and then every period.
  TSimDevice& Add(TSimDeviceConfig config);
  // Starts `count` devices like `base`, each with the uid and host made from its number. With distinctAddresses device
  // i listens on 127.0.0.(i+2) and so on through the loopback range, all on base.port (0: a free port each); otherwise
  // all on base.address, on consecutive ports from base.port (0: a free port each).
  std::vector<TSimDevice*> AddMany(const TSimDeviceConfig& base, int count, bool distinctAddresses = false);

  std::size_t Size() const;
  TSimDevice& Device(std::size_t index) const;

 private:
  void PushLoop(std::stop_token stop);
  void Schedule(TSimDevice* device, std::chrono::steady_clock::time_point due);

  const TSimFarmOptions fOptions;
  std::stop_source fStopping;  // ends transfers that are under way
  std::atomic<std::size_t> fNumbered{0};
  TSimHttpOptions fClientOptions;
  std::unique_ptr<boost::asio::io_context> fIoc;
  std::shared_ptr<void> fWork;  // keeps fIoc running while idle

  mutable std::mutex fDevicesMutex;
  std::vector<std::unique_ptr<TSimDevice>> fDevices;  // guarded by fDevicesMutex

  std::mutex fPushMutex;
  std::condition_variable_any fPushWake;
  std::multimap<std::chrono::steady_clock::time_point, TSimDevice*> fDue;  // guarded by fPushMutex

  std::vector<std::jthread> fIoThreads;
  std::vector<std::jthread> fPushThreads;
};
