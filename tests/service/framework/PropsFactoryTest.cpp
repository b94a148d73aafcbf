/*
 * Checks the XML form of properties and property lists in both directions, and the Load and
 * CopyFrom operations of lists. Single properties are compared with exact texts; nested lists are
 * flattened into one short line, so a single comparison covers names, order, types and depth.
 * Listeners count events and show which objects are shared and where a copy stops. Text that holds
 * no usable property or list gives null, while malformed markup or escapes raise an error.
 */
#include "framework/Props.Factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sets the type code directly, which allows codes such as -1 that do not come from the type of the
// value.
PVaskPropsBase Prop(const std::string& key, const std::string& value, std::int8_t dataType) {
  return std::make_shared<TVaskProperty>(key, value, dataType);
}

// A list written as "name{key=value:type,...}[child,...]", compared in full: names, order, types, depth.
std::string Describe(IVaskPropsList& list) {
  // Both loops rely on Get and GetChild returning null past the last position. A list "root"
  // without properties and with one empty child "b" gives root{}[b{}[]].
  std::string result = list.GetName() + "{";
  for (std::int32_t i = 0; const PVaskPropsBase p = list.Get(i); ++i)
    result += (i ? "," : "") + p->GetKey() + "=" + p->GetValue() + ":" + std::to_string(p->GetDataType());
  result += "}[";
  for (std::int32_t i = 0; const PVaskPropsList c = list.GetChild(i); ++i) result += (i ? "," : "") + Describe(*c);
  return result + "]";
}

struct PropertyFormCase {
  std::string name;
  PVaskPropsBase property;
  std::string text;
};

TEST(PropsXmlForm, PropertiesWriteTheExactFormAndReadBack) {
  // A type of 0 is left out of the text. Keys and values are escaped byte by byte, with a blank as
  // "+", so "A&B" becomes A%26B and ä, two bytes in UTF-8, becomes %C3%A4. A Boolean true is
  // stored as "-1" with type 3.
  const std::vector<PropertyFormCase> cases = {
      {"empty value", Prop("a", "", 0), "<property><key>a</key><value></value></property>"},
      {"Boolean", std::make_shared<TVaskProperty>("k", true),
       "<property><dataType>3</dataType><key>k</key><value>-1</value></property>"},
      {"integer", std::make_shared<TVaskProperty>("n", 42),
       "<property><dataType>1</dataType><key>n</key><value>42</value></property>"},
      {"blank and ampersand", Prop("device name", "A&B", 0),
       "<property><key>device+name</key><value>A%26B</value></property>"},
      {"non-ASCII key", Prop("\xC3\xA4", "x", 0), "<property><key>%C3%A4</key><value>x</value></property>"},
      {"unreserved stay", Prop("!$'()*-._@", "Az09", 0),
       "<property><key>!$'()*-._@</key><value>Az09</value></property>"},
      {"markup and escapes", Prop("k", "<>&%+\n\"", 0),
       "<property><key>k</key><value>%3C%3E%26%25%2B%0A%22</value></property>"},
      {"negative code", Prop("k", "v", -1), "<property><dataType>-1</dataType><key>k</key><value>v</value></property>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.property->Serialize(ppstDefault), c.text);
    EXPECT_EQ(TVaskPropsFactory::Serialize(*c.property, ppstXML), c.text);
    const PVaskPropsBase back = TVaskPropsFactory::DeserializePropBase(c.text);
    // Asserted, because the checks below read through the pointer.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetKey(), c.property->GetKey());
    EXPECT_EQ(back->GetValue(), c.property->GetValue());
    EXPECT_EQ(back->GetDataType(), c.property->GetDataType());
  }
}

// With made false no property may result, and the remaining expectations are not looked at.
struct ReadCase {
  std::string name;
  std::string text;
  bool made;
  std::string key, value;
  std::int8_t dataType;
};

TEST(PropsXmlForm, ReadingPropertyTexts) {
  // The text must start with the markup itself: a blank or a byte-order mark before it gives no
  // property. A type code keeps its low 8 bits as a signed number, so 200 becomes 200 - 256 = -56
  // and 259 becomes 3; a code that is no number counts as 0. A missing key or an empty one means
  // no property, a missing value means empty text.
  const std::vector<ReadCase> cases = {
      {"blank before", " <property><key>a</key></property>", false, "", "", 0},
      {"empty text", "", false, "", "", 0},
      {"no markup", "property", false, "", "", 0},
      {"byte-order mark", "\xEF\xBB\xBF<property><key>a</key></property>", false, "", "", 0},
      {"no root element", "<!-- nothing -->", false, "", "", 0},
      {"no key", "<property><value>v</value></property>", false, "", "", 0},
      {"empty key", "<property><key></key><value>v</value></property>", false, "", "", 0},
      {"no value", "<property><key>a</key></property>", true, "a", "", 0},
      {"any element name, extra children", "<x><extra/><value>v</value><key>a</key></x>", true, "a", "v", 0},
      {"code not a number", "<property><dataType>abc</dataType><key>a</key></property>", true, "a", "", 0},
      {"code above 127", "<property><dataType>200</dataType><key>a</key></property>", true, "a", "", -56},
      {"low 8 bits", "<property><dataType>259</dataType><key>a</key></property>", true, "a", "", 3},
      {"lower-case hex, plus, double percent", "<property><key>%c3%a4+b</key><value>100%%</value></property>", true,
       "\xC3\xA4 b", "100%", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PVaskPropsBase p = TVaskPropsFactory::DeserializePropBase(c.text);
    ASSERT_EQ(p != nullptr, c.made);
    if (!p) continue;
    EXPECT_EQ(p->GetKey(), c.key);
    EXPECT_EQ(p->GetValue(), c.value);
    EXPECT_EQ(p->GetDataType(), c.dataType);
  }
}

TEST(PropsXmlForm, MalformedTextRaises) {
  // One text lacks its closing tag; the others have a percent sign without two hexadecimal digits
  // after it, in the key or in the value. These raise instead of giving null.
  for (const std::string text :
       {"<property><key>a</key>", "<property><key>a%4</key></property>", "<property><key>a%G1</key></property>",
        "<property><key>%</key></property>", "<property><key>a</key><value>%2</value></property>"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TVaskPropsFactory::DeserializePropBase(text), std::invalid_argument);
  }
  EXPECT_THROW(TVaskPropsFactory::DeserializePropList("<properties name=\"a\">", {}), std::invalid_argument);
}

TEST(PropsXmlForm, ListsWriteTheirPropertiesThenTheirChildren) {
  const auto empty = TVaskPropsFactory::CreateList("");
  EXPECT_EQ(empty->Serialize(ppstXML), "<properties name=\"\"></properties>");
  // A list without content still gets separate opening and closing tags, 20 and 13 characters
  // long.
  EXPECT_EQ(empty->Serialize(ppstXML).size(), 33u);

  const auto list = TVaskPropsFactory::CreateList("top");
  // AddChild returns the new child, so this property goes into "c". The child is added first but
  // written last, since the properties of a list come before its children.
  list->AddChild("c")->Add("ck", "cv", false);
  list->Add("a", "1", false)->Add("n", 5, false);
  const std::string expected =
      "<properties name=\"top\"><property><key>a</key><value>1</value></property>"
      "<property><dataType>1</dataType><key>n</key><value>5</value></property>"
      "<properties name=\"c\"><property><key>ck</key><value>cv</value></property></properties></properties>";
  EXPECT_EQ(list->Serialize(ppstDefault), expected);
  EXPECT_EQ(TVaskPropsFactory::Serialize(*list, ppstDefault), expected);
}

TEST(PropsXmlForm, EveryListNameReadsBack) {
  // The name is an attribute, and by the XML rules a reader turns a plain tab or line break there
  // into a blank. Such characters come back only if they are written as escapes.
  for (const std::string name : {"plain", "with \"quotes\"", "a<b&c>d", "tab\tand\nline\r\nbreaks", "  blanks  "}) {
    SCOPED_TRACE(name);
    const auto list = TVaskPropsFactory::CreateList(name);
    const PVaskPropsList back = TVaskPropsFactory::DeserializePropList(list->Serialize(ppstXML), {});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetName(), name);
  }
}

TEST(PropsXmlForm, ReadingListsKeepsFirstKeyAndFiltersTopLevelSections) {
  // The first of two equal keys wins. The property without a key, the unknown element and the
  // loose text are passed over, and the missing name attribute gives an empty name.
  const PVaskPropsList dup = TVaskPropsFactory::DeserializePropList(
      "<properties><property><key>k</key><value>first</value></property>"
      "<property><key>k</key><value>second</value></property><property><value>no key</value></property>"
      "<other/>text</properties>",
      {});
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(Describe(*dup), "{k=first:0}[]");

  const std::string text =
      "<properties name=\"root\"><properties name=\"a\"/>"
      "<properties name=\"b\"><properties name=\"a\"><property><key>x</key><value>1</value></property>"
      "</properties><properties name=\"z\"/></properties><properties name=\"B\"/></properties>";
  // The filter applies to the sections directly below the root: "a" and "B" are dropped, the
  // latter because case counts, but the "a" inside "b" stays. An empty filter keeps everything.
  EXPECT_EQ(Describe(*TVaskPropsFactory::DeserializePropList(text, {"b"})), "root{}[b{}[a{x=1:0}[],z{}[]]]");
  EXPECT_EQ(Describe(*TVaskPropsFactory::DeserializePropList(text, {})), "root{}[a{}[],b{}[a{x=1:0}[],z{}[]],B{}[]]");
  EXPECT_EQ(TVaskPropsFactory::DeserializePropList(" <properties/>", {}), nullptr);
}

// A list with every feature of the form: names, types, order, nesting.
PVaskPropsList Sample() {
  const auto list = TVaskPropsFactory::CreateList("src");
  list->Add("s", "a b&<c>", false)->Add("i", -12, false)->Add("b", true, false);
  // Kept in a variable because this child gets both a property and a child of its own.
  const auto first = list->AddChild("first");
  first->Add("x", "\xC3\xA4", false);
  first->AddChild("deep")->Add("y", "2", false);
  list->AddChild("second");
  return list;
}

TEST(PropsXmlForm, LoadRestoresANestedList) {
  const auto source = Sample();
  const auto target = TVaskPropsFactory::CreateList("old");
  target->Add("gone", "1", false);
  target->AddChild("gone");
  int copies = 0;
  target->SetOnCopyFromListener(MakeVaskListener<TVaskPropsBasicEvent>([&] { ++copies; }));

  // Load replaces name, properties and children alike, returns the same list, and reports one
  // finished copy.
  EXPECT_EQ(target->Load(source->Serialize(ppstXML)), target);
  EXPECT_EQ(Describe(*target), Describe(*source));
  EXPECT_EQ(Describe(*target), "src{s=a b&<c>:0,i=-12:1,b=-1:3}[first{x=\xC3\xA4:0}[deep{y=2:0}[]],second{}[]]");
  EXPECT_EQ(copies, 1);

  // Empty text clears properties and children but keeps the name, and it does not count as a copy.
  target->Load("");
  EXPECT_EQ(Describe(*target), "src{}[]");
  EXPECT_EQ(copies, 1);

  target->Add("k", "v", false);
  // The list is emptied before the text is found to be malformed, so after the error the old
  // property is gone too.
  EXPECT_THROW(target->Load("<properties>"), std::invalid_argument);
  EXPECT_EQ(target->PropsCount(), 0);
}

TEST(PropsXmlForm, CopyFromMakesADeepCopyAndKeepsOwnExtraKeys) {
  const auto source = Sample();
  int sourceHeard = 0;
  source->Get("s")->SetOnChangeListener(MakeVaskListener<TOnVaskPropChange>(
      [&](const std::string&, const std::string&, const std::string&) { ++sourceHeard; }));
  const auto target = TVaskPropsFactory::CreateList("t");
  // "i" exists in the source too: it takes the new value and type but stays in second place, while
  // "s" and "b" are added behind. The child, by contrast, gives way to the source's children.
  target->Add("x", "kept", false)->Add("i", "old", false);
  target->AddChild("replaced");
  std::vector<std::string> heard;
  target->SetOnPropChangeListener(MakeVaskListener<TOnGroupVaskPropChange>(
      [&](const std::string&, const std::string& k, const std::string&, const std::string&) { heard.push_back(k); }));

  EXPECT_EQ(target->CopyFrom(source), target);
  EXPECT_EQ(Describe(*target),
            "src{x=kept:0,i=-12:1,s=a b&<c>:0,b=-1:3}[first{x=\xC3\xA4:0}[deep{y=2:0}[]],second{}[]]");
  // Equal content is not enough; the copies must be separate objects, which the changes below
  // depend on.
  EXPECT_NE(target->Get("s"), source->Get("s"));
  EXPECT_NE(target->GetChild("first"), source->GetChild("first"));

  // Nothing is shared: changes of either side stay there, and the source's listeners were not copied.
  source->Add("s", "changed", true);
  source->GetChild("first")->Add("x", "changed", true);
  target->Add("s", "mine", true);
  EXPECT_EQ(target->GetChild("first")->Value("x"), "\xC3\xA4");
  // Only the source's own change was heard; setting "s" in the target raised nothing here.
  EXPECT_EQ(sourceHeard, 1);
  // Appended copies got the forwarder; the copy that replaced "i" did not.
  target->Add("i", "new", true);
  // The single entry also shows that the copying itself reported no change.
  EXPECT_EQ(heard, std::vector<std::string>{"s"});
}

TEST(PropsXmlForm, CopyFromItselfKeepsEverything) {
  const auto list = Sample();
  const std::string before = Describe(*list);
  // Holding the old child keeps its address from being used again, so a different pointer
  // afterwards proves that a new object was made.
  const PVaskPropsList child = list->GetChild("first");
  list->CopyFrom(list);
  EXPECT_EQ(Describe(*list), before);
  EXPECT_NE(list->GetChild("first"), child);
}

TEST(PropsXmlForm, FailedCopyStopsWhereItStandsWithoutCopyDone) {
  const auto source = Sample();
  // The copy raises the serialise request of the source's children, so an error thrown there stops
  // it at the second child.
  source->GetChild("second")->SetOnSerializeRequestListener(
      MakeVaskListener<TVaskPropsBasicEvent>([] { throw std::runtime_error("refused"); }));
  const auto target = TVaskPropsFactory::CreateList("t");
  target->AddChild("old");
  int copies = 0;
  target->SetOnCopyFromListener(MakeVaskListener<TVaskPropsBasicEvent>([&] { ++copies; }));

  // CopyFrom keeps the error to itself. The target is left with the new name, all properties and
  // the first child, its old child is gone, and the missing copy event is the only notice.
  EXPECT_NO_THROW(target->CopyFrom(source));
  EXPECT_EQ(Describe(*target), "src{s=a b&<c>:0,i=-12:1,b=-1:3}[first{x=\xC3\xA4:0}[deep{y=2:0}[]]]");
  EXPECT_EQ(copies, 0);
  // Serialising the source itself passes the child listener's error on.
  EXPECT_THROW(source->Serialize(ppstXML), std::runtime_error);
}

TEST(PropsXmlForm, SerializeRequestListenersRunForEveryListWritten) {
  const auto list = Sample();
  std::vector<std::string> calls;
  list->SetOnSerializeRequestListener(MakeVaskListener<TVaskPropsBasicEvent>([&] { calls.push_back("src"); }));
  list->GetChild("first")->GetChild("deep")->SetOnSerializeRequestListener(
      MakeVaskListener<TVaskPropsBasicEvent>([&] { calls.push_back("deep"); }));
  list->Serialize(ppstXML);
  // A parent's listener runs before those of its descendants, and "first", which has none, does
  // not stop the request from reaching "deep".
  EXPECT_EQ(calls, (std::vector<std::string>{"src", "deep"}));
  // The factory writes the list without its own listeners, the children with theirs.
  TVaskPropsFactory::Serialize(*list, ppstXML);
  EXPECT_EQ(calls, (std::vector<std::string>{"src", "deep", "deep"}));
}

}  // namespace
