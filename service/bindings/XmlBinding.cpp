#include "bindings/XmlBinding.h"

#include "vask/TextUtils.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Declarations, comments and processing instructions are kept; a document type declaration is read for the
// entities it declares (DeclaredEntities) and then dropped. parse_fragment keeps text outside the root element in
// the tree, so that it can be rejected.
constexpr unsigned ParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                  pugi::parse_declaration | pugi::parse_fragment | pugi::parse_doctype;

pugi::xml_node Dom(pugi::xml_node_struct* node) { return pugi::xml_node(node); }

bool IsTextNode(pugi::xml_node node) { return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata; }

std::string_view LocalPart(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool NameMatches(std::string_view qualifiedName, std::string_view name) {
  return qualifiedName == name || LocalPart(qualifiedName) == name;
}

[[noreturn]] void RaiseConvert(std::string_view from, std::string_view to) {
  throw EVariantTypeCastError("Could not convert variant of type (" + std::string(from) + ") into type (" +
                              std::string(to) + ")");
}

// Locale-free: optional blanks, optional sign, decimal digits.
std::int32_t ToInteger(const std::string& text) {
  std::string number = Trim(text);
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool decimal =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!decimal) RaiseConvert("OleStr", "Integer");
  if (auto value = ParseInt32(number)) return *value;
  throw EVariantOverflowError("Overflow while converting variant of type (OleStr) into type (Integer)");
}

// The parser accepts what a well-formed document must not have at its top level; this is checked here.
void CheckTopLevel(const pugi::xml_document& doc) {
  int elements = 0;
  bool first = true;
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling(), first = false) {
    switch (node.type()) {
      case pugi::node_element: ++elements; break;
      case pugi::node_pcdata:
      case pugi::node_cdata: throw EXMLDocError("The document is not well-formed: text outside the root element");
      case pugi::node_declaration:
        if (!first) throw EXMLDocError("The document is not well-formed: misplaced XML declaration");
        break;
      default: break;
    }
  }
  if (elements == 0) throw EXMLDocError("The document is not well-formed: no root element");
  if (elements > 1) throw EXMLDocError("The document is not well-formed: more than one root element");
}

// ---- Entities a document declares ----

// The parser expands only the five predefined entities and character references, and leaves any other reference
// as it was written. The internal general entities that the document type declaration of a document declares
// ("<!ENTITY deg '&#176;'>"), also through internal parameter entities, are expanded here, in texts and attribute
// values; an external one is never read and its reference stays as written. A reference to one whose text holds
// markup refuses the document: its text would have to be read as elements, and left as written it would be stored
// as a value. An expansion is bounded, so that a few nested declarations cannot make a small document huge.
constexpr int MaxEntityDepth = 16;
constexpr std::size_t MaxEntityExpansion = 1024 * 1024;  // characters and references expanded per document

struct TEntity {
  std::string text;     // the replacement text, its character references expanded
  bool expand = false;  // internal
  bool markup = false;  // its text holds markup, which is not read: a document that refers to it is refused
};
using TEntities = std::map<std::string, TEntity, std::less<>>;

bool IsNameChar(char c) { return c != ';' && c != '&' && c != '<' && c != '%' && static_cast<unsigned char>(c) > ' '; }

// The character of the reference "&#...;" at the start of aText, appended to out, and the reference's length; 0
// (nothing appended) when it is none or names no character.
std::size_t CharacterReference(std::string_view aText, std::string& out) {
  if (!aText.starts_with("&#")) return 0;
  std::size_t i = 2;
  const bool hex = i < aText.size() && aText[i] == 'x';
  if (hex) ++i;
  std::uint32_t cp = 0;
  const std::size_t digits = i;
  for (; i < aText.size() && aText[i] != ';'; ++i) {
    const char c = aText[i];
    const int digit = c >= '0' && c <= '9'          ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
    if (digit < 0 || cp > 0x10FFFF) return 0;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (i == digits || i == aText.size() || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  AppendUtf8(out, cp);
  return i + 1;
}

// Where the internal subset "[...]" of a document type declaration ends: the "]" after aFrom that no quoted
// literal, comment or processing instruction holds; npos without one.
std::size_t SubsetEnd(std::string_view aDoctype, std::size_t aFrom) {
  for (std::size_t i = aFrom; i < aDoctype.size(); ++i) {
    const char c = aDoctype[i];
    if (c == '"' || c == '\'') {
      i = aDoctype.find(c, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (aDoctype.substr(i).starts_with("<!--")) {
      i = aDoctype.find("-->", i + 4);
      if (i == std::string_view::npos) return i;
      i += 2;
    } else if (aDoctype.substr(i).starts_with("<?")) {
      i = aDoctype.find("?>", i + 2);
      if (i == std::string_view::npos) return i;
      ++i;
    } else if (c == ']') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text of an entity literal: its character references expanded, as the declaration is read; entity references
// stay for when it is used.
std::string LiteralText(std::string_view aLiteral) {
  std::string text;
  for (std::size_t k = 0; k < aLiteral.size();) {
    const std::size_t length = CharacterReference(aLiteral.substr(k), text);
    if (length == 0) text += aLiteral[k++];
    k += length;
  }
  return text;
}

// Reads the declarations of an internal subset: the general entities, and the internal parameter entities whose
// references between declarations ("%p;") stand for their text, read as declarations in turn (bounded as general
// entities are). The first declaration of a name counts; other declarations are passed over.
class TSubsetReader {
 public:
  TEntities Read(std::string_view aSubset) {
    Read(aSubset, 0);
    return std::move(fGeneral);
  }

 private:
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void Read(std::string_view subset, int aDepth) {
    std::size_t i = 0;
    // Past the declaration at i, whose quoted literals may hold ">".
    const auto skipDeclaration = [&] {
      while (i < subset.size() && subset[i] != '>') {
        if (subset[i] == '"' || subset[i] == '\'') {
          const std::size_t close = subset.find(subset[i], i + 1);
          i = close == std::string_view::npos ? subset.size() : close;
        }
        ++i;
      }
      ++i;
    };
    while (i < subset.size()) {
      const std::string_view rest = subset.substr(i);
      if (rest.starts_with("<!--")) {
        const std::size_t close = subset.find("-->", i + 4);
        i = close == std::string_view::npos ? subset.size() : close + 3;
      } else if (rest.starts_with("<?")) {
        const std::size_t close = subset.find("?>", i + 2);
        i = close == std::string_view::npos ? subset.size() : close + 2;
      } else if (rest.starts_with("<!ENTITY") && rest.size() > 8 && Blank(rest[8])) {
        i += 8;
        while (i < subset.size() && Blank(subset[i])) ++i;
        const bool parameter = i < subset.size() && subset[i] == '%';
        if (parameter) {
          ++i;
          while (i < subset.size() && Blank(subset[i])) ++i;
        }
        const std::size_t nameStart = i;
        while (i < subset.size() && IsNameChar(subset[i]) && subset[i] != '>' && subset[i] != '"' && subset[i] != '\'')
          ++i;
        const std::string name(subset.substr(nameStart, i - nameStart));
        while (i < subset.size() && Blank(subset[i])) ++i;
        std::optional<std::string> text;  // none for an external entity (SYSTEM, PUBLIC): declared, never read
        if (i < subset.size() && (subset[i] == '"' || subset[i] == '\'')) {
          const std::size_t close = subset.find(subset[i], i + 1);
          if (close == std::string_view::npos) break;
          text = LiteralText(subset.substr(i + 1, close - i - 1));
          i = close + 1;
        }
        if (!name.empty() && parameter) {
          fParameters.try_emplace(name, std::move(text));
        } else if (!name.empty()) {
          TEntity entity;
          entity.expand = text.has_value();
          entity.markup = text && text->find('<') != std::string::npos;
          if (text) entity.text = std::move(*text);
          fGeneral.try_emplace(name, std::move(entity));
        }
        skipDeclaration();
      } else if (rest.starts_with("<!")) {
        skipDeclaration();
      } else if (rest.starts_with("%")) {
        const std::size_t end = subset.find(';', i + 1);
        if (end == std::string_view::npos) break;
        const std::string name(subset.substr(i + 1, end - i - 1));
        i = end + 1;
        const auto entity = fParameters.find(name);
        if (entity == fParameters.end() || !entity->second) continue;  // undeclared or external: nothing read
        if (std::find(fOpen.begin(), fOpen.end(), name) != fOpen.end())
          throw EXMLDocError("The document is not well-formed: entity \"%" + name + "\" refers to itself");
        if (aDepth + 1 > MaxEntityDepth)
          throw EXMLDocError("The document's entities are nested deeper than " + std::to_string(MaxEntityDepth));
        fSpent += entity->second->size() + 1;
        if (fSpent > MaxEntityExpansion)
          throw EXMLDocError("The document's entities expand to more than " + std::to_string(MaxEntityExpansion) +
                             " characters");
        fOpen.push_back(name);
        const std::string replacement = *entity->second;  // the map may grow while it is read
        Read(replacement, aDepth + 1);
        fOpen.pop_back();
      } else {
        ++i;
      }
    }
  }

  TEntities fGeneral;
  std::map<std::string, std::optional<std::string>, std::less<>> fParameters;  // none: external
  std::vector<std::string> fOpen;  // the parameter entities being read, outermost first
  std::size_t fSpent = 0;
};

// The entities the internal subset of a document type declaration (the text after "<!DOCTYPE") declares.
TEntities DeclaredEntities(std::string_view aDoctype) {
  std::size_t open = aDoctype.find_first_of("[\"'");
  while (open != std::string_view::npos && aDoctype[open] != '[') {  // past the quoted system and public ids
    const std::size_t close = aDoctype.find(aDoctype[open], open + 1);
    if (close == std::string_view::npos) return {};
    open = aDoctype.find_first_of("[\"'", close + 1);
  }
  if (open == std::string_view::npos) return {};
  const std::size_t end = SubsetEnd(aDoctype, open + 1);
  return TSubsetReader().Read(aDoctype.substr(open + 1, end == std::string_view::npos ? end : end - open - 1));
}

// Expands the references of a text: character references, the predefined entities and the declared internal
// ones; any other reference stays as written.
class TEntityExpander {
 public:
  explicit TEntityExpander(const TEntities& aEntities) : fEntities(aEntities) {}

  std::string Expand(std::string_view aText) {
    std::string out;
    Append(aText, out, 0);
    return out;
  }

 private:
  void Append(std::string_view aText, std::string& out, int aDepth) {
    for (std::size_t i = 0; i < aText.size();) {
      const char c = aText[i];
      if (aDepth > 0) Spend(1);
      if (c != '&') {
        out += c;
        ++i;
        continue;
      }
      if (const std::size_t length = CharacterReference(aText.substr(i), out)) {
        i += length;
        continue;
      }
      std::size_t end = i + 1;
      while (end < aText.size() && IsNameChar(aText[end])) ++end;
      if (end == i + 1 || end == aText.size() || aText[end] != ';') {
        out += c;
        ++i;
        continue;
      }
      const std::string_view name = aText.substr(i + 1, end - i - 1);
      static constexpr std::pair<std::string_view, char> Predefined[] = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
      const auto predefined =
          std::find_if(std::begin(Predefined), std::end(Predefined), [&](const auto& p) { return p.first == name; });
      const auto entity = fEntities.find(name);
      if (predefined != std::end(Predefined)) {
        out += predefined->second;
      } else if (entity != fEntities.end() && entity->second.markup) {
        throw EXMLDocError("The document refers to entity \"" + std::string(name) +
                           "\", whose text is markup, which is not read");
      } else if (entity != fEntities.end() && entity->second.expand) {
        if (std::find(fOpen.begin(), fOpen.end(), name) != fOpen.end())
          throw EXMLDocError("The document is not well-formed: entity \"" + std::string(name) + "\" refers to itself");
        if (aDepth + 1 > MaxEntityDepth)
          throw EXMLDocError("The document's entities are nested deeper than " + std::to_string(MaxEntityDepth));
        Spend(1);
        fOpen.push_back(name);
        Append(entity->second.text, out, aDepth + 1);
        fOpen.pop_back();
      } else {
        out.append(aText.substr(i, end + 1 - i));
      }
      i = end + 1;
    }
  }
  void Spend(std::size_t aCost) {
    fSpent += aCost;
    if (fSpent > MaxEntityExpansion)
      throw EXMLDocError("The document's entities expand to more than " + std::to_string(MaxEntityExpansion) +
                         " characters");
  }

  const TEntities& fEntities;
  std::vector<std::string_view> fOpen;  // the entities being expanded, outermost first
  std::size_t fSpent = 0;               // over the whole document
};

// Removes the document type declaration from the tree and returns the entities it declares.
TEntities TakeDocumentType(pugi::xml_document& aDoc) {
  TEntities entities;
  for (pugi::xml_node node = aDoc.first_child(); node;) {
    const pugi::xml_node next = node.next_sibling();
    if (node.type() == pugi::node_doctype) {
      if (entities.empty()) entities = DeclaredEntities(node.value());
      aDoc.remove_child(node);
    }
    node = next;
  }
  return entities;
}

// Expands the references of every text and attribute value of a document parsed without expanding them.
void ExpandReferences(pugi::xml_document& aDoc, const TEntities& aEntities) {
  TEntityExpander expander(aEntities);
  std::vector<pugi::xml_node> pending{aDoc};
  while (!pending.empty()) {
    pugi::xml_node node = pending.back();
    pending.pop_back();
    if (node.type() == pugi::node_pcdata) node.set_value(expander.Expand(node.value()).c_str());
    for (pugi::xml_attribute attribute : node.attributes())
      attribute.set_value(expander.Expand(attribute.value()).c_str());
    for (pugi::xml_node child : node.children()) pending.push_back(child);
  }
}

// Parses the text into aDoc, expanding the entities its document type declaration declares (then parsed again,
// leaving every reference for ExpandReferences).
template <class Load>
void LoadWithEntities(pugi::xml_document& aDoc, const Load& aLoad) {
  aLoad(ParseOptions);
  const TEntities entities = TakeDocumentType(aDoc);
  if (std::none_of(entities.begin(), entities.end(), [](const auto& e) { return e.second.expand; })) return;
  aLoad(ParseOptions & ~pugi::parse_escapes);
  TakeDocumentType(aDoc);
  ExpandReferences(aDoc, entities);
}

std::string ParseError(const pugi::xml_parse_result& result) {
  std::ostringstream out;
  out << "The document is not well-formed: " << result.description() << " at offset " << result.offset;
  return out.str();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// TXMLNodeList

TXMLNode& TXMLNodeList::Get(int index) const {
  if (index < 0 || index >= Count()) {
    throw EXMLDocError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *fNodes[static_cast<std::size_t>(index)];
}

TXMLNode* TXMLNodeList::FindNode(std::string_view name) const {
  for (const auto& node : fNodes) {
    pugi::xml_node dom = Dom(node->fNode);
    if (dom.type() == pugi::node_element && NameMatches(dom.name(), name)) return node.get();
  }
  return nullptr;
}

TXMLNode& TXMLNodeList::ByName(std::string_view name) {
  if (TXMLNode* found = FindNode(name)) return *found;
  if (!fOwner.fDocument->NodeAutoCreate()) throw EXMLDocError("Node \"" + std::string(name) + "\" not found");
  // The new element carries the owner's prefix, so that it stands in the owner's namespace.
  std::string ownerName = Dom(fOwner.fNode).name();
  auto colon = ownerName.find(':');
  std::string qualifiedName =
      (colon == std::string::npos || fOwner.NodeType() != ntElement ? "" : ownerName.substr(0, colon + 1)) +
      std::string(name);
  return Append(Dom(fOwner.fNode).append_child(qualifiedName.c_str()).internal_object());
}

TXMLNode& TXMLNodeList::Append(pugi::xml_node_struct* node) {
  fNodes.push_back(TXMLNode::Create(fOwner.ClassOfChild(node), node, *fOwner.fDocument));
  return *fNodes.back();
}

// ---------------------------------------------------------------------------------------------------------------
// TXMLNode

TXMLNode::TXMLNode() = default;
TXMLNode::~TXMLNode() = default;

std::unique_ptr<TXMLNode> TXMLNode::Create(TXMLNodeClass nodeClass, pugi::xml_node_struct* node, TXMLDocument& doc) {
  std::unique_ptr<TXMLNode> result = nodeClass();
  result->fNode = node;
  result->fDocument = &doc;
  result->AfterConstruction();
  return result;
}

TNodeType TXMLNode::NodeType() const {
  switch (Dom(fNode).type()) {
    case pugi::node_element: return ntElement;
    case pugi::node_pcdata: return ntText;
    case pugi::node_cdata: return ntCData;
    case pugi::node_comment: return ntComment;
    case pugi::node_pi: return ntProcessingInstr;
    case pugi::node_declaration: return ntDeclaration;
    default: return ntDocument;
  }
}

std::string TXMLNode::NodeName() const {
  switch (NodeType()) {
    case ntText: return "#text";
    case ntCData: return "#cdata-section";
    case ntComment: return "#comment";
    case ntDocument: return "#document";
    default: return Dom(fNode).name();
  }
}

std::string TXMLNode::XML() const {
  std::ostringstream out;
  Dom(fNode).print(out, "", pugi::format_raw);
  return out.str();
}

std::string TXMLNode::LocalName() const { return std::string(LocalPart(NodeName())); }

TXMLNodeList& TXMLNode::ChildNodes() {
  if (!fChildNodes) {
    auto list = std::make_unique<TXMLNodeList>(*this);
    for (pugi::xml_node child = Dom(fNode).first_child(); child; child = child.next_sibling()) {
      list->Append(child.internal_object());
    }
    fChildNodes = std::move(list);
  }
  return *fChildNodes;
}

void TXMLNode::RegisterChildNode(std::string_view name, TXMLNodeClass nodeClass) {
  auto same = std::find_if(fChildNodeClasses.begin(), fChildNodeClasses.end(),
                           [&](const TChildNodeClass& entry) { return entry.Name == name; });
  if (same != fChildNodeClasses.end()) {
    same->NodeClass = nodeClass;
  } else {
    fChildNodeClasses.push_back({std::string(name), nodeClass});
  }
  DropChildNodes();
}

void TXMLNode::DropChildNodes() {
  if (!fChildNodes) return;
  for (auto& node : fChildNodes->fNodes) fDocument->Retire(std::move(node));
  fChildNodes.reset();
}

TXMLNodeClass TXMLNode::ClassOfChild(pugi::xml_node_struct* child) const {
  pugi::xml_node dom = Dom(child);
  if (dom.type() == pugi::node_element) {
    for (const auto& entry : fChildNodeClasses) {
      if (NameMatches(dom.name(), entry.Name)) return entry.NodeClass;
    }
  }
  return &NewNode<TXMLNode>;
}

pugi::xml_node_struct* TXMLNode::SingleTextNode() {
  pugi::xml_node dom = Dom(fNode);
  pugi::xml_node first = dom.first_child();
  if (!first) {
    pugi::xml_node text = dom.append_child(pugi::node_pcdata);
    if (fChildNodes) fChildNodes->Append(text.internal_object());
    return text.internal_object();
  }
  if (first.next_sibling() || !IsTextNode(first)) {
    throw EXMLDocError("Element \"" + NodeName() + "\" does not contain a single text node");
  }
  return first.internal_object();
}

std::string TXMLNode::Text() {
  if (NodeType() != ntElement) return Dom(fNode).value();
  return Dom(SingleTextNode()).value();
}

std::optional<std::string> TXMLNode::NodeValue() {
  std::string text = Text();
  if (text.empty()) return std::nullopt;
  return text;
}

void TXMLNode::SetNodeValue(std::string_view value) {
  std::string text(value);
  if (NodeType() != ntElement) {
    Dom(fNode).set_value(text.c_str());
  } else {
    Dom(SingleTextNode()).set_value(text.c_str());
  }
}

std::string TXMLNode::ReadString(std::string_view name) { return ChildNodes().ByName(name).Text(); }

std::string TXMLNode::ReadStrictString(std::string_view name) {
  std::optional<std::string> value = ChildNodes().ByName(name).NodeValue();
  if (!value) RaiseConvert("Null", "OleStr");
  return *value;
}

std::int32_t TXMLNode::ReadInteger(std::string_view name) {
  std::optional<std::string> value = ChildNodes().ByName(name).NodeValue();
  if (!value) RaiseConvert("Null", "Integer");
  return ToInteger(*value);
}

void TXMLNode::WriteString(std::string_view name, std::string_view value) {
  ChildNodes().ByName(name).SetNodeValue(value);
}

void TXMLNode::WriteInteger(std::string_view name, std::int32_t value) {
  ChildNodes().ByName(name).SetNodeValue(std::to_string(value));
}

// ---------------------------------------------------------------------------------------------------------------
// TXMLDocument

TXMLDocument::TXMLDocument() : fDoc(std::make_unique<pugi::xml_document>()) {}

TXMLDocument::~TXMLDocument() = default;

TXMLNode& TXMLDocument::DocumentNode() {
  if (!fDocumentNode) {
    fDocumentNode = TXMLNode::Create(&NewNode<TXMLNode>, fDoc->internal_object(), *this);
    fDocumentNode->fChildNodeClasses = fBindings;
  }
  return *fDocumentNode;
}

TXMLNode* TXMLDocument::DocumentElement() {
  TXMLNodeList& nodes = DocumentNode().ChildNodes();
  for (int i = 0; i < nodes.Count(); ++i) {
    if (nodes.Get(i).NodeType() == ntElement) return &nodes.Get(i);
  }
  return nullptr;
}

TXMLNode& TXMLDocument::GetDocBinding(std::string_view tagName, TXMLNodeClass nodeClass) {
  auto same = std::find_if(fBindings.begin(), fBindings.end(),
                           [&](const TXMLNode::TChildNodeClass& entry) { return entry.Name == tagName; });
  if (same != fBindings.end()) {
    same->NodeClass = nodeClass;
  } else {
    fBindings.push_back({std::string(tagName), nodeClass});
  }
  if (fDocumentNode) Retire(std::move(fDocumentNode));
  if (!fDoc->document_element()) fDoc->append_child(std::string(tagName).c_str());
  return *DocumentElement();
}

void TXMLDocument::Retire(std::unique_ptr<TXMLNode> node) { fRetired.push_back(std::move(node)); }

std::string TXMLDocument::XML() const {
  std::ostringstream out;
  fDoc->save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

namespace {

// The encoding that the XML declaration at the start of the text names, in lower case; empty without one.
std::string DeclaredEncoding(std::string_view xml) {
  if (!xml.starts_with("<?xml")) return "";
  xml = xml.substr(0, xml.find("?>"));
  const std::size_t key = xml.find("encoding");
  if (key == std::string_view::npos) return "";
  const std::size_t quote = xml.find_first_of("\"'", key);
  if (quote == std::string_view::npos) return "";
  const std::size_t end = xml.find(xml[quote], quote + 1);
  if (end == std::string_view::npos) return "";
  return LowerCaseAscii(Trim(xml.substr(quote + 1, end - quote - 1)));
}

// Devices with single-byte firmware declare one of these, or nothing while writing such bytes all the same.
bool SingleByteEncoding(std::string_view encoding) {
  for (const char* name : {"windows-1252", "cp1252", "iso-8859-1", "iso_8859-1", "iso8859-1", "latin1", "latin-1"})
    if (encoding == name) return true;
  return false;
}

}  // namespace

// Text in an 8-bit encoding becomes UTF-8 before parsing: what a declared single-byte document or a stray
// single byte in UTF-8 text holds ("°" as 0xB0) must reach the readings as the character it stands for.
// UTF-16 and UTF-32 documents (a byte-order mark or a zero byte at the start) are left to the parser.
IXMLDocumentPtr LoadXMLData(std::string_view xml) {
  auto doc = std::make_shared<TXMLDocument>();
  std::string utf8;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  const bool wide = xml.starts_with("\xFF\xFE") || xml.starts_with("\xFE\xFF") ||
                    (xml.size() > 1 && (xml[0] == '\0' || xml[1] == '\0'));
  if (!wide) {
    if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
    if (SingleByteEncoding(DeclaredEncoding(xml)))
      utf8 = Latin1ToUtf8(xml);
    else if (!IsValidUtf8(xml))
      utf8 = RepairUtf8(xml);
    if (!utf8.empty()) xml = utf8;
    encoding = pugi::encoding_utf8;
  }
  LoadWithEntities(*doc->fDoc, [&](unsigned aOptions) {
    pugi::xml_parse_result result = doc->fDoc->load_buffer(xml.data(), xml.size(), aOptions, encoding);
    if (!result) throw EXMLDocError(ParseError(result));
  });
  CheckTopLevel(*doc->fDoc);
  return doc;
}

IXMLDocumentPtr LoadXMLDocument(const std::string& fileName) {
  auto doc = std::make_shared<TXMLDocument>();
  LoadWithEntities(*doc->fDoc, [&](unsigned aOptions) {
    pugi::xml_parse_result result = doc->fDoc->load_file(fileName.c_str(), aOptions, pugi::encoding_auto);
    if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error) {
      throw EXMLDocError("Could not load \"" + fileName + "\": " + result.description());
    }
    if (!result) throw EXMLDocError(fileName + ": " + ParseError(result));
  });
  CheckTopLevel(*doc->fDoc);
  return doc;
}

IXMLDocumentPtr NewXMLDocument(std::string_view version) {
  auto doc = std::make_shared<TXMLDocument>();
  pugi::xml_node declaration = doc->fDoc->append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value(std::string(version).c_str());
  return doc;
}
