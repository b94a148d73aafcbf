// korvane-devsim: runs simulated devices until interrupted.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "SimDataLog.h"
#include "SimDeviceFarm.h"
#include "vask/TextUtils.h"

namespace {

// Each name brings its own leading space, so the list can be appended to the padded option text.
std::string ModelNames() {
  std::string names;
  for (const TSimModel model : AllSimModels) names += " " + std::string(model.Name());
  return names;
}

// Built before main runs; this works because AllSimModels is constexpr and so needs no
// initialisation at run time.
const std::string Usage =
    "usage: korvane-devsim --model NAME [options]\n"
    "  --model NAME       " +
    ModelNames() +
    "\n"
    "  --name TEXT         model text the devices report (e.g. Wexal-4); default: the model\n"
    "  --count N           number of devices (1)\n"
    "  --address A         listening address (127.0.0.1)\n"
    "  --distinct          one loopback address per device: 127.0.0.2, 127.0.0.3, ...\n"
    "  --port P            first port, or the port of every address with --distinct (0: free ports)\n"
    "  --user U --password P   credentials the devices ask for\n"
    "  --period S          push period in seconds (60)\n"
    "  --push URL          push the status document to the service at URL every period\n"
    "  --upload-rows N     with --push: upload a data log of N lines once at start\n"
    "  --fault F           none slow refused empty html malformed http500\n"
    "  --slow-ms N         delay of the slow fault (6000)\n"
    "  --threads N         I/O threads (2)\n";

// Returns the exit status for wrong usage, 2, so that main can write "return Fail(...)"; a failure
// while running gives 1 instead.
int Fail(const std::string& message) {
  std::cerr << "korvane-devsim: " << message << "\n" << Usage;
  return 2;
}

}  // namespace

// Checks the arguments before any device is made, then starts the farm, waits for a signal and
// prints the totals of all devices.
int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool distinct = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage;
      return 0;
    }
    if (arg == "--distinct") {
      distinct = true;
      continue;
    }
    // Past this point an option needs a value, so "--port" as the last argument is refused.
    if (!arg.starts_with("--") || i + 1 >= argc) return Fail("bad argument: " + arg);
    // The next argument is the value even if it starts with dashes, and a repeated option keeps
    // its last value.
    args[arg.substr(2)] = argv[++i];
  }
  // The fallback is for an absent option only; a text that ParseInt32 does not take stays nullopt
  // and ends as "bad number" below.
  const auto number = [&](const std::string& key, int fallback) -> std::optional<int> {
    if (!args.contains(key)) return fallback;
    return ParseInt32(args[key]);
  };

  TSimDeviceConfig config;
  const auto model = SimModelFromName(args["model"]);
  if (!model) return Fail("unknown model: " + args["model"]);
  config.model = *model;
  config.deviceName = args["name"];
  // Reading an absent key with [] gives an empty text, so the address is tested first to keep the
  // config's own default.
  if (args.contains("address")) config.address = args["address"];
  config.username = args["user"];
  config.password = args["password"];
  config.pushUrl = args["push"];
  const auto fault = SimFaultFromName(args.contains("fault") ? args["fault"] : "none");
  if (!fault) return Fail("unknown fault: " + args["fault"]);
  config.fault = *fault;
  const auto count = number("count", 1), port = number("port", 0), period = number("period", 60),
             slow = number("slow-ms", 6000), threads = number("threads", 2), rows = number("upload-rows", 0);
  // Each nullopt test stands before the dereference it protects. The port range also makes the
  // cast to unsigned short below lossless.
  if (!count || *count < 1 || !port || *port < 0 || *port > 65535 || !period || *period < 1 || !slow || !threads ||
      !rows)
    return Fail("bad number");
  if (*rows > 0 && (config.pushUrl.empty() || SimDataLogFields(config.model) == 0))
    return Fail("--upload-rows needs --push and a model that keeps a data log");
  config.port = static_cast<unsigned short>(*port);
  config.periodSeconds = *period;
  config.slowDelay = std::chrono::milliseconds(*slow);

  // One listening socket per device, and one connection per poll on top: take every descriptor allowed.
  rlimit files{};
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored: the
  // devices then run with the limit as it was.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // The signals are taken by sigwait below; every thread of the farm inherits the blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This has to come before the farm is made: a thread started earlier would leave the signals
  // unblocked, and a SIGINT delivered to it would end the process without the totals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    TSimFarmOptions options;
    options.ioThreads = *threads;
    TSimDeviceFarm farm(options);
    for (TSimDevice* device : farm.AddMany(config, *count, distinct)) {
      // std::endl flushes each line, so a script reading through a pipe sees the device's address
      // at once.
      std::cout << device->DeviceName() << " " << device->Uid() << " " << device->StatusUrl() << std::endl;
      // The upload runs inside the loop, so the next device's line is printed after it has
      // returned.
      if (*rows > 0)
        std::cout << "  data log upload: HTTP " << device->UploadDataLog(config.pushUrl, *rows) << std::endl;
    }
    int signal = 0;
    // A signal that came while the devices were being made has stayed pending and is taken here at
    // once, so an early interrupt still prints the totals.
    sigwait(&signals, &signal);
    TSimCounters total;
    // The farm lives until the end of the try block, so its devices can still be asked for their
    // counters.
    for (std::size_t i = 0; i < farm.Size(); ++i) {
      const TSimCounters c = farm.Device(i).Counters();
      total.polls += c.polls;
      total.authFailures += c.authFailures;
      total.commandsApplied += c.commandsApplied;
      total.commandsRejected += c.commandsRejected;
      total.pushes += c.pushes;
      total.pushesAnswered += c.pushesAnswered;
    }
    std::cout << "stopping: " << total.polls << " polls, " << total.authFailures << " refused credentials, "
              << total.commandsApplied << " commands applied, " << total.commandsRejected << " rejected, "
              << total.pushes << " pushes (" << total.pushesAnswered << " answered 200)" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "korvane-devsim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
