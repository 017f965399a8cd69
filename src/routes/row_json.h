// Task rows answered as they are: each column under its record field name
// ("ID", "RunID", ...) and times in RFC 3339, the form the UI reads for run
// records and log lines.
#pragma once

#include "core/db/records.h"
#include "utils/json.h"

namespace routes {

utils::Json RowJson(const db::TaskExecution& e);
utils::Json RowJson(const db::TaskLog& l);

// A list of rows; null when there is none.
template <class R>
utils::Json RowsJson(const std::vector<R>& rows) {
  if (rows.empty()) return nullptr;
  utils::Json a = utils::Json::array();
  for (const auto& r : rows) a.push_back(RowJson(r));
  return a;
}

}  // namespace routes
