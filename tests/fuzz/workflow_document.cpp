// A workflow document as outside callers send it: read with the typed
// rules, checked as a save checks it, its graph stored and read back as the
// store keeps it, and the engine's readers of node and edge settings run
// over it against a state taken from the document itself.
#include "core/model/workflow_data.h"
#include "core/validator/cron_validator.h"
#include "core/validator/validator.h"
#include "engine/condition_evaluator.h"
#include "engine/loop_count.h"
#include "engine/state_passing.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto wf = model::ParseWorkflowData(fuzz::Text(data, size));
  if (!wf) return 0;
  const model::WorkflowNodes nodes = wf->nodes.value_or(model::WorkflowNodes{});
  const model::WorkflowEdges edges = wf->edges.value_or(model::WorkflowEdges{});
  (void)validator::ValidateWorkflow(nodes, edges, wf->entry_task_id);
  (void)validator::ValidateCronExpression(wf->cron_expression);

  model::WorkflowNodes stored_nodes;
  model::WorkflowEdges stored_edges;
  FUZZ_CHECK(model::Scan(model::Value(nodes), stored_nodes).has_value(), "stored nodes read back");
  FUZZ_CHECK(model::Scan(model::Value(edges), stored_edges).has_value(), "stored edges read back");
  FUZZ_CHECK(model::Value(stored_nodes) == model::Value(nodes), "stored nodes read back unchanged");
  FUZZ_CHECK(model::Value(stored_edges) == model::Value(edges), "stored edges read back unchanged");

  // Any object the document carries serves as a run state.
  utils::Json state = utils::Json::object();
  for (const auto& n : nodes)
    if (n.data.task.is_object()) state = n.data.task;
  engine::ConditionEvaluator eval;
  for (const auto& n : nodes) {
    (void)engine::ReadLoopCount(n.data, state);
    (void)eval.Evaluate(n.data.expression, state);
    (void)engine::BuildFinishOutput(n.data.output_mapping, state, engine::OutputRead::kFinishNode);
    (void)engine::BuildFinishOutput(n.data.output_mapping, state, engine::OutputRead::kPathEnd);
    std::string error;
    if (auto list = engine::SchemaList(n.data.config_schema, &error)) {
      utils::Json schema = *list;
      (void)engine::OverrideSchemaDefaults(schema, state, {"a", "b.c"});
      utils::Json delivered = state;
      engine::ApplyDeliveryDefaults(delivered, schema);
    }
  }
  for (const auto& e : edges) {
    (void)eval.Evaluate(e.data.condition, state);
    (void)engine::BuildTaskInput(e, state, std::nullopt);
    (void)engine::BuildTaskInput(e, state, state);
    (void)engine::BuildConditionInput(e, state);
  }

  const std::string written = utils::DumpJson(model::ToJson(*wf));
  auto again = model::ParseWorkflowData(written);
  FUZZ_CHECK(again.has_value(), "a written workflow reads back");
  FUZZ_CHECK(utils::DumpJson(model::ToJson(*again)) == written, "a written workflow reads back unchanged");
  return 0;
}
