/*
 * Gives tests scoped changes to the file system and the environment that destructors undo, plus a
 * polling wait and whole-file reads and writes in binary mode.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp fills in the X's inside templ itself, so fPath can be taken from it only after the
  // call has succeeded.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fPath = templ;
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw, which in a destructor would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : fName(std::move(name)) {
  // Copied before setenv can change it; an empty fOld makes the destructor unset the variable.
  if (const char* old = std::getenv(fName.c_str())) fOld = old;
  if (value)
    setenv(fName.c_str(), value->c_str(), 1);
  else
    unsetenv(fName.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (fOld)
    setenv(fName.c_str(), fOld->c_str(), 1);
  else
    unsetenv(fName.c_str());
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // One last look counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << contents;
}

}  // namespace testsupport
