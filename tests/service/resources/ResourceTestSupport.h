#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "Collections.Base.h"

// The collection fixture with the resources' model names, a request helper that sends through a collection's
// router entry, and a recorder for item listeners.
class ResourceTest : public CollectionTest {
 public:
  using Strings = std::vector<std::string>;

  static PVaskKestroSharedResponse Send(TVaskKestroBaseCollection& aCollection, TVaskKestroRouterRequestType aType,
                                        const std::string& aPath, const std::string& aBody = {},
                                        const Strings& aHeaders = {}, bool aForced = false) {
    auto request = TVaskKestroRouterRequest::Deserialize(aPath, aType, aBody, kModels, aForced, aHeaders);
    if (!request) {
      ADD_FAILURE() << "not a request: " << aPath;
      return NewResponse(0);
    }
    return aCollection.ProcessRouterRequest(*request);
  }

  // The values of one member of every object of a JSON array text.
  static Strings Member(const std::string& aJson, const std::string& aName) {
    Strings values;
    for (const auto& object : nlohmann::json::parse(aJson)) values.push_back(object.at(aName).get<std::string>());
    return values;
  }

  static inline const Strings kModels = {"item", "itemsdata", "controller", "actionlog", "systemlog", "userlog"};
};

// Records the "id" of every model a listener is called with.
struct TListenerRecorder {
  std::vector<std::string> ids;
  void On(TVaskKestroModel& aModel) { ids.push_back(aModel.GetPropValue("id")); }
  TNotifyEvent Event() { return TNotifyEvent::Of<&TListenerRecorder::On>(*this); }
};
