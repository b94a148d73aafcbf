#include "resources/Classes.LogBase.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Firebird.h"
#include "vask/DateTimeUtils.h"

namespace {

std::string CompactText(const nlohmann::ordered_json& aJson) {
  return aJson.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct TLogFilter {
  std::string property;
  std::string op;
  std::string value;  // the value to bind: a literal without its quotes, or a number's text
};

bool IsNumber(const std::string& aText) {
  std::size_t i = aText[0] == '-' || aText[0] == '+' ? 1 : 0;
  const std::size_t digitsStart = i;
  while (i < aText.size() && std::isdigit(static_cast<unsigned char>(aText[i]))) ++i;
  if (i == digitsStart) return false;
  if (i < aText.size() && aText[i] == '.') {
    const std::size_t fractionStart = ++i;
    while (i < aText.size() && std::isdigit(static_cast<unsigned char>(aText[i]))) ++i;
    if (i == fractionStart) return false;
  }
  return i == aText.size();
}

// The text of a quoted SQL literal ('it''s' gives it's); nothing when aText is not exactly one literal.
std::optional<std::string> UnquoteLiteral(const std::string& aText) {
  if (aText.size() < 2 || aText.front() != '\'' || aText.back() != '\'') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < aText.size(); ++i) {
    if (aText[i] != '\'') {
      text += aText[i];
      continue;
    }
    if (i + 2 >= aText.size() || aText[i + 1] != '\'') return std::nullopt;  // a quote that ends the literal early
    text += '\'';
    ++i;
  }
  return text;
}

// Splits "name<op>value" with op one of = <> < > <= >=; nothing when the text is not of that form.
std::optional<TLogFilter> ParseFilter(const std::string& aFilter) {
  const std::size_t opStart = aFilter.find_first_of("=<>");
  if (opStart == std::string::npos || opStart == 0) return std::nullopt;
  std::size_t opEnd = opStart;
  while (opEnd < aFilter.size() && std::string_view("=<>").find(aFilter[opEnd]) != std::string_view::npos) ++opEnd;
  TLogFilter filter{aFilter.substr(0, opStart), aFilter.substr(opStart, opEnd - opStart), {}};
  static const std::vector<std::string> operators = {"=", "<>", "<", ">", "<=", ">="};
  if (std::find(operators.begin(), operators.end(), filter.op) == operators.end()) return std::nullopt;
  const std::string value = aFilter.substr(opEnd);
  if (value.empty()) return std::nullopt;
  if (IsNumber(value)) {
    filter.value = value;
  } else if (auto text = UnquoteLiteral(value)) {
    filter.value = *text;
  } else {
    return std::nullopt;
  }
  return filter;
}

}  // namespace

std::string TVaskKestroLogModel::Serialize(int aTimeOffset) const {
  nlohmann::ordered_json json = ToJSON();
  const auto ts = json.find("ts");
  std::string shifted;
  if (ts != json.end() && TryShiftDBTimestamp(ts->get<std::string>(), aTimeOffset, shifted)) *ts = shifted;
  return CompactText(json);
}

TVaskKestroLogCollection::TVaskKestroLogCollection(std::string aModelName, TVaskKestroModelClass aModel)
    : TVaskKestroBaseCollection(std::move(aModelName), aModel) {
  fInMemoryBufferedCollection = false;
}

PVaskKestroCommResponse TVaskKestroLogCollection::ProcessNEWRequest(const nlohmann::ordered_json& aData) {
  PVaskKestroCommResponse response = TVaskKestroBaseCollection::ProcessNEWRequest(aData);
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
  const int limit = std::max(aRequest.Limit(), 0);
  const int offset = std::max(aRequest.Offset(), 0);

  std::string sql = limit > 0 ? "SELECT FIRST " + std::to_string(limit) + " " : "SELECT ";
  sql += offset > 0 ? "SKIP " + std::to_string(offset) + " * " : "* ";
  sql += "FROM " + directory.GetDBTableName(model);

  std::vector<std::string> conditions;
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& text : aRequest.Filters()) {
    const auto filter = ParseFilter(text);
    if (!filter) return NewResponse(400, "Wrong write filters.");
    const std::string column = directory.GetDBField(model, filter->property);
    if (column.empty()) continue;
    const std::string param = "f" + std::to_string(params.size());
    conditions.push_back(column + " " + filter->op + " :" + param);
    params.emplace_back(param, filter->value);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  std::vector<std::string> order;
  for (const std::string& entry : aRequest.Sort()) {
    if (entry.empty()) continue;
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
      rows.push_back(nlohmann::ordered_json::parse(row->Serialize(aRequest.TimeZone())));
    }
    if (rows.empty()) return NewResponse(204);
    return NewResponse(200, CompactText(rows));
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) throw;
    return NewResponse(400, e.what());
  }
}
