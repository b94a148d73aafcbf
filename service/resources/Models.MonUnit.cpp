/*
 * Keeps the list of monitoring items that name this unit and turns the unit with its items into
 * JSON. LoadRelations scans the whole collection, and the handlers attached by SetBindings then
 * add or remove single items until UnsetBindings clears the list. Both serialisers go through
 * JSONWithItems; only Serialize on a live unit also has it gather controller ids, which are handed
 * to the polling controllers once the list's lock is released.
 */
#include "resources/Models.MonUnit.h"

#include <algorithm>
#include <mutex>

#include "framework/Classes.ModelLayout.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"
#include "resources/Classes.LivePolling.h"
#include "resources/Classes.Relations.h"
#include "resources/Collections.MonItems.h"
#include "resources/Models.MonItem.h"

namespace {

// Compared as text with the "type" property, so "02" would not count as live.
constexpr const char* LiveUnitType = "2";

// Writes JSON on one line and replaces invalid UTF-8, where the default handler would throw.
std::string CompactText(const nlohmann::ordered_json& aJson) {
  return aJson.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField MonUnitFields[] = {
    {"id", "id", Key},
    {"type", "f_type", Required},
    {"index", "f_index", Required},
    {"name", "f_name", Required},
    {"realtime", "f_realtime", Required},
    {"max_record", "f_max_record"},
    {"date_period", "f_date_period"},
    {"time_period", "f_time_period"},
    {"axis_range", "f_axis_range"},
    {"units", "f_units"},
    {"approx_unit", "f_approx_unit"},
    {"columns", "f_columns"},
    {"approx_type", "f_approximation_type"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroMonUnit::Layout{"monunit", "t_mon_units", MonUnitFields};

TVaskKestroModel& TVaskKestroMonUnit::Deserialize(const IVaskDataRow* aData) {
  TVaskKestroModel::Deserialize(aData);
  // Relies on the "id" that the base reading has just set.
  LoadRelations();
  return *this;
}

// The collection's lock is held until the list is set, so that none of the listed models is freed in between.
void TVaskKestroMonUnit::LoadRelations() {
  TVaskKestroBaseCollection* monItems = TVaskKestroServiceRegistry::Find<TVaskKestroMonItemsCollection>();
  // An unregistered collection leaves the earlier list untouched.
  if (monItems == nullptr) return;
  const std::string id = GetPropValue("id");
  const auto collectionLock = monItems->CollectionReadLock();
  std::vector<TVaskKestroMonItem*> items;
  for (int i = 0; i < monItems->Count(); ++i) {
    auto* item = dynamic_cast<TVaskKestroMonItem*>(monItems->Items(i));
    if (item != nullptr && SameID(item->GetPropValue("mon_unit_id"), id)) items.push_back(item);
  }
  std::lock_guard lock(fItemsCS);
  fItems = std::move(items);
}

// A unit read from a row before it was bound heard of no deletion meanwhile: its list is taken again.
void TVaskKestroMonUnit::SetBindings() {
  fMonItems = TVaskKestroServiceRegistry::Find<TVaskKestroMonItemsCollection>();
  if (fMonItems == nullptr) return;
  fMonItems->AttachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemChange>(*this));
  fMonItems->AttachAfterUpdateItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemChange>(*this));
  fMonItems->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemDelete>(*this));
  // Loading after attaching closes the gap in which a new item could go unheard; an item that
  // arrives both ways is listed once, because HandleMonItemChange looks for it first.
  LoadRelations();
}

void TVaskKestroMonUnit::UnsetBindings() {
  if (fMonItems != nullptr) {
    fMonItems->DeatachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemChange>(*this));
    fMonItems->DeatachAfterUpdateItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemChange>(*this));
    fMonItems->DeatachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonUnit::HandleMonItemDelete>(*this));
  }
  fMonItems = nullptr;
  // Nothing tells an unbound unit of deletions any more.
  std::lock_guard lock(fItemsCS);
  fItems.clear();
}

void TVaskKestroMonUnit::HandleMonItemChange(TVaskKestroModel& aSender) {
  auto* item = dynamic_cast<TVaskKestroMonItem*>(&aSender);
  if (item == nullptr) return;
  // Decided before the lock is taken, so readers are not held up by the property lookups.
  const bool mine = SameID(item->GetPropValue("mon_unit_id"), GetPropValue("id"));
  std::lock_guard lock(fItemsCS);
  const auto it = std::find(fItems.begin(), fItems.end(), item);
  // An update that leaves the item in this unit matches neither condition and keeps its position.
  // An item moved from unit 4 to unit 6 is erased by unit 4 and appended by unit 6.
  if (mine && it == fItems.end()) fItems.push_back(item);
  if (!mine && it != fItems.end()) fItems.erase(it);
}

void TVaskKestroMonUnit::HandleMonItemDelete(TVaskKestroModel& aSender) {
  std::lock_guard lock(fItemsCS);
  // Compares addresses only, so no cast is needed and a model that is not listed changes nothing.
  // The exclusive lock waits for running serialisers, so none of them still uses the item when the
  // handler returns.
  std::erase(fItems, &aSender);
}

nlohmann::ordered_json TVaskKestroMonUnit::JSONWithItems(std::vector<std::string>* aControllerIDs) const {
  nlohmann::ordered_json json = ToJSON();
  // Shared for the whole loop, since a listed item could otherwise be freed while its JSON is
  // being built.
  std::shared_lock lock(fItemsCS);
  // A unit without items has no "monitems" key at all, not an empty array.
  if (fItems.empty()) return json;
  auto& array = json["monitems"] = nlohmann::ordered_json::array();
  for (const TVaskKestroMonItem* item : fItems) {
    array.push_back(item->JSON());
    if (aControllerIDs == nullptr) continue;
    // An item not resolved switches nothing.
    std::string controllerId = item->ItemControllerID();
    // Ids are gathered per item and may repeat: two items of controller 4 add it twice.
    if (!controllerId.empty()) aControllerIDs->push_back(std::move(controllerId));
  }
  return json;
}

std::string TVaskKestroMonUnit::Serialize(int /*aTimeOffset*/) const {
  if (GetPropValue("type") != LiveUnitType) return CompactText(JSONWithItems(nullptr));
  std::vector<std::string> controllerIds;
  // The JSON is complete before the switch, so it carries the values held at that moment and does
  // not wait for live readings.
  const nlohmann::ordered_json json = JSONWithItems(&controllerIds);
  auto* controllers = TVaskKestroServiceRegistry::Find<IVaskKestroLivePollingControllers>();
  // Without registered controllers or any resolved item the switch is left out and the JSON is
  // still served.
  if (controllers != nullptr && !controllerIds.empty()) controllers->SwitchLive(controllerIds);
  return CompactText(json);
}

// Passing null skips the gathering of ids, so a live unit shown within a group starts no live
// polling.
nlohmann::ordered_json TVaskKestroMonUnit::JSON2() const { return JSONWithItems(nullptr); }

std::string TVaskKestroMonUnit::Serialize2(int /*aTimeOffset*/) const { return CompactText(JSON2()); }
