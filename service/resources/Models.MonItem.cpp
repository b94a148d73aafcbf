#include "resources/Models.MonItem.h"

#include <cstdio>

#include "framework/Classes.ModelLayout.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"
#include "resources/Classes.Relations.h"
#include "resources/Collections.Items.h"
#include "resources/Models.Item.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

// The item's values that a monitoring item shows as its own.
constexpr const char* CopiedProps[] = {"type",  "description", "latest_value", "latest_ts",
                                       "alarm", "alarm_state", "control"};
constexpr int AlarmItemType = 5;

using enum TVaskKestroFieldFlag;

// The item's type, description and latest reading are copied in from the item, never stored.
constexpr TVaskKestroModelField MonItemFields[] = {
    {"id", "id", Key},
    {"mon_unit_id", "f_mon_unit_id", Required},
    {"item_id", "f_item_id", Required},
    {"axis", "f_axis"},
    {"unit", "f_unit"},
    {"color", "f_color"},
    {"type", "", ReadOnly},
    {"description", "", ReadOnly},
    {"latest_value", "", ReadOnly},
    {"latest_ts", "", ReadOnly},
    {"alarm", "", ReadOnly},
    {"alarm_state", "", ReadOnly},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroMonItem::Layout{"monitem", "t_mon_unit_items", MonItemFields};

void TVaskKestroMonItem::InitializeProperties() {
  TVaskKestroModel::InitializeProperties();
  if (PVaskPropsBase itemId = fProps->Get("item_id"))
    itemId->SetOnChangeListener(MakeVaskListener<TOnVaskPropChange>(
        [this](const std::string&, const std::string&, const std::string& newValue) { HandleItemIDChange(newValue); }));
}

// Runs wherever "item_id" is set, also under the monitoring items' lock: it only lets go of an item that is no
// longer the one named. Resolving the new one is ResolveItem's.
void TVaskKestroMonItem::HandleItemIDChange(const std::string& aNewValue) {
  std::lock_guard lock(fItemRefCS);
  if (fItemRef != nullptr && !SameID(fItemRef->GetPropValue("id"), aNewValue)) fItemRef = nullptr;
}

void TVaskKestroMonItem::ResolveItem() {
  const std::string itemId = GetPropValue("item_id");
  TVaskKestroBaseCollection* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>();
  if (items == nullptr || ParseInt32(itemId).value_or(0) <= 0) {
    std::lock_guard lock(fItemRefCS);
    fItemRef = nullptr;
    return;
  }
  // The items' lock is held until the reference is set, so that the item cannot be deleted in between unheard.
  const auto itemsLock = items->CollectionReadLock();
  TVaskKestroItem* found = nullptr;
  for (int i = 0; i < items->Count(); ++i) {
    TVaskKestroModel* item = items->Items(i);
    if (SameID(item->GetPropValue("id"), itemId)) {
      found = dynamic_cast<TVaskKestroItem*>(item);
      break;
    }
  }
  std::lock_guard lock(fItemRefCS);
  if (fBound) fItemRef = found;
}

void TVaskKestroMonItem::SetBindings() {
  fItems = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>();
  if (fItems != nullptr)
    fItems->AttachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonItem::HandleItemDelete>(*this));
  {
    std::lock_guard lock(fItemRefCS);
    fBound = true;
  }
  ResolveItem();
}

void TVaskKestroMonItem::UnsetBindings() {
  if (fItems != nullptr)
    fItems->DeatachBeforeDeleteItemListener(TNotifyEvent::Of<&TVaskKestroMonItem::HandleItemDelete>(*this));
  fItems = nullptr;
  std::lock_guard lock(fItemRefCS);
  fBound = false;
  fItemRef = nullptr;
}

void TVaskKestroMonItem::HandleItemDelete(TVaskKestroModel& aSender) {
  std::lock_guard lock(fItemRefCS);
  if (fItemRef == &aSender) fItemRef = nullptr;
}

std::string TVaskKestroMonItem::ItemControllerID() const {
  std::lock_guard lock(fItemRefCS);
  return fItemRef != nullptr ? fItemRef->ControllerID() : std::string();
}

bool TVaskKestroMonItem::HasItemRef() const {
  std::lock_guard lock(fItemRefCS);
  return fItemRef != nullptr;
}

// The copied values and the colour stay in the model: without an item it is served with what it last showed.
void TVaskKestroMonItem::CopyFromItemLocked(bool aColor) const {
  if (fItemRef == nullptr) return;
  for (const char* name : CopiedProps) fProps->Add(name, fItemRef->GetPropValue(name), true);
  if (!aColor || ParseInt32(fItemRef->GetPropValue("type")).value_or(-1) != AlarmItemType) return;
  const int alarm = ParseInt32(fItemRef->GetPropValue("alarm")).value_or(-1);
  const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
  if (settings == nullptr || alarm < 0) return;
  const std::vector<int> colors = settings->VintorAlarmColors();
  if (alarm >= static_cast<int>(colors.size())) return;
  const auto color = static_cast<std::uint32_t>(colors[alarm]);
  if (color == TVaskKestroSettings::NoColor) return;
  char text[32];
  std::snprintf(text, sizeof text, "rgb(%u,%u,%u)", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  fProps->Add("color", std::string(text), true);
}

nlohmann::ordered_json TVaskKestroMonItem::JSON() const {
  {
    std::lock_guard lock(fItemRefCS);
    CopyFromItemLocked(true);
  }
  return ToJSON();
}

std::string TVaskKestroMonItem::Serialize(int /*aTimeOffset*/) const {
  return JSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string TVaskKestroMonItem::Serialize(const std::vector<std::string>& aFilter) const {
  {
    std::lock_guard lock(fItemRefCS);
    CopyFromItemLocked(false);
  }
  return TVaskKestroModel::Serialize(aFilter);
}
