// Statements on browser profile rows, run on a connection the caller holds
// inside Run or Transaction. "Live" rows are those without deleted_at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

// Row `id` is live afterwards: a deleted one is brought back with this name
// and no executable, a missing one inserted. Run it inside a Transaction so
// two callers don't both insert.
utils::Result<void> EnsureBrowserConfiguration(Conn& c, int64_t id, const std::string& name, const utils::Time& now);
// In id order.
utils::Result<std::vector<BrowserConfiguration>> ListLiveBrowsers(Conn& c);
// Another live row than `own_id` carries this name.
utils::Result<bool> BrowserNameTaken(Conn& c, const std::string& name, int64_t own_id);
utils::Result<BrowserConfiguration> FindLiveBrowser(Conn& c, int64_t id);
// The oldest live row of this name, else of a name alike but for letter case.
utils::Result<BrowserConfiguration> FindLiveBrowserByName(Conn& c, const std::string& name);
void SoftDeleteBrowser(Conn& c, int64_t id, const utils::Time& now);

}  // namespace db
