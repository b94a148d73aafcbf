#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/Base.h"
#include "framework/Classes.CommResponse.h"
#include "framework/Classes.RouterRequest.h"
#include "framework/Models.Base.h"
#include "framework/SharedRecursiveMutex.h"

class TFbQuery;
class TVaskKestroDatabase;
class TVaskKestroModelPropsDirectory;

// A listener: one method of one object, called with the affected model. Two are equal when both the object
// and the method are, so attaching the same method of the same object twice keeps one entry.
class TNotifyEvent {
 public:
  template <auto Method, class C>
  static TNotifyEvent Of(C& aObject) {
    return TNotifyEvent(&aObject, &Call<Method, C>);
  }

  void operator()(TVaskKestroModel& aSender) const { fCall(fObject, aSender); }
  bool operator==(const TNotifyEvent&) const = default;

 private:
  using CallFn = void (*)(void*, TVaskKestroModel&);
  TNotifyEvent(void* aObject, CallFn aCall) : fObject(aObject), fCall(aCall) {}

  template <auto Method, class C>
  static void Call(void* aObject, TVaskKestroModel& aSender) {
    (static_cast<C*>(aObject)->*Method)(aSender);
  }

  void* fObject;
  CallFn fCall;
};

// One kind of item listeners. Controllers and users attach and detach at run time while other threads notify,
// so calls run on a copy of the list, outside its lock.
//
// The owner of a listener stays alive while it is called because Detach waits until no other thread is inside
// a call of that entry: an owner detaches before it is destroyed, and a listener may detach itself (its own
// thread is not waited for). Do not detach while holding a lock that a running listener may wait for.
//
// Locking: fLock guards fEntries and every entry's fields; it is never held during a call.
class TVaskKestroListenerList {
 public:
  // Appends the listener unless an equal one is there.
  void Attach(const TNotifyEvent& aListener);
  // Removes the first equal entry, if any, and waits for its calls on other threads to end.
  void Detach(const TNotifyEvent& aListener);
  // Calls every entry in list order on this thread; an exception of a listener ends the round and propagates.
  void Notify(TVaskKestroModel& aSender);
  std::size_t Count() const;

 private:
  struct TEntry {
    explicit TEntry(const TNotifyEvent& aEvent) : event(aEvent) {}
    TNotifyEvent event;
    bool attached = true;
    std::vector<std::thread::id> running;  // threads inside a call of this entry
  };

  mutable std::mutex fLock;
  std::condition_variable fCallEnded;
  std::vector<std::shared_ptr<TEntry>> fEntries;  // guarded by fLock
};

// The in-memory list of one resource's models, loaded from its table right after construction, answering the
// router's requests: GET from memory (filtered, windowed, optionally from a response cache), PUT as update or
// creation in the database, DELETE as deletion in the database. Concrete collections pass their model name
// and model class, implement LoadItems and override single operations; they are built through New, which runs
// the loading once the most-derived constructor has set its fields.
//
// The collection reads the model-properties directory and the database from the container's slots.
//
// Every statement takes its values as bound parameters; table and column names come only from the directory.
//
// Models are held through shared_ptr: an update that found a model under the item lock keeps using it after
// the lock is released, and a concurrent deletion must not free it meanwhile.
//
// Locking: fItemsCS (many readers or one writer, re-entrant) guards fItems and the consistency of the models'
// properties: GET, Serialize, ItemsCrossSection, Items, Count and Find share it, so that concurrent requests do
// not wait for each other; everything else takes it exclusively. A thread that holds it only for reading never
// asks for it for writing (models serialise without changing their collection).
// fIndexCS guards the filter index; only the models' property lists are read under it. fCachingCS guards the
// response cache; nothing else is taken while it is held, and the
// collection's own operations take it only after releasing fItemsCS (a GET answers from the cache without
// the item lock). Each listener list has its own lock (TVaskKestroListenerList), likewise a leaf.
// Listeners run on the thread that made the change, with the caller's locks held (a deletion holds fItemsCS
// across its statement, so that readers never see a record the table has lost). Lock order: LockOrder.h.
class TVaskKestroBaseCollection : public TVaskKestroBase {
 public:
  ~TVaskKestroBaseCollection() override;
  TVaskKestroBaseCollection(const TVaskKestroBaseCollection&) = delete;
  TVaskKestroBaseCollection& operator=(const TVaskKestroBaseCollection&) = delete;

  // Constructs a T and loads it (AfterConstruction). Errors of the loading propagate.
  template <class T, class... Args>
  static std::unique_ptr<T> New(Args&&... aArgs) {
    static_assert(std::is_base_of_v<TVaskKestroBaseCollection, T>);
    auto collection = std::make_unique<T>(std::forward<Args>(aArgs)...);
    static_cast<TVaskKestroBaseCollection&>(*collection).AfterConstruction();
    return collection;
  }

  // The router's entry: GET through the response cache, PUT, DELETE; any other type 400. A response whose
  // Cached flag is set is also held by the cache; nobody may change it.
  PVaskKestroSharedResponse ProcessRouterRequest(const TVaskKestroRouterRequest& aRequest);

  // The items of the request's window that pass its filters, in list order. Call with the item lock held and
  // use the models only while it is held.
  std::vector<TVaskKestroModel*> ItemsCrossSection(const TVaskKestroRouterRequest& aRequest) const;
  // Tells the before-delete listeners, then removes the model (no statement, no UnsetBindings). Out of range:
  // nothing. The model leaves the list also when a listener raises; the error then propagates.
  void DeleteItem(int aIndex);

  // Exclusive like the write lock: callers change the collection under it too (a listener that lists a new
  // model, for one). Only the collection's own reading operations share the lock.
  void CollectionBeginRead() const { fItemsCS.lock(); }
  // The same lock, released when the result goes out of scope (also when the reading raises).
  [[nodiscard]] std::unique_lock<TVaskSharedRecursiveMutex> CollectionReadLock() const {
    return std::unique_lock(fItemsCS);
  }
  void CollectionEndRead() const { fItemsCS.unlock(); }
  void CollectionBeginWrite() const { fItemsCS.lock(); }
  void CollectionEndWrite() const { fItemsCS.unlock(); }

  void AttachOnNewItemListener(const TNotifyEvent& aListener) { fListenersOnNewItem.Attach(aListener); }
  void AttachBeforeUpdateItemListener(const TNotifyEvent& aListener) { fListenersBeforeUpdateItem.Attach(aListener); }
  void AttachAfterUpdateItemListener(const TNotifyEvent& aListener) { fListenersAfterUpdateItem.Attach(aListener); }
  void AttachBeforeDeleteItemListener(const TNotifyEvent& aListener) { fListenersBeforeDeleteItem.Attach(aListener); }
  void DeatachOnNewItemListener(const TNotifyEvent& aListener) { fListenersOnNewItem.Detach(aListener); }
  void DeatachBeforeUpdateItemListener(const TNotifyEvent& aListener) { fListenersBeforeUpdateItem.Detach(aListener); }
  void DeatachAfterUpdateItemListener(const TNotifyEvent& aListener) { fListenersAfterUpdateItem.Detach(aListener); }
  void DeatachBeforeDeleteItemListener(const TNotifyEvent& aListener) { fListenersBeforeDeleteItem.Detach(aListener); }

  // Once every collection exists, and before teardown: the same of every item, in list order. Overrides call
  // the base first, then attach or detach their listeners on other collections.
  virtual void SetBindings();
  virtual void UnsetBindings();

  // {"<model>s":[...every item's JSON...]}; an empty collection gives {}. aTimeOffset is not passed on.
  std::string Serialize(int aTimeOffset) const override;
  // Not offered by collections: raises std::logic_error.
  std::string Serialize(const std::vector<std::string>& aFilter) const override;

  // The model at that position (call with the item lock held); null out of range.
  TVaskKestroModel* Items(int aIndex) const;
  // The first model whose property has exactly that text, kept alive for the caller; null when there is none.
  std::shared_ptr<TVaskKestroModel> Find(const std::string& aPropName, const std::string& aPropValue) const;
  int Count() const;
  const std::string& Model() const { return fModelResponsibleFor; }
  // A GET of this request is answered from the items in memory, without a statement or a device request.
  bool AnswersFromMemory(const TVaskKestroRouterRequest& aRequest) const;
  // Such an answer costs little: the items are few, the filters pick some of them, or the answer is cached.
  // Building the whole answer of thousands of items takes tens of milliseconds, for which an I/O thread would
  // keep every other answer waiting.
  bool AnswersCheaply(const TVaskKestroRouterRequest& aRequest) const;
  static constexpr int CheapAnswerItems = 1000;
  // The request is long work (many rows read or deleted, seconds to minutes): it runs apart from the short ones.
  virtual bool LongWork(const TVaskKestroRouterRequest& aRequest) const;

  // Drops every cached response; every change of the items does this. Subclasses that change fItems or a
  // model's values themselves call it after the change.
  void ClearResponseCache();
  std::size_t CachedResponseCountForTest() const;

 protected:
  TVaskKestroBaseCollection(std::string aModelName, TVaskKestroModelClass aModel);

  virtual PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData);
  // The statement of ProcessUPDATERequest alone: the row takes the members, the model in memory is left as it is
  // and no listener hears of it (a model that has changed on since aData was taken of it must not be set back).
  // 200 without a body, 404 when no row has that key; errors as ProcessUPDATERequest answers them.
  PVaskKestroCommResponse StoreRow(const nlohmann::ordered_json& aData);
  // aData may hold "_timezone" (minutes) from a PUT; it has no column and is not written.
  virtual PVaskKestroCommResponse ProcessNEWRequest(const nlohmann::ordered_json& aData);
  // A new record's members as names and texts, in order.
  using TMembers = std::vector<std::pair<std::string, std::string>>;
  // What the base ProcessNEWRequest does with a JSON object of these string members: the same checks, statement,
  // re-read, listeners and answer.
  PVaskKestroCommResponse ProcessNEWMembers(const TMembers& aMembers);
  virtual PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest);
  virtual PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest);
  // The creation half of a PUT whose body names no existing record: a new record with the request's time zone.
  virtual PVaskKestroCommResponse ProcessPUTCreation(nlohmann::ordered_json& aData,
                                                     const TVaskKestroRouterRequest& aRequest);
  virtual PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest);
  // The statements of a deletion, on the deletion's query: the row whose primary key has that text.
  virtual void DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText);
  // The memory half of a deletion whose row is gone, under the item lock: the model leaves memory, whatever its
  // listeners or its unbinding raise; nothing when another deletion took it out meanwhile.
  void ForgetDeletedLocked(const std::shared_ptr<TVaskKestroModel>& aModel);
  // The memory half of a creation whose row is stored: the model joins the list, then the on-new listeners hear of
  // it. A subclass whose listeners keep lists of their own holds those lists' locks around it.
  virtual void ListNew(const std::shared_ptr<TVaskKestroModel>& aCreated);
  // Fills fItems from the database; runs once, from AfterConstruction.
  virtual void LoadItems() = 0;

  void NotifyOnNewItem(TVaskKestroModel& aModel) { fListenersOnNewItem.Notify(aModel); }
  void NotifyBeforeUpdateItem(TVaskKestroModel& aModel) { fListenersBeforeUpdateItem.Notify(aModel); }
  void NotifyAfterUpdateItem(TVaskKestroModel& aModel) { fListenersAfterUpdateItem.Notify(aModel); }
  void NotifyBeforeDeleteItem(TVaskKestroModel& aModel) { fListenersBeforeDeleteItem.Notify(aModel); }

  // Whether some item's property aPropName has exactly the text aPropValue.
  bool ItemExists(const std::string& aPropName, const std::string& aPropValue) const;
  // Whether aData (an object) has every required member of the model; the placeholder "dummy" requires none.
  bool HasRequiredProps(const nlohmann::ordered_json& aData) const;
  bool HasRequiredProps(const TMembers& aMembers) const;
  bool HasPrimaryKey(const nlohmann::ordered_json& aData) const;

  // Replaces the items with one model per row of the open query, in row order (under the item lock).
  void LoadItemsFromQuery(TFbQuery& aQuery);
  // The same with the rows of a statement of its own.
  void LoadItemsFromSQL(const std::string& aSQL);
  // The in-memory half of an update: the item whose primary key has the text aKeyText takes every member of
  // aData, between the before-update and after-update listeners; 200 with its JSON, 404 when there is none.
  PVaskKestroCommResponse ApplyUpdate(const nlohmann::ordered_json& aData, const std::string& aKeyText);
  PVaskKestroCommResponse ApplyUpdate(const TMembers& aMembers, const std::string& aKeyText);
  // The base ProcessUPDATERequest in four steps, for a subclass that holds locks of its own across some of them:
  // PrepareUpdate reads the body (work that grows with it) and answers a refusal, else null; ExecuteUpdate runs
  // the statement, and tells whether a row had the key (the stored members take the row's texts);
  // ApplyStoredUpdate gives the item the stored members between the update listeners; FinishUpdate gives it the
  // members without a column (a body may hold thousands) and answers.
  struct TPreparedUpdate {
    TMembers members;
    std::string keyText;
    std::vector<std::size_t> written;  // positions in members of the stored ones
    std::string sql;
    std::shared_ptr<TVaskKestroModel> found;  // set by ApplyStoredUpdate
  };
  PVaskKestroCommResponse PrepareUpdate(const nlohmann::ordered_json& aData, TPreparedUpdate& aUpdate);
  bool ExecuteUpdate(TPreparedUpdate& aUpdate);
  void ApplyStoredUpdate(TPreparedUpdate& aUpdate);
  PVaskKestroCommResponse FinishUpdate(TPreparedUpdate& aUpdate);
  // The members of a JSON object as names and texts, in order; raises, before anything changes, for a member
  // without a text form or with an empty name.
  static TMembers MembersOf(const nlohmann::ordered_json& aData);
  // The answer to an error of a write: 409 with the reason for rows another transaction holds past the lock wait;
  // 409 for a duplicate key (when aDuplicateIs409), 403 with the message for
  // the database's refusal "E_SU_USER" (when aRefusalIs403), else 400 with the message.
  static PVaskKestroCommResponse ErrorResponse(const std::exception& aError, bool aDuplicateIs409, bool aRefusalIs403);
  TVaskKestroModelPropsDirectory& Directory() const;
  TVaskKestroDatabase& Database() const;

  std::string fModelResponsibleFor;
  TVaskKestroModelClass fModel;
  // False for collections whose rows are not kept in memory: a created model is announced and dropped.
  bool fInMemoryBufferedCollection = true;
  // New models go to the front of the list.
  bool fInsertOnTop = false;
  // False for collections whose answers change without a change of their items (reports of stored readings,
  // the periodic system information, the monitoring layout with the items' latest readings): their GET answers
  // are never cached.
  bool fCacheResponses = true;
  // Properties whose filters "name=value" a GET answers from an index rather than by testing every item: for
  // models whose TestHit is the base's. Set by the constructor.
  std::vector<std::string> fIndexedProps;
  std::vector<std::shared_ptr<TVaskKestroModel>> fItems;  // guarded by fItemsCS
  mutable TVaskSharedRecursiveMutex fItemsCS;

  // With fItemsCS held exclusively, after a change of fItems or of an indexed property (the base's own changes
  // do it). The latest readings change nothing indexed, so they leave the index as it is.
  void ItemsChangedLocked() { ++fItemsVersion; }

 private:
  void AfterConstruction();
  // The list positions of the items of one value of each indexed property, for one state of fItems.
  struct TItemIndex {
    std::uint64_t version = 0;
    std::vector<std::unordered_map<std::string, std::vector<int>>> byProp;  // by fIndexedProps' order
  };
  // The positions, in list order, of the only items that can pass aFilters, when one of them is "name=value"
  // of an indexed property; null otherwise. Call with fItemsCS held.
  std::shared_ptr<const std::vector<int>> IndexedCandidatesLocked(const TVaskKestroFilters& aFilters) const;
  // The item whose primary key has the text aKeyText, or null.
  std::shared_ptr<TVaskKestroModel> FindByKeyText(const std::string& aKeyText);
  // aSet changes aModel under the item lock, between the before-update and after-update listeners.
  void UpdateBetweenListeners(TVaskKestroModel& aModel, const std::function<void()>& aSet);
  // Whether the model's property has a column that a statement writes.
  bool Writable(const std::string& aPropName) const;
  // The INSERT of the members with writable columns, the re-read, the list and the on-new listeners.
  PVaskKestroCommResponse InsertNew(const TMembers& aParams);
  PVaskKestroSharedResponse FindCachedResponse(const std::string& aKey, std::uint64_t& aGeneration) const;
  void CacheResponse(const std::string& aKey, std::uint64_t aGeneration, const PVaskKestroSharedResponse& aResponse);

  mutable std::mutex fCachingCS;
  std::map<std::string, PVaskKestroSharedResponse> fCachedRequestResponses;  // guarded by fCachingCS
  std::deque<std::string> fCacheOrder;                                       // guarded by fCachingCS; oldest first
  // Counts the clearings, so that a GET built before a change does not store its stale answer after it.
  std::uint64_t fCacheGeneration = 0;  // guarded by fCachingCS

  // Counts the changes of the items, so that the index knows when it is out of date.
  std::uint64_t fItemsVersion = 0;  // guarded by fItemsCS
  mutable std::mutex fIndexCS;
  mutable std::shared_ptr<const TItemIndex> fIndex;  // guarded by fIndexCS
  // The size of one item's JSON in the last answer of a GET, to reserve the next answer's buffer at once.
  std::atomic<std::size_t> fItemSizeHint{0};

  TVaskKestroListenerList fListenersOnNewItem;
  TVaskKestroListenerList fListenersBeforeUpdateItem;
  TVaskKestroListenerList fListenersAfterUpdateItem;
  TVaskKestroListenerList fListenersBeforeDeleteItem;
};
