/*
 * Runs many simulated devices on two thread pools: I/O threads drive the shared io_context, and
 * push threads work through a queue ordered by due time. Add stores a device and, if it has a push
 * URL, queues it; PushLoop takes the earliest due entry, lets the device push and queues it again
 * one period later. The queue holds plain pointers, which stay valid because the devices are
 * destroyed only after the push threads have been joined.
 */
#include "SimDeviceFarm.h"

#include <boost/asio.hpp>

#include <pthread.h>
#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;

namespace {

// Linux takes at most 15 characters and a terminator for a thread name, so snprintf cuts a longer
// one to fit.
void NameThread(const char* prefix, int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", prefix, number);
  pthread_setname_np(pthread_self(), name);
}

// The low 24 bits of the number fill the last three bytes: 300 is 0x00012C and ends in 00:01:2C.
std::string MakeUid(std::size_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "02:4B:56:%02X:%02X:%02X", static_cast<unsigned>((number >> 16) & 0xFF),
                static_cast<unsigned>((number >> 8) & 0xFF), static_cast<unsigned>(number & 0xFF));
  return text;
}

// 127.0.0.2, 127.0.0.3, ...: the whole 127/8 range reaches this host; 127.0.0.1 stays for the service.
std::string LoopbackAddress(int index) {
  const unsigned n = static_cast<unsigned>(index) + 2;
  return "127." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

}  // namespace

TSimDeviceFarm::TSimDeviceFarm(TSimFarmOptions options)
    : fOptions(std::move(options)), fClientOptions(fOptions.client), fIoc(std::make_unique<asio::io_context>()) {
  // Devices are built with this copy of the options, so one request_stop on fStopping reaches the
  // transfers of them all.
  fClientOptions.cancel = fStopping.get_token();
  fWork = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(fIoc->get_executor());
  for (int i = 0; i < std::max(1, fOptions.ioThreads); ++i)
    fIoThreads.emplace_back([this, i] {
      NameThread("sim-io-", i);
      fIoc->run();
    });
  for (int i = 0; i < std::max(1, fOptions.pushThreads); ++i)
    fPushThreads.emplace_back([this, i](std::stop_token stop) {
      NameThread("sim-push-", i);
      PushLoop(stop);
    });
}

TSimDeviceFarm::~TSimDeviceFarm() {
  fStopping.request_stop();
  for (auto& thread : fPushThreads) thread.request_stop();
  // The push threads go first, since PushLoop uses the devices and would queue them again.
  fPushThreads.clear();  // joins
  {
    std::lock_guard lock(fDevicesMutex);
    // Close waits for the listener, whose operations run on the io_context, so the I/O threads
    // must still be running here.
    for (auto& device : fDevices) device->Close();
  }
  fWork.reset();
  fIoc->stop();
  fIoThreads.clear();  // joins
  std::lock_guard lock(fDevicesMutex);
  fDevices.clear();  // before the io_context, whose sockets they hold
}

TSimDevice& TSimDeviceFarm::Add(TSimDeviceConfig config) {
  const std::size_t number = ++fNumbered;
  if (config.uid.empty()) config.uid = MakeUid(number);
  if (config.host.empty()) config.host = "devsim-" + std::to_string(number);
  auto device = std::make_unique<TSimDevice>(*fIoc, std::move(config), fClientOptions);
  TSimDevice* raw = device.get();
  {
    std::lock_guard lock(fDevicesMutex);
    fDevices.push_back(std::move(device));
  }
  if (!raw->PushUrl().empty()) Schedule(raw, std::chrono::steady_clock::now());
  return *raw;
}

std::vector<TSimDevice*> TSimDeviceFarm::AddMany(const TSimDeviceConfig& base, int count, bool distinctAddresses) {
  std::vector<TSimDevice*> added;
  for (int i = 0; i < count; ++i) {
    TSimDeviceConfig config = base;
    config.uid.clear();
    config.host.clear();
    if (distinctAddresses) {
      config.address = LoopbackAddress(i);
    } else if (base.port != 0) {
      config.port = static_cast<unsigned short>(base.port + i);
    }
    added.push_back(&Add(std::move(config)));
  }
  return added;
}

std::size_t TSimDeviceFarm::Size() const {
  std::lock_guard lock(fDevicesMutex);
  return fDevices.size();
}

TSimDevice& TSimDeviceFarm::Device(std::size_t index) const {
  std::lock_guard lock(fDevicesMutex);
  if (index >= fDevices.size()) throw std::out_of_range("no such simulated device");
  return *fDevices[index];
}

void TSimDeviceFarm::Schedule(TSimDevice* device, std::chrono::steady_clock::time_point due) {
  {
    std::lock_guard lock(fPushMutex);
    fDue.emplace(due, device);
  }
  fPushWake.notify_one();
}

void TSimDeviceFarm::PushLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    TSimDevice* device = nullptr;
    {
      std::unique_lock lock(fPushMutex);
      if (fDue.empty()) {
        fPushWake.wait(lock, stop, [this] { return !fDue.empty(); });
        continue;
      }
      const auto first = fDue.begin()->first;
      if (first > std::chrono::steady_clock::now()) {
        // Wakes early when a device falls due before the one waited for.
        fPushWake.wait_until(lock, stop, first, [this, first] { return fDue.empty() || fDue.begin()->first < first; });
        continue;
      }
      device = fDue.begin()->second;
      // Out of the queue while it pushes, so no two push threads work on the same device at once.
      fDue.erase(fDue.begin());
    }
    device->PushNow(device->PushUrl());
    // Counted from the end of the push: with period 60, a unit of 1000 ms and a push of 2 s,
    // pushes start about 62 s apart. The minimum of 1 keeps a period of 0 from looping without
    // pause.
    Schedule(device, std::chrono::steady_clock::now() + fOptions.periodUnit * std::max(1, device->PeriodSeconds()));
  }
}
