/*
 * Runs the same four tests over ten root reader classes. Case packs the static functions
 * GetMonitor, LoadMonitor and NewMonitor of one class into plain function pointers, so the test
 * bodies are written once against RootCase and see each reader only as a TXMLNode. The number in a
 * RootCase ties the class to its place in the list of RootInterfacesAnswered. That is how a test
 * tells that a reader answers its own root interface and none of the other nine.
 */
#include "ReaderTestSupport.h"
#include "bindings/Controllers.Orvik.h"
#include "bindings/Controllers.Peltra.h"
#include "bindings/Controllers.Quillon.h"
#include "bindings/Controllers.Rasmet.h"
#include "bindings/Controllers.Sorvan.h"
#include "bindings/Controllers.Tavrel.h"
#include "bindings/Controllers.Ulmera.h"
#include "bindings/Controllers.Vintor.h"
#include "bindings/Controllers.Wexal.h"
#include "bindings/Controllers.Yastel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The class functions of every model's root reader: binding a parsed document, loading a file, a new document.

namespace {

using RootPtr = std::shared_ptr<TXMLNode>;

struct RootCase {
  std::string model;
  // Counted from 1 along the template arguments of RootInterfacesAnswered, not along the includes:
  // Orvik is 3 there although its header comes first.
  int number;  // of the model's root interface among the ten below
  RootPtr (*get)(const IXMLDocumentPtr&);
  RootPtr (*load)(const std::string&);
  RootPtr (*make)();
};

std::ostream& operator<<(std::ostream& out, const RootCase& c) { return out << c.model; }

template <class TRoot>
RootCase Case(std::string model, int number) {
  // The lambdas capture nothing, which lets them convert to the function pointers of RootCase;
  // their stated return type turns the pointer to the model's own type into a RootPtr.
  return {std::move(model), number, [](const IXMLDocumentPtr& doc) -> RootPtr { return TRoot::GetMonitor(doc); },
          [](const std::string& file) -> RootPtr { return TRoot::LoadMonitor(file); },
          []() -> RootPtr { return TRoot::NewMonitor(); }};
}

std::vector<int> RootInterfacesAnswered(TXMLNode& node) {
  // The order here must match the numbers given to Case at the end: with Vintor and Ulmera
  // swapped, both models would fail.
  return AnsweredBy<IXMLWexalMonitor, IXMLYastelMonitor, IXMLOrvikMonitor, IXMLPeltraMonitor, IXMLQuillonMonitor,
                    IXMLRasmetMonitor, IXMLSorvanMonitor, IXMLTavrelMonitor, IXMLVintorMonitor, IXMLUlmeraMonitor>(
      node);
}

class RootReaders : public testing::TestWithParam<RootCase> {};

TEST_P(RootReaders, BindTheMonitorElementAsTheirOwnRoot) {
  const RootCase& c = GetParam();
  auto doc = LoadFixture(c.model);
  RootPtr root = c.get(doc);
  // Binding puts the reader in the place of the document element, so both are one object and not
  // two views of the same element.
  EXPECT_EQ(root.get(), doc->DocumentElement());
  EXPECT_EQ(root->NodeName(), "Monitor");
  EXPECT_EQ(RootInterfacesAnswered(*root), std::vector<int>{c.number});
  // The root reader keeps its document alive.
  std::string text = doc->XML();
  doc.reset();
  EXPECT_EQ(root->OwnerDocument().XML(), text);
}

TEST_P(RootReaders, RefuseARootOfAnotherName) {
  const RootCase& c = GetParam();
  // In turn: a Monitor that is not the root, a name differing in case only, and a longer name that
  // begins with Monitor.
  for (const char* text : {"<Status><Monitor/></Status>", "<monitor/>", "<Monitors/>"}) {
    auto doc = LoadXMLData(text);
    EXPECT_EQ(ErrorOf([&] { c.get(doc); }), "Interface not supported") << text;
    EXPECT_THROW(c.get(doc), EIntfCastError) << text;
  }
}

TEST_P(RootReaders, GiveADocumentWithoutRootAnEmptyMonitor) {
  const RootCase& c = GetParam();
  auto doc = NewXMLDocument();
  RootPtr root = c.get(doc);
  EXPECT_EQ(doc->XML(), "<?xml version=\"1.0\"?><Monitor/>");
  EXPECT_EQ(RootInterfacesAnswered(*root), std::vector<int>{c.number});
  RootPtr made = c.make();
  EXPECT_EQ(made->OwnerDocument().XML(), "<?xml version=\"1.0\"?><Monitor/>");
  EXPECT_EQ(RootInterfacesAnswered(*made), std::vector<int>{c.number});
}

TEST_P(RootReaders, LoadAFile) {
  const RootCase& c = GetParam();
  RootPtr root = c.load(std::string(KORVANE_MODEL_SAMPLES) + "/" + c.model + ".template.xml");
  // The serialized text is compared, so loading by path must give the same document as parsing the
  // file's contents.
  EXPECT_EQ(root->OwnerDocument().XML(), LoadFixture(c.model)->XML());
  EXPECT_EQ(RootInterfacesAnswered(*root), std::vector<int>{c.number});
  testsupport::TempDir dir;
  EXPECT_THROW(c.load((dir.Path() / "missing.xml").string()), EXMLDocError);
  std::string broken = (dir.Path() / "broken.xml").string();
  testsupport::WriteFile(broken, "<Monitor><S></Monitor>");
  EXPECT_THROW(c.load(broken), EXMLDocError);
}

// The model name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Models, RootReaders,
                         testing::Values(Case<TXMLWexalMonitor>("Wexal", 1), Case<TXMLYastelMonitor>("Yastel", 2),
                                         Case<TXMLOrvikMonitor>("Orvik", 3), Case<TXMLPeltraMonitor>("Peltra", 4),
                                         Case<TXMLQuillonMonitor>("Quillon", 5), Case<TXMLRasmetMonitor>("Rasmet", 6),
                                         Case<TXMLSorvanMonitor>("Sorvan", 7), Case<TXMLTavrelMonitor>("Tavrel", 8),
                                         Case<TXMLVintorMonitor>("Vintor", 9), Case<TXMLUlmeraMonitor>("Ulmera", 10)),
                         [](const testing::TestParamInfo<RootCase>& info) { return info.param.model; });

}  // namespace
