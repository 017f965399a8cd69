// Statements on local resource approval rules, run on a connection the
// caller holds inside Run or Transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/records.h"
#include "utils/error.h"

namespace db {

// Rules of this operation and those of every operation ("*").
utils::Result<std::vector<LocalResourceApprovalRule>> ListApprovalRulesFor(Conn& c, const std::string& operation);
// Newest creation first.
utils::Result<std::vector<LocalResourceApprovalRule>> ListApprovalRules(Conn& c);
utils::Result<std::optional<LocalResourceApprovalRule>> FindApprovalRule(Conn& c, const std::string& operation,
                                                                         const std::string& scope_type,
                                                                         const std::string& scope_value);
utils::Result<LocalResourceApprovalRule> FindApprovalRuleByID(Conn& c, int64_t id);
// The rows it removed.
int DeleteApprovalRule(Conn& c, int64_t id);

}  // namespace db
