/*
 * Turns log requests into SQL and the resulting rows into JSON. A GET builds one SELECT from the
 * paging, filter and sort values, runs it on a query of its own and passes each row through a
 * model object, whose Serialize shifts "ts". Insertions go through the base collection and then
 * drop the cached responses; InsertRow turns the response code into a plain return or an
 * exception.
 */
#include "resources/Classes.LogBase.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "resources/Classes.SqlFilter.h"
#include "vask/DateTimeUtils.h"

namespace {

// Invalid UTF-8 in a text becomes the replacement character; the library's default handler would
// throw and lose the whole answer.
std::string CompactText(const nlohmann::ordered_json& aJson) {
  return aJson.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string TVaskKestroLogModel::Serialize(int aTimeOffset) const {
  nlohmann::ordered_json json = ToJSON();
  const auto ts = json.find("ts");
  std::string shifted;
  // When the shift reports failure, "ts" keeps the text that ToJSON gave it.
  if (ts != json.end() && TryShiftDBTimestamp(ts->get<std::string>(), aTimeOffset, shifted)) *ts = shifted;
  return CompactText(json);
}

TVaskKestroLogCollection::TVaskKestroLogCollection(std::string aModelName, TVaskKestroModelClass aModel)
    : TVaskKestroBaseCollection(std::move(aModelName), aModel) {
  fInMemoryBufferedCollection = false;
}

PVaskKestroCommResponse TVaskKestroLogCollection::ProcessNEWRequest(const nlohmann::ordered_json& aData) {
  PVaskKestroCommResponse response = TVaskKestroBaseCollection::ProcessNEWRequest(aData);
  // Done after the insertion, whatever its response code: a page cached while the row was being
  // written could lack it.
  ClearResponseCache();
  return response;
}

void TVaskKestroLogCollection::InsertRow(const nlohmann::ordered_json& aRow) {
  const PVaskKestroCommResponse response = ProcessNEWRequest(aRow);
  const int code = response->ResponseCode();
  if (code / 100 == 2) return;  // 204: stored, but not read back
  const std::string& content = response->ResponseContent();
  throw std::runtime_error("The insertion answered " + std::to_string(code) + (content.empty() ? "" : ": " + content));
}

PVaskKestroCommResponse TVaskKestroLogCollection::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroLogCollection::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  auto& directory = Directory();
  const std::string& model = fModelResponsibleFor;
  // Negative paging values count as 0, and 0 leaves the clause out. Limit 20 with offset 40 gives
  // "SELECT FIRST 20 SKIP 40 * FROM ...".
  const int limit = std::max(aRequest.Limit(), 0);
  const int offset = std::max(aRequest.Offset(), 0);

  std::string sql = limit > 0 ? "SELECT FIRST " + std::to_string(limit) + " " : "SELECT ";
  sql += offset > 0 ? "SKIP " + std::to_string(offset) + " * " : "* ";
  sql += "FROM " + directory.GetDBTableName(model);

  std::vector<std::string> conditions;
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& text : aRequest.Filters()) {
    const auto filter = ParseSqlFilter(text);
    if (!filter) return NewResponse(400, "Wrong write filters.");
    const std::string column = directory.GetDBField(model, filter->property);
    // Skipped before a parameter is added, so the names stay without gaps: the first filter used
    // binds :f0, the next :f1.
    if (column.empty()) continue;
    const std::string param = "f" + std::to_string(params.size());
    conditions.push_back(column + " " + filter->op + " :" + param);
    params.emplace_back(param, filter->value);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  std::vector<std::string> order;
  for (const std::string& entry : aRequest.Sort()) {
    if (entry.empty()) continue;
    // The first character is only the direction, so "+ts" looks up the column of "ts".
    const std::string column = directory.GetDBField(model, entry.substr(1));
    if (column.empty()) continue;
    order.push_back(column + (entry[0] == '+' ? " asc" : " desc"));
  }
  if (!order.empty()) {
    sql += "\norder by ";
    for (std::size_t i = 0; i < order.size(); ++i) sql += (i == 0 ? "" : ", ") + order[i];
  }

  try {
    auto query = Database().CreateQuery();
    query->SetSQL(sql);
    for (const auto& [name, value] : params) query->SetParam(name, value);
    query->Open();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (; !query->Eof(); query->Next()) {
      std::unique_ptr<TVaskKestroModel> row = fModel.Create(directory);
      row->Deserialize(query.get());
      // Serialize returns text; parsing it back nests the row as an object instead of a quoted
      // string.
      rows.push_back(nlohmann::ordered_json::parse(row->Serialize(aRequest.TimeZone())));
    }
    if (rows.empty()) return NewResponse(204);
    return NewResponse(200, CompactText(rows));
  } catch (const std::exception& e) {
    // An unavailable database is left to the caller to handle; every other standard exception
    // raised here becomes a 400.
    if (FbUnavailable(e)) throw;
    return NewResponse(400, e.what());
  }
}
