#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Classes.ModelLayout.h"

// What a list of properties that is meant to be empty holds; it names no property.
constexpr std::string_view ModelPropsPlaceholder = "dummy";

// The layout of one model, as the directory hands it out: its table, primary-key property, property names in
// model order and the column of each (matched by position; an empty column means the property is not stored).
// It is made from the model's TVaskKestroModelLayout, so the lists always line up.
struct TVaskKestroModelPropsDirectoryUnit {
  std::string ModelName;
  std::string TableName;
  std::string PrimaryKey;  // a property name, not a column
  std::vector<std::string> PropNames;
  std::vector<std::string> RequiredProps;
  std::vector<std::string> ReadonlyProps;
  std::vector<std::string> PropNamesDBSide;
};
using PVaskKestroModelPropsDirectoryUnit = std::unique_ptr<const TVaskKestroModelPropsDirectoryUnit>;

// Per model name (exact, case-sensitive) the layout that the model registered on its first construction.
// Lookups of an unregistered name give empty results and never raise. Results are copies, valid after the
// lock is released.
//
// Locking: fUnitsCS guards fUnits; lookups share it, registration takes it exclusively. A record never
// changes once registered.
class TVaskKestroModelPropsDirectory {
 public:
  TVaskKestroModelPropsDirectory() = default;
  TVaskKestroModelPropsDirectory(const TVaskKestroModelPropsDirectory&) = delete;
  TVaskKestroModelPropsDirectory& operator=(const TVaskKestroModelPropsDirectory&) = delete;

  // Registers the unit made from aLayout unless its name is registered already (then nothing changes). A layout
  // without exactly one key field, or with a name twice, raises std::invalid_argument: its SQL would be wrong.
  void AddUnit(const TVaskKestroModelLayout& aLayout);

  bool ContainsModel(const std::string& aModelName) const;
  TVaskKestroModelPropsDirectoryUnit GetDataUnit(const std::string& aModelName) const;
  std::string GetDBTableName(const std::string& aModelName) const;
  std::string GetPrimaryKey(const std::string& aModelName) const;
  std::vector<std::string> GetPropNames(const std::string& aModelName) const;
  std::vector<std::string> GetRequiredProps(const std::string& aModelName) const;
  std::vector<std::string> GetPropNamesDBSide(const std::string& aModelName) const;
  // The column at that position; empty when out of range.
  std::string GetDBField(const std::string& aModelName, int aIndex) const;
  // The column of the first property of that name; empty when the property has none (it is not stored).
  std::string GetDBField(const std::string& aModelName, const std::string& aPropName) const;
  // The first property, in model order, stored in that column (exact comparison: pass lower-case names).
  std::string GetPropName(const std::string& aModelName, const std::string& aDBFieldName) const;
  bool ReadonlyProp(const std::string& aModelName, const std::string& aPropName) const;

 private:
  // The record of a name, or null; call with fUnitsCS held.
  const TVaskKestroModelPropsDirectoryUnit* FindLocked(const std::string& aModelName) const;

  mutable std::shared_mutex fUnitsCS;
  std::map<std::string, PVaskKestroModelPropsDirectoryUnit, std::less<>> fUnits;  // guarded by fUnitsCS
};
