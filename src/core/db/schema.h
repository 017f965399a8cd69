// Bringing rpa.db up to date at start: the additive schema sync and the
// one-time conversions of data that older versions wrote.
#pragma once

#include "core/db/database.h"
#include "core/db/table.h"
#include "utils/error.h"

namespace db {

// Creates missing tables, columns and indexes of the 17 tables; never drops
// or changes what is there, extra columns included.
utils::Result<void> SyncSchema(Conn& c);
utils::Result<void> SyncTable(Conn& c, const TableSchema& t);
// The indexes only for speed, each on its own; one that can't be made is
// logged and left out. One stored with other columns (an older version's)
// is made again.
void SyncSpeedIndexes(Database& d);

// The legacy "mcp_config" settings row becomes mcp_servers rows.
utils::Result<void> MigrateMCPConfig(Database& d);
// The legacy nodes_json/edges_json columns of workflows move into nodes and
// edges and are cleared.
utils::Result<void> MigrateWorkflowData(Database& d);
// Both of the above; failures are only logged.
void RunLegacyConversions(Database& d);

}  // namespace db
