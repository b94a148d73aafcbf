/*
 * Takes a turn by stored procedure, in the way the connected database supports. Take asks Schema
 * which procedures exist, then does nothing, runs the procedure on the caller's connection, or
 * holds the turn in a separate transaction on fQuery's attachment. That transaction stays open
 * until Release, the next Take or destruction rolls it back.
 */
#include "framework/Classes.ItemsDataTurn.h"

#include <exception>
#include <utility>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"

TVaskKestroItemsDataTurn::TVaskKestroItemsDataTurn(TVaskKestroDatabase& aDatabase, std::chrono::seconds aLockWait,
                                                   TVaskKestroDatabase::TWork aWork)
    : fDatabase(aDatabase), fLockWait(aLockWait), fWork(aWork) {}

TVaskKestroItemsDataTurn::~TVaskKestroItemsDataTurn() {
  Release();
  // Release drops the query when its rollback fails, hence the second test.
  if (fQuery) fDatabase.FreeQuery(std::move(fQuery));
}

TVaskKestroItemsDataTurn::TSchema TVaskKestroItemsDataTurn::Schema(const std::shared_ptr<TFbConnection>& aFor) {
  // Looked up once per object; procedures added later go unnoticed.
  if (fSchema) return *fSchema;
  TFbQuery probe(aFor);
  probe.SetSQL(
      "SELECT MAX(IIF(RDB$PROCEDURE_NAME = 'TAKE_READING_TURN', 2, 1)) FROM RDB$PROCEDURES "
      "WHERE RDB$PROCEDURE_NAME IN ('TAKE_ITEMS_DATA_TURN', 'TAKE_READING_TURN')");
  probe.Open();
  const std::string found = probe.Eof() ? std::string() : probe.AsString(0);
  // MAX yields 2 whenever TAKE_READING_TURN exists, with or without the other procedure.
  fSchema = found == "2" ? TSchema::HeldApart : found == "1" ? TSchema::InOwnTransaction : TSchema::None;
  return *fSchema;
}

void TVaskKestroItemsDataTurn::Take(TKind aKind, const std::shared_ptr<TFbConnection>& aFor) {
  const char* all = aKind == TKind::All ? "1" : "0";
  switch (Schema(aFor)) {
    case TSchema::None: return;
    case TSchema::InOwnTransaction: {
      // Its reading trigger finds the writer's turn noted; its deletion trigger takes every turn itself.
      if (aKind == TKind::All) return;
      // Runs on aFor itself, so Release has nothing to end here.
      TFbQuery turn(aFor);
      turn.SetSQL("EXECUTE PROCEDURE TAKE_ITEMS_DATA_TURN(0, 1)");
      turn.Execute();
      return;
    }
    case TSchema::HeldApart: break;
  }
  // Ends a turn still held, so that the kept attachment can start a new transaction.
  Release();
  try {
    if (!fQuery) fQuery = fDatabase.CreateQuery(fWork);
    fQuery->Connection().StartTransaction(TFbIsolation::ReadCommitted, fLockWait);
    fQuery->SetSQL(std::string("EXECUTE PROCEDURE TAKE_ITEMS_DATA_TURN(") + all + ", 0)");
    fQuery->Execute();
    // Noted only once the turn is taken, so the caller's transaction never claims one it lacks.
    TFbQuery note(aFor);
    note.SetSQL(std::string("SELECT RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURN', '") +
                (aKind == TKind::All ? "ALL" : "HELD") + "') FROM RDB$DATABASE");
    note.Open();
  } catch (...) {
    Release();
    // The attachment may be the cause: the next Take makes a new one.
    fQuery.reset();
    throw;
  }
}

void TVaskKestroItemsDataTurn::Release() noexcept {
  if (!fQuery) return;
  try {
    fQuery->Close();
    // The attachment stays in fQuery for the next Take.
    fQuery->Connection().Rollback();
  } catch (const std::exception&) {
    // An attachment that cannot roll back has lost its transaction with it.
    fQuery.reset();
  }
}
