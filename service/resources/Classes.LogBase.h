#pragma once

#include "framework/Collections.Base.h"
#include "framework/Models.Base.h"

// What the action, system and user logs share: a row model whose "ts" is shown in the viewer's time zone,
// and a collection that keeps no rows and answers every GET with one paged statement.

// A log row. "ts" is stored in UTC and served shifted by aTimeOffset minutes; a row without a time stamp
// is served with an empty "ts".
class TVaskKestroLogModel : public TVaskKestroModel {
 public:
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  std::string Serialize(int aTimeOffset) const override;
};

// GET runs "SELECT [FIRST limit] [SKIP offset] * FROM <table> [WHERE ...] [order by ...]" on its own query.
// Sort entries ("+name" ascending, any other first character descending) and filters name properties, which
// become columns; a property without a column is ignored. A filter's value must be a quoted SQL literal
// ('text', '' for a quote) or a number, and is bound as a parameter, never pasted into the statement: any
// other value answers 400 before anything runs. Values are compared with the stored texts as they are (time
// stamps in UTC). Rows are answered as a bare JSON array, 204 when there are none, 400 with the database's
// message when the statement fails.
//
// Insertions clear the response cache, so that a cached page never hides rows written since.
//
// Locking: GET and insertion touch no shared state of the collection but the response cache (the base's).
class TVaskKestroLogCollection : public TVaskKestroBaseCollection {
 public:
  PVaskKestroCommResponse ProcessNEWRequest(const nlohmann::ordered_json& aData) override;
  // The insertion as the shortcuts use it: raises unless the row was stored, since the insertion answers
  // its failures (a refused statement, a database that is gone) rather than raising them.
  void InsertRow(const nlohmann::ordered_json& aRow);

 protected:
  TVaskKestroLogCollection(std::string aModelName, TVaskKestroModelClass aModel);

  void LoadItems() override {}
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  // Log rows are never deleted through the interface.
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;
};
