/*
 * Compares ids as numbers and deletes the models of a collection that pass a test, in one loop
 * under its read lock.
 */
#include "resources/Classes.Relations.h"

#include "framework/Collections.Base.h"
#include "vask/TextUtils.h"

bool SameID(const std::string& aLeft, const std::string& aRight) {
  const auto left = ParseInt32(aLeft);
  // Without the has_value() check two texts that are no integers would compare equal.
  return left.has_value() && left == ParseInt32(aRight);
}

void DeleteItemsWhere(TVaskKestroBaseCollection& aCollection,
                      const std::function<bool(const TVaskKestroModel&)>& aTest) {
  const auto lock = aCollection.CollectionReadLock();
  for (int i = 0; i < aCollection.Count();) {
    TVaskKestroModel* model = aCollection.Items(i);
    if (!aTest(*model)) {
      ++i;
      continue;
    }
    model->UnsetBindings();
    // i stays, since the next model moves into this index.
    aCollection.DeleteItem(i);
  }
}
