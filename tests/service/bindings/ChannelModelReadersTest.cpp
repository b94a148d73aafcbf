/*
 * Checks the typed XML readers of two device models, Vintor and Ulmera, against fixture files and
 * small inline documents. A test loads a document, obtains the model's monitor from it and goes
 * down through its groups to string and integer leaves. Getters find elements by name and create
 * those that are missing, so a read can change the document; several tests therefore compare its
 * text afterwards. An integer leaf raises on empty or non-numeric content, where a string leaf
 * gives the text as it stands. Templates and macro lists apply the same checks to both models.
 */
#include "ReaderTestSupport.h"
#include "bindings/Controllers.Ulmera.h"
#include "bindings/Controllers.Vintor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

// clang-format off
#define VINTOR_CHANNELS                                                                                          \
  IXMLVintorCH1, IXMLVintorCH2, IXMLVintorCH3, IXMLVintorCH4, IXMLVintorCH5, IXMLVintorCH6, IXMLVintorCH7,       \
  IXMLVintorCH8, IXMLVintorCH9, IXMLVintorCH10, IXMLVintorCH11, IXMLVintorCH12, IXMLVintorCH13, IXMLVintorCH14,  \
  IXMLVintorCH15, IXMLVintorCH16, IXMLVintorCH17, IXMLVintorCH18, IXMLVintorCH19, IXMLVintorCH20,               \
  IXMLVintorCH21, IXMLVintorCH22, IXMLVintorCH23, IXMLVintorCH24
// Expands to a bare template argument list, like the channel list above. Every line but the last
// ends in a backslash, and a comma after the last name would break the places where the list is
// used.
#define VINTOR_ALARMS                                                                                            \
  IXMLVintorAL1, IXMLVintorAL2, IXMLVintorAL3, IXMLVintorAL4, IXMLVintorAL5, IXMLVintorAL6, IXMLVintorAL7,       \
  IXMLVintorAL8, IXMLVintorAL9, IXMLVintorAL10, IXMLVintorAL11, IXMLVintorAL12, IXMLVintorAL13, IXMLVintorAL14,  \
  IXMLVintorAL15, IXMLVintorAL16, IXMLVintorAL17, IXMLVintorAL18, IXMLVintorAL19, IXMLVintorAL20,               \
  IXMLVintorAL21, IXMLVintorAL22, IXMLVintorAL23, IXMLVintorAL24
#define ULMERA_CHANNELS                                                                                          \
  IXMLUlmeraCH1, IXMLUlmeraCH2, IXMLUlmeraCH3, IXMLUlmeraCH4, IXMLUlmeraCH5, IXMLUlmeraCH6, IXMLUlmeraCH7,       \
  IXMLUlmeraCH8, IXMLUlmeraCH9, IXMLUlmeraCH10, IXMLUlmeraCH11, IXMLUlmeraCH12, IXMLUlmeraCH13, IXMLUlmeraCH14,  \
  IXMLUlmeraCH15, IXMLUlmeraCH16, IXMLUlmeraCH17, IXMLUlmeraCH18, IXMLUlmeraCH19, IXMLUlmeraCH20,               \
  IXMLUlmeraCH21, IXMLUlmeraCH22, IXMLUlmeraCH23, IXMLUlmeraCH24
#define ULMERA_ALARMS                                                                                            \
  IXMLUlmeraAL1, IXMLUlmeraAL2, IXMLUlmeraAL3, IXMLUlmeraAL4, IXMLUlmeraAL5, IXMLUlmeraAL6, IXMLUlmeraAL7,       \
  IXMLUlmeraAL8, IXMLUlmeraAL9, IXMLUlmeraAL10, IXMLUlmeraAL11, IXMLUlmeraAL12, IXMLUlmeraAL13, IXMLUlmeraAL14,  \
  IXMLUlmeraAL15, IXMLUlmeraAL16, IXMLUlmeraAL17, IXMLUlmeraAL18, IXMLUlmeraAL19, IXMLUlmeraAL20,               \
  IXMLUlmeraAL21, IXMLUlmeraAL22, IXMLUlmeraAL23, IXMLUlmeraAL24
// clang-format on

namespace {

// Compared word for word. The source type in the text tells the cases apart: an empty leaf arrives
// at the conversion as Null, a leaf with text as OleStr.
const std::string NullToInteger = "Could not convert variant of type (Null) into type (Integer)";
const std::string TextToInteger = "Could not convert variant of type (OleStr) into type (Integer)";
const std::string IntegerOverflow = "Overflow while converting variant of type (OleStr) into type (Integer)";

// The number of a member from its path ("CH/CH7" -> 7).
int MemberNumber(const std::string& path) {
  // Takes the digits at the end only: in "CH/CH7" the last non-digit is the "H" at index 4, so the
  // substring from 5 is "7". A path without a final number makes std::stoi throw.
  auto digits = path.find_last_not_of("0123456789");
  return std::stoi(path.substr(digits + 1));
}

// The integer leaves of the fixtures: CHn type n, alarmbin 100 + n, selch 200 + n; ALn alarmbin 300 + n,
// assign 400 + n.
template <class T>
void ExpectChannel(T& channel, const std::string& path) {
  // CH7 must give type 7, alarmbin 107 and selch 207. The ranges don't overlap for 24 members, so
  // a value read from the wrong integer leaf or the wrong channel shows at once.
  int n = MemberNumber(path);
  EXPECT_EQ(channel.type(), n);
  EXPECT_LEAF(channel, description, path);
  EXPECT_LEAF(channel, value, path);
  EXPECT_LEAF(channel, valuebin, path);
  EXPECT_LEAF(channel, unit, path);
  EXPECT_EQ(channel.alarmbin(), 100 + n);
  EXPECT_LEAF(channel, alarm, path);
  EXPECT_EQ(channel.selch(), 200 + n);
}

template <class T>
void ExpectAlarm(T& alarm, const std::string& path) {
  int n = MemberNumber(path);
  EXPECT_LEAF(alarm, description, path);
  EXPECT_EQ(alarm.alarmbin(), 300 + n);
  EXPECT_LEAF(alarm, alarm, path);
  EXPECT_EQ(alarm.assign(), 400 + n);
}

template <class T>
void ExpectSettings(T& monitor) {
  ExpectDeviceInfo<true>(monitor.DeviceInfo());
  EXPECT_LEAF(monitor.HTTPPost(), Key, "HTTPPost");
  EXPECT_EQ(monitor.HTTPPost().PostPeriod(), 60);
  EXPECT_EQ(monitor.MQTT().Period(), 30);
  EXPECT_LEAF(monitor.Sys(), hwerr, "Sys");
  EXPECT_EQ(monitor.Sys().HighAlarmbin(), 7);
  EXPECT_LEAF(monitor.Sys(), HighAlarm, "Sys");
  EXPECT_LEAF(monitor.Time(), Date, "Time");
  EXPECT_LEAF(monitor.Time(), Time, "Time");
}

// A function template can't be passed as an argument without fixing its type; these generic
// lambdas can, and pick the right instance for the element they are called with.
constexpr auto Channels = [](auto& channel, const std::string& path) { ExpectChannel(channel, path); };
constexpr auto Alarms = [](auto& alarm, const std::string& path) { ExpectAlarm(alarm, path); };

// ---------------------------------------------------------------------------------------------------------------
// Whole documents

TEST(VintorReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Vintor");
  // Taken before the first getter runs, because a getter that misses its element would add it and
  // change the text.
  const std::string text = doc->XML();
  auto monitor = TXMLVintorMonitor::GetMonitor(doc);
  ExpectSettings(*monitor);
  IXMLVintorCH& ch = monitor->CH();
  // The numbered getters are separate methods, so each is written out, in numeric order; a getter
  // that returned a neighbour's element would be out of place in the list.
  ExpectGettersInOrder(
      ch, {&ch.CH1(),  &ch.CH2(),  &ch.CH3(),  &ch.CH4(),  &ch.CH5(),  &ch.CH6(),  &ch.CH7(),  &ch.CH8(),
           &ch.CH9(),  &ch.CH10(), &ch.CH11(), &ch.CH12(), &ch.CH13(), &ch.CH14(), &ch.CH15(), &ch.CH16(),
           &ch.CH17(), &ch.CH18(), &ch.CH19(), &ch.CH20(), &ch.CH21(), &ch.CH22(), &ch.CH23(), &ch.CH24()});
  ForEachMember<IXMLVintorCHn>(ch, "CH", Channels);
  IXMLVintorAL& al = monitor->Get_AL();
  ExpectGettersInOrder(
      al, {&al.Get_AL1(),  &al.Get_AL2(),  &al.Get_AL3(),  &al.Get_AL4(),  &al.Get_AL5(),  &al.Get_AL6(),
           &al.Get_AL7(),  &al.Get_AL8(),  &al.Get_AL9(),  &al.Get_AL10(), &al.Get_AL11(), &al.Get_AL12(),
           &al.Get_AL13(), &al.Get_AL14(), &al.Get_AL15(), &al.Get_AL16(), &al.Get_AL17(), &al.Get_AL18(),
           &al.Get_AL19(), &al.Get_AL20(), &al.Get_AL21(), &al.Get_AL22(), &al.Get_AL23(), &al.Get_AL24()});
  ForEachMember<IXMLVintorALn>(al, "AL", Alarms);
  EXPECT_EQ(doc->XML(), text);  // every read found its element: nothing was created
}

TEST(UlmeraReaders, ReadTheWholeDocument) {
  auto doc = LoadFixture("Ulmera");
  const std::string text = doc->XML();
  auto monitor = TXMLUlmeraMonitor::GetMonitor(doc);
  ExpectSettings(*monitor);
  // The plain and the Get_ spelling are swapped against the Vintor test: there CH() and Get_AL(),
  // here Get_CH() and AL().
  IXMLUlmeraCH& ch = monitor->Get_CH();
  ExpectGettersInOrder(
      ch, {&ch.Get_CH1(),  &ch.Get_CH2(),  &ch.Get_CH3(),  &ch.Get_CH4(),  &ch.Get_CH5(),  &ch.Get_CH6(),
           &ch.Get_CH7(),  &ch.Get_CH8(),  &ch.Get_CH9(),  &ch.Get_CH10(), &ch.Get_CH11(), &ch.Get_CH12(),
           &ch.Get_CH13(), &ch.Get_CH14(), &ch.Get_CH15(), &ch.Get_CH16(), &ch.Get_CH17(), &ch.Get_CH18(),
           &ch.Get_CH19(), &ch.Get_CH20(), &ch.Get_CH21(), &ch.Get_CH22(), &ch.Get_CH23(), &ch.Get_CH24()});
  ForEachMember<IXMLUlmeraCHn>(ch, "CH", Channels);
  IXMLUlmeraAL& al = monitor->AL();
  ExpectGettersInOrder(
      al, {&al.AL1(),  &al.AL2(),  &al.AL3(),  &al.AL4(),  &al.AL5(),  &al.AL6(),  &al.AL7(),  &al.AL8(),
           &al.AL9(),  &al.AL10(), &al.AL11(), &al.AL12(), &al.AL13(), &al.AL14(), &al.AL15(), &al.AL16(),
           &al.AL17(), &al.AL18(), &al.AL19(), &al.AL20(), &al.AL21(), &al.AL22(), &al.AL23(), &al.AL24()});
  ForEachMember<IXMLUlmeraALn>(al, "AL", Alarms);
  IXMLUlmeraR& r = monitor->R();
  ExpectGettersInOrder(r, {&r.R1(), &r.R2(), &r.R3(), &r.Get_R4()});
  // The relay leaves are all read as text, valuebin and pulseWidth included, so an empty one does
  // not raise the way an empty integer leaf does.
  ForEachMember<IXMLUlmeraRn>(r, "R", [](IXMLUlmeraRn& relay, const std::string& path) {
    EXPECT_LEAF(relay, description, path);
    EXPECT_LEAF(relay, value, path);
    EXPECT_LEAF(relay, valuebin, path);
    EXPECT_LEAF(relay, pulseWidth, path);
    EXPECT_LEAF(relay, control, path);
  });
  EXPECT_EQ(doc->XML(), text);
}

// The two models keep the channel leaves in different orders; each reads its own document and the other's alike,
// since every leaf is found by name.
TEST(ChannelReaders, LeafOrderIsTheDocumentsNotTheReaders) {
  const std::string vintorOrder =
      "<Monitor><CH><CH1><type>1</type><description>d</description><value>v</value><unit>u</unit>"
      "<alarmbin>0</alarmbin><alarm>a</alarm><selch>2</selch><valuebin>b</valuebin></CH1></CH></Monitor>";
  const std::string ulmeraOrder =
      "<Monitor><CH><CH1><type>1</type><description>d</description><value>v</value><valuebin>b</valuebin>"
      "<unit>u</unit><alarmbin>0</alarmbin><alarm>a</alarm><selch>2</selch></CH1></CH></Monitor>";
  // Each reader gets its own parse of the text, so an element created by one can't hide a miss by
  // the other.
  for (const std::string& text : {vintorOrder, ulmeraOrder}) {
    auto vintor = LoadXMLData(text);
    auto ulmera = LoadXMLData(text);
    // The monitor returned here is a temporary, gone at the end of the statement; v and u stay
    // usable because the documents are held in vintor and ulmera.
    IXMLVintorCH1& v = TXMLVintorMonitor::GetMonitor(vintor)->CH().CH1();
    IXMLUlmeraCH1& u = TXMLUlmeraMonitor::GetMonitor(ulmera)->CH().CH1();
    EXPECT_EQ(v.valuebin(), "b");
    EXPECT_EQ(u.valuebin(), "b");
    EXPECT_EQ(v.unit(), "u");
    EXPECT_EQ(u.unit(), "u");
    EXPECT_EQ(v.selch(), 2);
    EXPECT_EQ(u.selch(), 2);
    EXPECT_EQ(vintor->XML(), text);
    EXPECT_EQ(ulmera->XML(), text);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Identity: the extractor walks "CH" and "AL" by position and asks each child for the member interfaces

TEST(ChannelReaders, NumberedMembersAnswerOnlyTheirOwnInterface) {
  // Only the monitor is held, and the document pointer passed in is a temporary, so the monitor
  // has to keep its document alive.
  auto vintor = TXMLVintorMonitor::GetMonitor(LoadFixture("Vintor"));
  ExpectMembersAnswerOnlyTheirOwn<VINTOR_CHANNELS>(vintor->CH(), "CH");
  ExpectMembersAnswerOnlyTheirOwn<VINTOR_ALARMS>(vintor->AL(), "AL");
  auto ulmera = TXMLUlmeraMonitor::GetMonitor(LoadFixture("Ulmera"));
  ExpectMembersAnswerOnlyTheirOwn<ULMERA_CHANNELS>(ulmera->CH(), "CH");
  ExpectMembersAnswerOnlyTheirOwn<ULMERA_ALARMS>(ulmera->AL(), "AL");
  ExpectMembersAnswerOnlyTheirOwn<IXMLUlmeraR1, IXMLUlmeraR2, IXMLUlmeraR3, IXMLUlmeraR4>(ulmera->R(), "R");
  // A channel of one model is no channel of the other.
  EXPECT_EQ(Supports<IXMLUlmeraCHn>(vintor->CH().CH7()), nullptr);
  EXPECT_EQ(Supports<IXMLVintorCHn>(ulmera->CH().CH7()), nullptr);
}

TEST(ChannelReaders, UnknownMembersArePlainNodes) {
  // CH25 and AL25 lie one past the last known number. CH25 stands second in its group, hence index
  // 1; the other unknown members below are the only child of theirs, hence index 0.
  auto vintor = TXMLVintorMonitor::GetMonitor(
      LoadXMLData("<Monitor><CH><CH1><type>1</type></CH1><CH25/></CH><AL><AL25/></AL></Monitor>"));
  // The second pair of parentheses is needed: once the macro list is expanded, its commas would
  // otherwise split the argument of EXPECT_TRUE.
  EXPECT_TRUE((AnsweredBy<VINTOR_CHANNELS>(vintor->CH().ChildNodes().Get(1)).empty()));
  EXPECT_TRUE((AnsweredBy<VINTOR_ALARMS>(vintor->AL().ChildNodes().Get(0)).empty()));
  auto ulmera =
      TXMLUlmeraMonitor::GetMonitor(LoadXMLData("<Monitor><CH><ch1/></CH><AL><AL25/></AL><R><R5/></R></Monitor>"));
  EXPECT_TRUE((AnsweredBy<ULMERA_CHANNELS>(ulmera->CH().ChildNodes().Get(0)).empty()));
  EXPECT_TRUE((AnsweredBy<ULMERA_ALARMS>(ulmera->AL().ChildNodes().Get(0)).empty()));
  EXPECT_TRUE(
      (AnsweredBy<IXMLUlmeraR1, IXMLUlmeraR2, IXMLUlmeraR3, IXMLUlmeraR4>(ulmera->R().ChildNodes().Get(0)).empty()));
  // Names match case for case: "ch1" is another element, and CH1 is created beside it.
  EXPECT_EQ(ulmera->CH().CH1().description(), "");
  EXPECT_EQ(ulmera->CH().ChildNodes().Count(), 2);
}

TEST(ChannelReaders, MembersInAnotherOrderOrTwice) {
  auto doc = LoadXMLData(
      "<Monitor><CH><CH2><type>2</type></CH2><CH1><type>1</type></CH1><CH2><type>22</type></CH2></CH></Monitor>");
  auto monitor = TXMLUlmeraMonitor::GetMonitor(doc);
  EXPECT_EQ(monitor->CH().CH1().type(), 1);
  EXPECT_EQ(monitor->CH().CH2().type(), 2);  // the first of two
  // The getter reaches only the first CH2, so the second is looked up by position. Its class must
  // follow from its name too, not from its place or from having been asked for.
  TXMLNodeList& channels = monitor->CH().ChildNodes();
  EXPECT_NE(dynamic_cast<TXMLUlmeraCH2*>(&channels.Get(0)), nullptr);
  EXPECT_NE(dynamic_cast<TXMLUlmeraCH1*>(&channels.Get(1)), nullptr);
  EXPECT_NE(dynamic_cast<TXMLUlmeraCH2*>(&channels.Get(2)), nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Integer leaves stay strict: a non-number there is a malformed document, not an empty reading

struct IntegerLeaf {
  std::string name;
  std::string document;  // with "%" where the leaf's content goes
  std::function<std::int32_t(const IXMLDocumentPtr&)> read;
};

std::string WithContent(const std::string& document, const std::string& content) {
  std::string result = document;
  // Replaces the first "%" only. The text must contain one: otherwise find gives npos and replace
  // throws std::out_of_range.
  result.replace(result.find('%'), 1, content);
  return result;
}

TEST(ChannelReaders, IntegerLeavesRaiseOnEmptyTextAndNonNumbers) {
  using V = TXMLVintorMonitor;
  using U = TXMLUlmeraMonitor;
  // The same eight leaves are listed for each model. Channels and alarms are sampled at a few
  // numbers, such as CH3, CH9 and CH24, not at all 24.
  const IntegerLeaf leaves[] = {
      {"Vintor CH type", "<Monitor><CH><CH3><type>%</type></CH3></CH></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->CH().CH3().type(); }},
      {"Vintor CH alarmbin", "<Monitor><CH><CH24><alarmbin>%</alarmbin></CH24></CH></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->CH().CH24().Get_alarmbin(); }},
      {"Vintor CH selch", "<Monitor><CH><CH9><selch>%</selch></CH9></CH></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->CH().CH9().selch(); }},
      {"Vintor AL alarmbin", "<Monitor><AL><AL1><alarmbin>%</alarmbin></AL1></AL></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->AL().AL1().alarmbin(); }},
      {"Vintor AL assign", "<Monitor><AL><AL12><assign>%</assign></AL12></AL></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->AL().AL12().assign(); }},
      {"Vintor PostPeriod", "<Monitor><HTTPPost><PostPeriod>%</PostPeriod></HTTPPost></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->HTTPPost().PostPeriod(); }},
      {"Vintor Period", "<Monitor><MQTT><Period>%</Period></MQTT></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->MQTT().Period(); }},
      {"Vintor HighAlarmbin", "<Monitor><Sys><HighAlarmbin>%</HighAlarmbin></Sys></Monitor>",
       [](auto& d) { return V::GetMonitor(d)->Sys().HighAlarmbin(); }},
      {"Ulmera CH type", "<Monitor><CH><CH3><type>%</type></CH3></CH></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->CH().CH3().type(); }},
      {"Ulmera CH alarmbin", "<Monitor><CH><CH24><alarmbin>%</alarmbin></CH24></CH></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->CH().CH24().alarmbin(); }},
      {"Ulmera CH selch", "<Monitor><CH><CH9><selch>%</selch></CH9></CH></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->CH().CH9().Get_selch(); }},
      {"Ulmera AL alarmbin", "<Monitor><AL><AL5><alarmbin>%</alarmbin></AL5></AL></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->AL().AL5().alarmbin(); }},
      {"Ulmera AL assign", "<Monitor><AL><AL5><assign>%</assign></AL5></AL></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->AL().AL5().assign(); }},
      {"Ulmera PostPeriod", "<Monitor><HTTPPost><PostPeriod>%</PostPeriod></HTTPPost></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->Get_HTTPPost().Get_PostPeriod(); }},
      {"Ulmera Period", "<Monitor><MQTT><Period>%</Period></MQTT></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->MQTT().Period(); }},
      {"Ulmera HighAlarmbin", "<Monitor><Sys><HighAlarmbin>%</HighAlarmbin></Sys></Monitor>",
       [](auto& d) { return U::GetMonitor(d)->Sys().HighAlarmbin(); }},
  };
  // Text is refused rather than cut short or rounded: "1m" doesn't give 1, nor "2.5" 2 or 3. The
  // number of eleven digits exceeds the 32-bit range. The last entry puts a child element in place
  // of text, and its message has a "%" for the leaf's name.
  const std::pair<std::string, std::string> failures[] = {
      {"", NullToInteger},
      {"abc", TextToInteger},
      {"1m", TextToInteger},
      {"---", TextToInteger},
      {"2.5", TextToInteger},
      {"12345678901", IntegerOverflow},
      {"<x/>", "Element \"%\" does not contain a single text node"},
  };
  for (const IntegerLeaf& leaf : leaves) {
    SCOPED_TRACE(leaf.name);
    // A good number comes first: it shows that path and getter are right, so that the failures
    // below are due to the content.
    EXPECT_EQ(leaf.read(LoadXMLData(WithContent(leaf.document, "60"))), 60);
    // Spaces around an integer are accepted, while string leaves keep theirs.
    EXPECT_EQ(leaf.read(LoadXMLData(WithContent(leaf.document, " -3 "))), -3);
    for (const auto& [content, message] : failures) {
      // Derives the leaf's name from the document: cutting before ">%" leaves a text that ends in
      // "<type", and the part after its last "<" is "type".
      std::string leafName = leaf.document.substr(0, leaf.document.find(">%"));
      leafName = leafName.substr(leafName.rfind('<') + 1);
      std::string expected = message;
      if (expected.find('%') != std::string::npos) expected = WithContent(expected, leafName);
      EXPECT_EQ(ErrorOf([&] { leaf.read(LoadXMLData(WithContent(leaf.document, content))); }), expected) << content;
    }
    // A missing leaf is created empty and so raises as an empty one.
    std::string withoutLeaf = leaf.document.substr(0, leaf.document.rfind('<', leaf.document.find('%'))) +
                              leaf.document.substr(leaf.document.find('>', leaf.document.find('%')) + 1);
    // For the first entry the cut runs from the "<" of the opening type tag to the ">" of its
    // closing tag, leaving an empty CH3. The parent stays, so only the leaf itself has to be
    // created.
    EXPECT_EQ(ErrorOf([&] { leaf.read(LoadXMLData(withoutLeaf)); }), NullToInteger) << withoutLeaf;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Missing elements, string leaves and writes

TEST(ChannelReaders, MissingChannelIsCreatedAfterTheLastChild) {
  // The XML comment after CH1 settles what the last child is: CH24 goes behind the comment, not
  // directly behind the last element.
  auto doc = LoadXMLData("<Monitor><CH><CH1><type>1</type></CH1><!--end--></CH></Monitor>");
  auto monitor = TXMLUlmeraMonitor::GetMonitor(doc);
  IXMLUlmeraCH24& ch24 = monitor->CH().CH24();
  // This read and the next have lasting effects: each adds its leaf to the new CH24, in the order
  // of the calls.
  EXPECT_EQ(ch24.description(), "");
  // The leaf is created before the conversion fails, so it stays in the document although the read
  // raised.
  EXPECT_EQ(ErrorOf([&] { ch24.type(); }), NullToInteger);
  EXPECT_EQ(doc->XML(),
            "<Monitor><CH><CH1><type>1</type></CH1><!--end--><CH24><description></description><type></type></CH24>"
            "</CH></Monitor>");
}

TEST(ChannelReaders, StringLeavesReadEmptyTextAndNeverTrim) {
  // Mixes the forms of an empty or text leaf: self-closing, an open and close pair, padded text,
  // CDATA, and, for the alarm of CH2, hwerr and Key, no element at all.
  auto vintor = TXMLVintorMonitor::GetMonitor(
      LoadXMLData("<Monitor><CH><CH2><unit/><value> 21.5 </value><valuebin><![CDATA[1]]></valuebin></CH2></CH>"
                  "<AL><AL3><description></description><alarm/></AL3></AL><Sys><HighAlarm/></Sys></Monitor>"));
  EXPECT_EQ(vintor->CH().CH2().unit(), "");
  EXPECT_EQ(vintor->CH().CH2().value(), " 21.5 ");
  EXPECT_EQ(vintor->CH().CH2().valuebin(), "1");
  EXPECT_EQ(vintor->CH().CH2().alarm(), "");
  EXPECT_EQ(vintor->AL().AL3().description(), "");
  EXPECT_EQ(vintor->AL().AL3().alarm(), "");
  EXPECT_EQ(vintor->Sys().HighAlarm(), "");
  EXPECT_EQ(vintor->Sys().hwerr(), "");
  EXPECT_EQ(vintor->HTTPPost().Key(), "");
  // ErrorOf gives an empty string when nothing is raised. The unit element has no text yet, so the
  // write has to supply it.
  EXPECT_EQ(ErrorOf([&] { vintor->CH().CH2().Set_unit("x"); }), "");
  EXPECT_EQ(vintor->CH().CH2().unit(), "x");
}

TEST(ChannelReaders, EmptyRelayValuebinReadsAsEmptyText) {
  // Read like the relay's other leaves: one empty element must not cost every later reading of the document.
  auto doc = LoadXMLData(
      "<Monitor><R><R2><description/><value/><valuebin/><pulseWidth/><control/></R2><R3><valuebin>1</valuebin>"
      "</R3></R></Monitor>");
  auto monitor = TXMLUlmeraMonitor::GetMonitor(doc);
  IXMLUlmeraR2& r2 = monitor->R().R2();
  EXPECT_EQ(r2.valuebin(), "");
  EXPECT_EQ(r2.description(), "");
  EXPECT_EQ(r2.pulseWidth(), "");
  EXPECT_EQ(r2.control(), "");
  EXPECT_EQ(monitor->R().R3().valuebin(), "1");
  EXPECT_EQ(monitor->R().R1().Get_valuebin(), "");  // missing: created empty
  // The read above has already created valuebin; a second element added here would go unseen,
  // since the getter takes the first.
  monitor->R().R1().Set_valuebin("1");
  EXPECT_EQ(monitor->R().R1().valuebin(), "1");
}

TEST(ChannelReaders, WritesReadBack) {
  auto monitor = TXMLUlmeraMonitor::NewMonitor();
  // The new document holds no CH or CH1 yet; going down to the setter creates them, and the text
  // below shows nothing beyond that path.
  monitor->CH().CH1().Set_type(5);
  EXPECT_EQ(monitor->CH().CH1().type(), 5);
  EXPECT_EQ(monitor->OwnerDocument().XML(),
            "<?xml version=\"1.0\"?><Monitor><CH><CH1><type>5</type></CH1></CH></Monitor>");
  IXMLUlmeraAL1& al1 = monitor->AL().AL1();
  al1.Set_alarmbin(3);
  // The second write must replace the first. Were it to add an element, the getter would still
  // find 3.
  al1.Set_alarmbin(7);
  // The lowest 32-bit integer, written as a difference because 2147483648 doesn't fit a 32-bit int
  // before the minus sign applies.
  al1.Set_assign(-2147483647 - 1);
  al1.Set_description("Door");
  EXPECT_EQ(al1.alarmbin(), 7);
  EXPECT_EQ(al1.assign(), -2147483647 - 1);
  EXPECT_EQ(al1.description(), "Door");
  monitor->CH().CH1().Set_value("v");
  monitor->CH().CH1().Set_value("");
  EXPECT_EQ(monitor->CH().CH1().value(), "");
  auto vintor = TXMLVintorMonitor::NewMonitor();
  // The groups are touched in the order CH, HTTPPost, Sys, MQTT, and the text expected below has
  // them in that order; moving a line here changes it.
  vintor->CH().CH9().Set_selch(3);
  vintor->HTTPPost().Set_PostPeriod(-60);
  vintor->Sys().Set_HighAlarmbin(1);
  vintor->MQTT().Set_Period(10);
  EXPECT_EQ(vintor->CH().CH9().selch(), 3);
  EXPECT_EQ(vintor->HTTPPost().PostPeriod(), -60);
  EXPECT_EQ(vintor->Sys().HighAlarmbin(), 1);
  EXPECT_EQ(vintor->MQTT().Period(), 10);
  EXPECT_EQ(vintor->OwnerDocument().XML(),
            "<?xml version=\"1.0\"?><Monitor><CH><CH9><selch>3</selch></CH9></CH><HTTPPost><PostPeriod>-60"
            "</PostPeriod></HTTPPost><Sys><HighAlarmbin>1</HighAlarmbin></Sys><MQTT><Period>10</Period></MQTT>"
            "</Monitor>");
}

TEST(ChannelReaders, WrongRootIsNoMonitor) {
  // The CH child does not help: the root is what counts, and GetMonitor itself raises, before any
  // getter is called.
  auto doc = LoadXMLData("<Status><CH/></Status>");
  EXPECT_EQ(ErrorOf([&] { TXMLVintorMonitor::GetMonitor(doc); }), "Interface not supported");
  EXPECT_EQ(ErrorOf([&] { TXMLUlmeraMonitor::GetMonitor(doc); }), "Interface not supported");
}

}  // namespace
