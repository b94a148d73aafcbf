/*
 * Keeps the records of one model in memory in step with their database table and answers the
 * router's GET, PUT and DELETE requests for them. Reads select from fItems under fItemsCS, helped
 * by a filter index built on demand and a cache of finished answers. Router writes change the
 * table first, then the list, and tell the listeners. A change of the list calls
 * ItemsChangedLocked under the lock and ClearResponseCache after it, so neither the index nor the
 * cache outlives the state it was made from. The model-properties directory supplies the table,
 * column and key names for the SQL.
 */
#include "framework/Collections.Base.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.FailureStatus.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/JsonWriter.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

// The key of a text in the filter index: equal keys exactly when TestHit's "=" holds between the texts (as
// integers when both read as such and neither is -1, else as texts).
std::string IndexKey(std::string_view aText) {
  // The prefix keeps the two kinds of key apart: "7" becomes "#7", while the text "#7" becomes
  // "=#7". The number -1 takes the text form, so "-1" becomes "=-1".
  const auto number = ParseInt32(aText, true);
  if (number && *number != -1) return "#" + std::to_string(*number);
  return "=" + std::string(aText);
}

std::string Join(const std::vector<std::string>& aParts) {
  std::string result;
  for (const auto& part : aParts) {
    // The separator depends on the text gathered so far, so a leading empty part would add no
    // comma: {"A", "B"} gives "A, B", but {"", "B"} gives just "B".
    if (!result.empty()) result += ", ";
    result += part;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Listener lists

void TVaskKestroListenerList::Attach(const TNotifyEvent& aListener) {
  std::lock_guard lock(fLock);
  // A listener attached twice is still listed once: it is called once a round, and a single Detach
  // removes it.
  for (const auto& entry : fEntries)
    if (entry->event == aListener) return;
  fEntries.push_back(std::make_shared<TEntry>(aListener));
}

// Once this returns, no other thread is inside the listener, so the caller may free what the
// listener uses. The caller must not hold a lock that a running listener needs, or the wait below
// would not end.
void TVaskKestroListenerList::Detach(const TNotifyEvent& aListener) {
  std::unique_lock lock(fLock);
  const auto it = std::find_if(fEntries.begin(), fEntries.end(),
                               [&](const std::shared_ptr<TEntry>& entry) { return entry->event == aListener; });
  if (it == fEntries.end()) return;
  // This copy keeps the entry alive after the erase; its running list is still needed for the
  // wait.
  const std::shared_ptr<TEntry> entry = *it;
  fEntries.erase(it);
  // Rounds that copied the list before the erase still hold this entry; the flag makes them skip
  // it.
  entry->attached = false;
  const auto self = std::this_thread::get_id();
  // The wait gives up fLock, which an ending call needs to take itself off the running list. Calls
  // on this thread do not count, so a listener can detach itself from within its own call without
  // waiting for itself.
  fCallEnded.wait(lock, [&] {
    return std::all_of(entry->running.begin(), entry->running.end(), [&](auto id) { return id == self; });
  });
}

void TVaskKestroListenerList::Notify(TVaskKestroModel& aSender) {
  std::vector<std::shared_ptr<TEntry>> entries;
  {
    // The round works on a copy, so listeners run without fLock and may attach or detach others.
    // One attached during the round is first called in the next.
    std::lock_guard lock(fLock);
    entries = fEntries;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& entry : entries) {
    {
      std::lock_guard lock(fLock);
      if (!entry->attached) continue;  // detached by an earlier listener of this round
      // Entered under the same lock as the check of attached: a Detach on another thread either
      // comes first and prevents the call, or sees it here and waits for it.
      entry->running.push_back(self);
    }
    // The destructor ends the call also when the listener throws. The exception then leaves
    // Notify, and the later listeners of this round are not called.
    struct TCallEnd {
      TVaskKestroListenerList& list;
      TEntry& entry;
      std::thread::id self;
      ~TCallEnd() {
        std::lock_guard lock(list.fLock);
        // Removes one occurrence only: a listener that triggers another round on the same thread
        // has this id in the list twice, and the outer call is still running.
        entry.running.erase(std::find(entry.running.begin(), entry.running.end(), self));
        list.fCallEnded.notify_all();
      }
    } end{*this, *entry, self};
    entry->event(aSender);
  }
}

std::size_t TVaskKestroListenerList::Count() const {
  std::lock_guard lock(fLock);
  return fEntries.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Construction, loading, bindings

TVaskKestroBaseCollection::TVaskKestroBaseCollection(std::string aModelName, TVaskKestroModelClass aModel)
    : fModelResponsibleFor(std::move(aModelName)), fModel(aModel) {}

TVaskKestroBaseCollection::~TVaskKestroBaseCollection() = default;

// The model created here is dropped at once; it is made for the registration alone. A collection
// without a model class skips that and goes straight to loading.
void TVaskKestroBaseCollection::AfterConstruction() {
  // Registers the model's layout before anything reads it.
  if (fModel) fModel.Create(Directory());
  LoadItems();
}

TVaskKestroModelPropsDirectory& TVaskKestroBaseCollection::Directory() const {
  // Throws rather than returning null, so callers use the reference unchecked. The registry's slot
  // owns the object, so the reference must not be kept beyond the slot's content.
  if (!TVaskKestroServiceRegistry::ModelPropsDirectory)
    throw std::logic_error("The model-properties directory is missing");
  return *TVaskKestroServiceRegistry::ModelPropsDirectory;
}

TVaskKestroDatabase& TVaskKestroBaseCollection::Database() const {
  if (!TVaskKestroServiceRegistry::Database) throw std::runtime_error("The database is not available");
  return *TVaskKestroServiceRegistry::Database;
}

// Expects an opened query and reads from its current row to the end. The new list is built aside
// and put in place as a whole, so a row that fails to deserialize leaves the old items untouched.
void TVaskKestroBaseCollection::LoadItemsFromQuery(TFbQuery& aQuery) {
  std::vector<std::shared_ptr<TVaskKestroModel>> items;
  for (; !aQuery.Eof(); aQuery.Next()) {
    std::shared_ptr<TVaskKestroModel> model = fModel.Create(Directory());
    model->Deserialize(&aQuery);
    items.push_back(std::move(model));
  }
  {
    std::lock_guard lock(fItemsCS);
    // The list lets go of the old models here. Holders of a shared_ptr keep theirs, but a plain
    // pointer from Items may dangle from now on.
    fItems = std::move(items);
    ItemsChangedLocked();
  }
  ClearResponseCache();
}

void TVaskKestroBaseCollection::LoadItemsFromSQL(const std::string& aSQL) {
  auto query = Database().CreateQuery();
  query->SetSQL(aSQL);
  query->Open();
  LoadItemsFromQuery(*query);
}

void TVaskKestroBaseCollection::SetBindings() {
  // The exclusive lock keeps other threads from changing the list while the models bind. A model
  // that throws ends the loop and leaves those after it unbound.
  std::lock_guard lock(fItemsCS);
  for (const auto& item : fItems) item->SetBindings();
}

void TVaskKestroBaseCollection::UnsetBindings() {
  std::lock_guard lock(fItemsCS);
  for (const auto& item : fItems) item->UnsetBindings();
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

TVaskKestroModel* TVaskKestroBaseCollection::Items(int aIndex) const {
  // A position outside the list gives null. The plain pointer does not keep its model alive; use
  // Find where the model may be removed meanwhile.
  std::shared_lock lock(fItemsCS);
  if (aIndex < 0 || aIndex >= static_cast<int>(fItems.size())) return nullptr;
  return fItems[aIndex].get();
}

std::shared_ptr<TVaskKestroModel> TVaskKestroBaseCollection::Find(const std::string& aPropName,
                                                                  const std::string& aPropValue) const {
  // Searches in list order and compares texts exactly: "02" does not find a value "2", unlike an
  // "=" filter, which compares integers as numbers. The shared_ptr keeps the result alive after
  // its removal from the list.
  std::shared_lock lock(fItemsCS);
  const auto it = std::find_if(fItems.begin(), fItems.end(),
                               [&](const auto& item) { return item->GetPropValue(aPropName) == aPropValue; });
  return it == fItems.end() ? nullptr : *it;
}

int TVaskKestroBaseCollection::Count() const {
  std::shared_lock lock(fItemsCS);
  return static_cast<int>(fItems.size());
}

bool TVaskKestroBaseCollection::ItemExists(const std::string& aPropName, const std::string& aPropValue) const {
  return Find(aPropName, aPropValue) != nullptr;
}

bool TVaskKestroBaseCollection::HasRequiredProps(const nlohmann::ordered_json& aData) const {
  if (!aData.is_object()) return false;
  // Only the presence of a name counts, not its value: {"name": null} satisfies a required "name".
  // The placeholder entry stands for no property and is passed over.
  for (const std::string& name : Directory().GetRequiredProps(fModelResponsibleFor))
    if (name != ModelPropsPlaceholder && !aData.contains(name)) return false;
  return true;
}

bool TVaskKestroBaseCollection::HasRequiredProps(const TMembers& aMembers) const {
  for (const std::string& name : Directory().GetRequiredProps(fModelResponsibleFor))
    if (name != ModelPropsPlaceholder &&
        std::none_of(aMembers.begin(), aMembers.end(), [&](const auto& member) { return member.first == name; }))
      return false;
  return true;
}

bool TVaskKestroBaseCollection::HasPrimaryKey(const nlohmann::ordered_json& aData) const {
  return aData.is_object() && aData.contains(Directory().GetPrimaryKey(fModelResponsibleFor));
}

// The limit is an exclusive end position in list order, not a count; an offset at or beyond that end starts
// the window at 0.
std::vector<TVaskKestroModel*> TVaskKestroBaseCollection::ItemsCrossSection(
    const TVaskKestroRouterRequest& aRequest) const {
  std::shared_lock lock(fItemsCS);
  const int count = static_cast<int>(fItems.size());
  // With 10 items, limit 5 and offset 2 select positions 2 to 4; limit 5 and offset 7 select 0 to
  // 4; limit 20 or -1 runs to the end of the list. The window is cut before filtering, so filters
  // can leave fewer items than it spans.
  const int end = aRequest.Limit() >= 0 && aRequest.Limit() <= count ? aRequest.Limit() : count;
  const int start = aRequest.Offset() >= 0 && aRequest.Offset() < end ? aRequest.Offset() : 0;
  const TVaskKestroFilters& filters = aRequest.Conditions();
  std::vector<TVaskKestroModel*> result;
  if (const auto candidates = IndexedCandidatesLocked(filters)) {
    // The index covers one "=" filter, so TestHit still checks them all. Candidates are in
    // ascending position, which gives the same order as the full scan below.
    for (const int i : *candidates)
      if (i >= start && i < end && fItems[i]->TestHit(filters)) result.push_back(fItems[i].get());
    return result;
  }
  for (int i = start; i < end; ++i)
    if (fItems[i]->TestHit(filters)) result.push_back(fItems[i].get());
  return result;
}

// Null means the index cannot help and the caller must scan; a pointer to an empty list means that
// no item matches. The caller holds fItemsCS, as both fItems and fItemsVersion are read here and
// the positions returned fit only the present list.
std::shared_ptr<const std::vector<int>> TVaskKestroBaseCollection::IndexedCandidatesLocked(
    const TVaskKestroFilters& aFilters) const {
  if (fIndexedProps.empty()) return nullptr;
  // The first filter that names an indexed property with "=".
  std::size_t prop = 0;
  std::string key;
  const auto indexed = std::find_if(aFilters.begin(), aFilters.end(), [&](const TVaskKestroFilter& filter) {
    if (filter.Operator() != TVaskKestroFilter::TOperator::foEqual) return false;
    const auto name = std::find(fIndexedProps.begin(), fIndexedProps.end(), filter.PropName());
    if (name == fIndexedProps.end()) return false;
    // Set only for the filter that is accepted; find_if stops there, so prop and key both belong
    // to it.
    prop = static_cast<std::size_t>(name - fIndexedProps.begin());
    key = IndexKey(filter.Value());
    return true;
  });
  if (indexed == aFilters.end()) return nullptr;

  std::shared_ptr<const TItemIndex> index;
  {
    std::lock_guard lock(fIndexCS);
    // An index of another version holds positions of an earlier list, which could name the wrong
    // item or none, so it is not used.
    if (fIndex && fIndex->version == fItemsVersion) index = fIndex;
  }
  if (!index) {
    // Built outside fIndexCS: the readers that hold fItemsCS keep the list as it is meanwhile.
    auto built = std::make_shared<TItemIndex>();
    // Several readers may build at the same time; they see the same list, so their indexes are
    // equal and it does not matter whose stays in fIndex.
    built->version = fItemsVersion;
    built->byProp.resize(fIndexedProps.size());
    // Values "2", "x", "2" at positions 0 to 2 give "#2" the list 0, 2 and "=x" the list 1. An
    // item for which FindPropValue gives nothing gets no entry for that property.
    for (int i = 0; i < static_cast<int>(fItems.size()); ++i)
      for (std::size_t p = 0; p < fIndexedProps.size(); ++p)
        if (const auto value = fItems[i]->FindPropValue(fIndexedProps[p]))
          built->byProp[p][IndexKey(*value)].push_back(i);
    std::lock_guard lock(fIndexCS);
    fIndex = built;
    index = std::move(built);
  }
  static const std::vector<int> None;
  const auto& map = index->byProp[prop];
  const auto it = map.find(key);
  // The result points at one list but shares ownership of the whole index, so it stays valid when
  // another thread replaces fIndex. None serves keys without an entry, so the pointer is not null
  // then.
  return std::shared_ptr<const std::vector<int>>(index, it == map.end() ? &None : &it->second);
}

bool TVaskKestroBaseCollection::AnswersFromMemory(const TVaskKestroRouterRequest& aRequest) const {
  return fInMemoryBufferedCollection && aRequest.Type() == rrtGET && aRequest.ChildRequest() == nullptr;
}

bool TVaskKestroBaseCollection::AnswersCheaply(const TVaskKestroRouterRequest& aRequest) const {
  // A filtered request counts as cheap however many items it selects; an unfiltered one does so
  // for a short list or when its answer is already cached.
  if (!aRequest.Filters().empty() || Count() <= CheapAnswerItems) return true;
  std::uint64_t generation = 0;
  // The key must be formed exactly as in ProcessRouterRequest, or cached answers would not be
  // found. The generation is unused, as nothing is stored here.
  return FindCachedResponse(aRequest.URI() + "\n" + std::to_string(aRequest.TimeZone()), generation) != nullptr;
}

bool TVaskKestroBaseCollection::LongWork(const TVaskKestroRouterRequest&) const { return false; }

PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  // Held until the body is written, since ItemsCrossSection returns plain pointers that another
  // thread's deletion could free.
  std::shared_lock lock(fItemsCS);
  const auto& filters = aRequest.Filters();
  const bool byId =
      std::any_of(filters.begin(), filters.end(), [](const std::string& f) { return f.rfind("id=", 0) == 0; });
  const std::vector<TVaskKestroModel*> items = ItemsCrossSection(aRequest);
  // A request for a particular record that is not there is an error, an empty selection is not:
  // "id=5" without a match gives 404, "name=x" gives 204. The test above looks for the prefix
  // "id=", so "uid=5" does not count.
  if (items.empty()) return NewResponse(byId ? 404 : 204);
  std::string body;
  // Reserves the average item size of the last answer plus an eighth, to spare the string
  // regrowth: 40 items at a hint of 200 reserve 40 * 225 = 9000 bytes.
  body.reserve(items.size() * (fItemSizeHint + fItemSizeHint / 8));
  TVaskJsonWriter out(body);
  out.BeginArray();
  for (TVaskKestroModel* item : items) item->WriteJSON(out, aRequest.TimeZone());
  out.EndArray();
  // The items are not empty here, so the division is defined. The average includes brackets and
  // commas.
  fItemSizeHint = body.size() / items.size();
  return NewResponse(200, std::move(body));
}

std::string TVaskKestroBaseCollection::Serialize(int /*aTimeOffset*/) const {
  std::shared_lock lock(fItemsCS);
  // An empty collection gives a bare object, without the member that otherwise holds the array.
  // The time offset is ignored: items are written with offset 0.
  if (fItems.empty()) return "{}";
  std::string text;
  TVaskJsonWriter out(text);
  out.BeginObject();
  out.Key(fModelResponsibleFor + "s");
  out.BeginArray();
  for (const auto& item : fItems) item->WriteJSON(out, 0);
  out.EndArray();
  out.EndObject();
  return text;
}

std::string TVaskKestroBaseCollection::Serialize(const std::vector<std::string>& /*aFilter*/) const {
  throw std::logic_error("A collection has no filtered JSON form");
}

// ---------------------------------------------------------------------------------------------------------------
// Router entry and response cache

// Cached answers are keyed by the URI and the caller's time zone (time stamps are shifted by it). Only 200
// answers are kept, at most caching\size of them (the oldest goes first), and every change of the items
// drops them all.
PVaskKestroSharedResponse TVaskKestroBaseCollection::ProcessRouterRequest(const TVaskKestroRouterRequest& aRequest) {
  switch (aRequest.Type()) {
    case rrtGET: {
      const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
      // Read anew for each GET, so a changed setting takes effect with the next request. Without
      // settings nothing is cached.
      const bool caching =
          fCacheResponses && settings != nullptr && settings->CacheActive() && settings->CacheSize() > 0;
      if (!caching) return ProcessGETRequest(aRequest);
      // The time zone is written as a number, so the last newline splits the key unambiguously.
      const std::string key = aRequest.URI() + "\n" + std::to_string(aRequest.TimeZone());
      std::uint64_t generation = 0;
      // The lookup also notes the cache generation before the items are read. If a write clears
      // the cache while the answer is being made, CacheResponse sees another generation and does
      // not keep the outdated answer.
      if (auto hit = FindCachedResponse(key, generation)) return hit;
      PVaskKestroCommResponse response = ProcessGETRequest(aRequest);
      if (response->ResponseCode() != 200) return response;
      // Marked before it is shared, while this thread is its only holder. The first caller
      // therefore also receives a response marked as cached.
      response->SetCached(true);
      PVaskKestroSharedResponse shared = std::move(response);
      CacheResponse(key, generation, shared);
      return shared;
    }
    case rrtPUT: return ProcessPUTRequest(aRequest);
    case rrtDELETE: return ProcessDELETERequest(aRequest);
    default: return NewResponse(400);
  }
}

PVaskKestroSharedResponse TVaskKestroBaseCollection::FindCachedResponse(const std::string& aKey,
                                                                        std::uint64_t& aGeneration) const {
  std::lock_guard lock(fCachingCS);
  aGeneration = fCacheGeneration;
  const auto it = fCachedRequestResponses.find(aKey);
  return it == fCachedRequestResponses.end() ? nullptr : it->second;
}

void TVaskKestroBaseCollection::CacheResponse(const std::string& aKey, std::uint64_t aGeneration,
                                              const PVaskKestroSharedResponse& aResponse) {
  const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
  const std::size_t capacity = settings != nullptr ? settings->CacheSize() : 0;
  std::lock_guard lock(fCachingCS);
  // The answer may come from items that have changed since the lookup; it still goes to its
  // caller, but not into the cache.
  if (aGeneration != fCacheGeneration || capacity == 0) return;
  // Another thread may have stored the same key first. Returning here keeps each key in
  // fCacheOrder once, in step with the map.
  if (!fCachedRequestResponses.emplace(aKey, aResponse).second) return;
  fCacheOrder.push_back(aKey);
  // With capacity 2 and A, B stored, adding C drops A, even if A was just read: hits do not renew
  // an entry. The loop can drop several entries when the configured size has shrunk.
  while (fCacheOrder.size() > capacity) {
    fCachedRequestResponses.erase(fCacheOrder.front());
    fCacheOrder.pop_front();
  }
}

// Call it after the items have changed, not before: a GET starting in between would take the new
// generation and cache the old state.
void TVaskKestroBaseCollection::ClearResponseCache() {
  std::lock_guard lock(fCachingCS);
  ++fCacheGeneration;
  fCachedRequestResponses.clear();
  fCacheOrder.clear();
}

std::size_t TVaskKestroBaseCollection::CachedResponseCountForTest() const {
  std::lock_guard lock(fCachingCS);
  return fCachedRequestResponses.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Writes

PVaskKestroCommResponse TVaskKestroBaseCollection::ErrorResponse(const std::exception& aError, bool aDuplicateIs409,
                                                                 bool aRefusalIs403) {
  // The database being away is no fault of the request: the HTTP interface answers it (503). Called only from
  // a catch block, so the rethrow passes on the error being handled.
  if (FbUnavailable(aError)) throw;
  using F = TVaskKestroFailure;
  // A lock conflict gives 409 whatever the flags say. Its text tells it from a duplicate, whose
  // 409 has no body.
  if (ClassifyFailure(aError) == F::Locked)
    return NewResponse(409, std::string("Another transaction holds the rows this change needs and has not committed "
                                        "yet; nothing was changed: ") +
                                aError.what());
  // Updates select both classes, insertions only the duplicate and deletions only the refusal; one
  // not selected is passed as Other.
  const int code = FailureStatusCode(
      aError, {aDuplicateIs409 ? F::Duplicate : F::Other, aRefusalIs403 ? F::Refusal : F::Other}, 400);
  // A duplicate's answer has no body; the others carry the database's message.
  return code == 409 ? NewResponse(409) : NewResponse(code, aError.what());
}

PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) {
  // A PUT names its record in the body, never in the address.
  if (Trim(aRequest.Content()).empty() || !aRequest.Filters().empty() || !aRequest.Fields().empty() ||
      !aRequest.Sort().empty() || aRequest.Limit() != -1 || aRequest.Offset() != -1)
    return NewResponse(400);
  try {
    nlohmann::ordered_json data = ParseJsonBounded(aRequest.Content());
    if (!data.is_object() || data.empty()) return NewResponse(400);
    const std::string key = Directory().GetPrimaryKey(fModelResponsibleFor);
    const auto member = data.find(key);
    // A key that is listed makes the PUT an update; a missing or unlisted key makes it a creation.
    // With key "id" and record 7 listed, {"id": 7, "name": "x"} updates, {"id": 8, "name": "x"}
    // creates, and {"id": 7} alone gives 400, as it changes nothing.
    if (member != data.end() && ItemExists(key, JsonMemberText(*member))) {
      if (data.size() < 2) return NewResponse(400);
      return ProcessUPDATERequest(data);
    }
    return ProcessPUTCreation(data, aRequest);
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) throw;
    return NewResponse(400);
  }
}

PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessPUTCreation(nlohmann::ordered_json& aData,
                                                                      const TVaskKestroRouterRequest& aRequest) {
  // Added to the caller's object for the creation step. It reaches the INSERT only if Writable
  // accepts the name for this model.
  aData["_timezone"] = aRequest.TimeZone();
  return ProcessNEWRequest(aData);
}

// A refused update changes nothing: the whole body is read before the statement, and memory takes the values
// only after the table did, as the table holds them ("02" in an integer column is 2 there and here).
PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessUPDATERequest(const nlohmann::ordered_json& aData) {
  try {
    TPreparedUpdate update;
    if (PVaskKestroCommResponse refusal = PrepareUpdate(aData, update)) return refusal;
    ExecuteUpdate(update);
    ApplyStoredUpdate(update);
    return FinishUpdate(update);
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, true);
  }
}

// Changes the table alone: neither the model in memory nor its listeners learn of it. A key
// without a row gives 404.
PVaskKestroCommResponse TVaskKestroBaseCollection::StoreRow(const nlohmann::ordered_json& aData) {
  try {
    TPreparedUpdate update;
    if (PVaskKestroCommResponse refusal = PrepareUpdate(aData, update)) return refusal;
    return NewResponse(ExecuteUpdate(update) ? 200 : 404);
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, true);
  }
}

// Returns null when aUpdate is ready to execute, otherwise the response that refuses the request.
// It runs no statement.
PVaskKestroCommResponse TVaskKestroBaseCollection::PrepareUpdate(const nlohmann::ordered_json& aData,
                                                                 TPreparedUpdate& aUpdate) {
  if (!HasPrimaryKey(aData)) return NewResponse(404);
  auto& directory = Directory();
  const std::string& model = fModelResponsibleFor;
  const std::string key = directory.GetPrimaryKey(model);
  aUpdate.members = MembersOf(aData);
  aUpdate.keyText = JsonMemberText(aData.at(key));
  std::vector<std::string> assignments, columns;
  for (std::size_t i = 0; i < aUpdate.members.size(); ++i) {
    const std::string& name = aUpdate.members[i].first;
    // The key only selects the row and is not assigned. Members that are read-only or have no
    // column are left out of the statement without an error.
    if (name == key || !Writable(name)) continue;
    const std::string column = directory.GetDBField(model, name);
    assignments.push_back(column + " = :" + name);
    columns.push_back(column);
    // Remembers the position in members; written and the RETURNING columns share one order, which
    // ExecuteUpdate relies on to match them.
    aUpdate.written.push_back(i);
  }
  if (assignments.empty()) return NewResponse(400, "Nothing to update: no member of the body is stored");
  // For table T and the body {"id": 5, "name": "x", "zone": 2} this gives "UPDATE T SET NAME =
  // :name, ZONE = :zone WHERE ID = :id RETURNING NAME, ZONE", with written holding 1 and 2.
  aUpdate.sql = "UPDATE " + directory.GetDBTableName(model) + " SET " + Join(assignments) + " WHERE " +
                directory.GetDBField(model, key) + " = :" + key + " RETURNING " + Join(columns);
  return nullptr;
}

bool TVaskKestroBaseCollection::ExecuteUpdate(TPreparedUpdate& aUpdate) {
  const std::string key = Directory().GetPrimaryKey(fModelResponsibleFor);
  TMembers& members = aUpdate.members;
  auto query = Database().CreateQuery();
  query->SetSQL(aUpdate.sql);
  for (const std::size_t i : aUpdate.written) query->SetParam(members[i].first, members[i].second);
  // The key is the value looked for, bound also when it is not written.
  query->SetParam(key, aUpdate.keyText);
  query->Execute();
  // Without a row there are no returned values to read, so this check comes before the loop.
  if (query->RowsAffected() == 0) return false;
  // Replaces the request's texts with those the table now holds; a null column becomes an empty
  // text. With written 1 and 2, returned column 1 goes to members[2].
  for (std::size_t j = 0; j < aUpdate.written.size(); ++j)
    members[aUpdate.written[j]].second = query->IsNull(static_cast<int>(j)) ? "" : query->AsString(static_cast<int>(j));
  return true;
}

void TVaskKestroBaseCollection::ApplyStoredUpdate(TPreparedUpdate& aUpdate) {
  aUpdate.found = FindByKeyText(aUpdate.keyText);
  // The row may exist without a model in memory; found then stays null, and FinishUpdate answers
  // 404.
  if (!aUpdate.found) return;
  TVaskKestroModel& found = *aUpdate.found;
  UpdateBetweenListeners(found, [&] {
    for (const std::size_t i : aUpdate.written) found.SetPropValue(aUpdate.members[i].first, aUpdate.members[i].second);
  });
}

std::shared_ptr<TVaskKestroModel> TVaskKestroBaseCollection::FindByKeyText(const std::string& aKeyText) {
  const std::string key = Directory().GetPrimaryKey(fModelResponsibleFor);
  std::lock_guard lock(fItemsCS);
  const auto it =
      std::find_if(fItems.begin(), fItems.end(), [&](const auto& item) { return item->GetPropValue(key) == aKeyText; });
  return it == fItems.end() ? nullptr : *it;
}

// Listeners run outside the lock taken here, the first round with the old values, the second with
// the new. If the first round throws, aSet does not run. The cache is cleared before the second
// round, so a listener that asks for an answer gets the new state.
void TVaskKestroBaseCollection::UpdateBetweenListeners(TVaskKestroModel& aModel, const std::function<void()>& aSet) {
  NotifyBeforeUpdateItem(aModel);
  {
    std::lock_guard lock(fItemsCS);
    aSet();
    ItemsChangedLocked();
  }
  ClearResponseCache();
  NotifyAfterUpdateItem(aModel);
}

PVaskKestroCommResponse TVaskKestroBaseCollection::FinishUpdate(TPreparedUpdate& aUpdate) {
  if (!aUpdate.found) return NewResponse(404);
  // The whole body goes to the model, also members without a column: it may hold what the table does not. Set
  // under the model's own lock only; no filter index reads them (each indexed property has a column).
  std::vector<bool> stored(aUpdate.members.size());
  // Marks the members ApplyStoredUpdate has already set under the items lock. With three members
  // and written holding 1, the loop below sets members 0 and 2.
  for (const std::size_t i : aUpdate.written) stored[i] = true;
  for (std::size_t i = 0; i < aUpdate.members.size(); ++i)
    if (!stored[i]) aUpdate.found->SetPropValue(aUpdate.members[i].first, aUpdate.members[i].second);
  // Needed again: the members just set came after the clearing in UpdateBetweenListeners, and a
  // GET may have cached an answer without them.
  ClearResponseCache();
  return NewResponse(200, aUpdate.found->Serialize(0));
}

TVaskKestroBaseCollection::TMembers TVaskKestroBaseCollection::MembersOf(const nlohmann::ordered_json& aData) {
  if (!aData.is_object()) throw std::invalid_argument("A JSON object is expected");
  TMembers members;
  members.reserve(aData.size());
  for (const auto& [name, value] : aData.items()) {
    // One nameless member rejects the whole body, before a statement is run or a model changed.
    if (name.empty()) throw std::invalid_argument("Cannot create VaskProperty with an empty key!");
    members.emplace_back(name, JsonMemberText(value));
  }
  return members;
}

PVaskKestroCommResponse TVaskKestroBaseCollection::ApplyUpdate(const nlohmann::ordered_json& aData,
                                                               const std::string& aKeyText) {
  return ApplyUpdate(MembersOf(aData), aKeyText);
}

// Works on memory only and runs no statement of its own; the table is the caller's concern.
PVaskKestroCommResponse TVaskKestroBaseCollection::ApplyUpdate(const TMembers& aMembers, const std::string& aKeyText) {
  const std::shared_ptr<TVaskKestroModel> found = FindByKeyText(aKeyText);
  if (!found) return NewResponse(404);
  // The whole body goes to the model, also members without a column: it may hold what the table does not.
  UpdateBetweenListeners(*found, [&] {
    for (const auto& [name, text] : aMembers) found->SetPropValue(name, text);
  });
  // Updates set their values under this lock, so the answer cannot show another one half applied.
  std::lock_guard lock(fItemsCS);
  return NewResponse(200, found->Serialize(0));
}

PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessNEWRequest(const nlohmann::ordered_json& aData) {
  if (!HasRequiredProps(aData)) return NewResponse(400);
  try {
    TMembers params;
    // Members that are read-only or have no column are dropped silently. The check for required
    // properties comes earlier and sees the full body.
    for (const auto& [name, value] : aData.items())
      if (Writable(name)) params.emplace_back(name, JsonMemberText(value));
    return InsertNew(params);
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, false);
  }
}

PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessNEWMembers(const TMembers& aMembers) {
  if (!HasRequiredProps(aMembers)) return NewResponse(400);
  try {
    TMembers params;
    for (const auto& member : aMembers)
      if (Writable(member.first)) params.push_back(member);
    return InsertNew(params);
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, false);
  }
}

bool TVaskKestroBaseCollection::Writable(const std::string& aPropName) const {
  auto& directory = Directory();
  // Column and parameter names go into the SQL text itself, so the statements for new and updated
  // rows take only names that the directory maps to a column.
  return !directory.GetDBField(fModelResponsibleFor, aPropName).empty() &&
         !directory.ReadonlyProp(fModelResponsibleFor, aPropName);
}

PVaskKestroCommResponse TVaskKestroBaseCollection::InsertNew(const TMembers& aParams) {
  auto& directory = Directory();
  const std::string& model = fModelResponsibleFor;
  const std::string table = directory.GetDBTableName(model);
  const std::string key = directory.GetPrimaryKey(model);
  const std::string keyColumn = directory.GetDBField(model, key);

  std::vector<std::string> columns, values;
  for (const auto& [name, text] : aParams) {
    columns.push_back(directory.GetDBField(model, name));
    values.push_back(":" + name);
  }
  auto query = Database().CreateQuery();
  // RETURNING gives the key as stored, also when the database assigns it and the request named
  // none.
  query->SetSQL("INSERT INTO " + table + " (" + Join(columns) + ") VALUES (" + Join(values) + ") RETURNING " +
                keyColumn);
  for (const auto& [name, text] : aParams) query->SetParam(name, text);
  query->Execute();
  const std::string newKey = query->AsString(0);

  // The row is read back, so the model also gets what the database filled in, such as column
  // defaults.
  query->SetSQL("SELECT * FROM " + table + " WHERE " + keyColumn + " = :" + key);
  query->SetParam(key, newKey);
  query->Open();
  if (query->RecordCount() != 1) return NewResponse(204);

  std::shared_ptr<TVaskKestroModel> created = fModel.Create(directory);
  created->Deserialize(query.get());
  query.reset();
  created->SetBindings();
  if (!created->Validate()) return NewResponse(400);

  // Written before the model is listed, while no other thread can reach it through the collection
  // and no listener has changed it.
  std::string body = created->Serialize(0);
  ListNew(created);
  return NewResponse(201, std::move(body));
}

void TVaskKestroBaseCollection::ListNew(const std::shared_ptr<TVaskKestroModel>& aCreated) {
  if (fInMemoryBufferedCollection) {
    {
      std::lock_guard lock(fItemsCS);
      // Inserting on top shifts the position of each item, which is why the index must be outdated
      // under the same lock.
      fItems.insert(fInsertOnTop ? fItems.begin() : fItems.end(), aCreated);
      ItemsChangedLocked();
    }
    ClearResponseCache();
  }
  // Announced after listing, so a listener finds the item in a buffered collection. Other
  // collections only announce it.
  NotifyOnNewItem(*aCreated);
}

// A deletion names its record through the filters; without filters it names none and deletes nothing. Once
// the row is gone the model leaves memory, whatever its listeners or its unbinding raise: memory must not
// keep a record that the table no longer has.
PVaskKestroCommResponse TVaskKestroBaseCollection::ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) {
  if (aRequest.Filters().empty()) return NewResponse(400);
  PVaskKestroCommResponse response;
  {
    // Held from the search to the removal, so the model found is still the one listed when its row
    // is gone. Other users of the list wait for the database meanwhile.
    std::lock_guard lock(fItemsCS);
    // Only the first hit is deleted, even if the filters match several items.
    const auto it = std::find_if(fItems.begin(), fItems.end(),
                                 [&](const auto& item) { return item->TestHit(aRequest.Conditions()); });
    if (it == fItems.end()) return NewResponse(404);
    const std::shared_ptr<TVaskKestroModel> model = *it;
    try {
      auto query = Database().CreateQuery();
      DeleteStoredItem(*query, model->GetPropValue(Directory().GetPrimaryKey(fModelResponsibleFor)));
    } catch (const std::exception& e) {
      // The list is still untouched here, so a refused deletion keeps the record both in the table
      // and in memory.
      return ErrorResponse(e, false, true);
    }
    ForgetDeletedLocked(model);
    response = NewResponse(200);
  }
  ClearResponseCache();
  return response;
}

void TVaskKestroBaseCollection::ForgetDeletedLocked(const std::shared_ptr<TVaskKestroModel>& aModel) {
  const auto it = std::find(fItems.begin(), fItems.end(), aModel);
  if (it == fItems.end()) return;  // forgotten by another deletion meanwhile
  try {
    NotifyBeforeDeleteItem(*aModel);
    aModel->UnsetBindings();
  } catch (const std::exception& e) {
    // Logged and not passed on, so the removal below still takes place.
    TVaskKestroShortcut::LogToFile("Deleting " + fModelResponsibleFor + " \"" +
                                       aModel->GetPropValue(Directory().GetPrimaryKey(fModelResponsibleFor)) +
                                       "\": " + e.what(),
                                   llError);
  }
  // A listener may have removed items meanwhile (the lock is re-entrant): remove this model, not a position.
  const auto again = std::find(fItems.begin(), fItems.end(), aModel);
  if (again != fItems.end()) fItems.erase(again);
  ItemsChangedLocked();
}

void TVaskKestroBaseCollection::DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText) {
  auto& directory = Directory();
  const std::string key = directory.GetPrimaryKey(fModelResponsibleFor);
  aQuery.SetSQL("DELETE FROM " + directory.GetDBTableName(fModelResponsibleFor) + " WHERE " +
                directory.GetDBField(fModelResponsibleFor, key) + " = :" + key);
  aQuery.SetParam(key, aKeyText);
  // The number of rows deleted is not examined: a row that is already gone counts as deleted.
  aQuery.Execute();
}

// Removes the item from memory only: it runs no SQL and does not unbind the model. An index
// outside the list does nothing.
void TVaskKestroBaseCollection::DeleteItem(int aIndex) {
  std::exception_ptr error;
  {
    std::lock_guard lock(fItemsCS);
    if (aIndex < 0 || aIndex >= static_cast<int>(fItems.size())) return;
    const std::shared_ptr<TVaskKestroModel> model = fItems[aIndex];
    try {
      NotifyBeforeDeleteItem(*model);
    } catch (...) {
      // Kept until the item is removed and the cache cleared, then rethrown, so the caller learns
      // of the failure but the removal stands.
      error = std::current_exception();
    }
    // A listener may have removed items meanwhile (the lock is re-entrant): remove this model, not a position.
    const auto it = std::find(fItems.begin(), fItems.end(), model);
    if (it != fItems.end()) fItems.erase(it);
    ItemsChangedLocked();
  }
  ClearResponseCache();
  if (error) std::rethrow_exception(error);
}
