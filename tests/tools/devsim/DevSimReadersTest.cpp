// The service's typed readers take the simulated documents: the reads that convert strictly (integers, leaves
// that must not be empty) succeed, and no read has to create a missing element.
#include "SimDeviceFarm.h"
#include "bindings/Controllers.Quillon.h"
#include "bindings/Controllers.Tavrel.h"
#include "bindings/Controllers.Ulmera.h"
#include "bindings/Controllers.Vintor.h"
#include "bindings/Controllers.Wexal.h"
#include "bindings/Controllers.Yastel.h"
#include "bindings/XmlBinding.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Casts each child of the container to Family and hands it to read. An empty container or a child
// of another type fails the test, so a document without the expected elements cannot pass by
// reading nothing. The assertions return from this function alone; the calling case goes on.
template <class Family, class Read>
void Each(TXMLNode& container, Read read) {
  TXMLNodeList& nodes = container.ChildNodes();
  ASSERT_GT(nodes.Count(), 0);
  for (int i = 0; i < nodes.Count(); ++i) {
    Family* member = Supports<Family>(nodes.Get(i));
    ASSERT_NE(member, nullptr) << nodes.Get(i).NodeName();
    read(*member);
  }
}

// An empty deviceName goes to the farm as it is; naming Wexal-4 gives a device whose document
// carries that name.
struct TReadCase {
  TSimModel model;
  std::string deviceName;
  std::function<void(const IXMLDocumentPtr&)> read;
};

// Getters whose results are dropped still count: a strict conversion throws on a text it cannot
// take, and the test reports that. Vintor and Ulmera give their period as the number 60, while
// Wexal's is compared as the text "1".
const std::vector<TReadCase> Cases = {
    {TSimModel("Wexal"), "",
     [](const IXMLDocumentPtr& doc) {
       auto monitor = TXMLWexalMonitor::GetMonitor(doc);
       EXPECT_EQ(monitor->S().S1().description(), "Sensor 1");
       EXPECT_EQ(monitor->HTTPPush().PushPeriod(), "1");  // minutes
     }},
    {TSimModel("Wexal"), "Wexal-4",
     [](const IXMLDocumentPtr& doc) {
       EXPECT_EQ(TXMLWexalMonitor::GetMonitor(doc)->DeviceInfo().DeviceName(), "Wexal-4");
     }},
    {TSimModel("Quillon"), "",
     [](const IXMLDocumentPtr& doc) {
       Each<IXMLQuillonSn>(TXMLQuillonMonitor::GetMonitor(doc)->S(), [](IXMLQuillonSn& s) { s.item1().value(); });
     }},
    {TSimModel("Tavrel"), "",
     [](const IXMLDocumentPtr& doc) { TXMLTavrelMonitor::GetMonitor(doc)->AI().AI2().value(); }},
    {TSimModel("Yastel"), "",
     [](const IXMLDocumentPtr& doc) {
       Each<IXMLYastelSn>(TXMLYastelMonitor::GetMonitor(doc)->S(), [](IXMLYastelSn& s) { s.item1().alarm(); });
     }},
    {TSimModel("Vintor"), "",
     [](const IXMLDocumentPtr& doc) {
       auto monitor = TXMLVintorMonitor::GetMonitor(doc);
       EXPECT_EQ(monitor->HTTPPost().PostPeriod(), 60);
       Each<IXMLVintorCHn>(monitor->CH(), [](IXMLVintorCHn& ch) {
         ch.type();
         ch.alarmbin();
       });
       Each<IXMLVintorALn>(monitor->AL(), [](IXMLVintorALn& al) { al.alarmbin(); });
     }},
    {TSimModel("Ulmera"), "",
     [](const IXMLDocumentPtr& doc) {
       auto monitor = TXMLUlmeraMonitor::GetMonitor(doc);
       EXPECT_EQ(monitor->HTTPPost().PostPeriod(), 60);
       Each<IXMLUlmeraCHn>(monitor->CH(), [](IXMLUlmeraCHn& ch) {
         ch.type();
         ch.alarmbin();
       });
       Each<IXMLUlmeraALn>(monitor->AL(), [](IXMLUlmeraALn& al) { al.alarmbin(); });
       Each<IXMLUlmeraRn>(monitor->R(), [](IXMLUlmeraRn& r) { EXPECT_EQ(r.valuebin(), "0"); });
     }},
};

// One farm collects a device for each case; the trace names the model and device, as all cases
// share one loop.
TEST(SimDocumentsForTheReaders, PassEveryStrictRead) {
  TSimDeviceFarm farm;
  for (const TReadCase& c : Cases) {
    SCOPED_TRACE(std::string(SimModelName(c.model)) + " " + c.deviceName);
    TSimDevice& device = farm.Add({.model = c.model, .deviceName = c.deviceName});
    const IXMLDocumentPtr doc = LoadXMLData(device.StatusDocument());
    // A read that created a missing element would leave it in the document, so the same text
    // before and after shows that the reads changed nothing.
    const std::string before = doc->XML();
    EXPECT_NO_THROW(c.read(doc));
    EXPECT_EQ(doc->XML(), before);
  }
}

}  // namespace
