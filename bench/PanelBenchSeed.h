#pragma once

#include <string>

#include "maintenance/PanelDatabase.h"

// Controller 1 with the analog inputs AI1 to AI10 as items 1 to 10: what the panel benchmarks' readings belong
// to. Runs in the connection's open transaction.
inline void SeedTenItems(TPanelConnection& connection) {
  connection.ExecSQL("insert into t_controllers (id) values (1)");
  for (int item = 1; item <= 10; ++item)
    connection.ExecSQL("insert into t_items (id, f_controller_id, f_uid2) values (" + std::to_string(item) +
                       ", 1, 'AI" + std::to_string(item) + "')");
}
