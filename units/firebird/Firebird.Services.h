#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The services manager of a server (or of the embedded engine when Server is empty).
struct TFbServiceParams {
  std::string Server;  // "host" or "host/port"; empty for the embedded engine
  std::string User;
  std::string Password;
  std::string ClientLibrary;
  // How long attaching may take (0: no limit), for a server that accepts and never answers.
  std::chrono::milliseconds ConnectDeadline{0};
  // How long a running action waits for one answer of the server (0: no limit), for a server that stops answering
  // amid it (frozen, cut off): the action then fails as unavailable. A working server answers within PollSeconds;
  // the wait is never shorter than that and FbCancelGrace.
  std::chrono::milliseconds CallDeadline{0};
};

// Runs one service action at a time to its end. Output lines (verbose output, validation reports) go to the
// callback as they arrive; a failure the service reports raises EFbError with its message.
class TFbServices {
 public:
  using TLineHandler = std::function<void(const std::string& line)>;

  explicit TFbServices(TFbServiceParams params);
  ~TFbServices();
  TFbServices(const TFbServices&) = delete;
  TFbServices& operator=(const TFbServices&) = delete;

  void Attach();
  // On a server, given up as a call is, at a cancel or the call deadline: the detach then ends on a thread of its
  // own once the server answers.
  void Detach();
  bool Attached() const;

  // Online backup of database (a path as the server sees it) into backupFile. Verbose when onLine is set.
  void Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine = {});
  // Restores backupFile into database; replace allows overwriting an existing file.
  void Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize = 8192,
               const TLineHandler& onLine = {});
  // Full validation of the database; every line of the report goes to onLine.
  void Validate(const std::string& database, const TLineHandler& onLine);

  // From any thread: the action running on a server stops being waited for at once, whether the server answers
  // or not (on the embedded engine, at its next answer within PollSeconds), and raises an Unavailable() error, as
  // does every later one; the services attachment is then detached (once the server answers, when it was waited
  // for), which leaves the server nobody to report to. The server's own work may go on meanwhile.
  void Cancel();

  // How long one wait for the service's output may take on the server before it answers again.
  static constexpr int PollSeconds = 1;

  struct Impl;

 private:
  void Run(const std::vector<unsigned char>& request, const TLineHandler& onLine);

  TFbServiceParams fParams;
  std::unique_ptr<Impl> fImpl;
};
