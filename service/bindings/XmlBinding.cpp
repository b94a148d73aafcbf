#include "bindings/XmlBinding.h"

#include "vask/TextUtils.h"

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

namespace {

// Declarations, comments and processing instructions are kept; a document type declaration is skipped
// unread. parse_fragment keeps text outside the root element in the tree, so that it can be rejected.
constexpr unsigned ParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration | pugi::parse_fragment;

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
  pugi::xml_parse_result result = doc->fDoc->load_buffer(xml.data(), xml.size(), ParseOptions, encoding);
  if (!result) throw EXMLDocError(ParseError(result));
  CheckTopLevel(*doc->fDoc);
  return doc;
}

IXMLDocumentPtr LoadXMLDocument(const std::string& fileName) {
  auto doc = std::make_shared<TXMLDocument>();
  pugi::xml_parse_result result = doc->fDoc->load_file(fileName.c_str(), ParseOptions, pugi::encoding_auto);
  if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error) {
    throw EXMLDocError("Could not load \"" + fileName + "\": " + result.description());
  }
  if (!result) throw EXMLDocError(fileName + ": " + ParseError(result));
  CheckTopLevel(*doc->fDoc);
  return doc;
}

IXMLDocumentPtr NewXMLDocument(std::string_view version) {
  auto doc = std::make_shared<TXMLDocument>();
  pugi::xml_node declaration = doc->fDoc->append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value(std::string(version).c_str());
  return doc;
}
