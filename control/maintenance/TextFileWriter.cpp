/*
 * Collects lines in memory and hands them to the file about 1 MiB at a time, converted to UTF-16LE
 * when that encoding was chosen. Opening truncates the file at once, and Close writes what is
 * still pending.
 */
#include "maintenance/TextFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace {

constexpr size_t FlushAt = 1 << 20;

}  // namespace

TTextFileWriter::TTextFileWriter(std::string fileName, TEncoding encoding)
    : fFileName(std::move(fileName)), fEncoding(encoding) {
  fFd = ::open(fFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fFd < 0) Fail(errno);
  fPending.reserve(FlushAt + 4096);
}

TTextFileWriter::~TTextFileWriter() {
  if (fFd >= 0) ::close(fFd);
}

void TTextFileWriter::WriteLine(std::string_view utf8) {
  fPending.append(utf8);
  fPending.append("\r\n");
  if (fPending.size() >= FlushAt) Flush();
}

void TTextFileWriter::Flush() {
  // The first piece goes out even without a line, so an empty UTF-16LE file still gets its mark.
  if (fPending.empty() && fStarted) return;
  // Whole lines only, so no character is ever cut in two.
  std::string bytes;
  if (fEncoding == TEncoding::Utf16LE) bytes = (fStarted ? "" : "\xFF\xFE") + Utf8ToUtf16LE(fPending);
  fStarted = true;
  const std::string& out = fEncoding == TEncoding::Utf16LE ? bytes : fPending;
  if (!WriteAll(fFd, out)) Fail(errno);
  fPending.clear();
}

void TTextFileWriter::Close() {
  if (fFd < 0) return;
  Flush();
  if (::fsync(fFd) != 0) Fail(errno);
  const int fd = fFd;
  // Cleared before close is called, so the destructor does not close the descriptor again when
  // that fails.
  fFd = -1;
  if (::close(fd) != 0) Fail(errno);
}

void TTextFileWriter::Fail(int error) const {
  throw std::runtime_error("Could not write " + fFileName + ": " + std::strerror(error));
}
