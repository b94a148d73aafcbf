/*
 * Tests the XML layer below the model readers, from single leaves up to whole documents.
 * LoadXMLData parses a text, the node and list operations read or write it, and doc->XML() shows
 * what they left behind, since a read may itself add nodes. ErrorOf turns an exception into its
 * message, which lets one comparison cover both the failure and its wording. Where a test needs a
 * model reader, TXMLWexalMonitor stands for the others.
 */
#include "bindings/XmlBinding.h"

#include "ReaderTestSupport.h"
#include "bindings/Controllers.Wexal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace {

// The messages are compared whole. "Null" is what an absent, empty or blank leaf counts as, so
// these two tell a leaf without a value from one whose text is no number.
const std::string NullToString = "Could not convert variant of type (Null) into type (OleStr)";
const std::string NullToInteger = "Could not convert variant of type (Null) into type (Integer)";
const std::string TextToInteger = "Could not convert variant of type (OleStr) into type (Integer)";
const std::string IntegerOverflow = "Overflow while converting variant of type (OleStr) into type (Integer)";

std::string NotSingleText(const std::string& name) {
  return "Element \"" + name + "\" does not contain a single text node";
}

// The document must have a root element, since the pointer is dereferenced unchecked. Binding a
// reader replaces that object, so a reference taken before shows the plain node and not the
// reader.
TXMLNode& Root(const IXMLDocumentPtr& doc) { return *doc->DocumentElement(); }

// The kinds differ in what they make of a leaf without text: String gives an empty string, while
// Strict and Integer raise.
enum class Kind { String, Strict, Integer };

struct LeafCase {
  std::string name;
  std::string leaf;  // the leaf element as written, "" for a missing leaf
  Kind kind;
  // The alternative matters as well as the value: variants compare equal only when both hold the
  // same type, so the text "7" would not pass for the integer 7. That is why the table spells out
  // std::string and std::int32_t.
  std::variant<std::string, std::int32_t> expected;  // a value, or for a failure its message
  bool fails;
};

std::ostream& operator<<(std::ostream& out, const LeafCase& c) { return out << c.name; }

class LeafKinds : public testing::TestWithParam<LeafCase> {};

TEST_P(LeafKinds, ReadAsTheirKind) {
  const LeafCase& c = GetParam();
  // The sibling comes first, so the leaf under test is at index 1 whether it was written in the
  // text or created by the read.
  auto doc = LoadXMLData("<Monitor><other>x</other>" + c.leaf + "</Monitor>");
  TXMLNode& root = Root(doc);
  std::variant<std::string, std::int32_t> got;
  // A read that raises leaves `got` untouched; the outcome is then judged by the message alone.
  std::string error = ErrorOf([&] {
    switch (c.kind) {
      case Kind::String: got = root.ReadString("x"); break;
      case Kind::Strict: got = root.ReadStrictString("x"); break;
      case Kind::Integer: got = root.ReadInteger("x"); break;
    }
  });
  // A failing case must hold a string in `expected`; with an integer there std::get would throw.
  if (c.fails) {
    EXPECT_EQ(error, std::get<std::string>(c.expected));
  } else {
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, c.expected);
  }
  // A missing leaf is created at the end of its parent, and an empty one gains an empty text node; a second
  // read finds it and creates nothing more.
  std::string afterFirstRead = doc->XML();
  // The error is dropped on purpose: leaves such as <x><y>1</y></x> raise on this read too, and
  // only the document's state counts here. ReadString serves for every kind, because the lookup
  // and creation of the leaf are what is checked.
  ErrorOf([&] { root.ReadString("x"); });
  EXPECT_EQ(doc->XML(), afterFirstRead);
  TXMLNodeList& children = root.ChildNodes();
  // This holds for failing reads as well: StrictMissing raises, yet the leaf it looked for has
  // been added by then.
  ASSERT_EQ(children.Count(), 2);
  EXPECT_EQ(children.Get(1).NodeName(), "x");
}

// Blanks count only beside other characters: " a b " is kept whole, while three blanks alone read
// as empty and, for an integer, as null instead of bad text. A CDATA section counts as the single
// text node, but a text next to a comment or to a CDATA section makes two nodes and is refused.
// Integers allow surrounding blanks, one sign and leading zeros. The bounds are tried on both
// sides: 2147483647 is read and 2147483648 overflows, and a number of 30 digits still reports
// overflow, not bad text.
const LeafCase Cases[] = {
    {"StringText", "<x> a b </x>", Kind::String, std::string(" a b "), false},
    {"StringEmptyTag", "<x/>", Kind::String, std::string(""), false},
    {"StringStartEnd", "<x></x>", Kind::String, std::string(""), false},
    {"StringMissing", "", Kind::String, std::string(""), false},
    {"StringBlanksOnly", "<x>   </x>", Kind::String, std::string(""), false},
    {"StringCData", "<x><![CDATA[<b>&amp;]]></x>", Kind::String, std::string("<b>&amp;"), false},
    {"StringEntities", "<x>a&lt;&amp;&#65;</x>", Kind::String, std::string("a<&A"), false},
    {"StringChildElement", "<x><y>1</y></x>", Kind::String, NotSingleText("x"), true},
    {"StringTextAndComment", "<x>1<!--c--></x>", Kind::String, NotSingleText("x"), true},
    {"StringLoneComment", "<x><!--c--></x>", Kind::String, NotSingleText("x"), true},
    {"StringLoneInstruction", "<x><?p d?></x>", Kind::String, NotSingleText("x"), true},
    {"StringTextAndCData", "<x>a<![CDATA[b]]></x>", Kind::String, NotSingleText("x"), true},
    {"StrictText", "<x> a </x>", Kind::Strict, std::string(" a "), false},
    {"StrictEmpty", "<x/>", Kind::Strict, NullToString, true},
    {"StrictMissing", "", Kind::Strict, NullToString, true},
    {"StrictChildElement", "<x><y/></x>", Kind::Strict, NotSingleText("x"), true},
    {"IntegerPlain", "<x>42</x>", Kind::Integer, std::int32_t{42}, false},
    {"IntegerNegative", "<x>-7</x>", Kind::Integer, std::int32_t{-7}, false},
    {"IntegerPlusSign", "<x>+7</x>", Kind::Integer, std::int32_t{7}, false},
    {"IntegerBlanks", "<x> \t12\n </x>", Kind::Integer, std::int32_t{12}, false},
    {"IntegerLeadingZeros", "<x>007</x>", Kind::Integer, std::int32_t{7}, false},
    {"IntegerMax", "<x>2147483647</x>", Kind::Integer, std::int32_t{2147483647}, false},
    {"IntegerMin", "<x>-2147483648</x>", Kind::Integer, std::int32_t{-2147483647 - 1}, false},
    {"IntegerAboveMax", "<x>2147483648</x>", Kind::Integer, IntegerOverflow, true},
    {"IntegerBelowMin", "<x>-2147483649</x>", Kind::Integer, IntegerOverflow, true},
    {"IntegerElevenDigits", "<x>12345678901</x>", Kind::Integer, IntegerOverflow, true},
    {"IntegerBeyond64Bits", "<x>123456789012345678901234567890</x>", Kind::Integer, IntegerOverflow, true},
    {"IntegerEmpty", "<x/>", Kind::Integer, NullToInteger, true},
    {"IntegerMissing", "", Kind::Integer, NullToInteger, true},
    {"IntegerBlanksOnly", "<x>  </x>", Kind::Integer, NullToInteger, true},
    {"IntegerLetters", "<x>abc</x>", Kind::Integer, TextToInteger, true},
    {"IntegerUnit", "<x>1m</x>", Kind::Integer, TextToInteger, true},
    {"IntegerFraction", "<x>1.5</x>", Kind::Integer, TextToInteger, true},
    {"IntegerDecimalComma", "<x>1,5</x>", Kind::Integer, TextToInteger, true},
    {"IntegerHex", "<x>0x10</x>", Kind::Integer, TextToInteger, true},
    {"IntegerBoolean", "<x>true</x>", Kind::Integer, TextToInteger, true},
    {"IntegerSignOnly", "<x>-</x>", Kind::Integer, TextToInteger, true},
    {"IntegerInnerBlank", "<x>1 2</x>", Kind::Integer, TextToInteger, true},
    {"IntegerCData", "<x><![CDATA[5]]></x>", Kind::Integer, std::int32_t{5}, false},
    {"IntegerChildElement", "<x><y>1</y></x>", Kind::Integer, NotSingleText("x"), true},
};

// The first field of each row becomes the test's name, so a new row needs a unique name without
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LeafKinds, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<LeafCase>& info) { return info.param.name; });

// The leaves a to f stand for the shapes a write can meet: text, empty, CDATA, a child element,
// and text beside a comment. g and a2 are not there at all.
TEST(LeafWrites, StoreTextUnderTheSingleTextNodeRule) {
  auto doc = LoadXMLData("<Monitor><a>old</a><b/><c><![CDATA[cd]]></c><d><e/></d><f>1<!--x--></f></Monitor>");
  TXMLNode& root = Root(doc);
  root.WriteString("a", "new");
  root.WriteString("b", "bee");
  root.WriteString("c", "see");
  root.WriteInteger("g", -15);  // missing: created with the value
  // Writing an empty text still creates the leaf, with a text node in it: the output shows
  // <a2></a2> and not <a2/>.
  root.WriteString("a2", "");
  // A refused write must leave the leaf as it was; the comparison of the whole document below
  // shows d and f unchanged.
  EXPECT_EQ(ErrorOf([&] { root.WriteString("d", "x"); }), NotSingleText("d"));
  EXPECT_EQ(ErrorOf([&] { root.WriteInteger("f", 1); }), NotSingleText("f"));
  EXPECT_EQ(root.ReadString("a"), "new");
  EXPECT_EQ(root.ReadString("b"), "bee");
  EXPECT_EQ(root.ReadString("c"), "see");
  EXPECT_EQ(root.ReadInteger("g"), -15);
  EXPECT_EQ(root.ReadString("g"), "-15");
  // New leaves follow in the order they were written, g before a2, and c keeps its CDATA form
  // around the new text.
  EXPECT_EQ(doc->XML(),
            "<Monitor><a>new</a><b>bee</b><c><![CDATA[see]]></c><d><e/></d><f>1<!--x--></f><g>-15</g><a2></a2>"
            "</Monitor>");
  // An emptied leaf keeps its (now empty) text node and reads as empty, or as null for the strict kinds.
  root.WriteString("a", "");
  EXPECT_EQ(root.ChildNodes().ByName("a").ChildNodes().Count(), 1);
  EXPECT_EQ(root.ReadString("a"), "");
  // The text node is still there, so null follows from the empty content and not from the lack of
  // a node.
  EXPECT_EQ(ErrorOf([&] { root.ReadStrictString("a"); }), NullToString);
  EXPECT_EQ(ErrorOf([&] { root.ReadInteger("a"); }), NullToInteger);
}

TEST(ChildNodes, HoldElementsCommentsAndInstructionsButNoBlankText) {
  auto doc = LoadXMLData(
      "<Monitor>\n  <S>\n    <S1/>\n    <!-- note -->\n    <?pi data?>\n    <S2>t</S2>\n    text\n  </S>\n</Monitor>");
  TXMLNodeList& nodes = Root(doc).ChildNodes().ByName("S").ChildNodes();
  // The line breaks and indents between the children are dropped; the trailing "text" is kept
  // because it holds more than blanks. The check must end the test on failure, since the loop
  // below indexes five expected entries by the list's count.
  ASSERT_EQ(nodes.Count(), 5);
  const std::pair<TNodeType, std::string> expected[] = {
      {ntElement, "S1"}, {ntComment, "#comment"}, {ntProcessingInstr, "pi"}, {ntElement, "S2"}, {ntText, "#text"}};
  for (int i = 0; i < nodes.Count(); ++i) {
    EXPECT_EQ(nodes.Get(i).NodeType(), expected[i].first) << i;
    EXPECT_EQ(nodes.Get(i).NodeName(), expected[i].second) << i;
  }
  // Valid positions run from 0 to 4; the first one past the end and a negative one both raise
  // instead of giving null.
  EXPECT_THROW(nodes.Get(5), EXMLDocError);
  EXPECT_THROW(nodes.Get(-1), EXMLDocError);
}

TEST(ChildNodes, LookUpTheFirstOfTheExactNameAndKeepTheirObjects) {
  auto doc = LoadXMLData("<Monitor><!--hwerr--><HWERR>9</HWERR><hwerr>1</hwerr><hwerr>2</hwerr></Monitor>");
  TXMLNode& root = Root(doc);
  TXMLNodeList& nodes = root.ChildNodes();
  // Position 0 is the comment and 1 is HWERR. Neither matches: a comment's content is no name, and
  // case counts.
  EXPECT_EQ(&nodes.ByName("hwerr"), &nodes.Get(2));
  // Addresses are compared: repeated lookups must give the same object, or references that callers
  // hold would no longer be the nodes in the list.
  EXPECT_EQ(&nodes.ByName("hwerr"), &nodes.ByName("hwerr"));
  EXPECT_EQ(root.ReadString("hwerr"), "1");
  root.WriteString("hwerr", "3");  // the first is written too; the second is never reached
  EXPECT_EQ(doc->XML(), "<Monitor><!--hwerr--><HWERR>9</HWERR><hwerr>3</hwerr><hwerr>2</hwerr></Monitor>");
  // FindNode only looks and gives null for a missing name, whereas the read on the next line adds
  // the element. Four children therefore become five, not six.
  EXPECT_EQ(nodes.FindNode("Hwerr"), nullptr);
  EXPECT_EQ(root.ReadString("Hwerr"), "");  // another name: created anew
  EXPECT_EQ(nodes.Count(), 5);
  EXPECT_EQ(nodes.Get(4).NodeName(), "Hwerr");
}

TEST(ChildNodes, MatchLocalNamesAndCreateChildrenInTheParentsPrefix) {
  auto doc = LoadXMLData("<Monitor xmlns:k=\"urn:k\"><k:S><k:S1>v</k:S1></k:S></Monitor>");
  // Lookup goes by the local name, so callers can ask for "S" without knowing the prefix the
  // document uses.
  TXMLNode& s = Root(doc).ChildNodes().ByName("S");
  EXPECT_EQ(s.NodeName(), "k:S");
  EXPECT_EQ(s.LocalName(), "S");
  EXPECT_EQ(s.ReadString("S1"), "v");
  // The new element takes the prefix of its parent, k:S2, and so lands in the same namespace as
  // its sibling k:S1.
  s.WriteString("S2", "w");
  EXPECT_EQ(s.ChildNodes().Get(1).NodeName(), "k:S2");
}

TEST(ChildNodes, MissingNodeRaisesWhenTheDocumentDoesNotCreateNodes) {
  auto doc = LoadXMLData("<Monitor/>");
  // The switch belongs to the document and turns the creating read into an error that names the
  // node; the unchanged text afterwards shows that nothing was added before it raised.
  doc->SetNodeAutoCreate(false);
  EXPECT_EQ(ErrorOf([&] { Root(doc).ReadString("hwerr"); }), "Node \"hwerr\" not found");
  EXPECT_EQ(doc->XML(), "<Monitor/>");
}

// Status documents come from the network: nothing in them may make the parser read anything else.
TEST(Parsing, NeverReadsBeyondTheText) {
  testsupport::TempDir dir;
  std::string secretFile = (dir.Path() / "secret.txt").string();
  testsupport::WriteFile(secretFile, "SECRET");
  std::string dtdFile = (dir.Path() / "monitor.dtd").string();
  testsupport::WriteFile(dtdFile, "<!ENTITY inner \"FROMDTD\">");
  // Four ways to point outside the text: an external general entity, an external subset, an
  // external parameter entity, and a public identifier with a network address. The two files
  // really exist and hold marker words, so a parser that opened them would show it in the value.
  const std::string documents[] = {
      "<!DOCTYPE Monitor [<!ENTITY xxe SYSTEM \"file://" + secretFile + "\">]><Monitor><hwerr>&xxe;</hwerr></Monitor>",
      "<!DOCTYPE Monitor SYSTEM \"file://" + dtdFile + "\"><Monitor><hwerr>&inner;</hwerr></Monitor>",
      "<!DOCTYPE Monitor [<!ENTITY % p SYSTEM \"file://" + dtdFile +
          "\"> %p;]><Monitor><hwerr>&inner;</hwerr>"
          "</Monitor>",
      "<?xml version=\"1.0\"?><!DOCTYPE Monitor PUBLIC \"-//k//DTD//EN\" \"http://127.0.0.1:9/m.dtd\"><Monitor>"
      "<hwerr>1</hwerr></Monitor>",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // Nothing the declaration names outside the text is read: the document itself is read as usual.
    IXMLDocumentPtr doc;
    // A failure has to end the test here, because `doc` would still be null when the reader is
    // bound to it.
    ASSERT_EQ(ErrorOf([&] { doc = LoadXMLData(text); }), "");
    std::string hwerr = TXMLWexalMonitor::GetMonitor(doc)->hwerr();
    // Only the marker words are ruled out; what an unresolved reference reads as is pinned in the
    // next test.
    EXPECT_EQ(hwerr.find("SECRET"), std::string::npos);
    EXPECT_EQ(hwerr.find("FROMDTD"), std::string::npos);
  }
}

// Devices declare entities of their own for units ("&deg;C"): texts and attribute values get what they stand for.
TEST(Parsing, ExpandsTheEntitiesTheDocumentDeclares) {
  // Puts the declarations into the internal subset of the document, and the second text into the
  // one leaf that is read back.
  const auto document = [](const std::string& declarations, const std::string& hwerr) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE Monitor [\n" + declarations + "\n]>\n<Monitor><hwerr>" + hwerr +
           "</hwerr></Monitor>";
  };
  struct Case {
    std::string declarations, hwerr, expected;
  };
  // Expansion is repeated until no declared reference is left: &b; gives four times &a;, and each
  // of those eight letters, so 32 in all. In the amp2 row the character reference is resolved when
  // the declaration is read, leaving &#38; as the entity's text; using the entity then turns that
  // into a plain ampersand. Rows with a parameter entity depend on position, because its
  // declarations take effect only where it is referred to.
  const Case cases[] = {
      {"<!ENTITY deg \"&#176;\">", "21.5&deg;C", "21.5°C"},
      {"<!ENTITY deg '&#xB0;'>", "&deg;&deg;", "°°"},
      {"<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">", "&b;", std::string(32, 'a')},
      // Declared later than used within the subset is still declared.
      {"<!ENTITY unit \"&deg;C\"><!ENTITY deg \"&#176;\">", "&unit;", "°C"},
      // A reference made by a character reference is one only once the entity is used.
      {"<!ENTITY amp2 \"&#38;#38;\">", "&amp2;", "&"},
      // What the document escapes stays as written.
      {"<!ENTITY deg \"&#176;\">", "&amp;deg; &lt;&gt;&quot;&apos; &#65;&#x42;", "&deg; <>\"' AB"},
      {"<!ENTITY deg \"&#176;\">", "<![CDATA[&deg;]]>", "&deg;"},
      // The first declaration of a name counts; parameter entities, comments and other declarations are passed
      // over, also where they hold "]" or ">".
      {"<!ENTITY e \"1\"><!ENTITY e \"2\">", "&e;", "1"},
      {"<!-- ] > --><!ATTLIST Monitor a CDATA \"x]>y\"><!ENTITY % p \"q\"><?pi ]>?><!ENTITY deg \"&#176;\">", "&deg;",
       "°"},
      // Declared through an internal parameter entity, read where it is referred to; one referred to before its
      // declaration, or an external one, declares nothing.
      {"<!ENTITY % p \"<!ENTITY deg '&#176;'>\"> %p;", "&deg;C", "°C"},
      {"<!ENTITY % q \"<!ENTITY deg '&#176;'>\"><!ENTITY % p \"%q;\">%p;<!ENTITY deg \"d\">", "&deg;C", "°C"},
      {"<!ENTITY % p \"<!ENTITY deg 'x'>\"><!ENTITY deg \"&#176;\">%p;", "&deg;", "°"},
      {"%p;<!ENTITY % p \"<!ENTITY deg '&#176;'>\">", "&deg;", "&deg;"},
      {"<!ENTITY % p SYSTEM \"file:///etc/hostname\">%p;", "&deg;", "&deg;"},
      // Left as written: an entity the document does not declare, an external one; an unused one whose text is
      // markup is no fault.
      {"<!ENTITY deg \"&#176;\">", "&unknown;", "&unknown;"},
      {"<!ENTITY ext SYSTEM \"file:///etc/hostname\">", "&ext;", "&ext;"},
      {"<!ENTITY b \"<b>x</b>\"><!ENTITY deg \"&#176;\">", "&deg;", "°"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations + " " + c.hwerr);
    IXMLDocumentPtr doc;
    // The load must succeed even where a reference stays unresolved; such a reference is no error
    // but remains in the text.
    ASSERT_EQ(ErrorOf([&] { doc = LoadXMLData(document(c.declarations, c.hwerr)); }), "");
    EXPECT_EQ(TXMLWexalMonitor::GetMonitor(doc)->hwerr(), c.expected);
  }
  // Attribute values follow the same rule. On output the ampersand is escaped again, the degree
  // sign is written as itself, and the document type declaration is gone.
  auto doc = LoadXMLData("<!DOCTYPE Monitor [<!ENTITY deg \"&#176;\">]><Monitor unit=\"&deg;C &amp; &deg;F\"/>");
  EXPECT_EQ(doc->XML(), "<Monitor unit=\"°C &amp; °F\"/>");
}

// Declarations that would make a small document huge, or never end, refuse it; so does a reference to an entity
// whose text is markup.
TEST(Parsing, RefusesEntitiesThatExpandWithoutBound) {
  // Each level refers ten times to the one below, so &l9; stands for 10^9 copies of "lol", three
  // billion characters from a few hundred bytes of declarations. `silent` has the same shape and
  // is held to the same limit.
  std::string laughs = "<!ENTITY l0 \"lol\">";
  std::string silent = "<!ENTITY s0 \"\">";
  for (int level = 1; level <= 9; ++level) {
    const std::string n = std::to_string(level), before = std::to_string(level - 1);
    std::string ten, tenSilent;
    for (int i = 0; i < 10; ++i) {
      ten += "&l" + before + ";";
      tenSilent += "&s" + before + ";";
    }
    laughs += "<!ENTITY l" + n + " \"" + ten + "\">";
    silent += "<!ENTITY s" + n + " \"" + tenSilent + "\">";
  }
  // Twenty levels with a single reference each: the result would be just "end", far below the size
  // limit, so only the limit on depth can refuse it.
  std::string chain = "<!ENTITY c0 \"end\">";
  for (int level = 1; level <= 20; ++level)
    chain += "<!ENTITY c" + std::to_string(level) + " \"&c" + std::to_string(level - 1) + ";\">";
  // The same through parameter entities, each read as declarations where it is referred to.
  std::string parameterLaughs = "<!ENTITY % l0 \"<!ENTITY x 'y'>\">";
  std::string parameterChain = "<!ENTITY % c0 \"<!ENTITY x 'y'>\">";
  for (int level = 1; level <= 20; ++level) {
    const std::string n = std::to_string(level), before = std::to_string(level - 1);
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "%l" + before + ";";
    // The branching declarations stop at level 9, which is the one referred to below; the chain
    // needs all 20 levels to pass the depth of 16.
    if (level <= 9) parameterLaughs += "<!ENTITY % l" + n + " \"" + ten + "\">";
    parameterChain += "<!ENTITY % c" + n + " \"%c" + before + ";\">";
  }
  // A parameter entity does nothing until it is referred to inside the subset, so the references
  // that set off the expansion are part of the declarations and not of the leaf.
  parameterLaughs += "%l9;";
  parameterChain += "%c20;";
  struct Case {
    std::string declarations, hwerr, error;
  };
  // The messages say which rule refused the document and which entity was at fault. In a circle
  // that is the one entered first: a refers to b and b back to a, and "a" is reported. A parameter
  // entity is named with its percent sign. For markup it is the entity that holds it, so &c;
  // leading to &b; reports "b". In the last row the character references become "<" while p is
  // declared, so b holds markup all the same.
  const Case cases[] = {
      {laughs, "&l9;", "The document's entities expand to more than 1048576 characters"},
      {silent, "&s9;", "The document's entities expand to more than 1048576 characters"},
      {chain, "&c20;", "The document's entities are nested deeper than 16"},
      {"<!ENTITY a \"x&a;\">", "&a;", "The document is not well-formed: entity \"a\" refers to itself"},
      {"<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">", "&a;",
       "The document is not well-formed: entity \"a\" refers to itself"},
      {parameterLaughs, "&x;", "The document's entities expand to more than 1048576 characters"},
      {parameterChain, "&x;", "The document's entities are nested deeper than 16"},
      {"<!ENTITY % a \"<!ENTITY x 'y'>%a;\">%a;", "&x;",
       "The document is not well-formed: entity \"%a\" refers to itself"},
      // An entity whose text is markup would be read as elements: its value would be something else.
      {"<!ENTITY b \"<b>x</b>\">", "21&b;",
       "The document refers to entity \"b\", whose text is markup, which is not read"},
      {"<!ENTITY b \"<b>x</b>\"><!ENTITY c \"&b;\">", "&c;",
       "The document refers to entity \"b\", whose text is markup, which is not read"},
      {"<!ENTITY % p \"<!ENTITY b '&#60;b>x&#60;/b>'>\">%p;", "&b;",
       "The document refers to entity \"b\", whose text is markup, which is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hwerr);
    EXPECT_EQ(
        ErrorOf([&] {
          // No leaf is read here: the refusal has to come from the parsing itself, before a caller
          // gets a document.
          LoadXMLData("<!DOCTYPE Monitor [" + c.declarations + "]><Monitor><hwerr>" + c.hwerr + "</hwerr></Monitor>");
        }),
        c.error);
  }
}

TEST(Parsing, RejectsWhatIsNotOneWellFormedDocument) {
  // The groups are: nothing that could be a root, two roots, character data beside the root,
  // unclosed or crossed tags, and an XML declaration that is not at the start. Character data
  // counts even when written as CDATA or as an escaped ampersand.
  const std::string documents[] = {
      "",
      "   ",
      "<!-- only a comment -->",
      "<Monitor/><Monitor/>",
      "<Monitor></Monitor><S/>",
      "<Monitor/>text",
      "text<Monitor/>",
      "<Monitor/><![CDATA[x]]>",
      "<Monitor/>&amp;",
      "<Monitor><hwerr>1</Monitor>",
      "<Monitor>",
      "<Monitor/><?xml version=\"1.0\"?>",
  };
  for (const std::string& text : documents) {
    EXPECT_THROW(LoadXMLData(text), EXMLDocError) << text;
  }
  // What may stand beside the root element.
  auto doc = LoadXMLData("<?xml version=\"1.0\"?>\n<!-- c -->\n<Monitor/>\n<!-- d -->\n<?pi x?>\n");
  // Comments, instructions and line breaks around the root are allowed, and the document element
  // is still the element and not the comment before it.
  EXPECT_EQ(Root(doc).NodeName(), "Monitor");
}

TEST(Binding, WrongRootIsNoMonitor) {
  // The root holds a leaf that the reader knows, which does not help: the name of the root element
  // decides.
  auto doc = LoadXMLData("<Status><hwerr>1</hwerr></Status>");
  EXPECT_EQ(ErrorOf([&] { TXMLWexalMonitor::GetMonitor(doc); }), "Interface not supported");
  EXPECT_THROW(TXMLWexalMonitor::GetMonitor(doc), EIntfCastError);
}

TEST(Binding, KeepsNodesObtainedBeforeAsPlainNodes) {
  auto doc = LoadXMLData("<Monitor><hwerr>1</hwerr></Monitor>");
  // Both nodes are fetched before binding, so they exist as plain objects when the reader takes
  // the root's place.
  TXMLNode* plainRoot = doc->DocumentElement();
  TXMLNode& plainLeaf = plainRoot->ChildNodes().ByName("hwerr");
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  // Binding makes a new object for the element and does not change the old one, which therefore
  // still answers no model interface.
  EXPECT_NE(static_cast<TXMLNode*>(monitor.get()), plainRoot);
  EXPECT_EQ(Supports<IXMLWexalMonitor>(*plainRoot), nullptr);
  EXPECT_EQ(plainRoot->NodeName(), "Monitor");
  // The old objects stay usable after they were replaced; callers may go on reading through
  // references they obtained earlier.
  EXPECT_EQ(plainLeaf.Text(), "1");
  EXPECT_EQ(doc->DocumentElement(), static_cast<TXMLNode*>(monitor.get()));
  // Binding twice gives a fresh root over the same element.
  auto again = TXMLWexalMonitor::GetMonitor(doc);
  // The first reader is no longer the document element after the second binding, yet both still
  // read the same leaf.
  EXPECT_EQ(again->hwerr(), "1");
  EXPECT_EQ(monitor->hwerr(), "1");
}

TEST(Binding, RootReaderKeepsItsDocument) {
  // The caller holds no document pointer here: the document lives as long as this reader does.
  std::shared_ptr<IXMLWexalMonitor> monitor = TXMLWexalMonitor::NewMonitor();
  EXPECT_EQ(monitor->OwnerDocument().XML(), "<?xml version=\"1.0\"?><Monitor/>");
  // Setting one leaf creates the whole path to it, first DeviceInfo and then DeviceName, as the
  // text below shows.
  monitor->DeviceInfo().Set_DeviceName("Wexal");
  EXPECT_EQ(monitor->DeviceInfo().DeviceName(), "Wexal");
  EXPECT_EQ(monitor->OwnerDocument().XML(),
            "<?xml version=\"1.0\"?><Monitor><DeviceInfo><DeviceName>Wexal</DeviceName></DeviceInfo></Monitor>");
}

TEST(Binding, LoadsFromFile) {
  testsupport::TempDir dir;
  std::string file = (dir.Path() / "status.xml").string();
  // The byte E9 is "é" in the declared encoding; the reader must give it as UTF-8, the two bytes
  // C3 A9, which shows that the declaration in the file is obeyed.
  testsupport::WriteFile(file, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Monitor><hwerr>\xe9</hwerr></Monitor>");
  auto monitor = TXMLWexalMonitor::LoadMonitor(file);
  EXPECT_EQ(monitor->hwerr(), "\xc3\xa9");
  EXPECT_THROW(TXMLWexalMonitor::LoadMonitor((dir.Path() / "missing.xml").string()), EXMLDocError);
  // The same path is written again, so the second load must read the file anew and fail on the
  // unclosed leaf.
  testsupport::WriteFile(file, "<Monitor><hwerr></Monitor>");
  EXPECT_THROW(TXMLWexalMonitor::LoadMonitor(file), EXMLDocError);
}

TEST(Binding, DocumentWithoutRootGetsAnEmptyMonitor) {
  auto doc = NewXMLDocument();
  // A new document has no root element; binding is what adds it, and it adds nothing below it.
  EXPECT_EQ(doc->DocumentElement(), nullptr);
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  EXPECT_EQ(monitor->NodeName(), "Monitor");
  EXPECT_EQ(monitor->ChildNodes().Count(), 0);
  // A missing document is a document error and not a failed cast, which is kept for a root of the
  // wrong name.
  EXPECT_THROW(TXMLWexalMonitor::GetMonitor(nullptr), EXMLDocError);
}

}  // namespace
