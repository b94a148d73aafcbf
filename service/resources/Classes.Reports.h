#pragma once

#include "framework/Collections.Base.h"

class TFbQuery;

// The router's "report": stored readings for the front end, read-only, nothing kept in memory.
//
// GET /report: readings of t_items_data with their item's description and controller as a JSON array (every
// value a string, "ts" in the viewer's time zone), at most report\maxQueryRowCount of them (206 when more
// were there), one reading without a limit. Sort entries and filters name the readings' properties, each of
// which maps to one qualified column; a filter's value is a number or a quoted literal and is bound, never
// pasted (400 otherwise); a filter on a property the readings do not have is ignored. A "ts" filter is a time
// of the viewer, as the front end shows them.
//
// GET /report/item/id=..,ts>..,ts<..,approx_unit=.. and /report/monunit/...: the rows of the item or monitoring
// unit report procedure as CSV lines ("yyyy/mm/dd hh:nn:ss" time stamps, CR LF), through the child's offset and
// limit, capped like the JSON; 400 without one of the four values. /report/mongroup and /report/monitem: 501;
// any other child: 400. PUT and DELETE: 405. No answer is cached: readings arrive without touching this
// collection.
//
// Locking: none of its own; each report runs on its own query.
class TVaskKestroReports : public TVaskKestroBaseCollection {
 public:
  TVaskKestroReports();

 protected:
  // Registers the readings' properties, through which the report names its columns.
  void LoadItems() override;
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;
  // The procedure reports: they read every reading of their period. The readings report reads the rows asked for.
  bool LongWork(const TVaskKestroRouterRequest& aRequest) const override;

 private:
  PVaskKestroCommResponse ReadingsReport(const TVaskKestroRouterRequest& aRequest);
  // What the readings report reads its rows from: the readings, or for the newest readings of one controller the
  // newest aRows of each of its items (REPORT_CONTROLLER_LATEST), as long as they are few: those rows are sorted
  // whole (5,000 of them about 0.9 s on a crowded machine, bench/run-reports-bench), the time index is walked.
  std::string ControllerLatestSource(const TVaskKestroRouterRequest& aRequest, int aRows);
  static constexpr long MaxControllerLatestRows = 2500;
  // aUnitReport: the monitoring-unit procedures, else the item ones.
  PVaskKestroCommResponse ProcedureReport(const TVaskKestroRouterRequest& aRequest, bool aUnitReport);
  // The column of a readings property as the report's statement names it; empty when there is none.
  std::string QualifiedColumn(const std::string& aProperty) const;
  std::size_t MaxRows() const;
};
