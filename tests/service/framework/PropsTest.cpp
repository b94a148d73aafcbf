/*
 * Checks property lists built through TVaskPropsFactory: text storage, key lookup, listener calls,
 * child lists and the transaction flag. Most listener tests register CallLog's listeners, change a
 * value through Add with its update flag or through SetValue, and compare the recorded strings
 * with an exact sequence, so both order and number of calls are fixed. The listeners keep a
 * pointer to their CallLog, so each test declares the log before the list. The PropsListLocking
 * tests change lists from inside listeners and from several threads, where a held lock would hang
 * the test.
 */
#include "framework/Props.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Props.Factory.h"

namespace {

// The name matters where group listeners are checked, because it reaches them as the first
// argument: a change in NewList("L") is logged as "g:L/k:a>b".
PVaskPropsList NewList(const std::string& name = "") { return TVaskPropsFactory::CreateList(name); }

// Records every call of the listeners it hands out, as "tag:list/key:old>new".
struct CallLog {
  std::vector<std::string> calls;

  // A property listener gets no list name, so its entries have the shorter form "p:k:a>A". The
  // lambda copies the tag but only points to this log, which must therefore outlive each list or
  // property holding the listener.
  TOnVaskPropChange Prop(const std::string& tag) {
    return MakeVaskListener<TOnVaskPropChange>(
        [this, tag](const std::string& k, const std::string& o, const std::string& n) {
          calls.push_back(tag + ":" + k + ":" + o + ">" + n);
        });
  }
  TOnGroupVaskPropChange Group(const std::string& tag) {
    return MakeVaskListener<TOnGroupVaskPropChange>(
        [this, tag](const std::string& l, const std::string& k, const std::string& o, const std::string& n) {
          calls.push_back(tag + ":" + l + "/" + k + ":" + o + ">" + n);
        });
  }
  // Basic events carry no arguments, so the tag alone is recorded.
  TVaskPropsBasicEvent Basic(const std::string& tag) {
    return MakeVaskListener<TVaskPropsBasicEvent>([this, tag] { calls.push_back(tag); });
  }
};

// One way of filling an empty list. Whatever act does, it must leave exactly one property, under
// the key "k", because the loop below checks only that one.
struct AddCase {
  std::string name;
  std::function<void(IVaskPropsList&)> act;
  std::string value;
  // Expected data type number: in these cases 0 goes with text, 1 with integers and 3 with
  // Booleans.
  std::int8_t dataType;
};

// An update replaces the text but not the data type. Adding 42 and then "x" gives the value "x"
// still marked 1, and true followed by 5 gives "5" still marked 3. Booleans are stored as "-1" and
// "0".
TEST(PropsList, AddStoresTextAndKeepsTheDataTypeOfTheFirstAdd) {
  const std::vector<AddCase> cases = {
      {"text", [](IVaskPropsList& l) { l.Add("k", "v", false); }, "v", 0},
      {"integer", [](IVaskPropsList& l) { l.Add("k", 42, false); }, "42", 1},
      {"negative integer", [](IVaskPropsList& l) { l.Add("k", -7, false); }, "-7", 1},
      {"true", [](IVaskPropsList& l) { l.Add("k", true, false); }, "-1", 3},
      {"false", [](IVaskPropsList& l) { l.Add("k", false, false); }, "0", 3},
      {"text with handler", [](IVaskPropsList& l) { l.Add("k", "v", TOnVaskPropChange(), false); }, "v", 0},
      {"integer then text",
       [](IVaskPropsList& l) {
         l.Add("k", 42, false);
         l.Add("k", "x", true);
       },
       "x", 1},
      {"Boolean then integer",
       [](IVaskPropsList& l) {
         l.Add("k", true, false);
         l.Add("k", 5, true);
       },
       "5", 3},
      {"text then Boolean",
       [](IVaskPropsList& l) {
         l.Add("k", "x", false);
         l.Add("k", false, true);
       },
       "0", 0},
      {"existing kept without update",
       [](IVaskPropsList& l) {
         // The last argument decides what happens to a key already there: with false the second
         // Add changes nothing, so "old" stays.
         l.Add("k", "old", false);
         l.Add("k", "new", false);
       },
       "old", 0},
      {"64-bit property object",
       [](IVaskPropsList& l) { l.Add(std::make_shared<TVaskProperty>("k", std::int64_t{9000000000}), false); },
       "9000000000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = NewList();
    c.act(*list);
    // Must stop the test on failure, since Get returns null for a missing key and the lines below
    // dereference it.
    ASSERT_EQ(list->PropsCount(), 1);
    EXPECT_EQ(list->Value("k"), c.value);
    EXPECT_EQ(list->Get("k")->GetDataType(), c.dataType);
    EXPECT_EQ(list->Get("k")->GetType(), 0);
  }
}

TEST(PropsList, EmptyKeyIsRefusedAndLeavesTheListUsable) {
  const auto list = NewList();
  list->Add("a", "1", false);
  // Five ways to pass an empty key: three Add overloads, the factory, and a layout whose second
  // key is empty. All must raise the same error.
  for (const auto& add : std::vector<std::function<void()>>{
           [&] { list->Add("", "v", false); }, [&] { list->Add("", 1, true); }, [&] { list->Add("", true, true); },
           [&] { TVaskPropsFactory::CreateBase("", "v"); },
           [&] {
             list->AddEmpty({"c", ""});
           }}) {
    // Written out instead of EXPECT_THROW because the message is compared as well.
    try {
      add();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Cannot create VaskProperty with an empty key!");
    }
  }
  EXPECT_EQ(list->PropsCount(), 2);  // "c" of the layout went in before its empty key
  list->Add("b", "2", false);
  EXPECT_EQ(list->PropsCount(), 3);
}

// A model's layout added at once: new keys as empty text in their order, a key already there left as it was,
// and a change of any of them heard by the list's group listeners like any other.
TEST(PropsList, AddEmptyAddsTheMissingKeysOnce) {
  CallLog log;
  const auto list = NewList("model");
  list->Add("b", 7, false);
  list->SetOnPropChangeListener(log.Group("G"));
  list->AddEmpty({"a", "b", "c", "a"});
  std::vector<std::string> keys;
  // Get returns null past the last position, which ends the loop without asking for the count.
  for (int i = 0; const auto property = list->Get(i); ++i)
    keys.push_back(property->GetKey() + "=" + property->GetValue());
  // "b" keeps its place and its 7, and the second "a" of the layout adds nothing.
  EXPECT_EQ(keys, (std::vector<std::string>{"b=7", "a=", "c="}));
  EXPECT_EQ(list->Get("b")->GetDataType(), VaskPropDataInteger);
  EXPECT_EQ(list->Get("c")->GetDataType(), VaskPropDataText);
  // Creating a property is not a change, so the listener registered before AddEmpty has heard
  // nothing yet.
  EXPECT_TRUE(log.calls.empty());
  list->Add("c", "x", true);
  EXPECT_EQ(log.calls, std::vector<std::string>{"G:model/c:>x"});
}

// Two keys differing only in case are separate properties. Reading calls answer a miss with null
// or a default, while Remove and the concrete class's GetItems and GetChildren throw.
TEST(PropsList, KeysAreExactAndLookupsOutOfRangeGiveNothing) {
  const auto list = NewList();
  list->Add("Id", "1", false)->Add("id", "2", false);
  EXPECT_EQ(list->PropsCount(), 2);
  EXPECT_EQ(list->Value("Id"), "1");
  EXPECT_EQ(list->Value("id"), "2");
  EXPECT_EQ(list->Value("ID"), "");
  // The default is used only when the key is missing; the next line shows a present key ignoring
  // it.
  EXPECT_EQ(list->Value("ID", "dflt"), "dflt");
  EXPECT_EQ(list->Value("id", "dflt"), "2");
  EXPECT_EQ(list->Get("ID"), nullptr);
  EXPECT_EQ(list->Get(-1), nullptr);
  EXPECT_EQ(list->Get(2), nullptr);
  EXPECT_EQ(list->Get(1)->GetKey(), "id");

  EXPECT_THROW(list->Remove("ID"), std::out_of_range);
  EXPECT_EQ(list->PropsCount(), 2);
  // Removal closes the gap, so "id" moves from position 1 to 0.
  list->Remove("Id");
  EXPECT_EQ(list->Get(0)->GetKey(), "id");

  auto& concrete = static_cast<TVaskProperties&>(*list);
  EXPECT_EQ(concrete.GetItems(0)->GetKey(), "id");
  EXPECT_THROW(concrete.GetItems(1), std::out_of_range);
  EXPECT_THROW(concrete.GetChildren(0), std::out_of_range);
}

// A list far longer than a model's finds each key where it is, also after removals moved the later ones, a
// clear, and while it shrinks back below the length where the lookup changes its way.
TEST(PropsList, LongListsFindEveryKeyThroughRemovalsAndClears) {
  const auto list = NewList();
  const auto key = [](int i) { return "m" + std::to_string(i); };
  // Takes the present numbers in list order, so position p must hold the key of present[p]; this
  // catches a lookup that finds a key but leaves the order wrong. A failed ASSERT leaves only this
  // lambda, and the test goes on.
  const auto expectKeys = [&](const std::vector<int>& present, const std::vector<int>& absent) {
    for (std::size_t p = 0; p < present.size(); ++p) {
      ASSERT_EQ(list->Value(key(present[p])), std::to_string(present[p])) << key(present[p]);
      ASSERT_EQ(list->Get(static_cast<std::int32_t>(p))->GetKey(), key(present[p]));
    }
    for (const int i : absent) ASSERT_EQ(list->Get(key(i)), nullptr) << key(i);
  };
  std::vector<int> present;
  for (int i = 0; i < 300; ++i) {
    list->Add(key(i), std::to_string(i), false);
    present.push_back(i);
  }
  list->Add(key(5), "x", false);  // present already: kept
  list->Add(key(7), "7", true);   // updated in place
  EXPECT_EQ(list->PropsCount(), 300);
  expectKeys(present, {300, -1});

  // Removals from the front move every later key; down to a few dozen keys, then past the start again.
  std::vector<int> removed;
  // Takes 280 keys off the front, from 300 down to 20, with full checks when 280, 210, 140 and 70
  // remain. Checking the removed keys too shows that no stale entry still answers for them.
  while (present.size() > 20) {
    list->Remove(key(present.front()));
    removed.push_back(present.front());
    present.erase(present.begin());
    if (present.size() % 70 == 0) expectKeys(present, removed);
  }
  expectKeys(present, removed);
  // Numbers from 1000 up cannot collide with the removed ones, so the removed list stays valid.
  // The list grows from 20 to 120 keys.
  for (int i = 1000; i < 1100; ++i) {
    list->Add(key(i), std::to_string(i), false);
    present.push_back(i);
  }
  expectKeys(present, removed);

  list->Clear(false);
  EXPECT_EQ(list->Get(key(1050)), nullptr);
  // Before the clear this key stood at position 70, after 20 old keys and 50 new ones. It must now
  // be found at 0, which a position remembered from before would miss.
  list->Add(key(1050), "1050", false);
  expectKeys({1050}, {1000, 299});
}

TEST(PropsList, OnlyARealChangeCallsListeners) {
  CallLog log;
  const auto list = NewList("L");
  list->SetOnPropChangeListener(log.Group("g"));
  list->Add("k", "a", log.Prop("p"), false);

  list->Add("k", "b", false);  // exists, no update
  list->Add("k", "a", true);   // equal value
  list->Get("k")->SetValue("a");
  // Covers the first Add and three calls that leave the value at "a".
  EXPECT_TRUE(log.calls.empty());

  list->Add("k", "A", true);  // differs in case only
  EXPECT_EQ(log.calls, (std::vector<std::string>{"g:L/k:a>A", "p:k:a>A"}));
}

TEST(PropsList, ForwarderRunsBeforeHandlersAddedLater) {
  CallLog log;
  const auto list = NewList("L");
  list->SetOnPropChangeListener(log.Group("g"));
  list->Add("k", "a", log.Prop("first"), false);
  list->Get("k")->SetOnChangeListener(log.Prop("later"));
  // A handler passed with an update registers on the existing property after the change.
  list->Add("k", "b", log.Prop("with-update"), true);
  // Only this second change reaches "with-update", because it was registered after a>b had already
  // been announced.
  list->Add("k", "c", true);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"g:L/k:a>b", "first:k:a>b", "later:k:a>b", "g:L/k:b>c", "first:k:b>c",
                                                 "later:k:b>c", "with-update:k:b>c"}));
}

TEST(PropsList, SameListenerObjectRegisteredTwiceIsCalledOnce) {
  CallLog log;
  const auto list = NewList("L");
  // Kept in a variable so that the very same object is registered twice; repeats are recognised by
  // object.
  const auto group = log.Group("g");
  list->SetOnPropChangeListener(group);
  list->SetOnPropChangeListener(group);
  // A null listener is accepted and adds no call.
  list->SetOnPropChangeListener(nullptr);
  list->Add("k", "a", false);
  const auto prop = log.Prop("p");
  list->Get("k")->SetOnChangeListener(prop);
  list->Get("k")->SetOnChangeListener(prop);
  list->Add("k", "b", true);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"g:L/k:a>b", "p:k:a>b"}));
}

TEST(PropsList, FailingListenersFollowTheirKindsRules) {
  CallLog log;
  const auto list = NewList("L");
  auto failing = [] { throw std::runtime_error("listener failed"); };
  // Registered ahead of g2, so its exception keeps g2 from hearing either change, and no "g2"
  // entry appears in the log.
  list->SetOnPropChangeListener(MakeVaskListener<TOnGroupVaskPropChange>(
      [&](const std::string&, const std::string&, const std::string&, const std::string&) { failing(); }));
  list->SetOnPropChangeListener(log.Group("g2"));
  list->Add("k", "a", false);
  list->Get("k")->SetOnChangeListener(MakeVaskListener<TOnVaskPropChange>(
      [&](const std::string&, const std::string&, const std::string&) { failing(); }));
  list->Get("k")->SetOnChangeListener(log.Prop("p2"));

  // A failing property listener does not stop the next one; a failing group listener ends that
  // notification, for this change only.
  EXPECT_NO_THROW(list->Add("k", "b", true));
  EXPECT_NO_THROW(list->Add("k", "c", true));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"p2:k:a>b", "p2:k:b>c"}));
  // The value is stored even though listeners threw, and Add did not pass their errors on.
  EXPECT_EQ(list->Value("k"), "c");

  // Basic events pass their listener's error on.
  list->SetOnTransactionStartListener(MakeVaskListener<TVaskPropsBasicEvent>(failing));
  list->SetOnTransactionStartListener(log.Basic("after"));
  // The error leaves StartTransaction, yet the flag is already set. The "after" listener is not
  // reached, so the log keeps its two earlier entries.
  EXPECT_THROW(list->StartTransaction(), std::runtime_error);
  EXPECT_TRUE(list->InTransaction());
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST(PropsList, ChangesBubbleDepthFirstWithTheInnermostListName) {
  CallLog log;
  const auto root = NewList("root");
  // AddChild returns the new child, unlike Add, which returns the list itself for chaining.
  const auto child = root->AddChild("child");
  const auto grand = child->AddChild("grand");
  // Registered from the innermost list outwards, the reverse of the expected calls, so the order
  // in the log cannot come from the order of these three lines.
  grand->SetOnPropChangeListener(log.Group("G"));
  child->SetOnPropChangeListener(log.Group("C"));
  root->SetOnPropChangeListener(log.Group("R"));

  grand->Add("k", "1", false);
  grand->Add("k", "2", true);
  // Each list reaches its parent's forwarder (registered first) before its own later listeners.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"R:grand/k:1>2", "C:grand/k:1>2", "G:grand/k:1>2"}));
}

TEST(PropsList, ReplacingAPropertyObjectCutsItOffFromGroupListeners) {
  CallLog log;
  const auto list = NewList("L");
  list->SetOnPropChangeListener(log.Group("g"));
  list->Add("a", "1", false)->Add("k", "p1", false)->Add("z", "3", false);
  const PVaskPropsBase p1 = list->Get("k");
  const PVaskPropsBase p2 = TVaskPropsFactory::CreateBase("k", "p2");

  // Without update the object already in the list stays, and p2 is not taken in.
  EXPECT_EQ(list->Add(p2, false)->Get("k"), p1);
  // With update p2 takes over position 1, between "a" and "z", and the count stays 3.
  EXPECT_EQ(list->Add(p2, true)->Get(1), p2);
  EXPECT_EQ(list->PropsCount(), 3);
  p2->SetValue("changed");
  EXPECT_TRUE(log.calls.empty());
  // A null property yields null instead of the list, so such a call cannot be chained.
  EXPECT_EQ(list->Add(PVaskPropsBase(), true), nullptr);
}

TEST(PropsList, ClearAndChildRemoval) {
  const auto list = NewList("L");
  list->Add("k", "v", false);
  const auto child = list->AddChild("c");
  child->Add("ck", "cv", false);
  child->AddChild("g");

  // With false only the properties go; the child list stays attached.
  list->Clear(false);
  EXPECT_EQ(list->PropsCount(), 0);
  EXPECT_EQ(list->ChildCount(), 1);

  list->Add("k", "v", false);
  // With true the clearing goes down the tree: the child is detached and also loses its own
  // property and its own child, visible through the pointer held here.
  list->Clear(true);
  EXPECT_EQ(list->PropsCount(), 0);
  EXPECT_EQ(list->ChildCount(), 0);
  EXPECT_EQ(child->PropsCount(), 0);
  EXPECT_EQ(child->ChildCount(), 0);

  list->AddChild(child);
  child->Add("ck", "cv", false);
  // With false the child is detached but keeps its contents.
  list->ClearChildren(false);
  EXPECT_EQ(list->ChildCount(), 0);
  EXPECT_EQ(child->PropsCount(), 1);
}

TEST(PropsList, ChildrenByNameAndPosition) {
  const auto list = NewList("L");
  const auto first = list->AddChild("a");
  EXPECT_NE(first, list);
  EXPECT_EQ(first->GetName(), "a");
  list->AddChild("b");
  // Names need not be unique. The children are now a, b, a, a, and a lookup by name gives the
  // first match.
  list->AddChild("a");
  list->AddChild("a");
  EXPECT_EQ(list->AddChild(PVaskPropsList()), nullptr);
  EXPECT_EQ(list->ChildCount(), 4);
  EXPECT_EQ(list->GetChild("a"), first);
  EXPECT_EQ(list->GetChild(std::int32_t{4}), nullptr);
  EXPECT_EQ(list->GetChild(std::int32_t{-1}), nullptr);

  // A position out of range is ignored here, whereas removing an unknown property key throws.
  list->RemoveChild(std::int32_t{7});
  EXPECT_EQ(list->ChildCount(), 4);
  // Removes every child of that name, three of the four, leaving "b".
  list->RemoveChild("a");
  ASSERT_EQ(list->ChildCount(), 1);
  EXPECT_EQ(list->GetChild(std::int32_t{0})->GetName(), "b");
  list->RemoveChild(std::int32_t{0});
  EXPECT_EQ(list->ChildCount(), 0);
}

TEST(PropsList, TransactionFlagHasNoNesting) {
  CallLog log;
  const auto list = NewList("L");
  list->SetOnTransactionStartListener(log.Basic("start"));
  list->SetOnTransactionCommitListener(log.Basic("commit"));
  EXPECT_FALSE(list->InTransaction());
  list->StartTransaction();
  // A second start calls the listener again but adds no level, so the single commit below ends the
  // transaction.
  list->StartTransaction();
  EXPECT_TRUE(list->InTransaction());
  list->Add("k", "v", false);
  list->CommitTransaction();
  EXPECT_FALSE(list->InTransaction());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"start", "start", "commit"}));

  static_cast<TVaskProperties&>(*list).ClearOnTransactionStartListeners();
  list->StartTransaction();
  EXPECT_EQ(log.calls.size(), 3u);
}

TEST(PropsList, PropertyOutlivingItsListStillWorks) {
  PVaskPropsBase property;
  {
    const auto list = NewList("L");
    // Registered before the Add so that the property gets a forwarder to the list, the link that
    // must do no harm once the list is gone.
    list->SetOnPropChangeListener(MakeVaskListener<TOnGroupVaskPropChange>(
        [](const std::string&, const std::string&, const std::string&, const std::string&) {}));
    list->Add("k", "v", false);
    property = list->Get("k");
  }
  property->SetValue("after");
  EXPECT_EQ(property->GetValue(), "after");
}

// Listeners run with no lock held: a listener may change the list again, or wait for another thread that
// does, and a property set directly while the list updates it cannot deadlock. (A deadlock here shows as
// the test's time-out.)
TEST(PropsListLocking, ListenerMayChangeTheListFromThisOrAnotherThread) {
  const auto list = NewList("L");
  list->Add("k", "0", false)->Add("echo", "", false)->Add("other", "", false);
  list->SetOnPropChangeListener(MakeVaskListener<TOnGroupVaskPropChange>(
      [&](const std::string&, const std::string& key, const std::string&, const std::string& value) {
        // Ends the recursion: the two updates below call this same listener again, with "echo" and
        // "other" as keys.
        if (key != "k") return;
        list->Add("echo", value, true);
        std::thread other([&] { list->Add("other", value, true); });
        // Waiting inside the listener would hang if the notifying thread still held a lock that
        // the other thread's Add needs.
        other.join();
      }));
  list->Add("k", "1", true);
  EXPECT_EQ(list->Value("echo"), "1");
  EXPECT_EQ(list->Value("other"), "1");

  const PVaskPropsBase property = list->Get("k");
  property->SetOnChangeListener(
      MakeVaskListener<TOnVaskPropChange>([&](const std::string&, const std::string&, const std::string& value) {
        // A listener may set its own property again. The nested call arrives with "3", fails this
        // test and stops there.
        if (value == "2") property->SetValue("3");
      }));
  property->SetValue("2");
  EXPECT_EQ(property->GetValue(), "3");
}

TEST(PropsListLocking, ListUpdatesAndDirectSetsRunSideBySide) {
  const auto list = NewList("L");
  list->Add("k", "", false);
  // Atomic because the listener runs on both writer threads.
  std::atomic<int> heard = 0;
  list->SetOnPropChangeListener(MakeVaskListener<TOnGroupVaskPropChange>(
      [&](const std::string&, const std::string&, const std::string&, const std::string&) {
        // Calls back into the list during a notification, so each thread enters the list while the
        // other may be updating it.
        list->PropsCount();
        ++heard;
      }));
  const PVaskPropsBase property = list->Get("k");
  constexpr int Rounds = 2000;
  std::thread viaList([&] {
    // The number and the differing prefixes make each write a new text, so equal values do not
    // suppress the notifications.
    for (int i = 0; i < Rounds; ++i) list->Add("k", "list" + std::to_string(i), true);
  });
  std::thread direct([&] {
    for (int i = 0; i < Rounds; ++i) property->SetValue("direct" + std::to_string(i));
  });
  viaList.join();
  direct.join();
  // Only a lower bound is checked; the main point is that both joins return.
  EXPECT_GT(heard.load(), 0);
  EXPECT_EQ(list->PropsCount(), 1);
}

}  // namespace
