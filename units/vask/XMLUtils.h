#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vask/DateTimeUtils.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

// INI-style access (section, key, typed value) to one XML document: sections are nested elements
// ("database\backup" is <database><backup/></database> under the document element), keys are attributes,
// values are stored in a locale-independent form. One instance is used by one thread at a time.
class TIniXMLFile {
 public:
  explicit TIniXMLFile(const std::string& fileName);
  TIniXMLFile();
  static std::unique_ptr<TIniXMLFile> CreateFromXML(const std::string& xml);
  // Flushes when AutoSave or SaveOnFree is set; a failed write is logged, never thrown from here.
  virtual ~TIniXMLFile();
  TIniXMLFile(const TIniXMLFile&) = delete;
  TIniXMLFile& operator=(const TIniXMLFile&) = delete;

  bool AutoSave() const { return FAutoSave; }
  void SetAutoSave(bool v) { FAutoSave = v; }
  bool SaveOnFree() const { return FSaveOnFree; }
  void SetSaveOnFree(bool v) { FSaveOnFree = v; }
  const std::string& RootKey() const { return FRootKey; }
  void SetRootKey(const std::string& v) { FRootKey = v; }
  bool Modified() const { return FModified; }
  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& section, const std::string& ident, const std::string& def,
                         bool bTrimValue = true) const;
  std::int32_t ReadInteger(const std::string& section, const std::string& ident, std::int32_t def) const;
  std::int64_t ReadInt64(const std::string& section, const std::string& ident, std::int64_t def) const;
  bool ReadBool(const std::string& section, const std::string& ident, bool def) const;
  double ReadFloat(const std::string& section, const std::string& name, double def) const;
  TDateTime ReadDateTime(const std::string& section, const std::string& name, TDateTime def) const;
  TDateTime ReadDate(const std::string& section, const std::string& name, TDateTime def) const;
  TDateTime ReadTime(const std::string& section, const std::string& name, TDateTime def) const;
  // The attribute's raw text; nullopt (null) when it is missing.
  std::optional<std::string> ReadVariant(const std::string& section, const std::string& ident) const;
  std::string ReadVariant(const std::string& section, const std::string& ident, const std::string& def) const;
  std::string ReadData(const std::string& section, const std::string& def) const;

  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, std::int32_t value);
  void WriteInt64(const std::string& section, const std::string& ident, std::int64_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);
  void WriteFloat(const std::string& section, const std::string& name, double value);
  void WriteDateTime(const std::string& section, const std::string& name, TDateTime value) {
    WriteDateTimeEx(section, name, value, false);
  }
  void WriteDateTimeEx(const std::string& section, const std::string& name, TDateTime value, bool bUseNegDT);
  void WriteDate(const std::string& section, const std::string& name, TDateTime value) {
    WriteDateEx(section, name, value, false);
  }
  void WriteDateEx(const std::string& section, const std::string& name, TDateTime value, bool bUseNegDate);
  void WriteTime(const std::string& section, const std::string& name, TDateTime value) {
    WriteTimeEx(section, name, value, false);
  }
  void WriteTimeEx(const std::string& section, const std::string& name, TDateTime value, bool bUseNegTime);
  void WriteVariant(const std::string& section, const std::string& ident, const std::string& value);
  void WriteData(const std::string& section, const std::string& value, bool cData);

  std::vector<std::string> ReadSection(const std::string& section) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSections(const std::string& root) const;
  std::vector<std::string> ReadSectionValues(const std::string& section) const;  // "name=value" entries
  bool SectionExists(const std::string& section) const;
  virtual bool ValueExists(const std::string& section, const std::string& ident) const;
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& ident);

  // Writes the document when it has unsaved changes, through a temporary file renamed over the old one (which
  // keeps its permissions; a symbolic link is written through to its target; a file in a folder this program may
  // not write to, itself writable, is overwritten in place instead); the modified flag is cleared only
  // after a successful write. Throws on a failed write, so the changes stay pending. The file is written in the
  // encoding its declaration names (UTF-8, UTF-16 in the byte order it was read in, ISO-8859-1); a value that
  // ISO-8859-1 cannot hold turns the file into UTF-8 with a declaration that says so.
  void UpdateFile();
  void SaveToFile(const std::string& fileName);
  // The text forms (streams, AsString, CreateFromXML) are UTF-8 whatever the declaration says.
  void SaveToStream(std::ostream* stream) const;
  void LoadFromStream(std::istream* stream);
  std::string AsString();
  void SetAsString(const std::string& xml);
  std::string Encoding() const;
  void SetEncoding(const std::string& encoding);

  // The value encodings, shared with everything that stores these types as text.
  static std::string DateTimeToISO(TDateTime value);
  static bool TryISOToDateTime(const std::string& text, TDateTime& result);
  static bool TryISOToTime(const std::string& text, TDateTime& result);

 private:
  void NewDocument();
  void Parse(const std::string& xml, const std::string& what);
  pugi::xml_node FindSection(const std::string& section) const;
  pugi::xml_node ForceSection(const std::string& section);
  pugi::xml_node Root() const;
  void Changed();
  // The file's bytes: the document in the encoding its declaration names.
  std::string FileText();
  void SetAttr(const std::string& section, const std::string& ident, const std::string& text);
  std::optional<std::string> AttrText(const std::string& section, const std::string& ident) const;

  // How the file's bytes were read: the byte order of a UTF-16 file and a UTF-8 byte-order mark are kept.
  enum class TFileForm { Utf8, Utf8Bom, Utf16LE, Utf16BE };

  std::unique_ptr<pugi::xml_document> FxmlDoc;
  TFileForm FFileForm = TFileForm::Utf8;
  bool FAutoSave = false;
  std::string FRootKey;
  bool FModified = false;
  std::string FFileName;
  bool FSaveOnFree = true;
};
