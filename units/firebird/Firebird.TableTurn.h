#pragma once

#include <chrono>
#include <string>

// Where the embedded engine runs in its shared mode, each attachment caches pages of its own, and two processes
// inserting into one table at once hand its pages to each other through the disk at every statement: each then
// stores a small part of what it stores alone. Such writers take turns at the table, a transaction or a slice of
// a run of them each, by a lock on a file in the engine's lock folder (FIREBIRD_LOCK, which every process opening the
// database in that mode shares), named after the database file and the table. A database of a server (a "host:" name,
// or no lock folder) has no turn to take: TryTake and Take then succeed at once.
//
// The lock belongs to the open file: holders sharing one object (the service's writer) take turns among themselves
// first.
class TFbTableTurn {
 public:
  // aDatabase: the database as an attachment names it.
  TFbTableTurn(const std::string& aDatabase, const std::string& aTable);
  ~TFbTableTurn();
  TFbTableTurn(const TFbTableTurn&) = delete;
  TFbTableTurn& operator=(const TFbTableTurn&) = delete;

  // False when another process has the turn.
  bool TryTake();
  void Take();
  // Hands the turn to a process that waits for it before returning (20 ms at most).
  void Release() noexcept;
  // Between two transactions of a long run: Release and Take once the turn was held for aSlice. Each change of
  // hands costs the new holder a re-read of the pages the other wrote, so a run of short transactions keeps the
  // turn for a while: beside 1,000 devices' readings, 300,000 rows committed by the thousand took 81 s with slices
  // of 1 s and 16.5 s with RunSlice (bench/run-writer-bench --import --panel).
  static constexpr std::chrono::milliseconds RunSlice{3000};
  void Pass(std::chrono::milliseconds aSlice = RunSlice);
  // Whether another process waits for the turn.
  bool OthersWait() const;
  // The lock file; "" when there is no turn to take.
  const std::string& LockFile() const { return fPath; }

 private:
  std::string fPath;
  int fFd = -1;      // locked by the holder
  int fWaitFd = -1;  // locked shared by those waiting
  bool fHeld = false;
  std::chrono::steady_clock::time_point fTaken;
};
