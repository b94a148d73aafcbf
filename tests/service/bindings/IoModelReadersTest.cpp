/*
 * Checks the typed XML readers of eight monitor models against loaded fixtures and small
 * hand-written documents. A whole-document test saves the XML text, reads the leaves through
 * shared template helpers, then compares the text again, because reading a missing element adds it
 * to the document and so alters that text. The remaining tests cover which numbered interface a
 * node answers, and what happens with empty, missing, duplicate, misspelled or nested elements.
 * Reads and writes share one live document within a test, so their order decides where new
 * elements land in the expected XML.
 */
#include "ReaderTestSupport.h"
#include "bindings/Controllers.Orvik.h"
#include "bindings/Controllers.Peltra.h"
#include "bindings/Controllers.Quillon.h"
#include "bindings/Controllers.Rasmet.h"
#include "bindings/Controllers.Sorvan.h"
#include "bindings/Controllers.Tavrel.h"
#include "bindings/Controllers.Wexal.h"
#include "bindings/Controllers.Yastel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reader shapes that several models share; the flags name the leaves a model adds to the common ones.

template <bool Limits, class T>
void ExpectItem(T& item, const std::string& path) {
  // The path names the element that holds the leaf, not the leaf itself. The fixtures store a
  // leaf's own path as its text, as in "S/S1/item3/value", so a reader bound to the wrong element
  // yields a visibly wrong string.
  EXPECT_LEAF(item, value, path);
  EXPECT_LEAF(item, unit, path);
  EXPECT_LEAF(item, alarm, path);
  // The branch must be if constexpr: when Limits is false it is discarded for the given T, so item
  // types without min, max and hys still compile. A plain if would demand those members from every
  // type passed in.
  if constexpr (Limits) {
    EXPECT_LEAF(item, min, path);
    EXPECT_LEAF(item, max, path);
    EXPECT_LEAF(item, hys, path);
  }
}

// One flag drives both items, so a model whose two items differed in their limits could not use
// this helper. Paths grow on the way down: "S/S1" becomes "S/S1/item1" before ExpectItem adds the
// leaf name.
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
  // Here the limits belong to the input itself, not to nested items as in ExpectSensor. The flag
  // is chosen per family, so a model may have limits on one family and not on another.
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
  // alarmState is an extra leaf beside alarm, not a replacement for it; alarm is checked whichever
  // way the flag is set.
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
  // pulseWidth and control come as a pair under one flag: a relay type passed with Pulse set must
  // offer both, or the instantiation fails to compile.
  if constexpr (Pulse) {
    EXPECT_LEAF(relay, pulseWidth, path);
    EXPECT_LEAF(relay, control, path);
  }
}

// Readers of every member of a family, to hand to ForEachMember.
template <bool Limits>
constexpr auto Sensors = [](auto& sensor, const std::string& path) { ExpectSensor<Limits>(sensor, path); };
// A function template cannot be passed as an argument while its T is still open. Wrapping it in a
// generic lambda fixes the flag now and leaves the member type to be deduced when the lambda is
// called.
template <bool Limits>
constexpr auto AnalogInputs = [](auto& input, const std::string& path) { ExpectAnalogInput<Limits>(input, path); };
template <bool AlarmState>
constexpr auto DigitalInputs =
    [](auto& input, const std::string& path) { ExpectDigitalInput<AlarmState>(input, path); };
template <bool Pulse>
constexpr auto Relays = [](auto& relay, const std::string& path) { ExpectRelay<Pulse>(relay, path); };

// Serves the models that keep these leaves in HTTPPush and Time containers; the flat Orvik and
// Peltra tests don't call it. Time is both a container and a leaf inside it, so the last check
// reads the element at Time/Time.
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
  // The text must be copied before the first read. Taken later, it would already include any
  // element a read had created, and the closing comparison could no longer reveal a getter that
  // asks for a name the fixture lacks.
  const std::string text = doc->XML();
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  ExpectDeviceInfo<false>(monitor->DeviceInfo());
  IXMLWexalS& s = monitor->S();
  // This model's members are named one by one, so the path literal has to match the getter on the
  // same line: S2 paired with "S/S1" would fail on the fixture's texts.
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

// The order of the interfaces in the template list matters, because a match is reported by its
// position in that list, counted from 1. The node's runtime type is what is tested, not the static
// type a getter returns.
TEST(WexalReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLWexalMonitor::GetMonitor(LoadFixture("Wexal"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalS1, IXMLWexalS2, IXMLWexalS3, IXMLWexalS4>(monitor->S(), "S");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalAI1, IXMLWexalAI2>(monitor->AI(), "AI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalDI1, IXMLWexalDI2>(monitor->DI(), "DI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLWexalR1, IXMLWexalR2>(monitor->R(), "R");
  TXMLNode& item2 = monitor->S().S3().ChildNodes().ByName("item2");
  // AnsweredBy yields the positions of the interfaces the node supports, so {2} means the second
  // one and no other. The extra parentheses keep the comma between the template arguments from
  // splitting the macro's arguments.
  EXPECT_EQ((AnsweredBy<IXMLWexalItem1, IXMLWexalItem2>(item2)), std::vector<int>{2});
}

// S has getters for S1 to S4 here, so an S5 in the input gets no typed reader. It can still be
// reached through ChildNodes, where index 1 is the second child, but it supports neither a
// numbered interface nor the family interface IXMLWexalSn.
TEST(WexalReaders, UnknownMemberIsAPlainNode) {
  auto monitor = TXMLWexalMonitor::GetMonitor(LoadXMLData("<Monitor><S><S1/><S5><id>5</id></S5></S></Monitor>"));
  TXMLNode& s5 = monitor->S().ChildNodes().Get(1);
  EXPECT_EQ(s5.NodeName(), "S5");
  EXPECT_TRUE((AnsweredBy<IXMLWexalS1, IXMLWexalS2, IXMLWexalS3, IXMLWexalS4>(s5).empty()));
  EXPECT_EQ(Supports<IXMLWexalSn>(s5), nullptr);
}

// A created element is appended, not sorted in by number. With S1, S2 and S4 present, S3 lands
// behind S4 at index 3, still inside S and therefore ahead of hwerr.
TEST(WexalReaders, MissingSensorIsCreatedAtTheEndOfItsParent) {
  auto doc = LoadXMLData("<Monitor><S><S1><description>d1</description></S1><S2/><S4/></S><hwerr>0</hwerr></Monitor>");
  auto monitor = TXMLWexalMonitor::GetMonitor(doc);
  IXMLWexalS3& s3 = monitor->S().S3();
  // This read gives "" and also adds the empty description that the expected XML shows inside S3.
  // S2 and S4 are not read into, so they keep their short form.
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
  // S1 has no id element at all, unlike its empty description, yet both read as "". A caller
  // cannot tell the two cases apart from the value.
  EXPECT_EQ(monitor->S().S1().id(), "");
}

// Covers duplicates, CDATA, nested content and letter case in one document. CDATA counts as text,
// so Time/Time reads as 12:00 without the markup.
TEST(WexalReaders, LeafEdgeCases) {
  auto monitor = TXMLWexalMonitor::GetMonitor(
      LoadXMLData("<Monitor><Time><Date>d</Date><Time><![CDATA[12:00]]></Time></Time><hwerr>1</hwerr><hwerr>2</hwerr>"
                  "<Alarmed><x/></Alarmed><HTTPPush><KEY>k</KEY></HTTPPush></Monitor>"));
  EXPECT_EQ(monitor->hwerr(), "1");  // the first of two
  EXPECT_EQ(monitor->Time().Time(), "12:00");
  EXPECT_EQ(ErrorOf([&] { monitor->Alarmed(); }), "Element \"Alarmed\" does not contain a single text node");
  // Writing is refused with the same message as reading: the setter does not replace the child
  // element x with text.
  EXPECT_EQ(ErrorOf([&] { monitor->Set_Alarmed("1"); }), "Element \"Alarmed\" does not contain a single text node");
  EXPECT_EQ(monitor->HTTPPush().Key(), "");  // names match case for case
  // This must follow the read of Key. The document held only KEY, the read added Key beside it,
  // and that makes two children.
  EXPECT_EQ(monitor->HTTPPush().ChildNodes().Count(), 2);
}

// Starts from an empty new document, so writing has to build the whole chain S, S2, item2, value.
// The expected XML shows that only the elements on that path appear: no S1, no item1. Reading the
// values back adds nothing further.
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

// ---------------------------------------------------------------------------------------------------------------
// Yastel

TEST(YastelReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Yastel");
  const std::string text = doc->XML();
  auto monitor = TXMLYastelMonitor::GetMonitor(doc);
  ExpectDeviceInfo<true>(monitor->DeviceInfo());
  IXMLYastelS& s = monitor->S();
  // The named getters are compared first, then ForEachMember passes the members through the family
  // interface. Together they cover both ways to reach a member. The list must stay in numeric
  // order, since the check depends on position.
  ExpectGettersInOrder(s, {&s.S1(), &s.S2(), &s.S3(), &s.S4(), &s.S5(), &s.S6(), &s.S7(), &s.S8()});
  ForEachMember<IXMLYastelSn>(s, "S", Sensors<true>);
  IXMLYastelAI& ai = monitor->AI();
  ExpectGettersInOrder(ai, {&ai.AI1(), &ai.AI2(), &ai.AI3(), &ai.AI4()});
  ForEachMember<IXMLYastelAIn>(ai, "AI", AnalogInputs<true>);
  IXMLYastelDI& di = monitor->DI();
  ExpectGettersInOrder(di, {&di.DI1(), &di.DI2()});
  ForEachMember<IXMLYastelDIn>(di, "DI", DigitalInputs<true>);
  IXMLYastelR& r = monitor->R();
  ExpectGettersInOrder(r, {&r.R1(), &r.R2(), &r.R3(), &r.R4()});
  ForEachMember<IXMLYastelRn>(r, "R", Relays<true>);
  EXPECT_LEAF(*monitor, signalpercent, "");
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  // This spelling is the element name the reader looks up. Correcting it in the test or the reader
  // would ask for a different element, as the test of empty and missing elements below shows with
  // Scanning.
  EXPECT_LEAF(*monitor, Scannig, "");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);
}

TEST(YastelReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLYastelMonitor::GetMonitor(LoadFixture("Yastel"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLYastelS1, IXMLYastelS2, IXMLYastelS3, IXMLYastelS4, IXMLYastelS5, IXMLYastelS6,
                                  IXMLYastelS7, IXMLYastelS8>(monitor->S(), "S");
  ExpectMembersAnswerOnlyTheirOwn<IXMLYastelAI1, IXMLYastelAI2, IXMLYastelAI3, IXMLYastelAI4>(monitor->AI(), "AI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLYastelDI1, IXMLYastelDI2>(monitor->DI(), "DI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLYastelR1, IXMLYastelR2, IXMLYastelR3, IXMLYastelR4>(monitor->R(), "R");
}

// The input mixes elements that are empty in both notations, absent, or present under a
// near-identical name. All of these give "", but only the absent ones change the structure of the
// document.
TEST(YastelReaders, EmptyOrMissingElementsReadAsEmptyText) {
  auto doc = LoadXMLData(
      "<Monitor><S><S1/><S2/><S3><item1><alarm/></item1><item2><alarm></alarm></item2></S3><S4/></S>"
      "<Scanning>1</Scanning><Time><Time>t</Time></Time></Monitor>");
  auto monitor = TXMLYastelMonitor::GetMonitor(doc);
  // "alarm" of item1 reads like that of item2: one empty element must not cost the document.
  EXPECT_EQ(monitor->S().S3().item1().alarm(), "");
  EXPECT_EQ(monitor->S().S3().item2().alarm(), "");
  // The input stops at S4, so the first access to S5 creates it and the reads fill it with
  // description and then id, in that order.
  EXPECT_EQ(monitor->S().S5().description(), "");
  EXPECT_EQ(monitor->S().S5().id(), "");
  EXPECT_EQ(monitor->Scannig(), "");  // matched letter for letter
  EXPECT_EQ(monitor->Time().Time(), "t");
  // Scannig is appended after Time as the last child of Monitor, while Scanning keeps its 1 and is
  // left alone. The alarm of item1, given in short form, is written as an open and close pair; the
  // untouched S1, S2 and S4 stay short.
  EXPECT_EQ(doc->XML(),
            "<Monitor><S><S1/><S2/><S3><item1><alarm></alarm></item1><item2><alarm></alarm></item2></S3><S4/>"
            "<S5><description></description><id></id></S5></S><Scanning>1</Scanning><Time><Time>t</Time></Time>"
            "<Scannig></Scannig></Monitor>");
}

// ---------------------------------------------------------------------------------------------------------------
// Orvik and Peltra: flat documents, the root reader reads every leaf

TEST(OrvikReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Orvik");
  const std::string text = doc->XML();
  auto monitor = TXMLOrvikMonitor::GetMonitor(doc);
  // The path passed below is empty because these leaves sit directly under the root, so a leaf's
  // expected text is just its own name.
  IXMLOrvikMonitor& m = *monitor;
  EXPECT_LEAF(m, Device, "");
  EXPECT_LEAF(m, ID, "");
  EXPECT_LEAF(m, Hostname, "");
  EXPECT_LEAF(m, FW, "");
  EXPECT_LEAF(m, DigitalInput1Description, "");
  EXPECT_LEAF(m, DigitalInput1, "");
  EXPECT_LEAF(m, DigitalInput2Description, "");
  EXPECT_LEAF(m, DigitalInput2, "");
  EXPECT_LEAF(m, Relay1Description, "");
  EXPECT_LEAF(m, Relay1, "");
  EXPECT_LEAF(m, Relay1Control, "");
  EXPECT_LEAF(m, Relay2Description, "");
  EXPECT_LEAF(m, Relay2, "");
  EXPECT_LEAF(m, Relay2Control, "");
  EXPECT_LEAF(m, pulseWidth, "");
  EXPECT_LEAF(m, AnalogInput1Description, "");
  EXPECT_LEAF(m, AnalogInput1, "");
  EXPECT_LEAF(m, AnalogInput2Description, "");
  EXPECT_LEAF(m, AnalogInput2, "");
  EXPECT_LEAF(m, Sensor1Description, "");
  EXPECT_LEAF(m, Sensor2Description, "");
  EXPECT_LEAF(m, Temperature1, "");
  EXPECT_LEAF(m, Temperature2, "");
  EXPECT_LEAF(m, Humidity1, "");
  EXPECT_LEAF(m, Humidity2, "");
  EXPECT_EQ(doc->XML(), text);
}

// New leaves follow the sequence of the calls, not the order in which the interface or the fixture
// lists them: Humidity2, Hostname, Device. Relay1 exists twice; the first one answers and nothing
// is added for it. Reordering the reads means reordering the expected XML.
TEST(OrvikReaders, EmptyMonitorGainsTheLeavesInTheOrderOfTheReads) {
  auto doc = LoadXMLData("<Monitor><HostName>h</HostName><Relay1>1</Relay1><Relay1>2</Relay1></Monitor>");
  auto monitor = TXMLOrvikMonitor::GetMonitor(doc);
  EXPECT_EQ(monitor->Humidity2(), "");
  EXPECT_EQ(monitor->Hostname(), "");  // "HostName" is another element
  EXPECT_EQ(monitor->Relay1(), "1");
  EXPECT_EQ(monitor->Device(), "");
  EXPECT_EQ(doc->XML(),
            "<Monitor><HostName>h</HostName><Relay1>1</Relay1><Relay1>2</Relay1><Humidity2></Humidity2>"
            "<Hostname></Hostname><Device></Device></Monitor>");
}

TEST(PeltraReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Peltra");
  const std::string text = doc->XML();
  auto monitor = TXMLPeltraMonitor::GetMonitor(doc);
  // Each of the eight relays has its own pw leaf, numbered like the relay, where the Orvik reader
  // has one pulseWidth for the document. The digital input is single here and carries no number.
  IXMLPeltraMonitor& m = *monitor;
  EXPECT_LEAF(m, Device, "");
  EXPECT_LEAF(m, ID, "");
  EXPECT_LEAF(m, Hostname, "");
  EXPECT_LEAF(m, FW, "");
  EXPECT_LEAF(m, DigitalInputDescription, "");
  EXPECT_LEAF(m, DigitalInput, "");
  EXPECT_LEAF(m, Relay1Description, "");
  EXPECT_LEAF(m, Relay1, "");
  EXPECT_LEAF(m, pw1, "");
  EXPECT_LEAF(m, Relay2Description, "");
  EXPECT_LEAF(m, Relay2, "");
  EXPECT_LEAF(m, pw2, "");
  EXPECT_LEAF(m, Relay3Description, "");
  EXPECT_LEAF(m, Relay3, "");
  EXPECT_LEAF(m, pw3, "");
  EXPECT_LEAF(m, Relay4Description, "");
  EXPECT_LEAF(m, Relay4, "");
  EXPECT_LEAF(m, pw4, "");
  EXPECT_LEAF(m, Relay5Description, "");
  EXPECT_LEAF(m, Relay5, "");
  EXPECT_LEAF(m, pw5, "");
  EXPECT_LEAF(m, Relay6Description, "");
  EXPECT_LEAF(m, Relay6, "");
  EXPECT_LEAF(m, pw6, "");
  EXPECT_LEAF(m, Relay7Description, "");
  EXPECT_LEAF(m, Relay7, "");
  EXPECT_LEAF(m, pw7, "");
  EXPECT_LEAF(m, Relay8Description, "");
  EXPECT_LEAF(m, Relay8, "");
  EXPECT_LEAF(m, pw8, "");
  EXPECT_EQ(doc->XML(), text);
}

// The root name is checked when the monitor is obtained, so a document with the root Status fails
// with EIntfCastError before any leaf is read. Both flat models expect the same root name,
// Monitor.
TEST(FlatReaders, WrongRootAndLeafWithChildren) {
  auto other = LoadXMLData("<Status/>");
  EXPECT_THROW(TXMLOrvikMonitor::GetMonitor(other), EIntfCastError);
  EXPECT_THROW(TXMLPeltraMonitor::GetMonitor(other), EIntfCastError);
  auto monitor = TXMLPeltraMonitor::GetMonitor(LoadXMLData("<Monitor><pw3><v>1</v></pw3></Monitor>"));
  EXPECT_EQ(ErrorOf([&] { monitor->pw3(); }), "Element \"pw3\" does not contain a single text node");
  // The monitor stays usable after the failed read of pw3. pw4 is absent from the input, so the
  // setter creates it before storing 100.
  monitor->Set_pw4("100");
  EXPECT_EQ(monitor->pw4(), "100");
}

// ---------------------------------------------------------------------------------------------------------------
// Quillon

TEST(QuillonReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Quillon");
  const std::string text = doc->XML();
  auto monitor = TXMLQuillonMonitor::GetMonitor(doc);
  ExpectDeviceInfo<true>(monitor->DeviceInfo());
  IXMLQuillonS& s = monitor->S();
  ExpectGettersInOrder(s, {&s.S1(), &s.S2(), &s.S3(), &s.S4(), &s.S5(), &s.S6(), &s.S7(), &s.S8()});
  // The sensors of this model have a SenType leaf and a third item, which ExpectSensor does not
  // cover, hence a local reader. It can name IXMLQuillonSn because ForEachMember hands over the
  // family interface, whichever numbered sensor it is visiting.
  ForEachMember<IXMLQuillonSn>(s, "S", [](IXMLQuillonSn& sensor, const std::string& path) {
    EXPECT_LEAF(sensor, description, path);
    EXPECT_LEAF(sensor, id, path);
    EXPECT_LEAF(sensor, SenType, path);
    ExpectItem<true>(sensor.item1(), path + "/item1");
    ExpectItem<true>(sensor.item2(), path + "/item2");
    ExpectItem<true>(sensor.item3(), path + "/item3");
  });
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  EXPECT_LEAF(*monitor, Scannig, "");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);
}

TEST(QuillonReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLQuillonMonitor::GetMonitor(LoadFixture("Quillon"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLQuillonS1, IXMLQuillonS2, IXMLQuillonS3, IXMLQuillonS4, IXMLQuillonS5,
                                  IXMLQuillonS6, IXMLQuillonS7, IXMLQuillonS8>(monitor->S(), "S");
  // One item class serves every sensor; each object reads its own element.
  IXMLQuillonItem3& first = monitor->S().S1().item3();
  IXMLQuillonItem3& last = monitor->S().S8().item3();
  // Different addresses rule out one shared object that is rebound on each call: both references
  // are held at once, and each must keep answering for its own sensor, as the two values below
  // confirm.
  EXPECT_NE(&first, &last);
  EXPECT_NE(dynamic_cast<TXMLQuillonItem3*>(&last), nullptr);
  EXPECT_EQ(first.value(), "S/S1/item3/value");
  EXPECT_EQ(last.value(), "S/S8/item3/value");
  // Sharing a class between sensors does not blur the item number: the third item answers the
  // third interface only, wherever its sensor stands.
  EXPECT_EQ((AnsweredBy<IXMLQuillonItem1, IXMLQuillonItem2, IXMLQuillonItem3>(last)), std::vector<int>{3});
}

// Creation works through several levels in one call chain: S5 is missing, and so are its
// description and its item1 with value.
TEST(QuillonReaders, MissingSensorAndEmptyItemValues) {
  auto doc = LoadXMLData("<Monitor><S><S1><item1><value/></item1></S1><S2/></S></Monitor>");
  auto monitor = TXMLQuillonMonitor::GetMonitor(doc);
  // "value" of item1 reads like that of the other items: one empty element must not cost the document.
  EXPECT_EQ(monitor->S().S1().item1().value(), "");
  EXPECT_EQ(monitor->S().S5().description(), "");
  EXPECT_EQ(monitor->S().S5().item1().value(), "");
  // S5 takes index 2, straight after S1 and S2. The number in a name says nothing about the index,
  // and the gap is not filled with S3 and S4.
  EXPECT_EQ(monitor->S().ChildNodes().Get(2).NodeName(), "S5");
}

// ---------------------------------------------------------------------------------------------------------------
// Rasmet

TEST(RasmetReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Rasmet");
  const std::string text = doc->XML();
  auto monitor = TXMLRasmetMonitor::GetMonitor(doc);
  ExpectDeviceInfo<true>(monitor->DeviceInfo());
  IXMLRasmetS& s = monitor->S();
  ExpectGettersInOrder(s, {&s.S1(), &s.S2(), &s.S3(), &s.S4(), &s.S5(), &s.S6(), &s.S7(), &s.S8()});
  // The flags are independent: sensors and analog inputs have no limits in this model, yet its
  // digital inputs have alarmState and its relays have pulseWidth and control.
  ForEachMember<IXMLRasmetSn>(s, "S", Sensors<false>);
  ExpectAnalogInput<false>(monitor->AI().AI1(), "AI/AI1");
  ExpectAnalogInput<false>(monitor->AI().AI2(), "AI/AI2");
  ExpectDigitalInput<true>(monitor->DI().DI1(), "DI/DI1");
  ExpectDigitalInput<true>(monitor->DI().DI2(), "DI/DI2");
  ExpectRelay<true>(monitor->R().R1(), "R/R1");
  ExpectRelay<true>(monitor->R().R2(), "R/R2");
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  EXPECT_LEAF(*monitor, Scannig, "");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);
}

TEST(RasmetReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLRasmetMonitor::GetMonitor(LoadFixture("Rasmet"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLRasmetS1, IXMLRasmetS2, IXMLRasmetS3, IXMLRasmetS4, IXMLRasmetS5, IXMLRasmetS6,
                                  IXMLRasmetS7, IXMLRasmetS8>(monitor->S(), "S");
  ExpectMembersAnswerOnlyTheirOwn<IXMLRasmetAI1, IXMLRasmetAI2>(monitor->AI(), "AI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLRasmetDI1, IXMLRasmetDI2>(monitor->DI(), "DI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLRasmetR1, IXMLRasmetR2>(monitor->R(), "R");
}

// AI3 lies beyond the two getters of AI, so it is a plain node at index 1. Asking which interfaces
// it answers creates nothing: AI is unchanged in the expected XML and gains no AI2.
TEST(RasmetReaders, MissingLeavesAndUnknownMembers) {
  auto doc = LoadXMLData(
      "<Monitor><AI><AI1/><AI3/></AI><DI><DI1><alarm>a</alarm></DI1></DI><S><S1/><S2/><S3/><S4/></S></Monitor>");
  auto monitor = TXMLRasmetMonitor::GetMonitor(doc);
  EXPECT_EQ(monitor->DI().DI1().alarmState(), "");
  EXPECT_EQ(monitor->DI().DI1().alarm(), "a");
  EXPECT_EQ(monitor->S().S7().description(), "");
  EXPECT_EQ(monitor->S().S7().item2().unit(), "");
  TXMLNode& ai3 = monitor->AI().ChildNodes().Get(1);
  EXPECT_TRUE((AnsweredBy<IXMLRasmetAI1, IXMLRasmetAI2>(ai3).empty()));
  // alarmState goes behind the existing alarm, though ExpectDigitalInput reads it first; position
  // follows creation. S7 comes after S4 and holds only what was read, so it has an item2 but no
  // item1.
  EXPECT_EQ(doc->XML(),
            "<Monitor><AI><AI1/><AI3/></AI><DI><DI1><alarm>a</alarm><alarmState></alarmState></DI1></DI>"
            "<S><S1/><S2/><S3/><S4/><S7><description></description><item2><unit></unit></item2></S7></S></Monitor>");
}

// ---------------------------------------------------------------------------------------------------------------
// Sorvan: the second to fourth inputs and relays share the class of the second

TEST(SorvanReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Sorvan");
  const std::string text = doc->XML();
  auto monitor = TXMLSorvanMonitor::GetMonitor(doc);
  // Some members are reached here through their Get_ forms and others through the short names, so
  // both spellings are exercised against the same fixture.
  ExpectDeviceInfo<true>(monitor->Get_DeviceInfo());
  IXMLSorvanS& s = monitor->Get_S();
  ExpectGettersInOrder(
      s, {&s.Get_S1(), &s.Get_S2(), &s.Get_S3(), &s.Get_S4(), &s.Get_S5(), &s.Get_S6(), &s.Get_S7(), &s.Get_S8()});
  ForEachMember<IXMLSorvanSn>(s, "S", Sensors<false>);
  IXMLSorvanAI& ai = monitor->AI();
  ExpectGettersInOrder(ai, {&ai.AI1(), &ai.AI2(), &ai.AI3(), &ai.AI4()});
  ForEachMember<IXMLSorvanAIn>(ai, "AI", AnalogInputs<false>);
  IXMLSorvanDI& di = monitor->DI();
  ExpectGettersInOrder(di, {&di.DI1(), &di.DI2(), &di.DI3(), &di.DI4()});
  ForEachMember<IXMLSorvanDIn>(di, "DI", DigitalInputs<true>);
  IXMLSorvanR& r = monitor->R();
  ExpectGettersInOrder(r, {&r.R1(), &r.R2(), &r.R3(), &r.R4()});
  ForEachMember<IXMLSorvanRn>(r, "R", Relays<true>);
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  // The fixture's text for a leaf directly under the root is the bare element name, which is why
  // the expected value repeats the getter's name.
  EXPECT_EQ(monitor->Get_Scannig(), "Scannig");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);
}

TEST(SorvanReaders, SharedMemberClassesReadTheirOwnElements) {
  auto monitor = TXMLSorvanMonitor::GetMonitor(LoadFixture("Sorvan"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLSorvanS1, IXMLSorvanS2, IXMLSorvanS3, IXMLSorvanS4, IXMLSorvanS5, IXMLSorvanS6,
                                  IXMLSorvanS7, IXMLSorvanS8>(monitor->S(), "S");
  // The getter AI3 returns the interface of the second input. The class therefore cannot tell AI2,
  // AI3 and AI4 apart; only the element the object is bound to can, and the value checked below
  // includes AI3 in its path.
  IXMLSorvanAI2& ai3 = monitor->AI().AI3();
  EXPECT_NE(dynamic_cast<TXMLSorvanAI2*>(&ai3), nullptr);
  EXPECT_EQ(ai3.value(), "AI/AI3/value");
  EXPECT_EQ(monitor->DI().DI4().valuebin(), "DI/DI4/valuebin");
  EXPECT_EQ(monitor->R().R3().pulseWidth(), "R/R3/pulseWidth");
  const std::vector<int> second{2};
  TXMLNodeList& ai = monitor->AI().ChildNodes();
  EXPECT_EQ((AnsweredBy<IXMLSorvanAI1, IXMLSorvanAI2>(ai.Get(0))), std::vector<int>{1});
  // Indexes 1 to 3 are AI2, AI3 and AI4, and all of them must answer the second interface. Index 0
  // is excluded because AI1 has its own. The streamed index shows which input failed.
  for (int i = 1; i < 4; ++i) EXPECT_EQ((AnsweredBy<IXMLSorvanAI1, IXMLSorvanAI2>(ai.Get(i))), second) << i;
  EXPECT_EQ((AnsweredBy<IXMLSorvanDI1, IXMLSorvanDI2>(monitor->DI().ChildNodes().Get(3))), second);
  EXPECT_EQ((AnsweredBy<IXMLSorvanR1, IXMLSorvanR2>(monitor->R().ChildNodes().Get(2))), second);
}

// AI is absent altogether, so one read of offset creates AI, AI4 and offset. AI1 to AI3 are not
// created to fill the gap, and AI follows S because it is added later.
TEST(SorvanReaders, MissingContainerIsCreatedWithItsMembers) {
  auto doc = LoadXMLData("<Monitor><S><S9/></S></Monitor>");
  auto monitor = TXMLSorvanMonitor::GetMonitor(doc);
  EXPECT_EQ(monitor->AI().AI4().offset(), "");
  EXPECT_EQ(monitor->S().S3().Get_item2().Get_alarm(), "");
  // The read above has already created alarm as an empty element. The setter fills that element
  // rather than adding a second, so the final XML has a single alarm holding "on".
  monitor->S().S3().item2().Set_alarm("on");
  EXPECT_EQ(monitor->S().S3().item2().alarm(), "on");
  EXPECT_TRUE((AnsweredBy<IXMLSorvanS1, IXMLSorvanS2, IXMLSorvanS3, IXMLSorvanS4, IXMLSorvanS5, IXMLSorvanS6,
                          IXMLSorvanS7, IXMLSorvanS8>(monitor->S().ChildNodes().Get(0))
                   .empty()));
  EXPECT_EQ(doc->XML(),
            "<Monitor><S><S9/><S3><item2><alarm>on</alarm></item2></S3></S><AI><AI4><offset></offset></AI4></AI>"
            "</Monitor>");
}

// ---------------------------------------------------------------------------------------------------------------
// Tavrel

TEST(TavrelReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Tavrel");
  const std::string text = doc->XML();
  auto monitor = TXMLTavrelMonitor::GetMonitor(doc);
  ExpectDeviceInfo<true>(monitor->Get_DeviceInfo());
  IXMLTavrelS& s = monitor->S();
  ExpectGettersInOrder(s, {&s.S1(), &s.S2(), &s.S3(), &s.S4(), &s.S5(), &s.S6(), &s.S7(), &s.S8()});
  ForEachMember<IXMLTavrelSn>(s, "S", Sensors<true>);
  IXMLTavrelAI& ai = monitor->Get_AI();
  ExpectGettersInOrder(ai, {&ai.Get_AI1(), &ai.Get_AI2(), &ai.Get_AI3(), &ai.Get_AI4()});
  ForEachMember<IXMLTavrelAIn>(ai, "AI", AnalogInputs<true>);
  IXMLTavrelDI& di = monitor->DI();
  ExpectGettersInOrder(di, {&di.DI1(), &di.DI2(), &di.DI3(), &di.DI4()});
  ForEachMember<IXMLTavrelDIn>(di, "DI", DigitalInputs<true>);
  IXMLTavrelR& r = monitor->R();
  ExpectGettersInOrder(r, {&r.R1(), &r.R2(), &r.R3(), &r.R4()});
  ForEachMember<IXMLTavrelRn>(r, "R", Relays<true>);
  EXPECT_LEAF(*monitor, hwerr, "");
  EXPECT_LEAF(*monitor, Alarmed, "");
  EXPECT_LEAF(*monitor, Scannig, "");
  ExpectPushAndTime(*monitor);
  EXPECT_EQ(doc->XML(), text);
}

TEST(TavrelReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  auto monitor = TXMLTavrelMonitor::GetMonitor(LoadFixture("Tavrel"));
  ExpectMembersAnswerOnlyTheirOwn<IXMLTavrelS1, IXMLTavrelS2, IXMLTavrelS3, IXMLTavrelS4, IXMLTavrelS5, IXMLTavrelS6,
                                  IXMLTavrelS7, IXMLTavrelS8>(monitor->S(), "S");
  ExpectMembersAnswerOnlyTheirOwn<IXMLTavrelAI1, IXMLTavrelAI2, IXMLTavrelAI3, IXMLTavrelAI4>(monitor->AI(), "AI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLTavrelDI1, IXMLTavrelDI2, IXMLTavrelDI3, IXMLTavrelDI4>(monitor->DI(), "DI");
  ExpectMembersAnswerOnlyTheirOwn<IXMLTavrelR1, IXMLTavrelR2, IXMLTavrelR3, IXMLTavrelR4>(monitor->R(), "R");
}

// Lookup goes by name, not by position: AI4 comes first in the input and S2 stands before S1, yet
// the getters return the right values. A reader that used the number as an index would return 4
// for AI1.
TEST(TavrelReaders, EmptyValuesAndMembersInAnotherOrder) {
  auto doc = LoadXMLData(
      "<Monitor><AI><AI4><value>4</value></AI4><AI2><value/></AI2><AI1><value>---</value></AI1></AI>"
      "<S><S2><id>2</id></S2><S1><id>1</id></S1><S9/></S></Monitor>");
  auto monitor = TXMLTavrelMonitor::GetMonitor(doc);
  // "value" of AI2 reads like that of the other inputs: one empty element must not cost the document.
  EXPECT_EQ(monitor->AI().AI2().value(), "");
  EXPECT_EQ(monitor->AI().AI2().Get_value(), "");
  EXPECT_EQ(monitor->AI().AI1().value(), "---");
  EXPECT_EQ(monitor->AI().AI4().value(), "4");
  EXPECT_EQ(monitor->AI().AI3().hys(), "");
  EXPECT_EQ(monitor->S().S1().id(), "1");
  EXPECT_EQ(monitor->S().S2().id(), "2");
  // Index 2 is S9, the third child as written, which has no numbered interface. The preceding
  // reads of S1 and S2 found their elements and so did not shift it.
  EXPECT_TRUE((AnsweredBy<IXMLTavrelS1, IXMLTavrelS2, IXMLTavrelS3, IXMLTavrelS4, IXMLTavrelS5, IXMLTavrelS6,
                          IXMLTavrelS7, IXMLTavrelS8>(monitor->S().ChildNodes().Get(2))
                   .empty()));
  // Storing an empty string is valid and reads back as empty; it is not an error on a leaf that
  // was empty before.
  monitor->AI().AI2().Set_value("");
  EXPECT_EQ(monitor->AI().AI2().value(), "");
  // No earlier line reads Scannig and the input lacks it, so this covers a setter creating a leaf
  // directly under the root.
  monitor->Set_Scannig("1");
  EXPECT_EQ(monitor->Get_Scannig(), "1");
}

}  // namespace
