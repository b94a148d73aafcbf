#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vask/DateTimeUtils.h"

class TPanelConnection;

// The stored readings (t_items_data) of a period: their export to an SQL script and their deletion. Both block
// until the server is done; the dialogs run them off the GUI thread.

// A period of readings by their time stamps. A side that is not given is open; a given day counts as its
// start, 00:00:00 (a reading later that day is after it).
struct TItemsDataPeriod {
  std::optional<TDateTime> From, To;

  // "f_ts >= '01.03.2024' and f_ts <= '15.03.2024'"; empty for all readings.
  std::string Predicate() const;
  // " where " and the predicate, or empty.
  std::string Condition() const;
};

// How far a long run is: Done of Total rows in its current stage.
struct TItemsDataProgress {
  enum TStage { psCount, psExport, psDelete };  // psCount: the rows are being counted, no numbers yet
  TStage Stage = psExport;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
};
// Called on the working thread, every few hundred rows or so.
using TItemsDataProgressHandler = std::function<void(const TItemsDataProgress&)>;

// Writes the readings of the period to fileName (replaced) as an SQL script of INSERT statements: UTF-16LE
// after a byte-order mark, CR LF, a header comment with the number of readings, "COMMIT;" after every 1,000th
// INSERT and after the last. With deleteAfter the exported readings are deleted; the number deleted must
// equal the number written, or nothing is deleted. Count, rows and deletion come from one snapshot transaction,
// so they are the same rows even while the service stores new ones, and the file is written whole and closed
// before the deletion is committed. Returns the number of INSERT lines written.
std::int64_t ExportItemsData(TPanelConnection& connection, const std::string& fileName, const TItemsDataPeriod& period,
                             bool deleteAfter, const TItemsDataProgressHandler& progress = {});

// Deletes the readings of the period in the connection's open transaction (the caller commits) and returns
// how many went. Progress comes while counting, before (0 of the number to delete) and after, not in between.
std::int64_t DeleteItemsData(TPanelConnection& connection, const TItemsDataPeriod& period,
                             const TItemsDataProgressHandler& progress = {});

// Deletes every reading up to the start of lastDay in a transaction of its own, committed before the number
// deleted is returned.
std::int64_t DeleteItemsDataUpTo(TPanelConnection& connection, TDateTime lastDay,
                                 const TItemsDataProgressHandler& progress = {});
