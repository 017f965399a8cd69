/*
 * Saves, loads, lists and soft-deletes workflow rows, and answers lookups by local or remote id.
 * Saving runs its lookup and write in one transaction, while the other calls go through Run with a
 * single statement or a few. Deletion only sets deleted_at, so queries that want live workflows
 * must test for NULL there. Loading a single workflow may also write: a row without nodes is
 * filled from the older columns and stored back.
 */
#include "core/db/repository.h"
#include "core/db/repository_detail.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace db {

using utils::Result;

namespace {

// Rows of older versions kept their lists in nodes_json/edges_json. When a
// loaded row has no nodes, those columns are read and, if they hold lists,
// moved into nodes and edges. Failures here are only logged.
void FillFromLegacyColumns(Conn& c, Workflow& row) {
  // Both columns must exist, or the SELECT below would fail on a database that never had them.
  if (!c.HasColumn("workflows", "nodes_json") || !c.HasColumn("workflows", "edges_json")) return;
  std::string nodes_json, edges_json;
  {
    // The inner scope ends this statement before the UPDATE further down writes to the same table.
    Stmt s = c.Prepare("SELECT nodes_json, edges_json FROM workflows WHERE id = ?");
    s.Bind(row.id);
    if (!s.Step()) return;
    nodes_json = Text(s.Col(0));
    edges_json = Text(s.Col(1));
  }
  // The two lists are read independently, so nodes that can't be parsed don't keep the edges from
  // being moved.
  if (!nodes_json.empty()) {
    model::WorkflowNodes nodes;
    if (auto r = model::Scan(model::ColumnValue(nodes_json), nodes); !r) {
      utils::Logf("[DB兼容警告] 解析 nodes_json 失败 (工作流: %s): %v", row.workflow_id, r.error());
    } else {
      row.nodes = std::move(nodes);
      utils::Logf("[DB兼容] 从 nodes_json 字段迁移 %d 个节点 (工作流: %s)", row.nodes.size(), row.workflow_id);
    }
  }
  if (!edges_json.empty()) {
    model::WorkflowEdges edges;
    if (auto r = model::Scan(model::ColumnValue(edges_json), edges); !r) {
      utils::Logf("[DB兼容警告] 解析 edges_json 失败 (工作流: %s): %v", row.workflow_id, r.error());
    } else {
      row.edges = std::move(edges);
      utils::Logf("[DB兼容] 从 edges_json 字段迁移 %d 条连线 (工作流: %s)", row.edges.size(), row.workflow_id);
    }
  }
  // With nothing recovered there is nothing to store, and the row stays as loaded.
  if (row.nodes.empty() && row.edges.empty()) return;
  try {
    c.Exec("UPDATE workflows SET nodes = ?, edges = ? WHERE id = ?", model::Value(row.nodes), model::Value(row.edges),
           row.id);
    utils::Logf("[DB兼容] 成功将数据迁移到新字段 (工作流: %s)", row.workflow_id);
  } catch (const SQLite::Exception& e) {
    // The caller still gets the recovered lists in row. If the stored nodes are still empty, the
    // next load tries again.
    utils::Logf("[DB兼容警告] 迁移数据到新字段失败 (工作流: %s): %v", row.workflow_id, StoreError(e));
  }
}

}  // namespace

// Updates the live row with this workflow_id or inserts a new one. A deleted row isn't revived:
// saving under its id makes a second row beside it.
Result<void> SaveWorkflow(Workflow& row) {
  // The id names the run's trace and log files.
  VELK_TRY(utils::CheckPathElement("workflow id", row.workflow_id));
  return Transaction([&](Conn& c) -> Result<void> {
    Stmt s = c.Prepare("SELECT id, created_at FROM workflows WHERE workflow_id = ? AND deleted_at IS NULL LIMIT 1");
    s.Bind(row.workflow_id);
    row.deleted_at.reset();
    if (!s.Step()) {
      // An id the caller left in the row is dropped, since only a live row found above may lend
      // its id.
      row.id = 0;
      return Insert(c, row);
    }
    row.id = Int(s.Col(0));
    // The creation time comes from the stored row, so a caller's value can't shift it.
    VELK_ASSIGN_OR_RETURN(row.created_at, TimeOf(s.Col(1)));
    return Update(c, row);
  });
}

Result<Workflow> GetWorkflow(std::string_view workflow_id) {
  return Run([&](Conn& c) -> Result<Workflow> {
    VELK_ASSIGN_OR_RETURN(Workflow row,
                          First<Workflow>(c, "WHERE workflow_id = ? AND deleted_at IS NULL", workflow_id));
    // Empty nodes are the sign of a row not moved yet; this is the one place that moves it.
    if (row.nodes.empty()) FillFromLegacyColumns(c, row);
    return row;
  });
}

Result<std::vector<Workflow>> GetAllWorkflows() {
  return Run([](Conn& c) -> Result<std::vector<Workflow>> {
    VELK_ASSIGN_OR_RETURN(auto rows,
                          Select<Workflow>(c, std::string("WHERE deleted_at IS NULL") + detail::kNewestFirst));
    VELK_TRY(detail::AttachCategories(c, rows));
    return rows;
  });
}

// An unknown or already deleted id matches no row and still succeeds, and a second call keeps the
// first deletion time.
Result<void> DeleteWorkflow(std::string_view workflow_id) {
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("UPDATE workflows SET deleted_at = ? WHERE workflow_id = ? AND deleted_at IS NULL", utils::Time::Now(),
           workflow_id);
    return {};
  });
}

// Deleted rows count here too, unlike in the other lookups.
Result<bool> CheckWorkflowExistsUnscoped(std::string_view workflow_id) {
  return Run([&](Conn& c) -> Result<bool> {
    return c.QueryInt("SELECT 1 FROM workflows WHERE workflow_id = ? LIMIT 1", workflow_id).has_value();
  });
}

Result<bool> CheckRemoteWorkflowExists(std::string_view remote_id) {
  // Answered without a query, so a row that stores an empty remote id never counts as a match.
  if (remote_id.empty()) return false;
  return Run([&](Conn& c) -> Result<bool> {
    return c.QueryInt("SELECT 1 FROM workflows WHERE remote_workflow_id = ? AND deleted_at IS NULL LIMIT 1", remote_id)
        .has_value();
  });
}

Result<std::string> GetLocalWorkflowIDByRemote(std::string_view remote_id) {
  if (remote_id.empty()) return utils::Fail("remoteWorkflowID is required", utils::ErrorKind::kInvalid);
  return Run([&](Conn& c) -> Result<std::string> {
    // If several live rows share the remote id, ordering by id picks the lowest one each time.
    Stmt s = c.Prepare(
        "SELECT workflow_id FROM workflows WHERE remote_workflow_id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1");
    s.Bind(remote_id);
    if (!s.Step()) return std::unexpected(ErrRecordNotFound());
    return Text(s.Col(0));
  });
}

// Succeeds even when no live row has the id, so the result doesn't tell whether anything changed.
Result<void> UpdateWorkflowCategory(std::string_view workflow_id, std::optional<int64_t> category_id) {
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("UPDATE workflows SET category_id = ?, updated_at = ? WHERE workflow_id = ? AND deleted_at IS NULL",
           category_id, utils::Time::Now(), workflow_id);
    return {};
  });
}

Result<void> UpdateWorkflowShareLink(std::string_view workflow_id, std::string_view link) {
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("UPDATE workflows SET share_link = ?, updated_at = ? WHERE workflow_id = ? AND deleted_at IS NULL",
           detail::NullIfEmpty(link), utils::Time::Now(), workflow_id);
    return {};
  });
}

}  // namespace db
