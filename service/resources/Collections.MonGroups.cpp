/*
 * Keeps the list in order by moving single entries instead of sorting it. LoadItems relies on the
 * query for the starting order, and one listener, attached to both the new-item and the
 * after-update event, takes the changed group out and inserts it again under the item lock. It is
 * detached before the base class drops its own bindings.
 */
#include "resources/Collections.MonGroups.h"

#include <algorithm>

#include "resources/Models.MonGroup.h"

TVaskKestroMonGroupsCollection::TVaskKestroMonGroupsCollection()
    : TVaskKestroBaseCollection("mongroup", TVaskKestroModelClass::Of<TVaskKestroMonGroup>()) {
  fCacheResponses = false;
}

void TVaskKestroMonGroupsCollection::LoadItems() {
  LoadItemsFromSQL("SELECT * FROM t_mon_groups ORDER BY f_index ASC");
}

void TVaskKestroMonGroupsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  const auto change = TNotifyEvent::Of<&TVaskKestroMonGroupsCollection::HandleGroupChange>(*this);
  AttachOnNewItemListener(change);
  AttachAfterUpdateItemListener(change);
}

void TVaskKestroMonGroupsCollection::UnsetBindings() {
  const auto change = TNotifyEvent::Of<&TVaskKestroMonGroupsCollection::HandleGroupChange>(*this);
  DeatachOnNewItemListener(change);
  DeatachAfterUpdateItemListener(change);
  TVaskKestroBaseCollection::UnsetBindings();
}

void TVaskKestroMonGroupsCollection::HandleGroupChange(TVaskKestroModel& aSender) {
  auto* group = dynamic_cast<TVaskKestroMonGroup*>(&aSender);
  if (group == nullptr) return;
  {
    std::lock_guard lock(fItemsCS);
    const auto it = std::find_if(fItems.begin(), fItems.end(), [&](const auto& item) { return item.get() == group; });
    if (it == fItems.end() || fItems.size() < 2) return;
    // This copy keeps the group alive once erase destroys the list's own pointer.
    const std::shared_ptr<TVaskKestroModel> moved = *it;
    fItems.erase(it);
    const std::int32_t index = group->Index();
    // With 1, 3, 5 left in the list and the group now at 3, the scan stops at 5; with no greater
    // index it gives end() and the group goes last.
    const auto place = std::find_if(fItems.begin(), fItems.end(), [&](const auto& item) {
      return static_cast<const TVaskKestroMonGroup&>(*item).Index() > index;
    });
    fItems.insert(place, moved);
  }
  ClearResponseCache();
}
