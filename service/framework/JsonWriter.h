#pragma once

#include <string>
#include <string_view>

// Compact JSON text written straight into one buffer: the answers of collections, without a JSON tree per
// record. Its bytes are those that nlohmann::ordered_json::dump(-1, ' ', false, error_handler_t::replace) gives
// for the same values: strings keep their UTF-8, control characters and quotes are escaped the same way, and
// bytes that are not valid UTF-8 become U+FFFD, so a front end sees the same answer as before.
//
// Commas are placed by the writer: each value and each member name after the first of its container gets one.
class TVaskJsonWriter {
 public:
  explicit TVaskJsonWriter(std::string& aOut) : fOut(aOut) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The name of the next member; its value follows.
  void Key(std::string_view aName);
  void String(std::string_view aText);
  // A JSON value that is ready as text (compact, as the dump above writes it).
  void Raw(std::string_view aJson);
  void Member(std::string_view aName, std::string_view aText) {
    Key(aName);
    String(aText);
  }

  std::string& Out() { return fOut; }

 private:
  void Separate() {
    if (fNeedComma) fOut += ',';
  }
  void Open(char aBracket) {
    Separate();
    fOut += aBracket;
    fNeedComma = false;
  }
  void Close(char aBracket) {
    fOut += aBracket;
    fNeedComma = true;
  }

  std::string& fOut;
  bool fNeedComma = false;
};

// aText as a JSON string, quotes included, appended to aOut (the escaping of TVaskJsonWriter).
void AppendJsonString(std::string& aOut, std::string_view aText);
