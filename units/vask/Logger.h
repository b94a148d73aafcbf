#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class TLogLevel : int { llError = 0, llWarning = 1, llInfo = 2, llDebug = 3 };
using enum TLogLevel;

using TOnAddEvent = std::function<void(const std::string& line)>;

// The one logging thread: any thread queues a line, the thread appends the queued lines to the log file
// every 100 ms as UTF-16LE with a byte-order mark and CR LF line ends.
//
// Locking: fQueueLock guards fQueue only and is held just to append or take lines, and fFormatLock guards
// the time-stamp format only, so callers of AddEvent never wait for file I/O (and a line callback may log).
// FLock guards the other settings (file name, callbacks, allow flag) and is held by the logging thread while
// it writes one batch. Never take FLock while holding fQueueLock or fFormatLock.
class TLogObject {
 public:
  static TLogObject& Instance();

  // Mainly for tests: a logger of its own, flushing every interval.
  explicit TLogObject(std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~TLogObject();
  TLogObject(const TLogObject&) = delete;
  TLogObject& operator=(const TLogObject&) = delete;

  void AddEvent(std::string_view aMsg, TLogLevel aLogLevel, bool bTimeStamp = true);
  static std::string LogLevelAsString(TLogLevel aLogLevel);

  void SetLogLevel(TLogLevel aLogLevel);
  TLogLevel GetLogLevel() const;
  void SetLogFName(const std::string& value);
  std::string GetLogFName() const;
  void SetTimeStampFormat(const std::string& tsFormat);
  void StartFileLogging();
  void StopFileLogging();
  void SetOnAddEvent(TOnAddEvent onAddEvent);

  // Writes what is queued now, on the caller's thread; used at shutdown and by tests.
  void Flush();
  // The default file name, used while no name was set.
  static std::string DefaultLogFName();
  // The text of one line as the logger writes it (without the line end).
  std::string BuildLine(std::string_view aMsg, TLogLevel aLogLevel, bool bTimeStamp) const;

 private:
  void Execute(std::stop_token stop);
  void WriteBatch();
  void WriteBufferToFile(const std::vector<std::string>& lines);

  mutable std::mutex FLock;
  std::atomic<int> FLogLevel{static_cast<int>(llWarning)};
  std::string FLogFName;  // guarded by FLock
  mutable std::mutex fFormatLock;
  std::string FTimeStampFormat;       // guarded by fFormatLock
  TOnAddEvent FOnAddEvent;            // guarded by FLock
  bool FAllowLogging = true;          // guarded by FLock
  std::vector<std::string> FIntBuff;  // the batch; touched only with FLock held

  std::mutex fQueueLock;
  std::deque<std::string> fQueue;  // guarded by fQueueLock
  std::atomic<bool> fTerminating{false};

  std::chrono::milliseconds fInterval;
  std::condition_variable_any fWake;
  std::jthread fThread;
};
