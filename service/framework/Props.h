#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/FunctionRef.h"

// Property objects: typed key/value properties whose values are always text, and named, ordered property
// lists with child lists, change listeners and a transaction flag. Every record of the service keeps its
// fields in one such list. The text form (Serialize, Load, CopyFrom) is written by TVaskPropsFactory.

enum class TVaskPropSerType : std::uint8_t { ppstDefault = 0, ppstXML = 1 };
using enum TVaskPropSerType;

// Data-type codes in use; other codes can only come from the text form and are carried unchanged.
inline constexpr std::int8_t VaskPropDataText = 0;
inline constexpr std::int8_t VaskPropDataInteger = 1;
inline constexpr std::int8_t VaskPropDataBoolean = 3;

inline constexpr const char* VaskPropEmptyKeyMsg = "Cannot create VaskProperty with an empty key!";

// Listeners are callables held by shared pointer: registering the same object twice keeps one entry, and a
// registration is identified by the object, not by what it calls.
using TOnVaskPropChange = std::shared_ptr<
    const std::function<void(const std::string& key, const std::string& oldValue, const std::string& newValue)>>;
using TOnGroupVaskPropChange = std::shared_ptr<const std::function<void(
    const std::string& listName, const std::string& key, const std::string& oldValue, const std::string& newValue)>>;
using TVaskPropsBasicEvent = std::shared_ptr<const std::function<void()>>;

// MakeVaskListener<TOnVaskPropChange>([](const std::string& k, const std::string& o, const std::string& n) {})
template <class TListener, class F>
TListener MakeVaskListener(F&& f) {
  return std::make_shared<typename TListener::element_type>(std::forward<F>(f));
}

class IVaskPropsBase {
 public:
  virtual ~IVaskPropsBase() = default;

  virtual std::int8_t GetType() const = 0;
  virtual std::int8_t GetDataType() const = 0;
  virtual std::string GetKey() const = 0;
  virtual std::string GetValue() const = 0;
  // Calls aVisit with the value without copying it; the property may stay locked meanwhile, so aVisit must
  // not touch it.
  virtual void VisitValue(TVaskFunctionRef<void(const std::string&)> aVisit) const { aVisit(GetValue()); }
  // Stores a changed value, then calls the change listeners; an equal value calls none.
  virtual void SetValue(const std::string& aValue) = 0;
  // An empty or already registered listener is ignored. There is no way to unregister one.
  virtual void SetOnChangeListener(TOnVaskPropChange aListener) = 0;
  virtual std::string Serialize(TVaskPropSerType aType) = 0;
};

class IVaskPropsList;
using PVaskPropsBase = std::shared_ptr<IVaskPropsBase>;
using PVaskPropsList = std::shared_ptr<IVaskPropsList>;

// Operations that return the list return the same list, so that changes can be chained.
class IVaskPropsList {
 public:
  virtual ~IVaskPropsList() = default;

  virtual std::string GetName() const = 0;

  // Empty aProperty: nothing happens and the result is empty. A replacing object gets no forwarder, so its
  // later changes reach no group listener.
  virtual PVaskPropsList Add(PVaskPropsBase aProperty, bool aUpdateIfExists) = 0;
  virtual PVaskPropsList Add(const std::string& aKey, const std::string& aValue, bool aUpdateIfExists) = 0;
  virtual PVaskPropsList Add(const std::string& aKey, std::int32_t aValue, bool aUpdateIfExists) = 0;
  virtual PVaskPropsList Add(const std::string& aKey, bool aValue, bool aUpdateIfExists) = 0;
  virtual PVaskPropsList Add(const std::string& aKey, const std::string& aValue, TOnVaskPropChange aOnChangeHandler,
                             bool aUpdateIfExists) = 0;
  // Empty text properties of the keys not yet in the list, in their order: a model's layout, added at once.
  virtual void AddEmpty(const std::vector<std::string>& aKeys) = 0;
  // Without this a string literal would pick the Boolean variant.
  PVaskPropsList Add(const std::string& aKey, const char* aValue, bool aUpdateIfExists) {
    return Add(aKey, std::string(aValue), aUpdateIfExists);
  }

  virtual std::string Value(const std::string& aKey) const = 0;
  virtual std::string Value(const std::string& aKey, const std::string& aDefault) const = 0;
  virtual PVaskPropsBase Get(const std::string& aKey) const = 0;
  virtual PVaskPropsBase Get(std::int32_t aIndex) const = 0;  // empty when out of range
  virtual std::int32_t PropsCount() const = 0;
  // A count that grows with every change of the list's own properties: a value changed, a property added,
  // replaced or removed. Read before the values, it tells whether a text built from them is still current.
  virtual std::uint64_t Version() const = 0;
  // Calls aVisit with the key and value of every property, in list order, without copying them: the way to
  // write a whole list out. The list stays locked meanwhile, so aVisit must not touch it or its properties.
  virtual void VisitValues(TVaskFunctionRef<void(const std::string& key, const std::string& value)> aVisit) const = 0;
  // An absent key raises std::out_of_range.
  virtual PVaskPropsList Remove(const std::string& aKey) = 0;
  virtual PVaskPropsList Clear(bool aRecursive) = 0;
  virtual PVaskPropsList ClearChildren(bool aRecursive) = 0;

  virtual std::int32_t ChildCount() const = 0;
  virtual PVaskPropsList AddChild(const std::string& aName) = 0;  // returns the new child
  virtual PVaskPropsList AddChild(PVaskPropsList aChild) = 0;     // returns aChild
  virtual PVaskPropsList GetChild(const std::string& aName) const = 0;
  virtual PVaskPropsList GetChild(std::int32_t aIndex) const = 0;
  virtual PVaskPropsList RemoveChild(const std::string& aName) = 0;  // every child of that name
  virtual PVaskPropsList RemoveChild(std::int32_t aIndex) = 0;

  virtual PVaskPropsList Load(const std::string& aInput) = 0;
  virtual PVaskPropsList CopyFrom(PVaskPropsList aInput) = 0;

  virtual void SetOnPropChangeListener(TOnGroupVaskPropChange aListener) = 0;
  virtual void SetOnTransactionStartListener(TVaskPropsBasicEvent aListener) = 0;
  virtual void SetOnTransactionCommitListener(TVaskPropsBasicEvent aListener) = 0;
  virtual void SetOnSerializeRequestListener(TVaskPropsBasicEvent aListener) = 0;
  virtual void SetOnCopyFromListener(TVaskPropsBasicEvent aListener) = 0;

  virtual std::string Serialize(TVaskPropSerType aType) = 0;

  // The flag changes nothing else: changes are notified at once inside a transaction too, and there is no
  // nesting count.
  virtual void StartTransaction() = 0;
  virtual void CommitTransaction() = 0;
  virtual bool InTransaction() const = 0;
};

// One property. Its data-type code follows from the constructor and never changes.
//
// Locking: fCS guards fValue and fCallbacks. Listeners are called after fCS is released, on a copy of the
// listener list, so that a listener may set values again and a set from another thread cannot deadlock
// against a list that is updating this property. Two threads setting one property at once may therefore
// notify in either order; each call still carries the old and new value of its own change.
class TVaskProperty : public IVaskPropsBase {
 public:
  // Raises std::invalid_argument with VaskPropEmptyKeyMsg when aKey is empty.
  TVaskProperty(const std::string& aKey, const std::string& aValue, std::int8_t aDataType);
  TVaskProperty(const std::string& aKey, const std::string& aValue, TOnVaskPropChange aChangeListener);
  TVaskProperty(const std::string& aKey, std::int32_t aValue);
  TVaskProperty(const std::string& aKey, std::int64_t aValue);
  TVaskProperty(const std::string& aKey, bool aValue);

  std::int8_t GetType() const override { return fType; }
  std::int8_t GetDataType() const override { return fDataType; }
  std::string GetKey() const override { return fKey; }
  std::string GetValue() const override;
  void VisitValue(TVaskFunctionRef<void(const std::string&)> aVisit) const override;
  void SetValue(const std::string& aValue) override;
  void SetOnChangeListener(TOnVaskPropChange aListener) override;
  std::string Serialize(TVaskPropSerType aType) override;

  static std::string BoolText(bool aValue) { return aValue ? "-1" : "0"; }

 private:
  const std::string fKey;  // fixed at construction, read without the lock
  mutable std::mutex fCS;
  std::string fValue;                         // guarded by fCS
  std::vector<TOnVaskPropChange> fCallbacks;  // guarded by fCS
  const std::int8_t fType = 0;
  const std::int8_t fDataType;
};

// A named, ordered list of properties with child lists. Keys are unique within the list and compared
// exactly; child names need not be unique. Always owned by shared pointers (Create), because the
// forwarders it registers on its properties and children refer back to it weakly.
//
// Locking: fCS guards fList, fName and the five listener lists; fChildrenCS guards fChildren. No lock is
// held while a listener runs: each notification copies the listeners under the lock and calls them after
// releasing it. Locks nest only downwards: fCS, then fChildrenCS (Serialize, CopyFrom), then the lock of a
// property or child being registered on (forwarders). Nothing takes a parent's lock while holding its own.
class TVaskProperties : public IVaskPropsList, public std::enable_shared_from_this<TVaskProperties> {
  struct PrivateKey {};

 public:
  static std::shared_ptr<TVaskProperties> Create(const std::string& aName);
  TVaskProperties(PrivateKey, const std::string& aName);

  std::string GetName() const override;

  PVaskPropsList Add(PVaskPropsBase aProperty, bool aUpdateIfExists) override;
  PVaskPropsList Add(const std::string& aKey, const std::string& aValue, bool aUpdateIfExists) override;
  PVaskPropsList Add(const std::string& aKey, std::int32_t aValue, bool aUpdateIfExists) override;
  PVaskPropsList Add(const std::string& aKey, bool aValue, bool aUpdateIfExists) override;
  PVaskPropsList Add(const std::string& aKey, const std::string& aValue, TOnVaskPropChange aOnChangeHandler,
                     bool aUpdateIfExists) override;
  using IVaskPropsList::Add;
  void AddEmpty(const std::vector<std::string>& aKeys) override;

  std::string Value(const std::string& aKey) const override;
  std::string Value(const std::string& aKey, const std::string& aDefault) const override;
  PVaskPropsBase Get(const std::string& aKey) const override;
  PVaskPropsBase Get(std::int32_t aIndex) const override;
  std::int32_t PropsCount() const override;
  std::uint64_t Version() const override { return fVersion.load(std::memory_order_acquire); }
  void VisitValues(TVaskFunctionRef<void(const std::string& key, const std::string& value)> aVisit) const override;
  PVaskPropsList Remove(const std::string& aKey) override;
  PVaskPropsList Clear(bool aRecursive) override;
  PVaskPropsList ClearChildren(bool aRecursive) override;

  std::int32_t ChildCount() const override;
  PVaskPropsList AddChild(const std::string& aName) override;
  PVaskPropsList AddChild(PVaskPropsList aChild) override;
  PVaskPropsList GetChild(const std::string& aName) const override;
  PVaskPropsList GetChild(std::int32_t aIndex) const override;
  PVaskPropsList RemoveChild(const std::string& aName) override;
  PVaskPropsList RemoveChild(std::int32_t aIndex) override;

  PVaskPropsList Load(const std::string& aInput) override;
  PVaskPropsList CopyFrom(PVaskPropsList aInput) override;

  void SetOnPropChangeListener(TOnGroupVaskPropChange aListener) override;
  void SetOnTransactionStartListener(TVaskPropsBasicEvent aListener) override;
  void SetOnTransactionCommitListener(TVaskPropsBasicEvent aListener) override;
  void SetOnSerializeRequestListener(TVaskPropsBasicEvent aListener) override;
  void SetOnCopyFromListener(TVaskPropsBasicEvent aListener) override;

  std::string Serialize(TVaskPropSerType aType) override;

  void StartTransaction() override;
  void CommitTransaction() override;
  bool InTransaction() const override { return fInTransaction; }

  // Both raise std::out_of_range for a position outside the list.
  PVaskPropsBase GetItems(std::uint32_t aIndex) const;
  PVaskPropsList GetChildren(std::uint32_t aIndex) const;

  void ClearOnPropChangeListeners();
  void ClearOnTransactionStartListeners();
  void ClearOnTransactionCommitListeners();
  void ClearOnSerializeRequestListeners();
  void ClearOnCopyFromListeners();

 private:
  int IndexOfLocked(const std::string& aKey) const;
  void AppendLocked(PVaskPropsBase aProperty);
  // Builds fPositions anew once the list is longer than a scan is cheap, drops it otherwise.
  void ReindexLocked();
  void RegisterChildForwarder(IVaskPropsList& aChild);
  // Calls the group listeners; the first one that raises ends this notification.
  // aListName null: this list's own name (a change of one of its own properties).
  void NotifyGroup(const std::string* aListName, const std::string& aKey, const std::string& aOld,
                   const std::string& aNew);
  using BasicListeners = std::vector<TVaskPropsBasicEvent>;
  // Appends a listener unless it is empty or registered already.
  template <class TListener>
  void Register(std::vector<TListener> TVaskProperties::*aList, TListener aListener);
  template <class TListener>
  void ClearListeners(std::vector<TListener> TVaskProperties::*aList);
  // Calls the listeners of one basic event; errors reach the caller.
  void FireBasic(BasicListeners TVaskProperties::*aListeners);
  // Appends the property made by aMake when the key is absent, else sets aText when aUpdateIfExists.
  PVaskPropsList AddByKey(const std::string& aKey, const std::string& aText,
                          const std::function<PVaskPropsBase()>& aMake, const TOnVaskPropChange& aHandler,
                          bool aUpdateIfExists);
  PVaskPropsList Self() { return shared_from_this(); }
  void Changed() { fVersion.fetch_add(1, std::memory_order_acq_rel); }

  mutable std::recursive_mutex fCS;
  mutable std::recursive_mutex fChildrenCS;
  std::string fName;  // guarded by fCS
  std::atomic<bool> fInTransaction = false;
  std::atomic<std::uint64_t> fVersion = 0;  // bumped after the change it counts
  std::vector<PVaskPropsList> fChildren;    // guarded by fChildrenCS
  std::vector<PVaskPropsBase> fList;        // guarded by fCS
  std::vector<std::string> fKeys;           // guarded by fCS; fList[i]'s key, so that a lookup copies no key
  // Guarded by fCS: each key's position, kept only for a list longer than ScanLimit (a body with thousands of
  // members would otherwise cost a scan per member); a model's few dozen keys are scanned.
  std::unordered_map<std::string, int> fPositions;
  static constexpr std::size_t ScanLimit = 64;
  TOnVaskPropChange fForwarder;  // guarded by fCS; tells this list's group listeners of a change
  std::vector<TOnGroupVaskPropChange> fOnGroupPropChangeListeners;  // guarded by fCS
  std::vector<TVaskPropsBasicEvent> fOnTransStartListeners;         // guarded by fCS
  std::vector<TVaskPropsBasicEvent> fOnTransCommitListeners;        // guarded by fCS
  std::vector<TVaskPropsBasicEvent> fOnSerializeRequestListeners;   // guarded by fCS
  std::vector<TVaskPropsBasicEvent> fOnCopyFromListeners;           // guarded by fCS
};
