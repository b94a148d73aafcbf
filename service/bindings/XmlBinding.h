#pragma once

// The document run time under the typed status-document readers: a parsed document, one node object per DOM
// node, child lists with lookup by name (missing elements are created on access), the single-text-node rule
// for leaves and the three leaf read kinds. The typed readers of every model are generated from their element
// trees (models/*.tree) and derive from TXMLNode.
//
// Ownership: the document owns every node object; a node's child list owns the objects of its children, which
// are created once, on first use of the list, and then stay put, so the references handed out remain valid for
// as long as the document lives. A document and its nodes are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

class TXMLNode;
class TXMLNodeList;
class TXMLDocument;
using IXMLNode = TXMLNode;
using IXMLNodeList = TXMLNodeList;
using IXMLDocument = TXMLDocument;
using IXMLDocumentPtr = std::shared_ptr<TXMLDocument>;

// Structure of the document: not well-formed, not loadable, "Element "%s" does not contain a single text node",
// "Node "%s" not found".
class EXMLDocError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A leaf whose value does not convert: "Could not convert variant of type (%s) into type (%s)".
class EVariantTypeCastError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An integer leaf beyond the 32-bit range: "Overflow while converting variant of type (%s) into type (%s)".
class EVariantOverflowError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A node asked for a reader interface that its class does not implement: "Interface not supported".
class EIntfCastError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class TNodeType { ntElement, ntText, ntCData, ntComment, ntProcessingInstr, ntDeclaration, ntDocument };
using enum TNodeType;

// The class of a node object, as registered for a child element name.
using TXMLNodeClass = std::unique_ptr<TXMLNode> (*)();

template <class T>
std::unique_ptr<TXMLNode> NewNode() {
  // Not make_unique<T>: with a converting unique_ptr per reader class it doubled the compile time of the
  // generated units, which hold up to sixty classes each.
  return std::unique_ptr<TXMLNode>(new T());
}

// The node's child nodes in document order: elements, text, CDATA, comments and processing instructions;
// text made only of blanks between elements is not kept by the parser and so is no child.
class TXMLNodeList {
 public:
  explicit TXMLNodeList(TXMLNode& owner) : fOwner(owner) {}
  TXMLNodeList(const TXMLNodeList&) = delete;
  TXMLNodeList& operator=(const TXMLNodeList&) = delete;

  int Count() const { return static_cast<int>(fNodes.size()); }
  TXMLNode& Get(int index) const;
  // The first child element whose qualified or local name is exactly `name`, or nullptr.
  TXMLNode* FindNode(std::string_view name) const;
  // As FindNode; a missing element is appended to the owner as its last child, empty, with the class
  // registered for its name (or raises "Node "%s" not found" when the document does not create nodes).
  TXMLNode& ByName(std::string_view name);

 private:
  friend class TXMLNode;
  TXMLNode& Append(pugi::xml_node_struct* node);

  TXMLNode& fOwner;
  std::vector<std::unique_ptr<TXMLNode>> fNodes;
};

class TXMLNode {
 public:
  TXMLNode();
  virtual ~TXMLNode();
  TXMLNode(const TXMLNode&) = delete;
  TXMLNode& operator=(const TXMLNode&) = delete;

  TNodeType NodeType() const;
  // Elements: the qualified name; text "#text", CDATA "#cdata-section", comments "#comment", processing
  // instructions their target.
  std::string NodeName() const;
  std::string LocalName() const;
  // The node and its content as text, without added formatting.
  std::string XML() const;
  TXMLDocument& OwnerDocument() const { return *fDocument; }
  TXMLNodeList& ChildNodes();

  // The value of an element's only child when that is text or CDATA, unchanged; an element without content
  // first gets an empty text node. Anything else raises "Element "%s" does not contain a single text node".
  std::string Text();
  // Text(), with empty text as null.
  std::optional<std::string> NodeValue();
  // Replaces the element's text under the same rule as Text().
  void SetNodeValue(std::string_view value);

  // Leaves by child element name; a missing leaf is created empty first.
  std::string ReadString(std::string_view name);        // empty text for an empty leaf
  std::string ReadStrictString(std::string_view name);  // raises for an empty leaf
  std::int32_t ReadInteger(std::string_view name);      // raises for an empty leaf or text that is no integer
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, std::int32_t value);

 protected:
  // Runs once, right after the object is attached to its DOM node and before anyone can see it: the place
  // where a reader class registers the classes of its child elements.
  virtual void AfterConstruction() {}
  // Children named `name` get `nodeClass`; a name already registered gets the new class.
  void RegisterChildNode(std::string_view name, TXMLNodeClass nodeClass);

  template <class I>
  I& ReadChild(std::string_view name);

 private:
  friend class TXMLNodeList;
  friend class TXMLDocument;
  struct TChildNodeClass {
    std::string Name;
    TXMLNodeClass NodeClass;
  };

  static std::unique_ptr<TXMLNode> Create(TXMLNodeClass nodeClass, pugi::xml_node_struct* node, TXMLDocument& doc);
  TXMLNodeClass ClassOfChild(pugi::xml_node_struct* child) const;
  void DropChildNodes();
  pugi::xml_node_struct* SingleTextNode();

  pugi::xml_node_struct* fNode = nullptr;
  TXMLDocument* fDocument = nullptr;
  std::vector<TChildNodeClass> fChildNodeClasses;
  std::unique_ptr<TXMLNodeList> fChildNodes;  // built on first use
};

// The node as reader interface I when its class implements I, else nullptr.
template <class I>
I* Supports(TXMLNode& node) {
  return dynamic_cast<I*>(&node);
}

template <class I>
I& AsInterface(TXMLNode& node) {
  if (I* result = dynamic_cast<I*>(&node)) return *result;
  throw EIntfCastError("Interface not supported");
}

template <class I>
I& TXMLNode::ReadChild(std::string_view name) {
  return AsInterface<I>(ChildNodes().ByName(name));
}

class TXMLDocument {
 public:
  // Use LoadXMLData, LoadXMLDocument or NewXMLDocument.
  TXMLDocument();
  ~TXMLDocument();
  TXMLDocument(const TXMLDocument&) = delete;
  TXMLDocument& operator=(const TXMLDocument&) = delete;

  // The root element, or nullptr in a document without one.
  TXMLNode* DocumentElement();
  // Binds the root element to `nodeClass` (creating a root element `tagName` when the document has none) and
  // returns it. The root object is made anew; objects obtained earlier stay valid as the plain nodes they were.
  TXMLNode& GetDocBinding(std::string_view tagName, TXMLNodeClass nodeClass);

  // On by default: looking up a missing child element creates it.
  bool NodeAutoCreate() const { return fNodeAutoCreate; }
  void SetNodeAutoCreate(bool value) { fNodeAutoCreate = value; }

  // The document as text, without added formatting.
  std::string XML() const;

 private:
  friend class TXMLNode;
  friend IXMLDocumentPtr LoadXMLData(std::string_view xml);
  friend IXMLDocumentPtr LoadXMLDocument(const std::string& fileName);
  friend IXMLDocumentPtr NewXMLDocument(std::string_view version);

  TXMLNode& DocumentNode();
  void Retire(std::unique_ptr<TXMLNode> node);

  std::unique_ptr<pugi::xml_document> fDoc;  // first, so that the node objects go before the DOM they point into
  bool fNodeAutoCreate = true;
  std::vector<TXMLNode::TChildNodeClass> fBindings;
  std::unique_ptr<TXMLNode> fDocumentNode;
  // Node objects that a rebinding replaced: callers may still hold references to them.
  std::vector<std::unique_ptr<TXMLNode>> fRetired;
};

// Parses a status document as received from the network. Nothing outside the text is ever read: no external
// entity, no DTD (a document type declaration is skipped). Exactly one root element is allowed, with no text
// before or after it; anything else raises EXMLDocError.
IXMLDocumentPtr LoadXMLData(std::string_view xml);
IXMLDocumentPtr LoadXMLDocument(const std::string& fileName);
// An empty document holding only an XML declaration of the given version.
IXMLDocumentPtr NewXMLDocument(std::string_view version = "1.0");

// Binds the document's root element to the reader class TRoot and returns it as IRoot; the result keeps the
// document alive. A root element of another name raises "Interface not supported".
template <class TRoot, class IRoot>
std::shared_ptr<IRoot> BindRootElement(const IXMLDocumentPtr& doc, std::string_view tagName) {
  if (!doc) throw EXMLDocError("No document to bind");
  TXMLNode& root = doc->GetDocBinding(tagName, &NewNode<TRoot>);
  return std::shared_ptr<IRoot>(doc, &AsInterface<IRoot>(root));
}
