#include "core/model/task_definition.h"

#include "utils/json_codec.h"

namespace model {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;
using utils::Result;

Result<void> ReadJson(const Json& v, TaskSettings& o) {
  return JsonReader(v, "TaskSettings")
      .Field("defaultTimeout", o.default_timeout)
      .Field("waitAfter", o.wait_after)
      .Field("useExistingTab", o.use_existing_tab)
      .Field("recordVideo", o.record_video)
      .AnyObject("videoConfig", o.video_config)
      .Done();
}

Json ToJson(const TaskSettings& s) {
  return JsonWriter()
      .Omit("defaultTimeout", s.default_timeout)
      .Omit("waitAfter", s.wait_after)
      .Omit("useExistingTab", s.use_existing_tab)
      .Omit("recordVideo", s.record_video)
      .Omit("videoConfig", s.video_config)
      .Take();
}

Result<void> ReadJson(const Json& v, OnFinishConfig& o) {
  return JsonReader(v, "OnFinishConfig")
      .Field("id", o.id)
      .Field("comment", o.comment)
      .Field("prompt", o.prompt)
      .Field("condition", o.condition)
      .Field("outputVar", o.output_var)
      .Field("aiProvider", o.ai_provider)
      .Field("model", o.model)
      .Field("keepTabs", o.keep_tabs)
      .AnyObject("data", o.data)
      .AnyObject("selectedMcps", o.selected_mcps)
      .Field("errorPrompt", o.error_prompt)
      .Field("errorAiProvider", o.error_ai_provider)
      .Field("errorModel", o.error_model)
      .AnyObject("errorSelectedMcps", o.error_selected_mcps)
      .Field("errorOutputVar", o.error_output_var)
      .Done();
}

Json ToJson(const OnFinishConfig& c) {
  return JsonWriter()
      .Omit("id", c.id)
      .Omit("comment", c.comment)
      .Omit("prompt", c.prompt)
      .Omit("condition", c.condition)
      .Omit("outputVar", c.output_var)
      .Omit("aiProvider", c.ai_provider)
      .Omit("model", c.model)
      .Omit("keepTabs", c.keep_tabs)
      .Omit("data", c.data)
      .Omit("selectedMcps", c.selected_mcps)
      .Omit("errorPrompt", c.error_prompt)
      .Omit("errorAiProvider", c.error_ai_provider)
      .Omit("errorModel", c.error_model)
      .Omit("errorSelectedMcps", c.error_selected_mcps)
      .Omit("errorOutputVar", c.error_output_var)
      .Take();
}

Result<void> ReadJson(const Json& v, TaskDefinition& o) {
  return JsonReader(v, "TaskDefinition")
      .Field("schemaVersion", o.schema_version)
      .Field("taskId", o.task_id)
      .Field("categoryId", o.category_id)
      .Field("title", o.title)
      .Field("description", o.description)
      .Field("comment", o.comment)
      .Field("targetUrl", o.target_url)
      .Field("settings", o.settings)
      .AnyObject("initialState", o.initial_state)
      .Field("shareLink", o.share_link)
      .Field("steps", o.steps)
      .Field("onFinish", o.on_finish)
      .Field("createdAt", o.created_at)
      .Field("updatedAt", o.updated_at)
      .Field("type", o.type)
      .Field("pluginName", o.plugin_name)
      .Any("configSchema", o.config_schema)
      .Field("cronExpression", o.cron_expression)
      .Done();
}

Json ToJson(const TaskDefinition& t) {
  return JsonWriter()
      .Put("schemaVersion", t.schema_version)
      .Put("taskId", t.task_id)
      .Omit("categoryId", t.category_id)
      .Omit("title", t.title)
      .Omit("description", t.description)
      .Omit("comment", t.comment)
      .Omit("targetUrl", t.target_url)
      .Omit("settings", t.settings)
      .Omit("initialState", t.initial_state)
      .Omit("shareLink", t.share_link)
      .Put("steps", t.steps)
      .Omit("onFinish", t.on_finish)
      .Put("createdAt", t.created_at)
      .Put("updatedAt", t.updated_at)
      .Omit("type", t.type)
      .Omit("pluginName", t.plugin_name)
      .OmitAny("configSchema", t.config_schema)
      .Omit("cronExpression", t.cron_expression)
      .Take();
}

Result<TaskDefinition> ParseTaskDefinition(std::string_view text) { return utils::DecodeJson<TaskDefinition>(text); }

}  // namespace model
