#include "framework/Classes.ModelPropsDirectory.h"

#include <algorithm>
#include <mutex>

namespace {

template <class TResult, class F>
TResult ReadUnit(const TVaskKestroModelPropsDirectoryUnit* aUnit, F&& aRead) {
  return aUnit ? aRead(*aUnit) : TResult{};
}

// The entry of aTo at the first position where aFrom holds aName, if aTo has that position. An empty
// column entry means "no column", so the empty name matches nothing.
std::string MatchByPosition(const std::vector<std::string>& aFrom, const std::vector<std::string>& aTo,
                            const std::string& aName) {
  if (aName.empty()) return {};
  for (std::size_t i = 0; i < aFrom.size(); ++i)
    if (aFrom[i] == aName && i < aTo.size()) return aTo[i];
  return {};
}

}  // namespace

const TVaskKestroModelPropsDirectoryUnit* TVaskKestroModelPropsDirectory::FindLocked(
    const std::string& aModelName) const {
  const auto it = fUnits.find(aModelName);
  return it == fUnits.end() ? nullptr : it->second.get();
}

void TVaskKestroModelPropsDirectory::AddUnit(const std::string& aModelName, const std::string& aTableName,
                                             const std::string& aPrimaryKey, const std::vector<std::string>& aPropNames,
                                             const std::vector<std::string>& aReqProps,
                                             const std::vector<std::string>& aPropsDBSide,
                                             const std::vector<std::string>& aReadOnlyProps) {
  std::unique_lock lock(fUnitsCS);
  if (fUnits.contains(aModelName)) return;
  fUnits.emplace(aModelName,
                 std::make_unique<const TVaskKestroModelPropsDirectoryUnit>(TVaskKestroModelPropsDirectoryUnit{
                     aModelName, aTableName, aPrimaryKey, aPropNames, aReqProps, aReadOnlyProps, aPropsDBSide}));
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
    return MatchByPosition(u.PropNamesDBSide, u.PropNames, aDBFieldName);
  });
}

bool TVaskKestroModelPropsDirectory::ReadonlyProp(const std::string& aModelName, const std::string& aPropName) const {
  std::shared_lock lock(fUnitsCS);
  return ReadUnit<bool>(FindLocked(aModelName), [&](const auto& u) {
    return std::find(u.ReadonlyProps.begin(), u.ReadonlyProps.end(), aPropName) != u.ReadonlyProps.end();
  });
}
