/*
 * Keeps settings in a pugixml document and reads and writes them by section path and key. A path
 * is joined to the root key, split at backslashes and walked from the document element; reads stop
 * at the first missing element, while writes create it. Typed writers turn their value into text
 * and end in one attribute setter, which marks the document modified and, with AutoSave, saves at
 * once. Saving first renders the whole document to bytes in the declared encoding, then replaces
 * the file, and only then clears the modified flag. The date and time parsers accept the texts
 * that the writers produce.
 */
#include "vask/XMLUtils.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vask/Logger.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace {

// The default options drop the declaration and comments. Both must be kept: a save writes the
// document back whole, and Encoding() and FileText() look for the declaration node.
constexpr unsigned ParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and are let through without checking
// which character they form. The unsigned parameter matters, as std::isalpha is undefined for
// negative values.
bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Guards names before they become elements or attributes, since a bad one would give a file that
// the parser later refuses. "a1" passes; "1a", "a b" and an empty name throw
// std::invalid_argument.
void CheckXMLName(const std::string& name) {
  bool ok = !name.empty() && IsNameStart(static_cast<unsigned char>(name[0]));
  for (size_t i = 1; ok && i < name.size(); ++i) ok = IsNameChar(static_cast<unsigned char>(name[i]));
  if (!ok) throw std::invalid_argument("This name may not contain the '" + name + "' character (invalid XML name)");
}

// Splits a section path at "\", ignoring leading backslashes and empty parts.
std::vector<std::string> SplitPath(const std::string& path) {
  // "\a\\b" gives "a" and "b". An empty result is valid and stands for the starting node itself.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// An empty section under a root key "app" gives "app\", which SplitPath reduces to "app", so it
// addresses the root key's own element.
std::string JoinPath(const std::string& rootKey, const std::string& section) {
  return rootKey.empty() ? section : rootKey + "\\" + section;
}

// Overwrites an existing file with text; false when it cannot be opened for writing (nothing changed then). A
// failure after that is thrown: the file may hold part of the text.
bool WriteFileInPlace(const std::string& fileName, const std::string& text) {
  // Opened without O_CREAT or O_TRUNC: a missing file is not created, and the old content is not
  // thrown away before the new text is written over it.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  int error = ok ? 0 : errno;
  // Cuts off what is left of a longer old text: after writing 60 bytes over a file of 100, the
  // last 40 would otherwise remain behind the new document.
  if (ok && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) ok = false, error = errno;
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  // The descriptor is closed on failure too, but a close error counts only when no earlier step
  // failed, so the first cause is the one reported.
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (!ok)
    throw std::runtime_error("Cannot write " + fileName + ": " +
                             std::error_code(error, std::system_category()).message());
  return true;
}

// Writes the whole file beside the target and renames it over the old one, so that a failed write never
// leaves a truncated file and a reader on another thread or in the other program sees the old or the new
// text, never a mix. The new file keeps the old one's permissions (the file is shared through a group). A
// settings file that is a link to one kept elsewhere stays a link: its target is the file replaced.
void WriteFileReplacing(const std::string& linkOrFile, const std::string& text) {
  // The link is resolved before the temporary name is built, because rename replaces the name it
  // is given and works only within one file system: the temporary file must lie beside the real
  // target.
  const std::string fileName = ResolveFileLinks(linkOrFile).string();
  auto fail = [&](int error) {
    return std::runtime_error("Cannot write " + fileName + ": " +
                              std::error_code(error, std::system_category()).message());
  };
  // A name of its own per writer: two threads of one process may save the same file at once.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that already exists, such as one left by an earlier process with the
  // same id. The counter then supplies another name, for up to 100 tries; other errors end the
  // loop at once.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = fileName + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // the umask applies
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // A folder this program may not write to, holding a file it may (the administrator's link to it, a file
      // shared through its group): the file is written in place, as nothing can be staged beside it.
      const int error = errno;
      // The first error was saved beforehand, as this attempt overwrites errno. False means that
      // the file could not be opened either, and the folder's error is then reported; a failure
      // during writing throws from inside the call.
      if (WriteFileInPlace(fileName, text)) return;
      throw fail(error);
    }
    if (fd < 0 && errno != EEXIST) throw fail(errno);
  }
  if (fd < 0) throw fail(EEXIST);
  bool ok = true;
  struct stat old {};
  // Without an old file the new one keeps the mode that open gave it. Otherwise the mask 07777
  // takes only the permission bits from st_mode, leaving out the file type. A failed fchmod stops
  // the save, while a failed change of group does not.
  if (::stat(fileName.c_str(), &old) == 0) {
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    // Fails unless the writer is in that group; a setgid folder gives new files its group anyway.
    [[maybe_unused]] const int chown = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  ok = ok && WriteAll(fd, text);
  int error = ok ? 0 : errno;
  // The data is flushed to disk before the rename; otherwise a crash could leave the final name
  // pointing at a file whose content never arrived.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  // The rename is the step that makes the new text visible, and the only successful way out from
  // here. On every other path the temporary file is removed and the old file stays as it was.
  if (ok && ::rename(tmp.c_str(), fileName.c_str()) == 0) return;
  // Taken before unlink, which may change errno.
  if (ok) error = errno;
  ::unlink(tmp.c_str());
  throw fail(error);
}

// Sets the declared encoding, adding a declaration when the document has none.
void DeclareEncoding(pugi::xml_document& doc, const std::string& encoding) {
  pugi::xml_node decl;
  for (auto n : doc.children())
    if (n.type() == pugi::node_declaration) decl = n;
  // A declaration is valid only at the very start of a document, hence prepend rather than append.
  if (!decl) {
    decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
  }
  auto a = decl.attribute("encoding");
  if (!a) a = decl.append_attribute("encoding");
  a.set_value(encoding.c_str());
}

// Whether UTF-8 text holds only characters up to U+00FF: no lead byte above 0xC3.
bool FitsLatin1(std::string_view utf8) {
  // U+00FF is C3 BF in UTF-8 and U+0100 starts with C4. Continuation bytes end at BF, so every
  // byte can be tested alone without decoding: "é" (C3 A9) fits, "€" (E2 82 AC) does not.
  return std::none_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) > 0xC3; });
}

}  // namespace

// A missing file or an empty name starts a new document that is not marked modified, so no file
// appears until something is changed. An existing file that cannot be read or parsed throws; as
// the object is then never completed, its destructor does not run and cannot save over that file.
TIniXMLFile::TIniXMLFile(const std::string& fileName) : FxmlDoc(std::make_unique<pugi::xml_document>()) {
  FFileName = fileName;
  std::error_code ec;
  if (!fileName.empty() && std::filesystem::exists(fileName, ec)) {
    // A folder opens as a file of absurd length: refused here, not by a failed allocation in the parser.
    if (std::filesystem::is_directory(fileName, ec)) throw std::runtime_error(fileName + ": is a folder, not a file");
    std::ifstream in(fileName, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A failed open sets failbit without eofbit, and would otherwise look like an empty file.
    if (!in.good() && !in.eof()) throw std::runtime_error(fileName + ": cannot be read");
    // The parser takes the encoding from a byte-order mark or the declaration and holds the text as UTF-8.
    pugi::xml_parse_result r = FxmlDoc->load_buffer(bytes.data(), bytes.size(), ParseOptions);
    if (!r) throw std::runtime_error(fileName + ": " + r.description() + " at offset " + std::to_string(r.offset));
    if (!FxmlDoc->document_element()) throw std::runtime_error(fileName + ": no document element");
    // The byte-order mark is not part of the parsed document, so the form is remembered here for
    // FileText(). An ISO-8859-1 file falls under the default; its declaration alone decides how it
    // is written back.
    switch (r.encoding) {
      case pugi::encoding_utf16_le: FFileForm = TFileForm::Utf16LE; break;
      case pugi::encoding_utf16_be: FFileForm = TFileForm::Utf16BE; break;
      default: FFileForm = bytes.starts_with("\xEF\xBB\xBF") ? TFileForm::Utf8Bom : TFileForm::Utf8;
    }
  } else {
    NewDocument();
  }
}

TIniXMLFile::TIniXMLFile() : FxmlDoc(std::make_unique<pugi::xml_document>()) { NewDocument(); }

// The object has no file name, so UpdateFile() writes nothing until SaveToFile() gives it one.
// Empty text keeps the new document from the constructor; malformed text throws.
std::unique_ptr<TIniXMLFile> TIniXMLFile::CreateFromXML(const std::string& xml) {
  auto f = std::make_unique<TIniXMLFile>();
  if (!xml.empty()) f->Parse(xml, "XML text");
  return f;
}

// UpdateFile() does nothing for an unmodified document, so an object used only for reading leaves
// its file alone. The exception is caught because one that leaves a destructor ends the program.
TIniXMLFile::~TIniXMLFile() {
  if (FAutoSave || FSaveOnFree) {
    try {
      UpdateFile();
    } catch (const std::exception& e) {
      TLogObject::Instance().AddEvent("Could not write " + FFileName + ": " + e.what(), llError);
    }
  }
}

// Supplies the document element that Root() and every section path start from. The modified flag
// is left to the caller.
void TIniXMLFile::NewDocument() {
  FxmlDoc->reset();
  auto decl = FxmlDoc->append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  decl.append_attribute("standalone") = "yes";
  FxmlDoc->append_child("conf");
}

// Parses into a separate document and swaps it in only after both checks, so a failure leaves the
// current content as it was. The file name, file form and modified flag are not touched.
void TIniXMLFile::Parse(const std::string& xml, const std::string& what) {
  auto doc = std::make_unique<pugi::xml_document>();
  // Text in memory is UTF-8 whatever its declaration names.
  pugi::xml_parse_result r = doc->load_buffer(xml.data(), xml.size(), ParseOptions, pugi::encoding_utf8);
  if (!r) throw std::runtime_error(what + ": " + r.description() + " at offset " + std::to_string(r.offset));
  if (!doc->document_element()) throw std::runtime_error(what + ": no document element");
  FxmlDoc = std::move(doc);
}

pugi::xml_node TIniXMLFile::Root() const { return FxmlDoc->document_element(); }

// Must follow every change to the document. With AutoSave a failed save throws out of the calling
// writer, but the change stays in memory and is still marked for the next save.
void TIniXMLFile::Changed() {
  FModified = true;
  if (FAutoSave) UpdateFile();
}

// Names match exactly, and the first of several equal siblings is taken. With root key "app",
// section "db\backup" walks app, db, backup; an empty path gives the document element, a missing
// part a null node.
pugi::xml_node TIniXMLFile::FindSection(const std::string& section) const {
  pugi::xml_node node = Root();
  for (const auto& part : SplitPath(JoinPath(FRootKey, section))) {
    node = node.child(part.c_str());
    if (!node) return {};
  }
  return node;
}

// Like FindSection(), but adds missing elements. It does not save: callers finish with Changed()
// once their own edit is done.
pugi::xml_node TIniXMLFile::ForceSection(const std::string& section) {
  pugi::xml_node node = Root();
  for (const auto& part : SplitPath(JoinPath(FRootKey, section))) {
    pugi::xml_node child = node.child(part.c_str());
    if (!child) {
      // Only names about to be created are checked. The flag is set for each new element because a
      // later part may still throw here, before the caller reaches Changed().
      CheckXMLName(part);
      child = node.append_child(part.c_str());
      FModified = true;
    }
    node = child;
  }
  return node;
}

// Keeps a missing key apart from an empty one: nullopt for the first, an empty string for the
// second.
std::optional<std::string> TIniXMLFile::AttrText(const std::string& section, const std::string& ident) const {
  pugi::xml_node node = FindSection(section);
  if (!node) return std::nullopt;
  pugi::xml_attribute a = node.attribute(ident.c_str());
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// The key is checked before the section is forced, so a bad key does not leave a new empty element
// behind. An existing attribute is overwritten in place and keeps its position.
void TIniXMLFile::SetAttr(const std::string& section, const std::string& ident, const std::string& text) {
  CheckXMLName(ident);
  pugi::xml_node node = ForceSection(section);
  pugi::xml_attribute a = node.attribute(ident.c_str());
  if (!a) a = node.append_attribute(ident.c_str());
  a.set_value(text.c_str());
  Changed();
}

// Trimming also applies to the default when the section exists but the key does not; with a
// missing section the default comes back unchanged.
std::string TIniXMLFile::ReadString(const std::string& section, const std::string& ident, const std::string& def,
                                    bool bTrimValue) const {
  pugi::xml_node node = FindSection(section);
  if (!node) return def;
  pugi::xml_attribute a = node.attribute(ident.c_str());
  std::string value = a ? std::string(a.value()) : def;
  return bTrimValue ? Trim(value) : value;
}

// A missing key and text that does not parse as a number both give the default, so callers cannot
// tell them apart.
std::int32_t TIniXMLFile::ReadInteger(const std::string& section, const std::string& ident, std::int32_t def) const {
  auto t = AttrText(section, ident);
  auto v = t ? ParseInt32(*t) : std::nullopt;
  return v ? *v : def;
}

std::int64_t TIniXMLFile::ReadInt64(const std::string& section, const std::string& ident, std::int64_t def) const {
  auto t = AttrText(section, ident);
  auto v = t ? ParseInt64(*t) : std::nullopt;
  return v ? *v : def;
}

// Only the exact texts "1" and "0" count, as WriteBool() stores them; "true" or " 1" gives the
// default.
bool TIniXMLFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  auto t = AttrText(section, ident);
  if (t && *t == "1") return true;
  if (t && *t == "0") return false;
  return def;
}

double TIniXMLFile::ReadFloat(const std::string& section, const std::string& name, double def) const {
  auto t = AttrText(section, name);
  if (!t) return def;
  auto v = ParseDouble(*t);
  // A value typed in where the locale's decimal separator is not "." (the panel runs under the user's locale).
  if (!v) {
    const char* point = std::localeconv()->decimal_point;
    // Only a separator of a single byte can be swapped character for character. Where it is a
    // comma, "3,5" is tried again as "3.5".
    if (point != nullptr && point[0] != '\0' && point[0] != '.' && point[1] == '\0') {
      std::string dotted = *t;
      std::replace(dotted.begin(), dotted.end(), point[0], '.');
      v = ParseDouble(dotted);
    }
  }
  return v ? *v : def;
}

// An empty value gives the default here, because TryISOToDateTime() refuses it; ReadTime()
// differs, as an empty time parses as 0.
TDateTime TIniXMLFile::ReadDateTime(const std::string& section, const std::string& name, TDateTime def) const {
  auto t = AttrText(section, name);
  TDateTime v;
  return t && TryISOToDateTime(*t, v) ? v : def;
}

TDateTime TIniXMLFile::ReadDate(const std::string& section, const std::string& name, TDateTime def) const {
  auto t = AttrText(section, name);
  TDateTime v;
  return t && TryISOToDateTime(*t, v) ? std::trunc(v) : def;
}

TDateTime TIniXMLFile::ReadTime(const std::string& section, const std::string& name, TDateTime def) const {
  auto t = AttrText(section, name);
  TDateTime v;
  return t && TryISOToTime(*t, v) ? v : def;
}

std::optional<std::string> TIniXMLFile::ReadVariant(const std::string& section, const std::string& ident) const {
  return AttrText(section, ident);
}

std::string TIniXMLFile::ReadVariant(const std::string& section, const std::string& ident,
                                     const std::string& def) const {
  return AttrText(section, ident).value_or(def);
}

// Empty text is treated like a missing section, so an element stored with empty text reads back as
// the default.
std::string TIniXMLFile::ReadData(const std::string& section, const std::string& def) const {
  pugi::xml_node node = FindSection(section);
  if (!node) return def;
  std::string text = node.text().get();
  return text.empty() ? def : text;
}

void TIniXMLFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  SetAttr(section, ident, value);
}

void TIniXMLFile::WriteInteger(const std::string& section, const std::string& ident, std::int32_t value) {
  SetAttr(section, ident, std::to_string(value));
}

void TIniXMLFile::WriteInt64(const std::string& section, const std::string& ident, std::int64_t value) {
  SetAttr(section, ident, std::to_string(value));
}

void TIniXMLFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  SetAttr(section, ident, value ? "1" : "0");
}

void TIniXMLFile::WriteFloat(const std::string& section, const std::string& name, double value) {
  SetAttr(section, name, FormatDouble(value));
}

// A negative value without the flag is stored as empty text, which ReadDateTime() answers with its
// default.
void TIniXMLFile::WriteDateTimeEx(const std::string& section, const std::string& name, TDateTime value,
                                  bool bUseNegDT) {
  SetAttr(section, name, value < 0 && !bUseNegDT ? std::string() : DateTimeToISO(value));
}

void TIniXMLFile::WriteDateEx(const std::string& section, const std::string& name, TDateTime value, bool bUseNegDate) {
  SetAttr(section, name, value < 0 && !bUseNegDate ? std::string() : FormatDateTime("yyyy-mm-dd", value));
}

// A negative time is written as its absolute value behind a minus sign, which TryISOToTime() turns
// back: -0.25 becomes "-06:00:00.000". Without the flag the text is empty and reads back as 0.
void TIniXMLFile::WriteTimeEx(const std::string& section, const std::string& name, TDateTime value, bool bUseNegTime) {
  std::string text;
  if (value >= 0)
    text = FormatDateTime("hh:nn:ss.zzz", value);
  else if (bUseNegTime)
    text = "-" + FormatDateTime("hh:nn:ss.zzz", -value);
  SetAttr(section, name, text);
}

void TIniXMLFile::WriteVariant(const std::string& section, const std::string& ident, const std::string& value) {
  SetAttr(section, ident, value);
}

void TIniXMLFile::WriteData(const std::string& section, const std::string& value, bool cData) {
  // Must be found out before ForceSection(), after which the element exists in any case. An empty
  // path means the document element, which is already there.
  const bool existed = static_cast<bool>(FindSection(section)) || SplitPath(JoinPath(FRootKey, section)).empty();
  pugi::xml_node node = ForceSection(section);
  // Only an element this call creates gets its text as CDATA.
  if (cData && !existed && !value.empty()) {
    node.append_child(pugi::node_cdata).set_value(value.c_str());
  } else {
    node.text().set(value.c_str());
  }
  Changed();
}

// A missing section gives an empty list, since a null node has no attributes to walk.
std::vector<std::string> TIniXMLFile::ReadSection(const std::string& section) const {
  std::vector<std::string> names;
  for (auto a : FindSection(section).attributes()) names.emplace_back(a.name());
  return names;
}

// Here the root key does count: the result is the names of the elements directly below it, or
// below the document element when it is empty.
std::vector<std::string> TIniXMLFile::ReadSections() const { return ReadSections(FRootKey); }

std::vector<std::string> TIniXMLFile::ReadSections(const std::string& root) const {
  // The path is taken from the document element, without RootKey.
  pugi::xml_node node = Root();
  for (const auto& part : SplitPath(root)) {
    node = node.child(part.c_str());
    if (!node) return {};
  }
  std::vector<std::string> names;
  // Comments and text are kept in the file but are no sections: their empty names would address the root.
  for (auto child : node.children())
    if (child.type() == pugi::node_element) names.emplace_back(child.name());
  return names;
}

// Keys with an empty value are left out, so this list can be shorter than that of ReadSection().
std::vector<std::string> TIniXMLFile::ReadSectionValues(const std::string& section) const {
  std::vector<std::string> entries;
  for (auto a : FindSection(section).attributes())
    if (*a.value() != '\0') entries.push_back(std::string(a.name()) + "=" + a.value());
  return entries;
}

// An element counts only when it has at least one attribute; one that holds just text or nested
// elements answers false.
bool TIniXMLFile::SectionExists(const std::string& section) const {
  pugi::xml_node node = FindSection(section);
  return node && node.first_attribute();
}

// Compares through SameTextAscii(), while the readers and writers look an attribute up by its
// exact name.
bool TIniXMLFile::ValueExists(const std::string& section, const std::string& ident) const {
  for (auto a : FindSection(section).attributes())
    if (SameTextAscii(a.name(), ident)) return true;
  return false;
}

void TIniXMLFile::EraseSection(const std::string& section) {
  pugi::xml_node node = FindSection(section);
  if (!node) return;
  // The document element must survive, as all paths start from it, so it is emptied instead of
  // removed. Other sections go together with everything nested in them.
  if (node == Root()) {
    node.remove_children();
    node.remove_attributes();
  } else {
    node.parent().remove_child(node);
  }
  Changed();
}

// A missing section is left missing and causes no save.
void TIniXMLFile::DeleteKey(const std::string& section, const std::string& ident) {
  pugi::xml_node node = FindSection(section);
  if (!node) return;
  node.remove_attribute(ident.c_str());
  Changed();
}

void TIniXMLFile::UpdateFile() {
  if (!FModified || FFileName.empty()) {
    // Without a file name there is nowhere to save to, so the changes stop counting as pending.
    if (FFileName.empty()) FModified = false;
    return;
  }
  // FileText() finishes before the file is touched, so a failure while rendering leaves the old
  // file intact.
  WriteFileReplacing(FFileName, FileText());
  FModified = false;
}

// The declared name decides first and the form the file was read in only fills the gaps: "utf-16"
// does not name a byte order, so big-endian is kept if it was read that way and little-endian used
// otherwise. Not const, because falling back to UTF-8 rewrites the declaration.
std::string TIniXMLFile::FileText() {
  const std::string declared = LowerCaseAscii(Trim(Encoding()));
  const bool readAsUtf16 = FFileForm == TFileForm::Utf16LE || FFileForm == TFileForm::Utf16BE;
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  unsigned flags = pugi::format_indent;
  if (declared == "utf-16" || (declared.empty() && readAsUtf16)) {
    encoding = FFileForm == TFileForm::Utf16BE ? pugi::encoding_utf16_be : pugi::encoding_utf16_le;
  } else if (declared == "utf-16le") {
    encoding = pugi::encoding_utf16_le;
  } else if (declared == "utf-16be") {
    encoding = pugi::encoding_utf16_be;
  } else if (declared == "iso-8859-1" || declared == "latin1") {
    // The names the parser reads as ISO-8859-1. A character beyond it would be lost: such a file becomes UTF-8.
    std::ostringstream utf8;
    // The whole document is rendered once for the test, since a character outside the range may
    // sit in a name, a value or a comment.
    FxmlDoc->save(utf8, "  ", flags, pugi::encoding_utf8);
    if (FitsLatin1(utf8.str()))
      encoding = pugi::encoding_latin1;
    else
      DeclareEncoding(*FxmlDoc, "utf-8");
  }
  // A UTF-16 file needs its byte-order mark; a UTF-8 one keeps the mark it had.
  if (encoding != pugi::encoding_utf8 && encoding != pugi::encoding_latin1) flags |= pugi::format_write_bom;
  if (encoding == pugi::encoding_utf8 && FFileForm == TFileForm::Utf8Bom) flags |= pugi::format_write_bom;
  std::ostringstream text;
  FxmlDoc->save(text, "  ", flags, encoding);
  return text.str();
}

// The new name stays in force, so later saves, including the one in the destructor, go to it as
// well.
void TIniXMLFile::SaveToFile(const std::string& fileName) {
  if (fileName.empty()) return;
  FFileName = fileName;
  UpdateFile();
}

void TIniXMLFile::SaveToStream(std::ostream* stream) const {
  if (stream != nullptr) FxmlDoc->save(*stream, "  ", pugi::format_indent, pugi::encoding_utf8);
}

// Reads from the stream's current position to its end. An empty stream throws for lack of a
// document element, whereas SetAsString() takes empty text as a request for a new document.
void TIniXMLFile::LoadFromStream(std::istream* stream) {
  if (stream == nullptr) return;
  std::stringstream ss;
  ss << stream->rdbuf();
  Parse(ss.str(), "stream");
}

// Not const and able to throw, because with AutoSave a change still pending, for instance after a
// failed save, is written first.
std::string TIniXMLFile::AsString() {
  if (FAutoSave) UpdateFile();
  std::ostringstream ss;
  SaveToStream(&ss);
  return ss.str();
}

// Text that does not parse throws before Changed(), so neither the document nor the file is
// affected.
void TIniXMLFile::SetAsString(const std::string& xml) {
  if (xml.empty())
    NewDocument();
  else
    Parse(xml, "XML text");
  Changed();
}

std::string TIniXMLFile::Encoding() const {
  for (auto n : FxmlDoc->children())
    if (n.type() == pugi::node_declaration) return n.attribute("encoding").value();
  return {};
}

// Setting the same name again causes no save. Only the declaration changes here; the text in
// memory stays UTF-8 and is converted when FileText() next runs.
void TIniXMLFile::SetEncoding(const std::string& encoding) {
  if (Encoding() == encoding) return;
  DeclareEncoding(*FxmlDoc, encoding);
  Changed();
}

std::string TIniXMLFile::DateTimeToISO(TDateTime value) { return FormatDateTime("yyyy-mm-ddThh:nn:ss.zzz", value); }

// Hours, minutes and seconds are required, milliseconds optional: "12:30:15.250" gives 12, 30, 15
// and 250, while "12:30" fails. The result is assigned only on success.
bool TIniXMLFile::TryISOToTime(const std::string& text, TDateTime& result) {
  std::string t = Trim(text);
  // Empty text is a valid zero. TryISOToDateTime() relies on this for a date without a time, which
  // becomes midnight.
  if (t.empty()) return result = 0, true;
  bool negative = false;
  if (t[0] == '-') negative = true, t.erase(0, 1);
  const size_t c1 = t.find(':');
  if (c1 == std::string::npos) return false;
  const size_t c2 = t.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  std::string rest = t.substr(c2 + 1), secText = rest, msText = "0";
  if (const size_t dot = rest.find('.'); dot != std::string::npos)
    secText = rest.substr(0, dot), msText = rest.substr(dot + 1);
  auto h = ParseInt32(t.substr(0, c1)), n = ParseInt32(t.substr(c1 + 1, c2 - c1 - 1));
  auto s = ParseInt32(secText), ms = ParseInt32(msText);
  TDateTime v;
  if (!h || !n || !s || !ms || !TryEncodeTime(*h, *n, *s, *ms, v)) return false;
  result = negative ? -v : v;
  return true;
}

// Takes three shapes: "2024-03-05T06:00:00.000", a date alone, and a time alone, for which the
// date part is 0. Empty text fails, unlike in TryISOToTime().
bool TIniXMLFile::TryISOToDateTime(const std::string& text, TDateTime& result) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // Tested before the split, since the minus sign of a negative time would otherwise be taken for
  // a date separator.
  if (t[0] == '-') return TryISOToTime(t, result);
  std::string datePart, timePart;
  if (const size_t tpos = t.find('T'); tpos != std::string::npos) {
    datePart = t.substr(0, tpos), timePart = t.substr(tpos + 1);
  } else if (t.find('-') != std::string::npos) {
    datePart = t;
  } else {
    timePart = t;
  }
  TDateTime date = 0;
  // With a "T" present the date is mandatory, so "T06:00:00" fails instead of passing as a time
  // alone.
  if (!datePart.empty() || t.find('T') != std::string::npos) {
    const std::string d = Trim(datePart);
    const size_t m1 = d.find('-');
    const size_t m2 = m1 == std::string::npos ? std::string::npos : d.find('-', m1 + 1);
    if (m2 == std::string::npos) return false;
    // In "2024-03-05" the dashes are at 4 and 7, giving "2024", "03" and "05".
    auto y = ParseInt32(d.substr(0, m1)), m = ParseInt32(d.substr(m1 + 1, m2 - m1 - 1)),
         dd = ParseInt32(d.substr(m2 + 1));
    if (!y || !m || !dd || !TryEncodeDate(*y, *m, *dd, date)) return false;
  }
  TDateTime time = 0;
  if (!TryISOToTime(timePart, time)) return false;
  result = ComposeDateTime(date, time);
  return true;
}
