/*
 * Reads or replaces the listening port of a configuration file held as a list of lines. ReadLines
 * loads the file, ListenArgument picks the directives and PortSpan finds the port inside them; the
 * reader stops at the first directive, while the writer goes through all lines and joins them
 * again with their own endings. Matching is case-sensitive and starts at the first column, so an
 * indented or commented directive is passed over.
 */
#include "maintenance/WebServerConfig.h"

#include <QFile>
#include <QSaveFile>

#include <vector>

namespace {

struct TLine {
  std::string text;
  std::string ending;  // "\r\n", "\n" or "" (the last line without one)
};

std::vector<TLine> ReadLines(const std::string& file) {
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::ReadOnly))
    throw EWebServerConfigError("Could not read " + file + ": " + f.errorString().toStdString());
  const QByteArray data = f.readAll();
  std::vector<TLine> lines;
  qsizetype start = 0;
  while (start < data.size()) {
    qsizetype end = data.indexOf('\n', start);
    TLine line;
    if (end < 0) {
      line.text = data.mid(start).toStdString();
      start = data.size();
    } else {
      // The CR is kept out of text, because PortSpan ends a port only at a blank, a tab or the end
      // of the line.
      const bool cr = end > start && data[end - 1] == '\r';
      line.text = data.mid(start, end - start - (cr ? 1 : 0)).toStdString();
      line.ending = cr ? "\r\n" : "\n";
      start = end + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "Listen" and its blanks; npos when the line is no Listen directive.
size_t ListenArgument(const std::string& line) {
  // The blank required after the word keeps out longer names that begin with it.
  if (!StartsWith(line, "Listen") || line.size() < 7 || (line[6] != ' ' && line[6] != '\t')) return std::string::npos;
  const size_t arg = line.find_first_not_of(" \t", 6);
  // With nothing after the blanks the port span is empty: the reader then uses its fallback and
  // the writer appends the port.
  return arg == std::string::npos ? line.size() : arg;
}

// Where the port of a Listen argument starts and ends in line ([::1]:80, 10.0.0.1:80, 80).
std::pair<size_t, size_t> PortSpan(const std::string& line, size_t arg) {
  size_t end = line.find_first_of(" \t", arg);
  if (end == std::string::npos) end = line.size();
  const size_t bracket = line.rfind(']', end == 0 ? 0 : end - 1);
  size_t colon = line.rfind(':', end == 0 ? 0 : end - 1);
  // A colon inside the brackets belongs to an IPv6 address. In "Listen [::1]:80" the bracket is at
  // 11 and the last colon at 12, so the span is 13 to 15.
  if (colon != std::string::npos &&
      (colon < arg || (bracket != std::string::npos && bracket >= arg && colon < bracket)))
    colon = std::string::npos;
  return {colon == std::string::npos ? arg : colon + 1, end};
}

}  // namespace

TWebServerListen ReadWebServerListen(const std::string& file, int fallback) {
  for (const auto& line : ReadLines(file)) {
    const size_t arg = ListenArgument(line.text);
    if (arg == std::string::npos) continue;
    const auto [from, to] = PortSpan(line.text, arg);
    TWebServerListen listen;
    if (from != arg) {  // an address before the port
      listen.address = line.text.substr(arg, from - 1 - arg);
      if (listen.address == "0.0.0.0" || listen.address == "[::]" || listen.address == "*") listen.address.clear();
    }
    const std::string digits = line.text.substr(from, to - from);
    // At most five digits, so std::stoi can neither throw nor overflow.
    const bool number =
        !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    listen.port = number ? std::stoi(digits) : fallback;
    return listen;
  }
  return {{}, fallback};
}

bool WriteWebServerPort(const std::string& file, int port) {
  std::vector<TLine> lines = ReadLines(file);
  const std::string text = std::to_string(port);
  bool listen = false, changed = false;
  for (auto& line : lines) {
    std::string updated = line.text;
    const size_t arg = ListenArgument(line.text);
    if (arg != std::string::npos) {
      listen = true;
      const auto [from, to] = PortSpan(line.text, arg);
      updated = line.text.substr(0, from) + text + line.text.substr(to);
    } else if (StartsWith(line.text, "ServerName localhost:")) {
      updated = "ServerName localhost:" + text;
    }
    if (updated != line.text) {
      line.text = std::move(updated);
      changed = true;
    }
  }
  if (!listen) return false;
  if (!changed) return true;
  // The old file stays in place until commit replaces it, and commit also fails after a failed
  // write, so the loop need not check each one.
  QSaveFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::WriteOnly))
    throw EWebServerConfigError("Could not write " + file + ": " + f.errorString().toStdString());
  for (const auto& line : lines) f.write(QByteArray::fromStdString(line.text + line.ending));
  if (!f.commit()) throw EWebServerConfigError("Could not write " + file + ": " + f.errorString().toStdString());
  return true;
}
