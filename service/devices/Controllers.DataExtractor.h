#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "resources/Models.ItemData.h"
#include "vask/DateTimeUtils.h"

class TXMLDocument;
class TVaskKestroModelPropsDirectory;

// Turns one input of a controller into plain data: the text of a status document (root "Monitor") or the
// path of an uploaded CSV data log. It recognises the device model, reads the input through that model's
// reader and offers the device information, one reading record per reading point of a status document, and
// the reading records of a data log with their time range. Built for one input, read by its creator, destroyed.
//
// A reading point or device field that cannot be read is left out and noted (Notes), and the reader goes on
// with the next: one bad value costs one reading. A reader that fails otherwise keeps what it completed (device
// keys, whole records) and drops the record it was filling. Device fields the document lacks are left out, so
// that the controller keeps its last value; reading points it lacks give no record. Texts longer than the
// tables keep are cut to them, and noted.
// A document that names no known model, or whose root is not "Monitor", gives no device information at
// all, so that the caller cannot mistake empty texts for a device's identity.
//
// Locking: none; one thread creates, reads and destroys an extractor.
class TVaskKestroControllerDataExtractor {
 public:
  enum TSourceType : std::uint8_t { dtestXML = 0, dtestCSV = 1 };

  struct TItemsDataRaw {
    TDateTime tsmin = 0;  // earliest and latest line time of the log; 0 while no line was accepted
    TDateTime tsmax = 0;
    std::vector<TVaskKestroItemDataRecord> data;  // in the order the rows were made
    // Widens the range to a line's time.
    void Cover(TDateTime aTs) {
      if (tsmin == 0 || tsmin > aTs) tsmin = aTs;
      if (tsmax == 0 || tsmax < aTs) tsmax = aTs;
    }
  };
  // Called for each accepted line of a data log with its time and its rows (none at times), in file order;
  // it may take the rows. A row is a reading record of the point's "uid2" and the line's time as the device
  // wrote it (its zone is the importer's to apply), with no item id.
  using TLogLineSink = std::function<void(TDateTime aTs, std::vector<TVaskKestroItemDataRecord>& aRows)>;
  using TControllerInfo = std::map<std::string, std::string>;
  using TItems = std::vector<std::unique_ptr<TVaskKestroItemDataRecord>>;

  // The model index of an unrecognised model text.
  static constexpr std::uint8_t UnknownModel = 255;

  // Reads the input at once. Raises when the document is not well formed, when a "Device" or "DeviceName"
  // element holds elements instead of text, and when the data log cannot be read. A device name given here wins
  // over the one the document names; a data log has only this one. The directory must outlive the extractor.
  TVaskKestroControllerDataExtractor(TVaskKestroModelPropsDirectory& aDirectory, const std::string& aSource,
                                     const std::string& aDeviceName, TSourceType aType);
  virtual ~TVaskKestroControllerDataExtractor();
  TVaskKestroControllerDataExtractor(const TVaskKestroControllerDataExtractor&) = delete;
  TVaskKestroControllerDataExtractor& operator=(const TVaskKestroControllerDataExtractor&) = delete;

  // Consumers may add or remove keys (the controller adds "id" and "update_data" before an update).
  TControllerInfo& ControllerInfo() { return fControllerInfo; }
  const TControllerInfo& ControllerInfo() const { return fControllerInfo; }
  // The device information as one compact JSON object of string members.
  std::string ControllerInfoAsJSON() const;
  // Consumers complete the records (item id, controller id) before storing them.
  TItems& Items() { return fItems; }
  const TItems& Items() const { return fItems; }
  const TItemsDataRaw& ItemsDataRaw() const { return fItemsDataRaw; }
  // The longest line of a data log: a device writes a few hundred bytes per line.
  static constexpr std::size_t MaxLogLineLength = 64 * 1024;
  // The failure message of the model's reader; empty when it read the whole input.
  const std::string& ErrMsg() const { return fErrMsg; }
  // What the reader had to change of the document: a reading point or device field left out (the rest of the
  // document was read), or a text cut to the length its column keeps. For the controller's log.
  struct TNote {
    std::string element;  // its path: "CH3", "S1/item2", "Sensor0_1/unit", "host"
    std::string text;     // as the document has it, cut to a log line's length
    std::string reason;
    bool cut = false;  // the text was cut; else the element was left out
    // "CH3 <CH3>...</CH3>: reason"
    std::string Text() const { return element + " " + text + ": " + reason; }
  };
  const std::vector<TNote>& Notes() const { return fNotes; }
  // Cuts the text of aField (all texts: CutToColumns) to the length its column keeps, counted in characters,
  // and notes it in aNotes when it was longer; the time is left alone. A longer text costs only its end, never
  // the reading: status documents and data logs alike.
  static void CutToColumn(TVaskKestroItemDataRecord& aRecord, TVaskKestroItemDataRecord::TField aField,
                          std::vector<TNote>& aNotes);
  static void CutToColumns(TVaskKestroItemDataRecord& aRecord, std::vector<TNote>& aNotes);
  const std::string& DeviceName() const { return fDeviceName; }

  // The index in the table of device models (DeviceModels) of the model whose name the text is, or starts with where
  // the model's devices add a variant; with case, untrimmed. UnknownModel for anything else.
  static std::uint8_t RecognizeModel(std::string_view aDeviceName);

  // The value normalisers that every model's reader shares. The state words compare without regard to case
  // and surrounding blanks, as devices write them either way; CheckBinaryValue is exact.
  // aValue unchanged when it reads as a number with "." as the decimal separator, else aDefault.
  static std::string CheckNumericValue(const std::string& aValue, const std::string& aDefault);
  static std::string CheckBinaryValue(const std::string& aValue);      // "0", "1"; else "0"
  static std::string CheckOnOffValue(const std::string& aValue);       // "ON", "OFF"; else "OFF"
  static std::string CheckOpenClosedValue(const std::string& aValue);  // "OPEN", "CLOSED"; else "CLOSED"
  static std::string BinaryToOnOff(const std::string& aValue);         // empty or "0": "OFF"; else "ON"
  static std::string BinaryToOpenClosed(const std::string& aValue);    // empty or "0": "CLOSED"; else "OPEN"
  struct TTemperature {
    std::string unit;   // "°C", "°F" or empty
    std::string value;  // the number, or "---"
  };
  static TTemperature SplitTemperature(const std::string& aValue);
  // "dd.mm.yyyy,hh:nn:ss" as a day count; 0 for anything that is not exactly such a valid date and time.
  static TDateTime ParseLogDateTime(std::string_view aValue);
  // Reads the data log of the model aDeviceName selects one line at a time, whatever the file's size: the
  // import reads a log twice (its period, then its rows) instead of holding its rows, which take many times
  // the file. Raises when the file cannot be read or a line is longer than MaxLogLineLength; a model without a
  // data log reads nothing.
  static void ReadDataLog(const std::string& aFileName, std::string_view aDeviceName, const TLogLineSink& aSink);

 private:
  // Runs the reader of the model at index aModel on a sink over fControllerInfo and fItems, under the guard that
  // logs its failure as "Could not extract data from <model>!".
  void RunReader(std::uint8_t aModel, const std::shared_ptr<TXMLDocument>& aDocument);
  void ExtractFromXML(const std::shared_ptr<TXMLDocument>& aDocument);
  void ExtractFromCSV(const std::string& aFileName);
  nlohmann::ordered_json ControllerInfoToJSON() const;

  TVaskKestroModelPropsDirectory& fDirectory;
  TControllerInfo fControllerInfo;
  TItems fItems;
  std::shared_ptr<TXMLDocument> fSource;  // the parsed status document, kept for the extractor's life
  std::string currentTs;                  // "ts" of every record of the document, UTC
  std::string fErrMsg;
  std::vector<TNote> fNotes;
  std::string fDeviceName;
  TItemsDataRaw fItemsDataRaw;
};
