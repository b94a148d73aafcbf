/*
 * Keeps a group's list of placement and unit pairs in step with two collections that own those
 * models, and serves it as JSON. LoadRelations builds the whole list by matching placements to
 * units; once SetBindings has attached the handlers, they change single entries as creations,
 * updates and deletions are reported, until UnsetBindings detaches them and empties the list. Each
 * change of fUnits takes fUnitsCS exclusively and Serialize shares it, so a deletion handler waits
 * until the readers are done with the raw pointers.
 */
#include "resources/Models.MonGroup.h"

#include <algorithm>
#include <mutex>

#include "framework/Classes.ModelLayout.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"
#include "resources/Classes.Relations.h"
#include "resources/Collections.MonGroupUnits.h"
#include "resources/Collections.MonUnits.h"
#include "resources/Models.MonUnit.h"
#include "vask/TextUtils.h"

namespace {

// The first unit of the collection with that id; the caller holds the collection's lock.
TVaskKestroMonUnit* FindUnitLocked(const TVaskKestroBaseCollection& aUnits, const std::string& aId) {
  // The search ends at the first matching id even when the cast fails, so a model of another class
  // under that id gives null too.
  for (int i = 0; i < aUnits.Count(); ++i)
    if (SameID(aUnits.Items(i)->GetPropValue("id"), aId)) return dynamic_cast<TVaskKestroMonUnit*>(aUnits.Items(i));
  return nullptr;
}

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField MonGroupFields[] = {
    {"id", "id", Key},
    {"name", "f_name", Required},
    {"permission", "f_permission"},
    {"index", "f_index", Required},
};

}  // namespace

// constinit has the layout built at compile time, so it does not depend on the order in which
// static objects are initialised.
constinit const TVaskKestroModelLayout TVaskKestroMonGroup::Layout{"mongroup", "t_mon_groups", MonGroupFields};

std::int32_t TVaskKestroMonGroup::Index() const { return ParseInt32(GetPropValue("index")).value_or(-1); }

TVaskKestroModel* TVaskKestroMonGroup::GET(const std::string& propName, const std::string& propValue) {
  // No lock is taken here, because the caller already holds the shared side and one thread must
  // not lock a shared_mutex twice.
  for (const TPlacement& placement : fUnits)
    if (placement.unit->GetPropValue(propName) == propValue) return placement.unit;
  return nullptr;
}

TVaskKestroModel& TVaskKestroMonGroup::Deserialize(const IVaskDataRow* aData) {
  TVaskKestroModel::Deserialize(aData);
  // Has to follow the base reading, since the placements are matched against the "id" it sets.
  LoadRelations();
  return *this;
}

// Both collections' locks are held until the list is set, so that no listed model is freed in between.
void TVaskKestroMonGroup::LoadRelations() {
  TVaskKestroBaseCollection* units = TVaskKestroServiceRegistry::Find<TVaskKestroMonUnitsCollection>();
  TVaskKestroBaseCollection* groupUnits = TVaskKestroServiceRegistry::Find<TVaskKestroMonGroupUnitsCollection>();
  // Without both collections the present list stays as it is; it is not emptied.
  if (units == nullptr || groupUnits == nullptr) return;
  const std::string id = GetPropValue("id");
  const auto unitsLock = units->CollectionReadLock();
  const auto groupUnitsLock = groupUnits->CollectionReadLock();
  // Filled aside so that readers see either the old list or the new one, never a half-built one.
  // For group 3, placements (group 3, unit 7), (group 4, unit 7) and (group 3, unit 9) give one
  // entry when unit 9 does not exist.
  std::vector<TPlacement> placements;
  for (int i = 0; i < groupUnits->Count(); ++i) {
    const TVaskKestroModel* groupUnit = groupUnits->Items(i);
    if (!SameID(groupUnit->GetPropValue("group_id"), id)) continue;
    if (TVaskKestroMonUnit* unit = FindUnitLocked(*units, groupUnit->GetPropValue("unit_id")))
      placements.push_back({groupUnit, unit});
  }
  std::lock_guard lock(fUnitsCS);
  fUnits = std::move(placements);
}

// A group read from a row before it was bound heard of no deletion meanwhile: its list is taken again.
void TVaskKestroMonGroup::SetBindings() {
  fGroupUnitsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroMonGroupUnitsCollection>();
  fUnitsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroMonUnitsCollection>();
  if (fGroupUnitsCollection != nullptr) {
    const auto change = TNotifyEvent::Of<&TVaskKestroMonGroup::HandleGroupUnitChange>(*this);
    fGroupUnitsCollection->AttachOnNewItemListener(change);
    fGroupUnitsCollection->AttachAfterUpdateItemListener(change);
    fGroupUnitsCollection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroup::HandleGroupUnitDelete>(*this));
  }
  if (fUnitsCollection != nullptr)
    fUnitsCollection->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonGroup::HandleUnitDelete>(*this));
  // Comes after attaching, so a placement created in between is not missed; one that is both
  // loaded and reported is found by its address and not listed twice.
  LoadRelations();
}

void TVaskKestroMonGroup::UnsetBindings() {
  if (fGroupUnitsCollection != nullptr) {
    const auto change = TNotifyEvent::Of<&TVaskKestroMonGroup::HandleGroupUnitChange>(*this);
    fGroupUnitsCollection->DeatachOnNewItemListener(change);
    fGroupUnitsCollection->DeatachAfterUpdateItemListener(change);
    fGroupUnitsCollection->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroup::HandleGroupUnitDelete>(*this));
  }
  if (fUnitsCollection != nullptr)
    fUnitsCollection->DeatachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonGroup::HandleUnitDelete>(*this));
  // With both pointers null, a second call detaches nothing.
  fGroupUnitsCollection = nullptr;
  fUnitsCollection = nullptr;
  // Nothing tells an unbound group of deletions any more.
  std::lock_guard lock(fUnitsCS);
  fUnits.clear();
}

// Creations and updates notify without the placements' lock, so the units' lock may be taken here; it is held
// until the entry is set, so that the unit cannot be deleted in between unheard.
void TVaskKestroMonGroup::HandleGroupUnitChange(TVaskKestroModel& aSender) {
  TVaskKestroBaseCollection* units = TVaskKestroServiceRegistry::Find<TVaskKestroMonUnitsCollection>();
  if (units == nullptr) return;
  const auto unitsLock = units->CollectionReadLock();
  // Null stands for two cases, a placement into another group and a unit that is not found; either
  // way the placement must not be listed here.
  TVaskKestroMonUnit* unit = SameID(aSender.GetPropValue("group_id"), GetPropValue("id"))
                                 ? FindUnitLocked(*units, aSender.GetPropValue("unit_id"))
                                 : nullptr;
  std::lock_guard lock(fUnitsCS);
  const auto it = std::find_if(fUnits.begin(), fUnits.end(),
                               [&](const TPlacement& placement) { return placement.groupUnit == &aSender; });
  // When a placement moves from group 3 to group 5, group 3 gets null and erases its entry, while
  // group 5 finds no entry and appends one at the end.
  if (it == fUnits.end()) {
    if (unit != nullptr) fUnits.push_back({&aSender, unit});
  } else if (unit == nullptr) {
    fUnits.erase(it);
  } else {
    // A placement that now names another unit keeps its position in the list.
    it->unit = unit;
  }
}

void TVaskKestroMonGroup::HandleGroupUnitDelete(TVaskKestroModel& aSender) {
  std::lock_guard lock(fUnitsCS);
  std::erase_if(fUnits, [&](const TPlacement& placement) { return placement.groupUnit == &aSender; });
}

void TVaskKestroMonGroup::HandleUnitDelete(TVaskKestroModel& aSender) {
  std::lock_guard lock(fUnitsCS);
  // With entries (p1, u7), (p2, u9) and (p3, u7), deleting u7 leaves only (p2, u9).
  std::erase_if(fUnits, [&](const TPlacement& placement) { return placement.unit == &aSender; });
}

std::string TVaskKestroMonGroup::Serialize(int /*aTimeOffset*/) const {
  nlohmann::ordered_json json = ToJSON();
  {
    // Held while the units build their JSON, which keeps them from being freed; the text is
    // written after its release, from the copied values alone.
    std::shared_lock lock(fUnitsCS);
    if (!fUnits.empty()) {
      auto& array = json["monunits"] = nlohmann::ordered_json::array();
      for (const TPlacement& placement : fUnits) array.push_back(placement.unit->JSON2());
    }
  }
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw and the group could not be served.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
