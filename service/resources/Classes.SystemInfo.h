#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/Classes.PeriodicThread.h"
#include "framework/Collections.Base.h"

// Collects the system information as compact JSON: {"dbversion":"1.9","version":"...","dbsize":<KiB>,
// "dbrowcount":<rows of every user table>}, once in its constructor (an error there leaves it) and then every
// aInterval on its own thread. A later pass that fails is logged and the last text kept; the thread goes on.
// A row count that fails is logged and the last count (-1 before the first) served; it never fails the pass.
//
// Locking: fCS guards fData; fRowCount and fCountFailing belong to whichever thread collects (the constructor's,
// then fThread's).
class TVaskKestroSystemInfoThread {
 public:
  static constexpr std::chrono::milliseconds DefaultInterval{300000};

  // aCountHead: the statement that counts one table's rows, without the table's quoted name.
  explicit TVaskKestroSystemInfoThread(std::chrono::milliseconds aInterval = DefaultInterval,
                                       std::string aCountHead = "SELECT COUNT(*) FROM ");
  ~TVaskKestroSystemInfoThread();
  TVaskKestroSystemInfoThread(const TVaskKestroSystemInfoThread&) = delete;
  TVaskKestroSystemInfoThread& operator=(const TVaskKestroSystemInfoThread&) = delete;

  // The last collected text; empty before the first collection.
  std::string Data() const;

 private:
  void CollectData();
  std::int64_t RowCount();

  const std::string fCountHead;
  std::int64_t fRowCount = -1;
  bool fCountFailing = false;
  mutable std::mutex fCS;
  std::string fData;                                   // guarded by fCS
  std::unique_ptr<TVaskKestroPeriodicThread> fThread;  // last: stopped and joined before the fields above go
};

// The router's "systeminfo": GET answers the collected text (202 without content while there is none), PUT
// and DELETE 405. Keeps no items.
class TVaskKestroSystemInfo : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New; the first collection's error leaves it.
  explicit TVaskKestroSystemInfo(std::chrono::milliseconds aInterval = TVaskKestroSystemInfoThread::DefaultInterval);

 protected:
  void LoadItems() override {}
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  std::unique_ptr<TVaskKestroSystemInfoThread> fChecker;
};
