#pragma once

#include <string>
#include <string_view>

// A text file written through a buffer, lines ending in CR LF; an existing file is replaced. Close flushes,
// forces the data to the disk and closes, raising every failure: what the caller does next (deleting the rows
// the file now holds) relies on the file being whole. Destruction without Close drops the errors.
class TTextFileWriter {
 public:
  enum class TEncoding {
    Utf8,    // as given, no byte-order mark
    Utf16LE  // from UTF-8, after the byte-order mark FF FE
  };
  TTextFileWriter(std::string fileName, TEncoding encoding);
  ~TTextFileWriter();
  TTextFileWriter(const TTextFileWriter&) = delete;
  TTextFileWriter& operator=(const TTextFileWriter&) = delete;

  void WriteLine(std::string_view utf8);
  void Close();

 private:
  void Flush();
  [[noreturn]] void Fail(int error) const;

  std::string fFileName;
  TEncoding fEncoding;
  int fFd = -1;
  std::string fPending;   // UTF-8 lines not yet written; converted in large pieces
  bool fStarted = false;  // the byte-order mark is written with the first piece
};
