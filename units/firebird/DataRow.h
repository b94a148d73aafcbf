#pragma once

#include <string>
#include <string_view>

// One result row of a query, every column read as text in the system's formats:
// NULL as the empty text, TIMESTAMP as "dd.mm.yyyy hh:nn:ss", numbers with ".".
// Models read rows only through this, so they can be filled from a fake row in tests.
class IVaskDataRow {
 public:
  virtual ~IVaskDataRow() = default;

  virtual int FieldCount() const = 0;
  // The column's name as the database reports it (upper case for unquoted names).
  virtual std::string FieldName(int index) const = 0;
  // Index of the column named name, compared without regard to letter case; -1 when absent.
  virtual int FieldIndex(std::string_view name) const = 0;
  virtual bool IsNull(int index) const = 0;
  virtual bool IsTimestamp(int index) const = 0;
  virtual std::string AsString(int index) const = 0;
};
