/*
 * Answers GET requests for stored readings, either as a JSON array from one SELECT or as CSV lines
 * from a stored procedure. ProcessGETRequest picks the way by the child request: none leads to
 * ReadingsReport, "item" and "monunit" to ProcedureReport. Both turn the request's filters into
 * bound parameters, run a query of their own and read no further than MaxRows. Rows still unread
 * at that point make the answer a 206, and no rows at all a 204. An error for which FbUnavailable
 * holds is thrown on to the caller; other database errors become a 400 with their message.
 */
#include "resources/Classes.Reports.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/JsonWriter.h"
#include "resources/Classes.CsvRow.h"
#include "resources/Classes.SqlFilter.h"
#include "resources/Models.ItemData.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

constexpr const char* ReadingsModel = "itemsdata";
// The report procedures count a bucket in seconds as a 32-bit integer.
constexpr std::int32_t LongestBucketMinutes = 2147483647 / 60;

// The value of a report filter: the text after the first occurrence of aKey followed by whichever of "=",
// ">=", "<=", ">" and "<" it carries, so that ts>=X and ts>X both give X.
bool FilterValue(const std::string& aFilter, const std::string& aKey, std::string& aValue) {
  // The key has to start the filter. A key such as "ts>" leaves the "=" of ">=" in front of the
  // value, so it is cut: "ts>=X" gives "=X" and then "X". When the key does not match, aValue
  // keeps what an earlier filter gave it.
  if (aFilter.rfind(aKey, 0) != 0) return false;
  aValue = aFilter.substr(aKey.size());
  if (!aValue.empty() && aValue.front() == '=') aValue.erase(0, 1);
  return true;
}

}  // namespace

TVaskKestroReports::TVaskKestroReports()
    : TVaskKestroBaseCollection("report", TVaskKestroModelClass::Of<TVaskKestroItemData>()) {
  fInMemoryBufferedCollection = false;
  fCacheResponses = false;
}

void TVaskKestroReports::LoadItems() { fModel.Create(Directory()); }

PVaskKestroCommResponse TVaskKestroReports::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroReports::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroReports::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  const TVaskKestroRouterRequest* child = aRequest.ChildRequest();
  // A segment that names no registered model is no report either.
  if (!aRequest.Route().empty()) return NewResponse(400);
  // Without a child the limit, sort and filters come from aRequest itself; ProcedureReport takes
  // them from the child.
  if (child == nullptr) return ReadingsReport(aRequest);
  const std::string model = LowerCaseAscii(child->Model());
  if (model == "mongroup" || model == "monitem") return NewResponse(501);
  if (model == "item") return ProcedureReport(aRequest, false);
  if (model == "monunit") return ProcedureReport(aRequest, true);
  return NewResponse(400);
}

// The cap for both reports, read anew for each request; 2500 rows while no settings are
// registered.
std::size_t TVaskKestroReports::MaxRows() const {
  const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
  return settings != nullptr ? settings->ReportMaxQueryRowCount() : 2500;
}

// The first three properties belong to the joined tables i and c, the rest to the readings.
// ReadingsReport gives its row source the alias t_items_data whether it is the table or the
// procedure, so the prefix fits both. Only names found here enter the statement, as the property
// text itself is never pasted into it.
std::string TVaskKestroReports::QualifiedColumn(const std::string& aProperty) const {
  if (aProperty == "item_description") return "i.f_description";
  if (aProperty == "controller_id") return "c.id";
  if (aProperty == "controller_name") return "c.f_display_name";
  const std::string column = Directory().GetDBField(ReadingsModel, aProperty);
  return column.empty() ? std::string() : "t_items_data." + column;
}

std::string TVaskKestroReports::ControllerLatestSource(const TVaskKestroRouterRequest& aRequest, int aRows) {
  // Only where the newest rows of each item are a superset of the answer: one controller, newest first by time
  // alone, nothing else filtered.
  const std::vector<std::string>& filters = aRequest.Filters();
  const std::vector<std::string>& sort = aRequest.Sort();
  // A second filter or another order could need readings that are not among the newest of each
  // item, so these requests read the table itself.
  if (filters.size() != 1 || sort.size() != 1 || sort[0] != "-ts") return "t_items_data";
  const auto filter = ParseSqlFilter(filters[0]);
  const auto controller =
      filter && filter->property == "controller_id" && filter->op == "=" ? ParseInt32(filter->value) : std::nullopt;
  if (!controller) return "t_items_data";
  // Each item gives as many rows as are asked for: a controller of many items with a large page is found sooner
  // on the time index, among its own frequent readings.
  long items = 0;
  try {
    auto query = Database().CreateQuery();
    query->SetSQL("SELECT COUNT(*) FROM t_items WHERE f_controller_id = :c");
    query->SetParam("c", std::int64_t{*controller});
    query->Open();
    // A controller without items counts 0 and goes to the procedure, as 0 rows are within the
    // limit.
    items = ParseInt64(query->AsString(0)).value_or(0);
  } catch (const std::exception& e) {
    // The count only chooses the faster source, so other errors fall back to the table, which
    // gives the same answer.
    if (FbUnavailable(e)) throw;
    return "t_items_data";
  }
  // With 50 rows asked for, 50 items make 2500 and still use the procedure; 51 items make 2550 and
  // read the table.
  if (items * aRows > MaxControllerLatestRows) return "t_items_data";
  // Both arguments are integers turned back into text, so the filter's own text is not pasted
  // here. ReadingsReport still adds the controller filter to its WHERE.
  return "REPORT_CONTROLLER_LATEST(" + std::to_string(*controller) + ", " + std::to_string(aRows) + ")";
}

bool TVaskKestroReports::LongWork(const TVaskKestroRouterRequest& aRequest) const {
  return aRequest.Type() == rrtGET && aRequest.ChildRequest() != nullptr;
}

PVaskKestroCommResponse TVaskKestroReports::ReadingsReport(const TVaskKestroRouterRequest& aRequest) {
  // Negative values count as 0, which for the limit means one row and for the offset no SKIP.
  const int limit = std::max(aRequest.Limit(), 0);
  const int offset = std::max(aRequest.Offset(), 0);
  const std::string zone = std::to_string(aRequest.TimeZone());

  const int rows = limit > 0 ? limit : 1;
  std::string sql = "SELECT FIRST " + std::to_string(rows) + " ";
  if (offset > 0) sql += "SKIP " + std::to_string(offset) + " ";
  // The source has to hold the skipped rows too: with limit 50 and offset 100
  // ControllerLatestSource is asked for 150 rows per item, of which SKIP drops the first 100
  // overall and FIRST takes the next 50.
  sql +=
      "t_items_data.id, t_items_data.f_item_id, t_items_data.f_seq, t_items_data.f_value, t_items_data.f_value_bin, "
      "t_items_data.f_unit, t_items_data.f_control, t_items_data.f_alarm, t_items_data.f_alarm_state, "
      "DATEADD(MINUTE, " +
      zone +
      ", t_items_data.f_ts) AS f_ts , i.f_description as item_description, c.id as controller_id, "
      "c.f_display_name as controller_name FROM " +
      ControllerLatestSource(aRequest, rows + offset) +
      " t_items_data   LEFT JOIN t_items i ON i.id = t_items_data.f_item_id   LEFT JOIN t_controllers c ON c.id = "
      "i.f_controller_id ";

  // The readings lead the join (an inner join let the engine start from the items and sort every reading), so a
  // sort by time walks the time index and stops after the rows asked for; the first condition keeps the inner
  // join's rows.
  std::vector<std::string> conditions = {"i.id IS NOT NULL"};
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& text : aRequest.Filters()) {
    const auto filter = ParseSqlFilter(text);
    // A filter that cannot be read ends the request, while a readable one on an unknown property
    // is passed over below.
    if (!filter) return NewResponse(400);
    const std::string column = QualifiedColumn(filter->property);
    if (column.empty()) continue;
    // Numbered by the parameters bound so far, so ignored filters leave no gap: "controller_id=7"
    // gives "c.id = :p0" with "7" bound to p0. The operator can be pasted because ParseSqlFilter
    // lets only its fixed list through.
    const std::string param = "p" + std::to_string(params.size());
    // A time is compared with the stored times as it is written, whatever the viewer's zone.
    conditions.push_back(column + " " + filter->op + " :" + param);
    params.emplace_back(param, filter->value);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  std::vector<std::string> order;
  for (const std::string& entry : aRequest.Sort()) {
    // The first character is the direction and the rest the property; substr(1) would throw on an
    // empty entry.
    if (entry.empty()) continue;
    const std::string column = QualifiedColumn(entry.substr(1));
    if (!column.empty()) order.push_back(column + (entry[0] == '+' ? " asc" : " desc"));
  }
  for (std::size_t i = 0; i < order.size(); ++i) sql += (i == 0 ? "\n order by " : ", ") + order[i];

  try {
    auto query = Database().CreateQuery(TVaskKestroDatabase::TWork::Report);
    query->SetSQL(sql);
    for (const auto& [name, value] : params) query->SetParam(name, value);
    query->Open();
    auto& directory = Directory();
    const std::vector<std::string>& fields = aRequest.Fields();
    const std::size_t maxRows = MaxRows();
    // The columns that are written, with their names; the same for every row.
    std::vector<std::pair<int, std::string>> columns;
    for (int i = 0; i < query->FieldCount(); ++i) {
      std::string name = directory.GetPropName(ReadingsModel, LowerCaseAscii(query->FieldName(i)));
      // Columns without a property name are left out, and an empty field list keeps all the
      // others.
      if (name.empty() || (!fields.empty() && std::find(fields.begin(), fields.end(), name) == fields.end())) continue;
      columns.emplace_back(i, std::move(name));
    }
    // Members are separated by a comma and a blank, objects by a comma alone.
    std::string text = "[";
    // Counts the rows read; the outer rows is the number asked for.
    std::size_t rows = 0;
    for (; !query->Eof() && rows < maxRows; query->Next()) {
      ++rows;
      // The row has been counted already, so fields that match no column give "[]" with 200 and
      // not a 204.
      if (columns.empty()) continue;
      // A length of 1 means that only the opening bracket is there, so this is the first object.
      text += text.size() == 1 ? "{" : ",{";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) text += ", ";
        AppendJsonString(text, columns[c].second);
        text += ':';
        AppendJsonString(text, query->AsString(columns[c].first));
      }
      text += '}';
    }
    text += ']';
    // Only the cap leaves rows unread here. A limit of 10 over 100 readings ends the result in
    // SQL, so the answer is 200.
    const bool cut = !query->Eof();
    if (rows == 0 && !cut) return NewResponse(204);
    return NewResponse(cut ? 206 : 200, std::move(text));
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) throw;
    return NewResponse(400, e.what());
  }
}

PVaskKestroCommResponse TVaskKestroReports::ProcedureReport(const TVaskKestroRouterRequest& aRequest,
                                                            bool aUnitReport) {
  const TVaskKestroRouterRequest& child = *aRequest.ChildRequest();
  const int limit = std::max(child.Limit(), 0);
  const int offset = std::max(child.Offset(), 0);
  // Only the first sort entry counts: -1 when it starts with "-ts", 0 for everything else.
  const int ordering = !child.Sort().empty() && child.Sort()[0].rfind("-ts", 0) == 0 ? -1 : 0;

  std::string id, start, end, unit;
  for (const std::string& filter : child.Filters()) {
    // Each filter goes to the first key it starts with. Others are ignored, and of two filters
    // with the same key the last one wins.
    if (FilterValue(filter, "id=", id) || FilterValue(filter, "ts>", start) || FilterValue(filter, "ts<", end) ||
        FilterValue(filter, "approx_unit=", unit))
      continue;
  }
  if (id.empty() || start.empty() || end.empty() || unit.empty()) return NewResponse(400);
  // A unit that is no integer counts as 0 and selects the procedures without buckets, though its
  // text is still what APPROX_UNIT is given.
  const std::int32_t minutes = ParseInt32(unit).value_or(0);
  const bool approximated = minutes > 0;
  // The longest bucket is 2147483647 / 60 = 35791394 minutes, or 2147483640 seconds; one minute
  // more would pass the 32-bit range.
  if (minutes > LongestBucketMinutes)
    return NewResponse(400, "approx_unit=" + std::to_string(minutes) + " is longer than the longest bucket, " +
                                std::to_string(LongestBucketMinutes) + " minutes");
  // The suffixes follow no common pattern: with buckets it is V3 for units but the plain name for
  // items, without them V2 for both.
  const char* procedure = aUnitReport ? (approximated ? "REPORT_MONUNIT_V3" : "REPORT_MONUNIT_V2")
                                      : (approximated ? "REPORT_ITEM" : "REPORT_ITEM_V2");

  // Declared outside the try so that the handler can still give it back; it is null there when
  // CreateStoredProc itself threw.
  std::unique_ptr<TFbQuery> proc;
  try {
    proc = Database().CreateStoredProc();
    proc->SetStoredProcName(procedure);
    proc->SetParam("START_TS", start);
    proc->SetParam("END_TS", end);
    proc->SetParam(aUnitReport ? "UNIT_ID" : "ITEM_ID", id);
    proc->SetParam("APPROX_UNIT", unit);
    proc->SetParam("ORDERING", std::int64_t{ordering});
    proc->SetParam("TIMEZONE", std::int64_t{aRequest.TimeZone()});
    proc->Open();
    const std::size_t maxRows = MaxRows();
    std::string text;
    std::size_t read = 0, written = 0;
    for (; !proc->Eof(); proc->Next()) {
      // The limit is applied here and not in the procedure, so unlike in ReadingsReport it can
      // cause a 206: limit 10 gives 206 when an eleventh row follows and 200 when the tenth was
      // the last.
      if ((limit > 0 && written >= static_cast<std::size_t>(limit)) || written >= maxRows) break;
      ++read;
      if (offset > 0 && read < static_cast<std::size_t>(offset)) continue;
      const std::string line = CsvRow(*proc);
      // Rows that give no line do not count towards the limit or the cap.
      if (line.empty()) continue;
      text += line + "\r\n";
      ++written;
    }
    // Has to be read before proc is handed back in the next statement.
    const bool cut = !proc->Eof();
    Database().FreeStoredProc(std::move(proc));
    if (written == 0 && !cut) return NewResponse(204);
    return NewResponse(cut ? 206 : 200, std::move(text));
  } catch (const std::exception& e) {
    if (proc) Database().FreeStoredProc(std::move(proc));
    if (FbUnavailable(e)) throw;
    return NewResponse(400, e.what());
  }
}
