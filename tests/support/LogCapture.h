#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vask/Logger.h"

namespace testsupport {

// Collects the lines the process log writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    TLogObject::Instance().SetOnAddEvent([this](const std::string& line) {
      std::lock_guard lock(fLock);
      fLines.push_back(line);
    });
  }
  ~LogCapture() {
    TLogObject::Instance().Flush();
    TLogObject::Instance().SetOnAddEvent(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> Lines() {
    TLogObject::Instance().Flush();
    std::lock_guard lock(fLock);
    return fLines;
  }

  // The lines written so far that contain text.
  std::vector<std::string> Containing(const std::string& text) {
    TLogObject::Instance().Flush();
    std::lock_guard lock(fLock);
    std::vector<std::string> found;
    for (const auto& line : fLines)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fLines;  // guarded by fLock
};

}  // namespace testsupport
