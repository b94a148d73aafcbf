/*
 * Queues log lines in memory and writes them to a file in batches. AddEvent filters and formats a
 * line on the caller's thread and appends it to fQueue. The thread running Execute calls
 * WriteBatch at each interval, which moves the queue into FIntBuff, hands that to
 * WriteBufferToFile and then passes each line to the listener. Flush runs the same WriteBatch on
 * the calling thread, so FLock keeps two batches from mixing in the file.
 */
#include "vask/Logger.h"

#include <filesystem>
#include <fstream>

#include "vask/AppUtils.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

TLogObject& TLogObject::Instance() {
  static TLogObject instance;
  return instance;
}

TLogObject::TLogObject(std::chrono::milliseconds interval)
    : FTimeStampFormat("yyyy.mm.dd hh:nn:ss.zzz"), fInterval(interval) {
  // Started in the constructor's body, when the mutexes, the queue and fWake that Execute uses
  // have all been constructed.
  fThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TLogObject::~TLogObject() {
  // Set before the thread is stopped, so that AddEvent turns new lines away while the last batch
  // is written. The join comes before the final Flush.
  fTerminating = true;
  fThread.request_stop();
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
  // Lines queued before the end still reach the file.
  Flush();
}

std::string TLogObject::LogLevelAsString(TLogLevel aLogLevel) {
  switch (aLogLevel) {
    case llError: return "Error";
    case llWarning: return "Warning";
    case llInfo: return "Info";
    case llDebug: return "Debug";
  }
  return {};
}

std::string TLogObject::BuildLine(std::string_view aMsg, TLogLevel aLogLevel, bool bTimeStamp) const {
  std::string line = "[" + LogLevelAsString(aLogLevel) + "]";
  if (bTimeStamp) {
    std::string format;
    {
      // Only the copy is made under the lock; the formatting runs without it.
      std::lock_guard lock(fFormatLock);
      format = FTimeStampFormat;
    }
    line += " [" + FormatDateTime(format, Now()) + "]";
  }
  line += " ";
  line += aMsg;
  return line;
}

void TLogObject::AddEvent(std::string_view aMsg, TLogLevel aLogLevel, bool bTimeStamp) {
  // A higher number means more detail: at the initial llWarning (1), errors (0) and warnings (1)
  // pass, while llInfo (2) is dropped before any text is built.
  if (static_cast<int>(aLogLevel) > FLogLevel.load() || fTerminating) return;
  std::string line = BuildLine(aMsg, aLogLevel, bTimeStamp);
  std::lock_guard lock(fQueueLock);
  fQueue.push_back(std::move(line));
}

void TLogObject::SetLogLevel(TLogLevel aLogLevel) { FLogLevel = static_cast<int>(aLogLevel); }
TLogLevel TLogObject::GetLogLevel() const { return static_cast<TLogLevel>(FLogLevel.load()); }

void TLogObject::SetLogFName(const std::string& value) {
  std::lock_guard lock(FLock);
  if (FLogFName != value) FLogFName = value;
}

std::string TLogObject::GetLogFName() const {
  std::lock_guard lock(FLock);
  return FLogFName;
}

void TLogObject::SetTimeStampFormat(const std::string& tsFormat) {
  std::lock_guard lock(fFormatLock);
  FTimeStampFormat = tsFormat;
}

void TLogObject::StartFileLogging() {
  std::lock_guard lock(FLock);
  FAllowLogging = true;
}

void TLogObject::StopFileLogging() {
  std::lock_guard lock(FLock);
  FAllowLogging = false;
}

void TLogObject::SetOnAddEvent(TOnAddEvent onAddEvent) {
  std::lock_guard lock(FLock);
  FOnAddEvent = std::move(onAddEvent);
}

std::string TLogObject::DefaultLogFName() {
  return GetAppDataFolder(AppName() + "/" + AppInstance()) + AppName() + ".log";
}

void TLogObject::Execute(std::stop_token stop) {
  std::mutex waitLock;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(waitLock);
      // The predicate is never true, so the wait ends after fInterval or at once on a stop
      // request. waitLock guards no data.
      fWake.wait_for(lock, stop, fInterval, [] { return false; });
    }
    WriteBatch();
  }
}

void TLogObject::Flush() { WriteBatch(); }

void TLogObject::WriteBatch() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(fQueueLock);
    taken.swap(fQueue);
  }
  std::lock_guard lock(FLock);
  FIntBuff.insert(FIntBuff.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  if (FIntBuff.empty() || !FAllowLogging) return;  // held back lines wait until logging is allowed again
  WriteBufferToFile(FIntBuff);
  // The listener runs with FLock held: it may call AddEvent, but a setter that takes FLock, or
  // Flush, would block on its own thread.
  if (FOnAddEvent) {
    try {
      for (const auto& line : FIntBuff) FOnAddEvent(line);
    } catch (...) {
      // A failing listener stops the rest of this batch's calls only.
    }
  }
  FIntBuff.clear();
}

void TLogObject::WriteBufferToFile(const std::vector<std::string>& lines) {
  try {
    if (FLogFName.empty()) FLogFName = DefaultLogFName();
    std::error_code ec;
    // Asked before the stream is opened, since opening creates the file; the byte-order mark
    // belongs only at the start of an empty one.
    const bool isNew = !std::filesystem::exists(FLogFName, ec) || std::filesystem::file_size(FLogFName, ec) == 0;
    // The folder may have been removed since the name was set; the file comes back in it.
    if (isNew) std::filesystem::create_directories(std::filesystem::path(FLogFName).parent_path(), ec);
    std::ofstream out(FLogFName, std::ios::binary | std::ios::app);
    if (!out) return;  // the batch is lost; logging goes on
    std::string bytes;
    if (isNew) bytes = "\xFF\xFE";
    for (const auto& line : lines) bytes += Utf8ToUtf16LE(line + "\r\n");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } catch (...) {
    // A batch that cannot be written is lost; logging goes on.
  }
}
