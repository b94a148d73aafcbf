#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/Base.h"
#include "framework/Classes.Filter.h"
#include "framework/FunctionRef.h"
#include "framework/Props.h"

class IVaskDataRow;
class TVaskJsonWriter;
class TVaskKestroModelPropsDirectory;
struct TVaskKestroModelLayout;

// The text of a JSON member's value: a string unchanged, an integer in decimal, a fractional number with
// ".", true and false as "true" and "false". Null, objects and arrays have no text: std::invalid_argument.
std::string JsonMemberText(const nlohmann::ordered_json& aValue);

// Arrays and objects nested deeper than this in a client's JSON are refused before parsing: copying, writing
// and comparing a JSON value recurse on its depth.
constexpr int MaxJsonDepth = 64;
// aText parsed as JSON; nesting deeper than MaxJsonDepth raises std::invalid_argument, other faults the JSON
// layer's error.
nlohmann::ordered_json ParseJsonBounded(std::string_view aText);

// A record of one resource. All of its data is one property list of text values, created at construction
// with one empty property per name that the model-properties directory lists for the model's name.
// Converts to JSON (every value a JSON string, in property order), fills itself from JSON, database rows
// and property lists, and answers the filter tests of the REST grammar.
//
// Concrete models declare their fields once, in a static TVaskKestroModelLayout named Layout, and override
// single operations: the base takes the model's name from it (InitModelName) and registers it in the directory
// (RegisterModelProps). They are built only through New (or a TVaskKestroModelClass), which hands the base
// T::Layout and runs the construction steps with the concrete overrides in force; a constructor of their own
// takes the ConstructKey and passes it on. A model that overrides one overload of Serialize or Deserialize brings
// the others back into scope with a using-declaration.
//
// Locking: none of its own. Each single read or write is atomic through the property list; consistency
// across several properties is the owning collection's item lock.
class TVaskKestroModel : public TVaskKestroBase {
 protected:
  class ConstructKey {
    friend class TVaskKestroModel;
    ConstructKey() = default;
  };

 public:
  explicit TVaskKestroModel(ConstructKey) {}
  ~TVaskKestroModel() override;
  TVaskKestroModel(const TVaskKestroModel&) = delete;
  TVaskKestroModel& operator=(const TVaskKestroModel&) = delete;

  // Builds a T and runs its construction steps (Create). The directory must outlive the model.
  template <class T>
  static std::unique_ptr<T> New(TVaskKestroModelPropsDirectory& aDirectory) {
    static_assert(std::is_base_of_v<TVaskKestroModel, T>);
    std::unique_ptr<T> model(new T(ConstructKey()));
    TVaskKestroModel& base = *model;
    base.fDirectory = &aDirectory;
    base.fLayout = &T::Layout;
    base.Create();
    return model;
  }

  // The base ignores aTimeOffset; models with time stamps shift them by it.
  std::string Serialize(int aTimeOffset) const override;
  // The text of Serialize(aTimeOffset) written into a collection's answer. The base copies that text; models
  // served in large numbers write themselves straight into it, and their Serialize then uses this.
  virtual void WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const;
  // Only the listed properties, in property order; an empty filter is Serialize(0) of the concrete model.
  std::string Serialize(const std::vector<std::string>& aFilter) const override;

  // Called after a newly inserted row was read back into a new model; false drops it.
  virtual bool Validate() { return true; }
  // The conjunction of the conditions, evaluated in order until one fails; true when there are none.
  bool TestHit(const std::vector<std::string>& aConditions) const;
  // One filter such as "id=5", "type<>4" or "value>10" (comparison rules: TVaskKestroFilter); false when the
  // model has no such property.
  bool TestHit(const std::string& aCondition) const;
  // The same with conditions read once: a request's filters, tested against every item of a collection.
  bool TestHit(const TVaskKestroFilters& aConditions) const;
  bool TestHit(const TVaskKestroFilter& aCondition) const;
  // Hooks for models that own a sub-list of models: LockItems, then GET, then UnlockItems.
  virtual void LockItems() {}
  virtual void UnlockItems() {}
  // The first model of the sub-list whose property propName has the text propValue; null in the base.
  virtual TVaskKestroModel* GET(const std::string& propName, const std::string& propValue);
  // Sets every member of a JSON object (a member the model lacks is appended as a new property). Raises on
  // text that is not an object and on a member without text form; earlier members stay applied.
  virtual TVaskKestroModel& Deserialize(const std::string& aData);
  // Fills each property whose directory column the row has (names compared without case). A NULL time
  // stamp leaves the property as it is; nothing happens for a null row.
  virtual TVaskKestroModel& Deserialize(const IVaskDataRow* aData);
  // Makes the property list a copy of the keys and values of aData, as new objects without listeners and
  // without child lists. Nothing happens for a null list.
  virtual TVaskKestroModel& Deserialize(const PVaskPropsList& aData);
  // Called by the owning collection once every collection exists, and before teardown.
  virtual void SetBindings() {}
  virtual void UnsetBindings() {}

  // The empty text when the model has no such property.
  std::string GetPropValue(const std::string& aPropName) const;
  // Nothing when the model has no such property.
  std::optional<std::string> FindPropValue(const std::string& aPropName) const;
  // Replaces the value (its change listeners fire) or appends a new property.
  void SetPropValue(const std::string& aPropName, const std::string& aPropValue);
  // Key and value at a position; false (both outputs empty) when there is none.
  bool GetProp(int aIndex, std::string& aPropName, std::string& aPropValue) const;
  nlohmann::ordered_json ToJSON() const;
  // Calls aVisit with the name and value of every property, in list order, without copying them. The property
  // list stays locked meanwhile: aVisit must not touch this model.
  void VisitProps(TVaskFunctionRef<void(const std::string& name, const std::string& value)> aVisit) const {
    fProps->VisitValues(aVisit);
  }

 protected:
  // Registers the model's layout, once per model name.
  virtual void RegisterModelProps();
  // fModelName := the layout's model name.
  virtual void InitModelName();
  // One empty property per name the directory lists for fModelName, in that order.
  virtual void InitializeProperties();
  // The construction steps, in order: the property list, InitModelName, RegisterModelProps,
  // InitializeProperties. Models with sub-lists or extra work call this first and then do theirs.
  virtual void Create();

  TVaskKestroModelPropsDirectory& Directory() const { return *fDirectory; }

  std::string fModelName;
  PVaskPropsList fProps;

 private:
  TVaskKestroModelPropsDirectory* fDirectory = nullptr;
  const TVaskKestroModelLayout* fLayout = nullptr;
};

// A reference to a model class: through it a collection creates new models of the class it serves, with
// that class's overrides in force. Empty for a collection that never creates models.
class TVaskKestroModelClass {
 public:
  TVaskKestroModelClass() = default;

  template <class T>
  static TVaskKestroModelClass Of() {
    return TVaskKestroModelClass([](TVaskKestroModelPropsDirectory& directory) -> std::unique_ptr<TVaskKestroModel> {
      return TVaskKestroModel::New<T>(directory);
    });
  }

  explicit operator bool() const { return fCreate != nullptr; }
  std::unique_ptr<TVaskKestroModel> Create(TVaskKestroModelPropsDirectory& aDirectory) const {
    return fCreate(aDirectory);
  }

 private:
  using CreateFn = std::unique_ptr<TVaskKestroModel> (*)(TVaskKestroModelPropsDirectory&);
  explicit TVaskKestroModelClass(CreateFn aCreate) : fCreate(aCreate) {}

  CreateFn fCreate = nullptr;
};
