#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firebird/DataRow.h"
#include "firebird/Firebird.Attachment.h"
#include "vask/DateTimeUtils.h"

enum class TFbFieldKind { Text, Integer, Numeric, Float, Date, Time, Timestamp, Boolean, TextBlob, Blob, Array, Other };

// How a column is stored, for readers that take values in their own types rather than as text.
struct TFbFieldType {
  TFbFieldKind Kind = TFbFieldKind::Other;
  int Scale = 0;        // Integer, Numeric: the power of ten the stored integer counts in (NUMERIC(9,2): -2)
  bool Fixed = false;   // Text: CHAR, padded to its declared length
  bool Binary = false;  // Text: character set OCTETS, bytes rather than characters
};

// One statement on a connection, IBDAC-style: set the SQL text, set parameters by name (":name" in the text)
// or by position ("?"), then Open (rows) or Execute (no rows), walk the rows and read columns by name.
//
// Parameters are bound as text and the engine converts them to the parameter's type ("dd.mm.yyyy hh:nn:ss",
// numbers with "."). An empty text binds NULL to a parameter that is not text: models hold NULL columns as
// empty text and write them back unchanged. A positional parameter also takes an integer, a double or a time stamp
// as such, which spares the engine the parsing (hot paths); a value its type cannot hold is refused by the engine.
//
// Columns read as text: NULL as "", TIMESTAMP as "dd.mm.yyyy hh:nn:ss", DATE as "dd.mm.yyyy", TIME as
// "hh:nn:ss", numbers with ".", BOOLEAN as "True"/"False", CHAR without its trailing blanks, text BLOBs whole
// (read when first asked for).
//
// The query's own transaction starts with Open or Execute; Execute commits it (rolls it back on failure), Close
// commits it after the rows were read. In a batch transaction of the connection nothing is committed here.
//
// A query is used by one thread at a time.
class TFbQuery final : public IVaskDataRow {
 public:
  explicit TFbQuery(std::shared_ptr<TFbConnection> connection);
  ~TFbQuery() override;
  TFbQuery(const TFbQuery&) = delete;
  TFbQuery& operator=(const TFbQuery&) = delete;

  TFbConnection& Connection() const { return *fConnection; }
  const std::shared_ptr<TFbConnection>& SharedConnection() const { return fConnection; }

  // Sets the statement text; closes the query and clears the parameters.
  void SetSQL(std::string sql);
  const std::string& SQL() const { return fSQL; }
  // Makes the query call a selectable stored procedure: SELECT * FROM name(:param, ...) with the procedure's
  // own input parameter names, looked up in the database.
  void SetStoredProcName(std::string_view name);

  void SetParam(std::string_view name, std::string_view value);
  void SetParam(std::string_view name, std::int64_t value);
  void SetParamNull(std::string_view name);
  // Positional parameters ("?" in the text), from 0.
  void SetParam(int position, std::string_view value);
  // Text the engine converts as it converts a literal, also when empty: "" for a number is refused, not NULL.
  void SetParamText(int position, std::string_view value);
  void SetParam(int position, std::int64_t value);
  void SetParamDouble(int position, double value);
  // The system's date-time, to the millisecond; days outside the years 1 to 9999 raise EFbError.
  void SetParamTimestamp(int position, TDateTime value);
  void SetParamNull(int position);
  void ClearParams();
  // The parameter names of the statement text in order of first appearance, as written.
  std::vector<std::string> ParamNames() const;
  // The number of parameter positions in the statement text.
  int ParamCount() const;

  // Runs a statement that returns rows and positions on the first row.
  void Open();
  // Runs a statement that returns no rows; values of a RETURNING clause become the current row. In a transaction
  // of its own, a statement that met a concurrent change (EFbError::Conflict) is run again, a few times at most.
  void Execute();
  void Close();
  bool Active() const { return fActive; }
  bool Eof() const { return fEof; }
  void Next();
  // 0 with no row, 1 with exactly one, 2 with more (reads at most one row ahead).
  int RecordCount();
  // Rows changed by the last Execute.
  std::int64_t RowsAffected() const { return fRowsAffected; }

  // The current row (IVaskDataRow). Indexes out of range raise EFbError.
  int FieldCount() const override;
  std::string FieldName(int index) const override;
  int FieldIndex(std::string_view name) const override;
  bool IsNull(int index) const override;
  bool IsTimestamp(int index) const override;
  std::string AsString(int index) const override;
  // The value of the named column; a column the row does not have raises EFbError.
  std::string FieldByName(std::string_view name) const;
  TFbFieldKind FieldKind(int index) const;
  TFbFieldType FieldType(int index) const;
  // Date, time and time-stamp columns as the system's day count (with milliseconds); 0 for NULL.
  TDateTime AsDateTime(int index) const;

  // The current row's values in their own types, without a copy or a conversion to text, for readers of many
  // rows. Each is for its kinds of column only and raises EFbError for others; a NULL reads as empty or 0.
  // Text: CHAR keeps its padding to the declared number of characters; valid until the next row.
  std::string_view TextView(int index) const;
  // Integer, Numeric: the stored integer, counted in 10^Scale.
  std::int64_t AsInteger(int index) const;
  double AsDouble(int index) const;  // Float
  bool AsBoolean(int index) const;

  struct Impl;

 private:
  void CheckField(int index) const;
  void Prepare();
  void BeginTransaction();
  void EndTransaction(bool commit);
  void Run(bool keepOpen);

  std::shared_ptr<TFbConnection> fConnection;
  std::string fSQL;
  std::unique_ptr<Impl> fImpl;
  bool fActive = false;
  bool fEof = true;
  std::int64_t fRowsAffected = 0;
};
