#pragma once

#include <string>
#include <vector>

// True when a process of that name runs on this machine: its name as the kernel keeps it (/proc/PID/comm), its
// program's file name or its program as started (the first word of /proc/PID/cmdline) equals name, in any
// letter case. procRoot is the process table to look in.
bool IsProcessRunning(const std::string& name, const std::string& procRoot = "/proc");

// Who listens on TCP ports, as the process table shows it: its net/tcp and net/tcp6 (sockets in the listening
// state on any address) and each process's open files (fd/N -> "socket:[inode]").
struct TPortListeners {
  bool Known = false;      // the table lists sockets at all (net/tcp is readable)
  bool Listening = false;  // some socket listens on one of the ports
  struct TOwner {
    int Pid = 0;
    std::string Name;     // as the kernel keeps it (comm)
    std::string Program;  // as started (the first word of cmdline)
    bool Named(const std::string& name) const;
  };
  // The processes that hold those sockets, as far as their open files can be read (another user's cannot).
  std::vector<TOwner> Owners;
};
TPortListeners FindPortListeners(const std::vector<int>& ports, const std::string& procRoot = "/proc");
