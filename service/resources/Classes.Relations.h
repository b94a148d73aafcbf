#pragma once

#include <functional>
#include <string>

class TVaskKestroBaseCollection;
class TVaskKestroModel;

// Helpers of the models that refer to each other by id (the monitoring layout).

// Whether two id texts name the same record: both integers of equal value, as the database compares its keys
// ("05" and "5" alike); texts that are no integers name none.
bool SameID(const std::string& aLeft, const std::string& aRight);

// Removes from memory every model of the collection that passes aTest, each unbound and then announced to the
// collection's before-delete listeners, as a REST deletion would: for models whose rows the database deletes
// with another record's (ON DELETE CASCADE), so that memory keeps no record the table has lost. No statement
// runs. Takes the collection's item lock.
void DeleteItemsWhere(TVaskKestroBaseCollection& aCollection,
                      const std::function<bool(const TVaskKestroModel&)>& aTest);
