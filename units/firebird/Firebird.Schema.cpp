/*
 * Checks a database's system tables for a fixed list of objects and words the outcome for whoever
 * runs the service. The list drives it all: each entry becomes one count query, run through a
 * callback so that no connection type is needed here. Entries without a match are collected in
 * list order, and the message names them in that order.
 */
#include "firebird/Firebird.Schema.h"

// Names are compared as quoted literals, so they must be spelled exactly as the catalogue stores
// them. An entry of a new kind also needs its case in KindName and in CountSQL.
const std::vector<TFbSchemaObject> KorvaneRequiredObjects = {
    {TFbSchemaObject::Column, "F_VALUE_NUM", "T_ITEMS_DATA"},
    {TFbSchemaObject::Table, "T_ITEMS_DATA_TURNS", nullptr},
    {TFbSchemaObject::Table, "T_ITEMS_DATA_TURNS_HELD", nullptr},
    {TFbSchemaObject::Table, "T_ITEMS_DATA_UNSEEN_ITEMS", nullptr},
    {TFbSchemaObject::Table, "T_STORED_SPOOL_FILES", nullptr},
    {TFbSchemaObject::Index, "IX_T_ITEMS_DATA_TS_DESC", nullptr},
    {TFbSchemaObject::Procedure, "TAKE_ITEMS_DATA_TURN", nullptr},
    {TFbSchemaObject::Procedure, "REPORT_AVERAGE", nullptr},
    {TFbSchemaObject::Procedure, "REPORT_NEXT_BUCKET", nullptr},
    {TFbSchemaObject::Procedure, "REPORT_CONTROLLER_LATEST", nullptr},
    {TFbSchemaObject::Function, "READING_NUMBER", nullptr},
    {TFbSchemaObject::Trigger, "T_ITEMS_DATA_BU", nullptr},
    {TFbSchemaObject::Trigger, "T_ITEMS_DATA_UNSEEN_AC", nullptr},
};

namespace {

const char* KindName(TFbSchemaObject::TKind kind) {
  switch (kind) {
    case TFbSchemaObject::Table: return "table";
    case TFbSchemaObject::Column: return "column";
    case TFbSchemaObject::Index: return "index";
    case TFbSchemaObject::Procedure: return "procedure";
    case TFbSchemaObject::Function: return "function";
    case TFbSchemaObject::Trigger: return "trigger";
  }
  return "object";
}

// The name goes between the quotes unescaped, so an entry must not contain an apostrophe.
std::string CountSQL(const TFbSchemaObject& object) {
  const std::string name = std::string("'") + object.name + "'";
  switch (object.kind) {
    case TFbSchemaObject::Table: return "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = " + name;
    // A field name is unique only within its table, so both names are needed, and object.table
    // must not be null for this kind.
    case TFbSchemaObject::Column:
      return "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$FIELD_NAME = " + name + " AND RDB$RELATION_NAME = '" +
             object.table + "'";
    case TFbSchemaObject::Index: return "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = " + name;
    case TFbSchemaObject::Procedure: return "SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = " + name;
    case TFbSchemaObject::Function: return "SELECT COUNT(*) FROM RDB$FUNCTIONS WHERE RDB$FUNCTION_NAME = " + name;
    case TFbSchemaObject::Trigger: return "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = " + name;
  }
  return {};
}

}  // namespace

std::string DescribeSchemaObject(const TFbSchemaObject& object) {
  std::string text = std::string("the ") + KindName(object.kind) + " " + object.name;
  if (object.table != nullptr) text += std::string(" of ") + object.table;
  return text;
}

std::vector<TFbSchemaObject> MissingSchemaObjects(
    const std::function<std::optional<std::string>(const std::string& sql)>& aCount) {
  std::vector<TFbSchemaObject> missing;
  // No result counts as "0", so the object is reported missing. The comparison is on text: the
  // callback has to return the count as bare digits.
  for (const TFbSchemaObject& object : KorvaneRequiredObjects)
    if (aCount(CountSQL(object)).value_or("0") == "0") missing.push_back(object);
  return missing;
}

std::string MissingSchemaMessage(const std::vector<TFbSchemaObject>& aMissing) {
  std::string objects;
  // The first object gets no separator, the last " and ", those between a comma: three read "A, B
  // and C", two "A and B", one just "A".
  for (std::size_t i = 0; i < aMissing.size(); ++i)
    objects += (i == 0 ? "" : i + 1 == aMissing.size() ? " and " : ", ") + DescribeSchemaObject(aMissing[i]);
  return std::string("The database of version ") + KorvaneDBVersion + " lacks " + objects +
         ": it was made by an earlier build. Update it with the control panel's database update (which runs " +
         KorvaneLastUpdateScript + " again), then start the service.";
}
