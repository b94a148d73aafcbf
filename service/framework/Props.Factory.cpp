/*
 * Converts properties and property lists to XML text and back. Writing goes from a list through
 * SerializeParts to each property and child, whose own Serialize produces its piece; reading
 * parses the text with pugixml and walks the nodes, calling itself for child lists. Keys and
 * values are URL-encoded while list names are escaped as attributes, so each has its own way back:
 * UrlDecode for the former, the XML parser for the latter. No state is kept between calls.
 */
#include "framework/Props.Factory.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <pugixml.hpp>

#include "vask/TextUtils.h"

namespace {

// None of the characters kept here is "+", "%", "<" or "&", so UrlDecode can tell an escape from
// plain text and the XML parser meets no markup.
bool IsUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
    case '@': return true;
    default: return false;
  }
}

// Letters, digits and ! $ ' ( ) * - . _ @ stay, a blank becomes "+", every other byte of the UTF-8 text
// becomes "%XX"; so the text form needs no XML escaping.
std::string UrlEncode(const std::string& aText) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(aText.size());
  for (const char ch : aText) {
    // Made unsigned first: where char is signed, a byte above 127 would be negative and c >> 4
    // would index before the start of Hex. The two bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      result += ch;
    } else if (c == ' ') {
      result += '+';
    } else {
      result += '%';
      result += Hex[c >> 4];
      result += Hex[c & 0x0F];
    }
  }
  return result;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses UrlEncode and also takes lower-case hex digits and "%%" for a percent sign, neither of
// which UrlEncode writes.
std::string UrlDecode(const std::string& aText) {
  std::string result;
  result.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '+') {
      result += ' ';
    } else if (c != '%') {
      result += c;
    } else if (i + 1 < aText.size() && aText[i + 1] == '%') {
      result += '%';
      ++i;
    } else {
      // Both digits must lie inside the text, so a "%4" at the end is refused. For "%C3" high is
      // 12 and low is 3, giving byte 12 * 16 + 3 = 195.
      const int high = i + 2 < aText.size() ? HexDigit(aText[i + 1]) : -1;
      const int low = high >= 0 ? HexDigit(aText[i + 2]) : -1;
      // Testing low is enough, because it is also -1 when high is.
      if (low < 0) throw std::invalid_argument("Invalid URL encoded text: " + aText);
      result += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return result;
}

// The list's name is not URL-encoded; what an attribute value cannot hold as it is goes as a character
// reference, tab and line breaks included, which a parser would otherwise turn into blanks.
std::string AttributeText(const std::string& aText) {
  std::string result;
  for (const char c : aText) {
    switch (c) {
      case '"': result += "&quot;"; break;
      case '<': result += "&lt;"; break;
      case '&': result += "&amp;"; break;
      case '\t': result += "&#9;"; break;
      case '\n': result += "&#10;"; break;
      case '\r': result += "&#13;"; break;
      // An apostrophe and ">" may stay as they are, since SerializeParts puts the name between
      // double quotes.
      default: result += c;
    }
  }
  return result;
}

void AppendElement(std::string& aOut, const char* aName, const std::string& aText) {
  aOut += '<';
  aOut += aName;
  aOut += '>';
  aOut += aText;
  aOut += "</";
  aOut += aName;
  aOut += '>';
}

// Parses aInput into aDoc; false when the text cannot be an XML document of ours (the readers then give an
// empty result). A malformed document raises.
bool ParseInput(const std::string& aInput, pugi::xml_document& aDoc) {
  // The first byte must be "<" itself: a leading blank or byte order mark already gives false.
  if (aInput.empty() || aInput.front() != '<') return false;
  const pugi::xml_parse_result parsed =
      aDoc.load_buffer(aInput.data(), aInput.size(), pugi::parse_default, pugi::encoding_utf8);
  if (parsed.status == pugi::status_no_document_element) return false;
  if (!parsed)
    throw std::invalid_argument(std::string("XML parse error: ") + parsed.description() + " at offset " +
                                std::to_string(parsed.offset));
  return true;
}

}  // namespace

// An empty key raises here, from the TVaskProperty constructor.
PVaskPropsBase TVaskPropsFactory::CreateBase(const std::string& aKey, const std::string& aValue) {
  return std::make_shared<TVaskProperty>(aKey, aValue, VaskPropDataText);
}

PVaskPropsList TVaskPropsFactory::CreateList(const std::string& aName) { return TVaskProperties::Create(aName); }

// ppstDefault stands for DefaultSerType, and the XML form is the only one, so the type chooses nothing yet.
std::string TVaskPropsFactory::Serialize(IVaskPropsBase& aTarget, [[maybe_unused]] TVaskPropSerType aSerType) {
  std::string result = "<property>";
  // std::to_string promotes the 8-bit code to int and so writes digits, not a character. Code 0 is
  // left out, and reading takes a missing element as 0 again.
  if (const std::int8_t dataType = aTarget.GetDataType(); dataType != 0)
    AppendElement(result, "dataType", std::to_string(dataType));
  AppendElement(result, "key", UrlEncode(aTarget.GetKey()));
  // A value of two blanks is written as "++". As bare blanks it would be lost, because the parser
  // drops text made only of whitespace by default.
  AppendElement(result, "value", UrlEncode(aTarget.GetValue()));
  result += "</property>";
  return result;
}

// Get and GetChild return null past the last index, which ends the loops. Each call locks a
// TVaskProperties anew, so the list may change in between; its own Serialize takes one copy under
// both locks and goes straight to SerializeParts.
std::string TVaskPropsFactory::Serialize(IVaskPropsList& aTarget, TVaskPropSerType aSerType) {
  std::vector<PVaskPropsBase> props;
  for (std::int32_t i = 0; const PVaskPropsBase property = aTarget.Get(i); ++i) props.push_back(property);
  std::vector<PVaskPropsList> children;
  for (std::int32_t i = 0; const PVaskPropsList child = aTarget.GetChild(i); ++i) children.push_back(child);
  return SerializeParts(aTarget.GetName(), props, children, aSerType);
}

std::string TVaskPropsFactory::SerializeParts(const std::string& aName, const std::vector<PVaskPropsBase>& aProps,
                                              const std::vector<PVaskPropsList>& aChildren, TVaskPropSerType aSerType) {
  std::string result = "<properties name=\"" + AttributeText(aName) + "\">";
  for (const auto& property : aProps) result += property->Serialize(aSerType);
  for (const auto& child : aChildren) result += child->Serialize(aSerType);
  result += "</properties>";
  return result;
}

PVaskPropsBase TVaskPropsFactory::DeserializePropBase(const std::string& aInput) {
  // The document owns the nodes and ends with this call; the node overload copies the texts out
  // into strings before that.
  pugi::xml_document doc;
  if (!ParseInput(aInput, doc)) return nullptr;
  return DeserializePropBase(doc.document_element());
}

PVaskPropsBase TVaskPropsFactory::DeserializePropBase(const pugi::xml_node& aInput) {
  if (!aInput) return nullptr;
  const pugi::xml_node keyNode = aInput.child("key");
  if (!keyNode) return nullptr;
  const std::string key = UrlDecode(keyNode.child_value());
  // Checked before the property is made, because its constructor raises on an empty key.
  if (key.empty()) return nullptr;
  // A missing "value" element is no error: pugixml gives a null node, whose text is empty, so the
  // value becomes empty.
  const std::string value = UrlDecode(aInput.child("value").child_value());
  std::int8_t dataType = 0;
  if (const pugi::xml_node typeNode = aInput.child("dataType"))
    // The low 8 bits of the number; a text that is not a number counts as 0.
    dataType = static_cast<std::int8_t>(static_cast<std::uint8_t>(ParseInt64(typeNode.child_value()).value_or(0)));
  return std::make_shared<TVaskProperty>(key, value, dataType);
}

PVaskPropsList TVaskPropsFactory::DeserializePropList(const std::string& aInput,
                                                      const std::vector<std::string>& aSections) {
  pugi::xml_document doc;
  if (!ParseInput(aInput, doc)) return nullptr;
  return DeserializePropList(doc.document_element(), aSections);
}

PVaskPropsList TVaskPropsFactory::DeserializePropList(const pugi::xml_node& aInput,
                                                      const std::vector<std::string>& aSections) {
  if (!aInput) return nullptr;
  PVaskPropsList result = CreateList(aInput.attribute("name").value());
  for (const pugi::xml_node node : aInput.children()) {
    if (node.type() != pugi::node_element) continue;
    const std::string name = node.name();
    if (name == "property") {
      // An element without a usable key gives null, which Add ignores. With false the first of two
      // equal keys wins: "a" = 1 followed by "a" = 2 leaves 1.
      result->Add(DeserializePropBase(node), false);
    } else if (name == "properties") {
      const std::string section = node.attribute("name").value();
      // Names are compared exactly, letter case included. The empty list passed on lifts the
      // filter for the levels below.
      if (aSections.empty() || std::find(aSections.begin(), aSections.end(), section) != aSections.end())
        result->AddChild(DeserializePropList(node, {}));
    }
  }
  return result;
}
