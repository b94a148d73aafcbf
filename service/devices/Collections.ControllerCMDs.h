#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "devices/Models.ControllerCMD.h"
#include "framework/Collections.Base.h"

// The model "command": every command of every existing controller, kept in memory newest first. New
// commands are translated and stored at once (status 6 when the controller's model cannot take them);
// commands are never deleted through the REST interface, only with their controller.
//
// It is the host through which commands validate themselves: it stores them through its update and knows
// each controller's model text. It learns the model texts from the controllers collection's events and keeps
// a copy of its own, so that translating never waits for the controllers collection's lock (a pushed status
// document holds that lock while it creates commands, and a new command is translated under its
// controller's command lock).
//
// Locking: the base's fItemsCS guards the list and fDeletedControllers. HandleControllerDelete runs under the
// controllers collection's item lock and takes fItemsCS inside it; nothing here takes them the other way round.
// fModelNamesCS guards fModelNames; it is taken last and nothing is taken while it is held.
class TVaskKestroControllerCMDsCollection final : public TVaskKestroBaseCollection,
                                                  public IVaskKestroControllerCMDHost {
 public:
  // Registers the collection as the commands' host for its whole life.
  TVaskKestroControllerCMDsCollection();
  ~TVaskKestroControllerCMDsCollection() override;

  // Controllers create their push-period commands through it.
  using TVaskKestroBaseCollection::ProcessNEWRequest;

  // The base's step, then listens to the controllers collection when the container has one: the model texts
  // of its controllers now and whenever one is created or updated, and its deletions.
  void SetBindings() override;
  void UnsetBindings() override;

  std::string ControllerModelName(std::int32_t aControllerID) const override;
  void StoreCommand(const TVaskKestroControllerCMD& aCMD) override;
  void StoreCommand(const nlohmann::ordered_json& aValues) override;

  // Removes every command of the deleted controller from memory, without notifications; its rows stay
  // where the table keeps them.
  void HandleControllerDelete(TVaskKestroModel& aController);
  // Remembers the model text of a new or updated controller.
  void HandleControllerChange(TVaskKestroModel& aController);
  // A new command of a deleted controller leaves the list.
  void HandleNewCommand(TVaskKestroModel& aCMD);

 protected:
  // Every command of an existing controller with that controller's display name, newest first.
  void LoadItems() override;
  // Commands are not deleted: always 405.
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  void RememberModelName(const TVaskKestroModel& aController);

  // The controllers collection whose events this one listens to, between SetBindings and UnsetBindings.
  TVaskKestroBaseCollection* fControllers = nullptr;
  mutable std::mutex fModelNamesCS;
  std::map<std::int32_t, std::string> fModelNames;  // guarded by fModelNamesCS; controller id -> "name"
  std::set<std::int32_t> fDeletedControllers;       // guarded by fItemsCS; ids are never given again
};
