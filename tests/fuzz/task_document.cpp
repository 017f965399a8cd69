// A task document as outside callers send it: read with the typed rules,
// then every check a save runs, the schema helpers runs use, and a written
// copy that must read back to the same document.
#include "core/model/task_definition.h"
#include "core/model/jsonpath.h"
#include "core/validator/cron_validator.h"
#include "core/validator/validator.h"
#include "fuzz_util.h"

namespace {

void CheckSteps(const std::vector<model::Step>& steps) {
  for (const auto& s : steps) {
    (void)validator::ValidateStep(s);
    validator::Messages out;
    validator::ValidateUrl(s.url, "url", out);
    validator::ValidateIframeSelector(s.iframe_selector, "iframeSelector", out);
    validator::ValidateCss(s.css, "css", out);
    (void)validator::ValidateCssString(s.selector);
    validator::ValidateKeyName(s.key, out);
    validator::ValidateLoopMonitor(s.monitor, out);
    validator::ValidateNonNegativeInteger(s.retry, "retry", out);
    CheckSteps(s.steps);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto task = model::ParseTaskDefinition(fuzz::Text(data, size));
  if (!task) return 0;
  (void)validator::ValidateTask(*task);
  if (task->steps) CheckSteps(*task->steps);
  (void)validator::ValidateCronExpression(task->cron_expression);
  validator::Messages out;
  validator::ValidateUrl(task->target_url, "targetUrl", out);

  auto schema = model::ParseConfigSchema(utils::Json{{"config_schema", task->config_schema}});
  if (schema) {
    (void)model::MergeConfigSchema(task->initial_state, *schema);
    (void)model::ExtractDefaultValuesFromSchema(*schema);
  }

  const std::string written = utils::DumpJson(model::ToJson(*task));
  auto again = model::ParseTaskDefinition(written);
  FUZZ_CHECK(again.has_value(), "a written task reads back");
  FUZZ_CHECK(utils::DumpJson(model::ToJson(*again)) == written, "a written task reads back unchanged");
  return 0;
}
