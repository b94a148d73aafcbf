#pragma once

#include <stop_token>
#include <string>

#include "devices/Classes.WorkerController.h"
#include "framework/FunctionRef.h"

class TVaskKestroControllerDataExtractor;
class TVaskKestroStatusApplier;
struct TVaskKestroDeviceReply;

// The status request to a poll-mode device and what becomes of its answer, for both of its uses: the worker's
// poll, and the command request, which carries the queued commands in its query and is that moment's poll. An
// answer that gives a status document is applied and makes the contact; a failed poll counts a failed contact,
// while a failed command request leaves the contact alone and counts an attempt on each command instead.
//
// Locking: none of its own; the command request runs under the command queue's fCommandsQueueCS.
class TVaskKestroPoller {
 public:
  // aStop ends the requests sent to the device.
  TVaskKestroPoller(IVaskKestroWorkerController& aController, TVaskKestroStatusApplier& aApplier,
                    std::stop_token aStop);
  TVaskKestroPoller(const TVaskKestroPoller&) = delete;
  TVaskKestroPoller& operator=(const TVaskKestroPoller&) = delete;

  // One poll, on the worker's thread (aStore false: a live poll, nothing stored). aSendCommands goes first: when
  // it sent commands, their request was this poll.
  void Poll(bool aStore, TVaskFunctionRef<bool()> aSendCommands);
  // The request that carries the joined commands; its document is stored, whatever the poll would do, and then
  // handed to aVerify. aRetry runs instead when the request found no usable answer.
  void SendCommands(const std::string& aCommands, TVaskKestroCallingThread aThread,
                    TVaskFunctionRef<void(TVaskKestroControllerDataExtractor&)> aVerify,
                    TVaskFunctionRef<void()> aRetry);

 private:
  // What the request carries and what becomes of its answer.
  struct TExchange {
    std::string query;  // empty for the poll
    bool store;
    TVaskKestroCallingThread thread;
    bool debug;  // the poll's trace lines
    TVaskFunctionRef<void(TVaskKestroControllerDataExtractor&)> answered;
    TVaskFunctionRef<void()> failed;      // the request failed, or its answer was empty
    TVaskFunctionRef<void()> unreadable;  // the answer was no status document
  };

  void Exchange(const TExchange& aExchange);
  std::string StatusURL(const std::string& aQuery) const;
  TVaskKestroDeviceReply Request(const std::string& aURL);
  std::string Tag() const;

  IVaskKestroWorkerController& fController;
  TVaskKestroStatusApplier& fApplier;
  std::stop_token fStop;
};
