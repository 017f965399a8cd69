/*
 * Reads and deletes approval rules on the caller's connection, without starting or ending a
 * transaction. The reads hand Select or First the end of a statement, with the values bound to its
 * question marks.
 */
#include "core/db/approval_repository.h"

namespace db {

using utils::Result;

Result<std::vector<LocalResourceApprovalRule>> ListApprovalRulesFor(Conn& c, const std::string& operation) {
  // Rules for "*" come back mixed with the operation's own and in no set order, so a caller that
  // ranks them must do so itself.
  return Select<LocalResourceApprovalRule>(c, "WHERE operation IN (?, ?)", operation, "*");
}

Result<std::vector<LocalResourceApprovalRule>> ListApprovalRules(Conn& c) {
  // The id settles the order of rules created at the same time.
  return Select<LocalResourceApprovalRule>(c, "ORDER BY created_at DESC, id DESC");
}

Result<std::optional<LocalResourceApprovalRule>> FindApprovalRule(Conn& c, const std::string& operation,
                                                                  const std::string& scope_type,
                                                                  const std::string& scope_value) {
  VELK_ASSIGN_OR_RETURN(auto rows, Select<LocalResourceApprovalRule>(
                                       c, "WHERE operation = ? AND scope_type = ? AND scope_value = ? LIMIT 1",
                                       operation, scope_type, scope_value));
  // No match is a normal answer and gives an empty optional; only a failed query is an error.
  if (rows.empty()) return std::optional<LocalResourceApprovalRule>();
  return std::optional(std::move(rows.front()));
}

Result<LocalResourceApprovalRule> FindApprovalRuleByID(Conn& c, int64_t id) {
  return First<LocalResourceApprovalRule>(c, "WHERE id = ?", id);
}

int DeleteApprovalRule(Conn& c, int64_t id) {
  return c.Exec("DELETE FROM local_resource_approval_rules WHERE id = ?", id);
}

}  // namespace db
