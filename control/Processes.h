#pragma once

#include <string>

// True when a process of that name runs on this machine: its name as the kernel keeps it (/proc/PID/comm), its
// program's file name or its program as started (the first word of /proc/PID/cmdline) equals name, in any
// letter case. procRoot is the process table to look in.
bool IsProcessRunning(const std::string& name, const std::string& procRoot = "/proc");
