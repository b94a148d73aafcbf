#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The database version both programs expect, and what of db/schema.sql a database of that version must hold for
// them to work, in one place for the service and the control panel.
//
// Databases made at this version by earlier builds lack some of it (the readings' number, the report procedures
// that came later): the service refuses to start on such a database, naming what is missing, rather than lose
// every reading it could not store, and the control panel's update runs the last update script again, which
// brings any database of the two last versions to the schema whole.
inline constexpr const char* KorvaneDBVersion = "1.9";
inline constexpr const char* KorvaneLastUpdateScript = "dbUpdate_18-19.sql";

// The exception of a wait for the turn of storing readings and deleting items that ended without it (a lock
// timeout or a deadlock with another transaction): a conflict like an update conflict, which may pass once tried again.
inline constexpr const char* KorvaneTurnException = "E_ITEMS_DATA_TURN";

struct TFbSchemaObject {
  enum TKind { Table, Column, Index, Procedure, Function, Trigger } kind;
  const char* name;   // as the engine stores it, upper case
  const char* table;  // a column's table; nullptr otherwise
};

// Objects whose absence marks a database made before the current schema: the latest of each kind.
extern const std::vector<TFbSchemaObject> KorvaneRequiredObjects;

// "the column F_VALUE_NUM of T_ITEMS_DATA", "the procedure REPORT_AVERAGE".
std::string DescribeSchemaObject(const TFbSchemaObject& object);

// The required objects that the database lacks, asked through aCount (a statement that yields one count; a
// connection of either program).
std::vector<TFbSchemaObject> MissingSchemaObjects(
    const std::function<std::optional<std::string>(const std::string& sql)>& aCount);

// What the service says when the database lacks aMissing: which objects, and how to bring the database forward.
std::string MissingSchemaMessage(const std::vector<TFbSchemaObject>& aMissing);
