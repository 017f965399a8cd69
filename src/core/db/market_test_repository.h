// Statements on market test rows (one row per tested item of a batch), run
// on a connection the caller holds inside Run or Transaction.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/records.h"
#include "core/model/market_test_status.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

utils::Result<std::vector<MarketTestLog>> ListMarketTestLogs(Conn& c, const std::string& batch_id);
utils::Result<MarketTestLog> FindMarketTestLog(Conn& c, const std::string& batch_id, const std::string& remote_id);
// Rows caught mid-run (downloading or running) go back to pending.
void RequeueUnfinishedMarketTests(Conn& c, const std::string& batch_id, const utils::Time& now);
// Rows caught mid-run end as failed with this message.
void FailUnfinishedMarketTests(Conn& c, const std::string& batch_id, const std::string& message,
                               const utils::Time& now);
// Back to pending with the error cleared.
void RequeueMarketTest(Conn& c, const std::string& batch_id, const std::string& remote_id, const utils::Time& now);
// The batch's first pending row, marked downloading; nullopt when none is
// pending. Run it inside a Transaction so two processors never claim one row.
utils::Result<std::optional<MarketTestLog>> ClaimPendingMarketTest(Conn& c, const std::string& batch_id,
                                                                   const utils::Time& now);
int64_t CountPendingMarketTests(Conn& c, const std::string& batch_id);
// Sets the status and start time and clears the end time.
void BeginMarketTest(Conn& c, const std::string& batch_id, const std::string& remote_id, model::MarketTestStatus status,
                     const utils::Time& now);
// An empty local id or message keeps the stored one; an end stamps the end time.
void SetMarketTestStatus(Conn& c, const std::string& batch_id, const std::string& remote_id,
                         model::MarketTestStatus status, const std::string& local_id, const std::string& message,
                         const utils::Time& now);
void SetMarketTestRunID(Conn& c, const std::string& batch_id, const std::string& remote_id, const std::string& run_id,
                        const utils::Time& now);

// The run's newest error log line; empty when there is none.
std::string NewestTaskErrorContent(Conn& c, const std::string& run_id);

}  // namespace db
