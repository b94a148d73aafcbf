#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "framework/Classes.Database.h"

class TFbConnection;
class TFbQuery;

// Storing readings and deleting items take turns (TAKE_ITEMS_DATA_TURN in db/schema.sql). The service holds its
// turns for a transaction of one attachment in a read committed transaction of another that always rolls back:
// a turn is a key inserted and deleted again, and rolled back it leaves nothing behind, where each committed one
// leaves a row version for the engine to collect, and the next taker of the same key steps over every one left
// while a long snapshot of a client keeps them.
//
// Take, inside the open transaction of aFor: takes the turn (one slot, or every slot for a deletion), waiting at
// most the lock wait given (a longer wait raises an EFbError whose Conflict() holds), and notes it in aFor's
// transaction, whose triggers then take none. Release ends the holding transaction; call it after aFor's
// transaction ended (committed or rolled back), never before. The attachment stays for the next Take.
//
// A database made before these turns has none to take; one made before they could be held apart has its
// transaction take them itself, as its triggers expect.
class TVaskKestroItemsDataTurn {
 public:
  enum class TKind { Slot, All };

  // aWork: what the turn's own attachment is for (the readings writer's is Background work).
  TVaskKestroItemsDataTurn(TVaskKestroDatabase& aDatabase, std::chrono::seconds aLockWait,
                           TVaskKestroDatabase::TWork aWork = TVaskKestroDatabase::TWork::Short);
  ~TVaskKestroItemsDataTurn();
  TVaskKestroItemsDataTurn(const TVaskKestroItemsDataTurn&) = delete;
  TVaskKestroItemsDataTurn& operator=(const TVaskKestroItemsDataTurn&) = delete;

  void Take(TKind aKind, const std::shared_ptr<TFbConnection>& aFor);
  void Release() noexcept;

  // Releases on leaving a scope: declared before the scope's transaction, it releases after that has ended.
  class THold {
   public:
    explicit THold(TVaskKestroItemsDataTurn& aTurn) : fTurn(aTurn) {}
    ~THold() { fTurn.Release(); }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TVaskKestroItemsDataTurn& fTurn;
  };

 private:
  enum class TSchema { None, InOwnTransaction, HeldApart };
  TSchema Schema(const std::shared_ptr<TFbConnection>& aFor);

  TVaskKestroDatabase& fDatabase;
  std::chrono::seconds fLockWait;
  TVaskKestroDatabase::TWork fWork;
  std::unique_ptr<TFbQuery> fQuery;  // on the attachment that holds the turns
  std::optional<TSchema> fSchema;
};
