/*
 * Holds named text values in lists that can nest, and tells listeners about changes. A property
 * reports a new value to its callbacks; one of them is the forwarder of its list, which passes the
 * change to the list's group listeners and, through a child's forwarder, on to the parent list.
 * fCS guards a list's properties, name and listeners, fChildrenCS its children; where both are
 * needed, fCS is taken first or both are taken together. Change listeners are called on copied
 * handles after the notifying code has released its own lock, so they can call back into the
 * object.
 */
#include "framework/Props.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/Props.Factory.h"

namespace {

// Skips an empty listener and one already in the list, so putting the list's shared forwarder on
// the same property again adds no second call.
template <class TListener>
void AppendListener(std::vector<TListener>& aList, TListener aListener) {
  if (aListener && std::find(aList.begin(), aList.end(), aListener) == aList.end())
    aList.push_back(std::move(aListener));
}

// 64 bits hold both the -1 of Remove and the unsigned indexes of GetItems and GetChildren
// unchanged.
[[noreturn]] void ThrowIndexOutOfRange(std::int64_t aIndex) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
}

// Hands the data type through so that the key check can run in the initializer list, where the
// other constructors reach it by delegation.
std::int8_t CheckedKey(const std::string& aKey, std::int8_t aDataType) {
  if (aKey.empty()) throw std::invalid_argument(VaskPropEmptyKeyMsg);
  return aDataType;
}

}  // namespace

// --- TVaskProperty ---

TVaskProperty::TVaskProperty(const std::string& aKey, const std::string& aValue, std::int8_t aDataType)
    : fKey(aKey), fValue(aValue), fDataType(CheckedKey(aKey, aDataType)) {}

TVaskProperty::TVaskProperty(const std::string& aKey, const std::string& aValue, TOnVaskPropChange aChangeListener)
    : TVaskProperty(aKey, aValue, VaskPropDataText) {
  SetOnChangeListener(std::move(aChangeListener));
}

// The number is kept as text: 42 is stored as "42", and only the data type code tells that it was
// an integer.
TVaskProperty::TVaskProperty(const std::string& aKey, std::int32_t aValue)
    : TVaskProperty(aKey, std::to_string(aValue), VaskPropDataInteger) {}

TVaskProperty::TVaskProperty(const std::string& aKey, std::int64_t aValue)
    : TVaskProperty(aKey, std::to_string(aValue), VaskPropDataInteger) {}

TVaskProperty::TVaskProperty(const std::string& aKey, bool aValue)
    : TVaskProperty(aKey, BoolText(aValue), VaskPropDataBoolean) {}

std::string TVaskProperty::GetValue() const {
  std::lock_guard lock(fCS);
  return fValue;
}

// Lends the value without copying it. The reference holds only during the visit, since a SetValue
// on another thread can replace the string once the lock is released.
void TVaskProperty::VisitValue(TVaskFunctionRef<void(const std::string&)> aVisit) const {
  std::lock_guard lock(fCS);
  aVisit(fValue);
}

void TVaskProperty::SetValue(const std::string& aValue) {
  std::string old;
  std::size_t count = 0;
  {
    std::lock_guard lock(fCS);
    // An equal value ends here without notice, so a listener that writes the same text back does
    // not start an endless chain.
    if (aValue == fValue) return;
    // Old value and change are taken in one locked step: when two threads turn "1" into "2" and
    // then "3", the reported old values are "1" and "2".
    old = std::exchange(fValue, aValue);
    count = fCallbacks.size();
  }
  // Listeners are only ever appended: the ones registered at the change are the first `count`, each taken
  // under the lock and called without it. No copy of the list: values are set far more often than listened to.
  for (std::size_t i = 0; i < count; ++i) {
    // A copy of the handle, not a reference into fCallbacks: another thread may append meanwhile
    // and make the vector move its elements.
    TOnVaskPropChange listener;
    {
      std::lock_guard lock(fCS);
      listener = fCallbacks[i];
    }
    if (!listener || !*listener) continue;
    try {
      (*listener)(fKey, old, aValue);
    } catch (...) {
      // One failing listener must not keep the others from hearing about the change.
    }
  }
}

// A listener may register another one during a notification; the new one first hears the next
// change, because SetValue fixed its count beforehand.
void TVaskProperty::SetOnChangeListener(TOnVaskPropChange aListener) {
  std::lock_guard lock(fCS);
  AppendListener(fCallbacks, std::move(aListener));
}

std::string TVaskProperty::Serialize(TVaskPropSerType aType) { return TVaskPropsFactory::Serialize(*this, aType); }

// --- TVaskProperties ---

template <class TListener>
void TVaskProperties::Register(std::vector<TListener> TVaskProperties::*aList, TListener aListener) {
  std::lock_guard lock(fCS);
  // The pointer to member picks the list, so one body serves listener lists of different types.
  AppendListener(this->*aList, std::move(aListener));
}

template <class TListener>
void TVaskProperties::ClearListeners(std::vector<TListener> TVaskProperties::*aList) {
  // A notification already under way runs over its own copy and still calls the listeners cleared
  // here.
  std::lock_guard lock(fCS);
  (this->*aList).clear();
}

// The list must be owned by a shared_ptr from the start: the forwarders take weak_from_this, which
// would be empty otherwise and would drop each notification silently.
std::shared_ptr<TVaskProperties> TVaskProperties::Create(const std::string& aName) {
  return std::make_shared<TVaskProperties>(PrivateKey{}, aName);
}

TVaskProperties::TVaskProperties(PrivateKey, const std::string& aName) : fName(aName) {}

std::string TVaskProperties::GetName() const {
  std::lock_guard lock(fCS);
  return fName;
}

// The caller holds fCS. A filled fPositions covers every key, so a miss there is final; an empty
// one means the list is short enough to scan. Keys are compared exactly, and -1 means not found.
int TVaskProperties::IndexOfLocked(const std::string& aKey) const {
  if (!fPositions.empty()) {
    const auto it = fPositions.find(aKey);
    return it == fPositions.end() ? -1 : it->second;
  }
  for (std::size_t i = 0; i < fKeys.size(); ++i)
    if (fKeys[i] == aKey) return static_cast<int>(i);
  return -1;
}

// Rebuilds the index from fKeys, or leaves it empty up to ScanLimit keys, which sends
// IndexOfLocked back to scanning. A removal that brings the list down to the limit therefore drops
// the index.
void TVaskProperties::ReindexLocked() {
  fPositions.clear();
  if (fKeys.size() <= ScanLimit) return;
  fPositions.reserve(fKeys.size());
  for (std::size_t i = 0; i < fKeys.size(); ++i) fPositions.emplace(fKeys[i], static_cast<int>(i));
}

// The caller holds fCS and has found the key to be new; nothing here checks for duplicates. fList
// and fKeys must grow together, since one position serves both.
void TVaskProperties::AppendLocked(PVaskPropsBase aProperty) {
  // One forwarder serves every property of the list (the key comes with the call). It refers to the list
  // weakly: the list owns the property, not the other way round.
  if (!fForwarder) {
    std::weak_ptr<TVaskProperties> weakSelf = weak_from_this();
    fForwarder = MakeVaskListener<TOnVaskPropChange>(
        [weakSelf](const std::string& key, const std::string& oldValue, const std::string& newValue) {
          if (auto list = weakSelf.lock()) list->NotifyGroup(nullptr, key, oldValue, newValue);
        });
  }
  aProperty->SetOnChangeListener(fForwarder);
  // Models fill a list with a few dozen properties one by one: start with room for them.
  if (fList.size() == fList.capacity()) {
    // An empty list gets room for 32 and one full at 32 gets 64. Doubling keeps the reallocations
    // few when properties come one at a time.
    const std::size_t room = std::max<std::size_t>(32, 2 * fList.size());
    fList.reserve(room);
    fKeys.reserve(room);
  }
  // The key is read before the next line moves the pointer away.
  fKeys.push_back(aProperty->GetKey());
  fList.push_back(std::move(aProperty));
  // An existing index gets just the new entry. The first key beyond ScanLimit finds it empty and
  // has it built for the whole list.
  if (!fPositions.empty())
    fPositions.emplace(fKeys.back(), static_cast<int>(fKeys.size() - 1));
  else if (fKeys.size() > ScanLimit)
    ReindexLocked();
  Changed();
}

// Passes the reported list name on unchanged, so a listener learns where the change happened. If
// "root" holds "net" and "port" in "net" goes from 80 to 81, the group listeners of both lists get
// "net", "port", "80", "81". The weak reference keeps the child from holding its parent alive.
void TVaskProperties::RegisterChildForwarder(IVaskPropsList& aChild) {
  std::weak_ptr<TVaskProperties> weakSelf = weak_from_this();
  aChild.SetOnPropChangeListener(
      MakeVaskListener<TOnGroupVaskPropChange>([weakSelf](const std::string& listName, const std::string& key,
                                                          const std::string& oldValue, const std::string& newValue) {
        if (auto list = weakSelf.lock()) list->NotifyGroup(&listName, key, oldValue, newValue);
      }));
}

// A null aListName means a property of this list itself; otherwise the change comes from a list
// below and carries that list's name.
void TVaskProperties::NotifyGroup(const std::string* aListName, const std::string& aKey, const std::string& aOld,
                                  const std::string& aNew) {
  if (!aListName) Changed();
  std::vector<TOnGroupVaskPropChange> listeners;
  std::string ownName;
  {
    std::lock_guard lock(fCS);
    listeners = fOnGroupPropChangeListeners;
    // Copied under the lock because CopyFrom can rename the list while the listeners run.
    if (!aListName) ownName = fName;
  }
  const std::string& listName = aListName ? *aListName : ownName;
  try {
    for (const auto& listener : listeners)
      if (listener && *listener) (*listener)(listName, aKey, aOld, aNew);
  } catch (...) {
    // A failing group listener ends this notification only; the change itself stands.
  }
}

// Nothing is caught here: an exception from a listener skips the remaining ones and reaches the
// caller, for instance of Serialize or StartTransaction.
void TVaskProperties::FireBasic(BasicListeners TVaskProperties::*aListeners) {
  BasicListeners listeners;
  {
    std::lock_guard lock(fCS);
    listeners = this->*aListeners;
  }
  for (const auto& listener : listeners)
    if (listener && *listener) (*listener)();
}

// Returns the list itself for chaining, or null for a null property. For a known key without
// aUpdateIfExists the given property is dropped.
PVaskPropsList TVaskProperties::Add(PVaskPropsBase aProperty, bool aUpdateIfExists) {
  if (!aProperty) return nullptr;
  std::lock_guard lock(fCS);
  const int index = IndexOfLocked(aProperty->GetKey());
  if (index < 0)
    AppendLocked(std::move(aProperty));
  else if (aUpdateIfExists) {
    // The object is swapped, not its value, so whoever holds the earlier one keeps a property that
    // is no longer in the list. Key and position stay, and fKeys needs no change.
    fList[index] = std::move(aProperty);
    Changed();
  }
  return Self();
}

// Common path of the Add overloads that take a key and a value. For a known key it changes the
// value inside the existing object, which also keeps its data type: adding the integer 5 to a text
// property stores "5" as text.
PVaskPropsList TVaskProperties::AddByKey(const std::string& aKey, const std::string& aText,
                                         const std::function<PVaskPropsBase()>& aMake,
                                         const TOnVaskPropChange& aHandler, bool aUpdateIfExists) {
  PVaskPropsBase existing;
  {
    std::lock_guard lock(fCS);
    const int index = IndexOfLocked(aKey);
    if (index < 0) {
      // Lookup, creation and append share one lock, so two threads cannot both add the key. An
      // empty key raises here, before the list is touched.
      PVaskPropsBase property = aMake();
      // The forwarder first: group listeners hear a change before the property's own handler.
      AppendLocked(property);
      if (aHandler) property->SetOnChangeListener(aHandler);
      return Self();
    }
    if (!aUpdateIfExists) return Self();
    // The shared pointer keeps the property alive after the lock is released, even if another
    // thread removes it from the list.
    existing = fList[index];
  }
  // Set outside the list's lock: the property's listeners, and through its forwarder this list's group
  // listeners, then run with no lock held.
  existing->SetValue(aText);
  // Attached after the value is set, so the handler does not hear of this change, only of later
  // ones.
  if (aHandler) existing->SetOnChangeListener(aHandler);
  return Self();
}

PVaskPropsList TVaskProperties::Add(const std::string& aKey, const std::string& aValue, bool aUpdateIfExists) {
  return AddByKey(
      aKey, aValue, [&] { return std::make_shared<TVaskProperty>(aKey, aValue, VaskPropDataText); }, nullptr,
      aUpdateIfExists);
}

PVaskPropsList TVaskProperties::Add(const std::string& aKey, std::int32_t aValue, bool aUpdateIfExists) {
  return AddByKey(
      aKey, std::to_string(aValue), [&] { return std::make_shared<TVaskProperty>(aKey, aValue); }, nullptr,
      aUpdateIfExists);
}

PVaskPropsList TVaskProperties::Add(const std::string& aKey, bool aValue, bool aUpdateIfExists) {
  return AddByKey(
      aKey, TVaskProperty::BoolText(aValue), [&] { return std::make_shared<TVaskProperty>(aKey, aValue); }, nullptr,
      aUpdateIfExists);
}

PVaskPropsList TVaskProperties::Add(const std::string& aKey, const std::string& aValue,
                                    TOnVaskPropChange aOnChangeHandler, bool aUpdateIfExists) {
  return AddByKey(
      aKey, aValue, [&] { return std::make_shared<TVaskProperty>(aKey, aValue, VaskPropDataText); }, aOnChangeHandler,
      aUpdateIfExists);
}

// Known keys keep their values. One lock spans the whole run, so other threads see all the new
// keys at once; an empty key raises and leaves those before it in place.
void TVaskProperties::AddEmpty(const std::vector<std::string>& aKeys) {
  std::lock_guard lock(fCS);
  for (const std::string& key : aKeys)
    if (IndexOfLocked(key) < 0) AppendLocked(std::make_shared<TVaskProperty>(key, std::string(), VaskPropDataText));
}

std::string TVaskProperties::Value(const std::string& aKey) const { return Value(aKey, std::string()); }

std::string TVaskProperties::Value(const std::string& aKey, const std::string& aDefault) const {
  const PVaskPropsBase property = Get(aKey);
  // The default stands in for a missing key only; a property with an empty value returns the empty
  // text.
  return property ? property->GetValue() : aDefault;
}

PVaskPropsBase TVaskProperties::Get(const std::string& aKey) const {
  std::lock_guard lock(fCS);
  const int index = IndexOfLocked(aKey);
  return index < 0 ? nullptr : fList[index];
}

// An index out of range gives null, on which the factory's loops rely to end; GetItems raises
// instead.
PVaskPropsBase TVaskProperties::Get(std::int32_t aIndex) const {
  std::lock_guard lock(fCS);
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= fList.size()) return nullptr;
  return fList[aIndex];
}

std::int32_t TVaskProperties::PropsCount() const {
  std::lock_guard lock(fCS);
  return static_cast<std::int32_t>(fList.size());
}

void TVaskProperties::VisitValues(
    TVaskFunctionRef<void(const std::string& key, const std::string& value)> aVisit) const {
  // The visitor runs with the list's lock and the current property's lock held, in that order.
  // SetValue lets go of the property's lock before its forwarder locks the list, so the two orders
  // do not clash.
  std::lock_guard lock(fCS);
  for (std::size_t i = 0; i < fList.size(); ++i)
    fList[i]->VisitValue([&](const std::string& value) { aVisit(fKeys[i], value); });
}

PVaskPropsList TVaskProperties::Remove(const std::string& aKey) {
  std::lock_guard lock(fCS);
  const int index = IndexOfLocked(aKey);
  // An unknown key is an error here, reported as index -1.
  if (index < 0) ThrowIndexOutOfRange(index);
  // Both vectors lose the same position; otherwise later keys would point to the wrong properties.
  fList.erase(fList.begin() + index);
  fKeys.erase(fKeys.begin() + index);
  ReindexLocked();  // the later positions moved
  Changed();
  return Self();
}

PVaskPropsList TVaskProperties::Clear(bool aRecursive) {
  {
    std::lock_guard lock(fCS);
    fList.clear();
    fKeys.clear();
    fPositions.clear();
    Changed();
  }
  // Runs after the block above has released fCS, so the children are cleared without this list's
  // lock.
  if (aRecursive) ClearChildren(true);
  return Self();
}

PVaskPropsList TVaskProperties::ClearChildren(bool aRecursive) {
  std::vector<PVaskPropsList> children;
  {
    std::lock_guard lock(fChildrenCS);
    // The children are taken out in one step and then cleared with no lock held. When aRecursive
    // is set, code still holding one of them sees it emptied; otherwise it keeps its content.
    children.swap(fChildren);
  }
  if (aRecursive)
    for (const auto& child : children) child->Clear(true);
  return Self();
}

std::int32_t TVaskProperties::ChildCount() const {
  std::lock_guard lock(fChildrenCS);
  return static_cast<std::int32_t>(fChildren.size());
}

PVaskPropsList TVaskProperties::AddChild(const std::string& aName) { return AddChild(Create(aName)); }

// Returns the child, not this list, so chained calls go on in the child. Names need not be unique.
PVaskPropsList TVaskProperties::AddChild(PVaskPropsList aChild) {
  if (!aChild) return nullptr;
  // Done before the child becomes visible in fChildren, so whoever finds it there can change it
  // and this list hears of it.
  RegisterChildForwarder(*aChild);
  std::lock_guard lock(fChildrenCS);
  fChildren.push_back(aChild);
  return aChild;
}

// The first child of that name wins, while RemoveChild by name takes out all of them.
PVaskPropsList TVaskProperties::GetChild(const std::string& aName) const {
  std::lock_guard lock(fChildrenCS);
  for (const auto& child : fChildren)
    if (child->GetName() == aName) return child;
  return nullptr;
}

PVaskPropsList TVaskProperties::GetChild(std::int32_t aIndex) const {
  std::lock_guard lock(fChildrenCS);
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= fChildren.size()) return nullptr;
  return fChildren[aIndex];
}

PVaskPropsList TVaskProperties::RemoveChild(const std::string& aName) {
  std::lock_guard lock(fChildrenCS);
  std::erase_if(fChildren, [&](const PVaskPropsList& child) { return child->GetName() == aName; });
  return Self();
}

PVaskPropsList TVaskProperties::RemoveChild(std::int32_t aIndex) {
  std::lock_guard lock(fChildrenCS);
  // An index out of range is ignored without an error.
  if (aIndex >= 0 && static_cast<std::size_t>(aIndex) < fChildren.size()) fChildren.erase(fChildren.begin() + aIndex);
  return Self();
}

PVaskPropsList TVaskProperties::Load(const std::string& aInput) {
  // Emptied before the text is read: text without a document leaves the list empty, and a
  // malformed one raises with the content already gone. The name changes only when there is a
  // source to copy.
  Clear(true);
  if (const PVaskPropsList source = TVaskPropsFactory::DeserializePropList(aInput, {})) CopyFrom(source);
  return Self();
}

// Properties are merged, so keys that aInput lacks stay, while the children are replaced as a
// whole. A null aInput changes nothing.
PVaskPropsList TVaskProperties::CopyFrom(PVaskPropsList aInput) {
  // Every piece goes through the text form, so the copy shares no object and no listener with aInput.
  // The copies are made before anything is applied: a list copied from itself keeps (copies of) its
  // children, and no source listener runs while this list is locked.
  std::vector<PVaskPropsBase> props;
  std::vector<PVaskPropsList> children;
  // Stays false when a property fails to copy: the name and the properties copied so far are still
  // applied, but this list's own children are left alone. A failure among the children comes
  // later, so those already copied replace the old ones.
  bool propsDone = false;
  bool complete = false;
  try {
    if (aInput) {
      const std::int32_t count = aInput->PropsCount();
      for (std::int32_t i = 0; i < count; ++i)
        if (const PVaskPropsBase property = aInput->Get(i))
          props.push_back(TVaskPropsFactory::DeserializePropBase(property->Serialize(ppstDefault)));
      propsDone = true;
      const std::int32_t childCount = aInput->ChildCount();
      for (std::int32_t i = 0; i < childCount; ++i)
        if (const PVaskPropsList child = aInput->GetChild(i))
          children.push_back(TVaskPropsFactory::DeserializePropList(child->Serialize(ppstDefault), {}));
      complete = true;
    }
  } catch (...) {
    // A failed copy stops where it stands; the copy-done listeners do not hear of it.
  }
  if (aInput) {
    // Held across all the changes, so readers of the properties see no half-applied copy. Add
    // locks fCS again on the same thread, so the mutex has to be recursive.
    std::lock_guard lock(fCS);
    fName = aInput->GetName();
    for (auto& property : props) Add(std::move(property), true);
    if (propsDone) {
      // Not recursive: the old children are only detached, and other holders keep them with their
      // content.
      ClearChildren(false);
      for (auto& child : children) AddChild(std::move(child));
    }
  }
  // Called after the lock is released, and only when every property and child was copied.
  if (complete) FireBasic(&TVaskProperties::fOnCopyFromListeners);
  return Self();
}

// A parent list registers its forwarder for a child through this method too.
void TVaskProperties::SetOnPropChangeListener(TOnGroupVaskPropChange aListener) {
  Register(&TVaskProperties::fOnGroupPropChangeListeners, std::move(aListener));
}

void TVaskProperties::SetOnTransactionStartListener(TVaskPropsBasicEvent aListener) {
  Register(&TVaskProperties::fOnTransStartListeners, std::move(aListener));
}

void TVaskProperties::SetOnTransactionCommitListener(TVaskPropsBasicEvent aListener) {
  Register(&TVaskProperties::fOnTransCommitListeners, std::move(aListener));
}

void TVaskProperties::SetOnSerializeRequestListener(TVaskPropsBasicEvent aListener) {
  Register(&TVaskProperties::fOnSerializeRequestListeners, std::move(aListener));
}

void TVaskProperties::SetOnCopyFromListener(TVaskPropsBasicEvent aListener) {
  Register(&TVaskProperties::fOnCopyFromListeners, std::move(aListener));
}

std::string TVaskProperties::Serialize(TVaskPropSerType aType) {
  // Comes before the copy is taken, so that values the listeners bring up to date still get into
  // the text.
  FireBasic(&TVaskProperties::fOnSerializeRequestListeners);
  std::string name;
  std::vector<PVaskPropsBase> props;
  std::vector<PVaskPropsList> children;
  {
    // Takes both locks without risk of deadlock, whichever one another thread holds first.
    std::scoped_lock lock(fCS, fChildrenCS);
    name = fName;
    // Only the handles are copied: the set of properties is fixed here, but each value is read
    // when its property is written.
    props = fList;
    children = fChildren;
  }
  // Written from this consistent copy with no lock held: each child calls its own serialize-request
  // listeners, which must not run under this list's locks.
  return TVaskPropsFactory::SerializeParts(name, props, children, aType);
}

void TVaskProperties::StartTransaction() {
  // A flag, not a counter: after two starts a single commit ends the transaction. Here and in
  // CommitTransaction it is switched before the listeners run, so they meet the new state.
  fInTransaction = true;
  FireBasic(&TVaskProperties::fOnTransStartListeners);
}

void TVaskProperties::CommitTransaction() {
  fInTransaction = false;
  FireBasic(&TVaskProperties::fOnTransCommitListeners);
}

PVaskPropsBase TVaskProperties::GetItems(std::uint32_t aIndex) const {
  std::lock_guard lock(fCS);
  // The index is unsigned, so a caller's -1 arrives as 4294967295 and raises like any other index
  // beyond the end.
  if (aIndex >= fList.size()) ThrowIndexOutOfRange(aIndex);
  return fList[aIndex];
}

PVaskPropsList TVaskProperties::GetChildren(std::uint32_t aIndex) const {
  std::lock_guard lock(fChildrenCS);
  if (aIndex >= fChildren.size()) ThrowIndexOutOfRange(aIndex);
  return fChildren[aIndex];
}

// This includes the forwarder that AddChild put on this list, so a parent no longer hears of
// changes made here.
void TVaskProperties::ClearOnPropChangeListeners() { ClearListeners(&TVaskProperties::fOnGroupPropChangeListeners); }

void TVaskProperties::ClearOnTransactionStartListeners() { ClearListeners(&TVaskProperties::fOnTransStartListeners); }

void TVaskProperties::ClearOnTransactionCommitListeners() { ClearListeners(&TVaskProperties::fOnTransCommitListeners); }

void TVaskProperties::ClearOnSerializeRequestListeners() {
  ClearListeners(&TVaskProperties::fOnSerializeRequestListeners);
}

// A copy-done listener may call this itself, since FireBasic holds no lock while it runs.
void TVaskProperties::ClearOnCopyFromListeners() { ClearListeners(&TVaskProperties::fOnCopyFromListeners); }
