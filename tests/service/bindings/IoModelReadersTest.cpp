#include "Controllers.Wexal.h"
#include "ReaderTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reader shapes that several models share; the flags name the leaves a model adds to the common ones.

template <bool Extended, class T>
void ExpectDeviceInfo(T& info) {
  EXPECT_LEAF(info, DeviceName, "DeviceInfo");
  EXPECT_LEAF(info, HostName, "DeviceInfo");
  EXPECT_LEAF(info, ID, "DeviceInfo");
  EXPECT_LEAF(info, FwVer, "DeviceInfo");
  EXPECT_LEAF(info, MnfInfo, "DeviceInfo");
  if constexpr (Extended) {
    EXPECT_LEAF(info, SysContact, "DeviceInfo");
    EXPECT_LEAF(info, SysName, "DeviceInfo");
    EXPECT_LEAF(info, SysLocation, "DeviceInfo");
  }
}

template <bool Limits, class T>
void ExpectItem(T& item, const std::string& path) {
  EXPECT_LEAF(item, value, path);
  EXPECT_LEAF(item, unit, path);
  EXPECT_LEAF(item, alarm, path);
  if constexpr (Limits) {
    EXPECT_LEAF(item, min, path);
    EXPECT_LEAF(item, max, path);
    EXPECT_LEAF(item, hys, path);
  }
}

template <bool Limits, class T>
void ExpectSensor(T& sensor, const std::string& path) {
  EXPECT_LEAF(sensor, description, path);
  EXPECT_LEAF(sensor, id, path);
  ExpectItem<Limits>(sensor.item1(), path + "/item1");
  ExpectItem<Limits>(sensor.item2(), path + "/item2");
}

template <bool Limits, class T>
void ExpectAnalogInput(T& input, const std::string& path) {
  EXPECT_LEAF(input, description, path);
  EXPECT_LEAF(input, value, path);
  EXPECT_LEAF(input, unit, path);
  EXPECT_LEAF(input, multiplier, path);
  EXPECT_LEAF(input, offset, path);
  EXPECT_LEAF(input, alarm, path);
  if constexpr (Limits) {
    EXPECT_LEAF(input, min, path);
    EXPECT_LEAF(input, max, path);
    EXPECT_LEAF(input, hys, path);
  }
}

template <bool AlarmState, class T>
void ExpectDigitalInput(T& input, const std::string& path) {
  EXPECT_LEAF(input, description, path);
  EXPECT_LEAF(input, value, path);
  EXPECT_LEAF(input, valuebin, path);
  if constexpr (AlarmState) {
    EXPECT_LEAF(input, alarmState, path);
  }
  EXPECT_LEAF(input, alarm, path);
}

template <bool Pulse, class T>
void ExpectRelay(T& relay, const std::string& path) {
  EXPECT_LEAF(relay, description, path);
  EXPECT_LEAF(relay, value, path);
  EXPECT_LEAF(relay, valuebin, path);
  if constexpr (Pulse) {
    EXPECT_LEAF(relay, pulseWidth, path);
    EXPECT_LEAF(relay, control, path);
  }
}

template <class T>
void ExpectPushAndTime(T& monitor) {
  EXPECT_LEAF(monitor.HTTPPush(), Key, "HTTPPush");
  EXPECT_LEAF(monitor.HTTPPush(), PushPeriod, "HTTPPush");
  EXPECT_LEAF(monitor.Time(), Date, "Time");
  EXPECT_LEAF(monitor.Time(), Time, "Time");
}

// ---------------------------------------------------------------------------------------------------------------
// Wexal

TEST(WexalReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Wexal");
  const std::string text = doc->XML();
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  ExpectDeviceInfo<false>(monitor->DeviceInfo());
  IXMLWexalS& s = monitor->S();
  ExpectSensor<false>(s.S1(), "S/S1");
  ExpectSensor<false>(s.S2(), "S/S2");
  ExpectSensor<false>(s.S3(), "S/S3");
  ExpectSensor<false>(s.S4(), "S/S4");
  ExpectAnalogInput<false>(monitor->AI().AI1(), "AI/AI1");
  ExpectAnalogInput<false>(monitor->AI().AI2(), "AI/AI2");
  ExpectDigitalInput<false>(monitor->DI().DI1(), "DI/DI1");
  ExpectDigitalInput<false>(monitor->DI().DI2(), "DI/DI2");
  ExpectRelay<false>(monitor->R().R1(), "R/R1");
  ExpectRelay<false>(monitor->R().R2(), "R/R2");
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);  // every read found its element: nothing was created
}

TEST(WexalReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLWexalMonitor::GetMonitor(LoadFixture("Wexal"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalS1, IXMLWexalS2, IXMLWexalS3, IXMLWexalS4>(monitor->S(), "S");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalAI1, IXMLWexalAI2>(monitor->AI(), "AI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalDI1, IXMLWexalDI2>(monitor->DI(), "DI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalR1, IXMLWexalR2>(monitor->R(), "R");
  TXMLNode& item2 = monitor->S().S3().ChildNodes().ByName("item2");
  EXPECT_EQ((AnsweredBy<IXMLWexalItem1, IXMLWexalItem2>(item2)), std::vector<int>{2});
}

TEST(WexalReaders, UnknownMemberIsAPlainNode) {
  auto monitor = TXMLWexalMonitor::GetMonitor(LoadXMLData("<Monitor><S><S1/><S5><id>5</id></S5></S></Monitor>"));
  TXMLNode& s5 = monitor->S().ChildNodes().Get(1);
  EXPECT_EQ(s5.NodeName(), "S5");
  EXPECT_TRUE((AnsweredBy<IXMLWexalS1, IXMLWexalS2, IXMLWexalS3, IXMLWexalS4>(s5).empty()));
  EXPECT_EQ(Supports<IXMLWexalSn>(s5), nullptr);
}

TEST(WexalReaders, MissingSensorIsCreatedAtTheEndOfItsParent) {
  auto doc = LoadXMLData("<Monitor><S><S1><description>d1</description></S1><S2/><S4/></S><hwerr>0</hwerr></Monitor>");
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  IXMLWexalS3& s3 = monitor->S().S3();
  EXPECT_EQ(s3.description(), "");
  EXPECT_EQ(&monitor->S().S3(), &s3);  // the same reader object on every read
  EXPECT_EQ(monitor->S().ChildNodes().Get(3).NodeName(), "S3");
  EXPECT_EQ(doc->XML(),
            "<Monitor><S><S1><description>d1</description></S1><S2/><S4/><S3><description></description></S3></S>"
            "<hwerr>0</hwerr></Monitor>");
}

TEST(WexalReaders, EmptySensorDescriptionsReadAsEmptyText) {
  // The first sensor reads its description like the others: one empty element must not cost the document.
  auto monitor = TXMLWexalMonitor::GetMonitor(
      LoadXMLData("<Monitor><S><S1><description/></S1><S2><description></description></S2></S></Monitor>"));
  EXPECT_EQ(monitor->S().S1().description(), "");
  EXPECT_EQ(monitor->S().S2().description(), "");
  EXPECT_EQ(monitor->S().S1().id(), "");
}

TEST(WexalReaders, LeafEdgeCases) {
  auto monitor = TXMLWexalMonitor::GetMonitor(
      LoadXMLData("<Monitor><Time><Date>d</Date><Time><![CDATA[12:00]]></Time></Time><hwerr>1</hwerr><hwerr>2</hwerr>"
                  "<Alarmed><x/></Alarmed><HTTPPush><KEY>k</KEY></HTTPPush></Monitor>"));
  EXPECT_EQ(monitor->hwerr(), "1");  // the first of two
  EXPECT_EQ(monitor->Time().Time(), "12:00");
  EXPECT_EQ(ErrorOf([&] { monitor->Alarmed(); }), "Element \"Alarmed\" does not contain a single text node");
  EXPECT_EQ(ErrorOf([&] { monitor->Set_Alarmed("1"); }), "Element \"Alarmed\" does not contain a single text node");
  EXPECT_EQ(monitor->HTTPPush().Key(), "");  // names match case for case
  EXPECT_EQ(monitor->HTTPPush().ChildNodes().Count(), 2);
}

TEST(WexalReaders, WritesReadBack) {
  auto monitor = TXMLWexalMonitor::NewMonitor();
  monitor->S().S2().item2().Set_value("21.5");
  monitor->Set_hwerr("0");
  EXPECT_EQ(monitor->S().S2().item2().value(), "21.5");
  EXPECT_EQ(monitor->hwerr(), "0");
  EXPECT_EQ(monitor->OwnerDocument().XML(),
            "<?xml version=\"1.0\"?><Monitor><S><S2><item2><value>21.5</value></item2></S2></S><hwerr>0</hwerr>"
            "</Monitor>");
}

}  // namespace
