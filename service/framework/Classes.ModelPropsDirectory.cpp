/*
 * Turns model layouts into units of parallel lists and answers name, column and flag lookups from
 * them. AddUnit has UnitOf check and build a unit with no lock held, then inserts it into the map.
 * A lookup takes the shared lock, finds the record through FindLocked and lets ReadUnit copy out
 * what was asked for. Property and column are paired by position alone, so the two lists must keep
 * the same length and order.
 */
#include "framework/Classes.ModelPropsDirectory.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

// A null unit, meaning an unregistered model, gives a value-initialised result: an empty string,
// an empty list or false. The result is returned by value, so the copy is made while the caller's
// lock is still held.
template <class TResult, class F>
TResult ReadUnit(const TVaskKestroModelPropsDirectoryUnit* aUnit, F&& aRead) {
  return aUnit ? aRead(*aUnit) : TResult{};
}

// The entry of aTo at the first position where aFrom holds aName, if aTo has that position. An empty
// column entry means "no column", so the empty name matches nothing.
std::string MatchByPosition(const std::vector<std::string>& aFrom, const std::vector<std::string>& aTo,
                            const std::string& aName) {
  // Computed properties have "" as their column. Without this test a reverse lookup of "" would
  // return the first of them.
  if (aName.empty()) return {};
  for (std::size_t i = 0; i < aFrom.size(); ++i)
    if (aFrom[i] == aName && i < aTo.size()) return aTo[i];
  return {};
}

// The unit of a layout; the lists that no field fills hold the placeholder.
TVaskKestroModelPropsDirectoryUnit UnitOf(const TVaskKestroModelLayout& aLayout) {
  TVaskKestroModelPropsDirectoryUnit unit;
  unit.ModelName = aLayout.ModelName;
  unit.TableName = aLayout.TableName;
  // Only builds the exception, the caller throws it. The unit is still local at that point, so a
  // faulty layout leaves the map untouched.
  const auto fault = [&](const std::string& what) {
    return std::invalid_argument("the layout of model \"" + unit.ModelName + "\" " + what);
  };
  for (const TVaskKestroModelField& field : aLayout.Fields) {
    const std::string name(field.name);
    // Names must be unique because MatchByPosition stops at the first hit and would never reach
    // the column of a second one.
    if (std::find(unit.PropNames.begin(), unit.PropNames.end(), name) != unit.PropNames.end())
      throw fault("names \"" + name + "\" twice");
    if (field.Is(TVaskKestroFieldFlag::Key)) {
      if (!unit.PrimaryKey.empty()) throw fault("has more than one key");
      unit.PrimaryKey = name;
    }
    // Both lists grow in the same step, even for a field without a column, so index i means the
    // same field in each. Skipping the empty column would shift every later pair.
    unit.PropNames.push_back(name);
    unit.PropNamesDBSide.emplace_back(field.column);
    if (field.Is(TVaskKestroFieldFlag::Required)) unit.RequiredProps.push_back(name);
    // ReadOnly() also holds for a Joined field, so such a field lands here without carrying the
    // ReadOnly flag itself.
    if (field.ReadOnly()) unit.ReadonlyProps.push_back(name);
  }
  if (unit.PrimaryKey.empty()) throw fault("has no key");
  // Runs after the loop, so the placeholder stands alone or not at all. A registered model without
  // required fields thus yields one entry, "dummy", while an unregistered model yields an empty
  // list.
  for (auto* list : {&unit.RequiredProps, &unit.ReadonlyProps})
    if (list->empty()) list->emplace_back(ModelPropsPlaceholder);
  return unit;
}

}  // namespace

// Takes no lock itself: std::shared_mutex is not recursive, and the callers already hold it.
const TVaskKestroModelPropsDirectoryUnit* TVaskKestroModelPropsDirectory::FindLocked(
    const std::string& aModelName) const {
  const auto it = fUnits.find(aModelName);
  return it == fUnits.end() ? nullptr : it->second.get();
}

void TVaskKestroModelPropsDirectory::AddUnit(const TVaskKestroModelLayout& aLayout) {
  {
    // Spares a repeated registration the building of a unit. The block ends the shared lock before
    // the exclusive one is requested, as a thread holding both would block itself.
    std::shared_lock lock(fUnitsCS);
    if (FindLocked(std::string(aLayout.ModelName))) return;
  }
  auto unit = std::make_unique<const TVaskKestroModelPropsDirectoryUnit>(UnitOf(aLayout));
  std::unique_lock lock(fUnitsCS);
  // Two threads can both pass the first check. try_emplace then keeps the unit that came first,
  // and the later one is discarded.
  fUnits.try_emplace(unit->ModelName, std::move(unit));
}

bool TVaskKestroModelPropsDirectory::ContainsModel(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return FindLocked(aModelName) != nullptr;
}

TVaskKestroModelPropsDirectoryUnit TVaskKestroModelPropsDirectory::GetDataUnit(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<TVaskKestroModelPropsDirectoryUnit>(FindLocked(aModelName), [](const auto& u) { return u; });
}

std::string TVaskKestroModelPropsDirectory::GetDBTableName(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::string>(FindLocked(aModelName), [](const auto& u) { return u.TableName; });
}

std::string TVaskKestroModelPropsDirectory::GetPrimaryKey(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::string>(FindLocked(aModelName), [](const auto& u) { return u.PrimaryKey; });
}

std::vector<std::string> TVaskKestroModelPropsDirectory::GetPropNames(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::vector<std::string>>(FindLocked(aModelName), [](const auto& u) { return u.PropNames; });
}

std::vector<std::string> TVaskKestroModelPropsDirectory::GetRequiredProps(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::vector<std::string>>(FindLocked(aModelName), [](const auto& u) { return u.RequiredProps; });
}

std::vector<std::string> TVaskKestroModelPropsDirectory::GetPropNamesDBSide(const std::string& aModelName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::vector<std::string>>(FindLocked(aModelName), [](const auto& u) { return u.PropNamesDBSide; });
}

std::string TVaskKestroModelPropsDirectory::GetDBField(const std::string& aModelName, int aIndex) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::string>(FindLocked(aModelName), [aIndex](const auto& u) {
    // An empty result has three possible causes: an unknown model, an index out of range, or a
    // property without a column.
    return aIndex >= 0 && static_cast<std::size_t>(aIndex) < u.PropNamesDBSide.size() ? u.PropNamesDBSide[aIndex]
                                                                                      : std::string();
  });
}

std::string TVaskKestroModelPropsDirectory::GetDBField(const std::string& aModelName,
                                                       const std::string& aPropName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::string>(FindLocked(aModelName), [&](const auto& u) {
    return MatchByPosition(u.PropNames, u.PropNamesDBSide, aPropName);
  });
}

std::string TVaskKestroModelPropsDirectory::GetPropName(const std::string& aModelName,
                                                        const std::string& aDBFieldName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<std::string>(FindLocked(aModelName), [&](const auto& u) {
    // The same search with the lists swapped. If two properties share a column, the one earlier in
    // the layout is returned.
    return MatchByPosition(u.PropNamesDBSide, u.PropNames, aDBFieldName);
  });
}

bool TVaskKestroModelPropsDirectory::ReadonlyProp(const std::string& aModelName, const std::string& aPropName) const {
  std::shared_lock lock(fUnitsCS);
  // An unknown model or property gives false, the same answer as for a writable property.
  return ReadUnit<bool>(FindLocked(aModelName), [&](const auto& u) {
    return std::find(u.ReadonlyProps.begin(), u.ReadonlyProps.end(), aPropName) != u.ReadonlyProps.end();
  });
}
