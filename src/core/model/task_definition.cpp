/*
 * Converts the task document and its two nested records between JSON and structs, with one key
 * table per record serving both directions. The document's table takes in the settings, the
 * on-finish record and the list of steps, whose own conversion is in step.cpp. Parsing from text
 * ends in the same typed read as a value that is already JSON.
 */
#include "core/model/task_definition.h"

#include "utils/json_fields.h"

namespace model {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

constexpr utils::JsonFields kTaskSettingsFields{
    "TaskSettings",
    Omit("defaultTimeout", &TaskSettings::default_timeout),
    Omit("waitAfter", &TaskSettings::wait_after),
    Omit("useExistingTab", &TaskSettings::use_existing_tab),
    Omit("recordVideo", &TaskSettings::record_video),
    AnyObject("videoConfig", &TaskSettings::video_config),
};

// The AnyObject keys are held to being objects and no further, so a server's tool list of the
// wrong shape passes here, unlike in AiConfig.
constexpr utils::JsonFields kOnFinishConfigFields{
    "OnFinishConfig",
    Omit("id", &OnFinishConfig::id),
    Omit("comment", &OnFinishConfig::comment),
    Omit("prompt", &OnFinishConfig::prompt),
    Omit("condition", &OnFinishConfig::condition),
    Omit("outputVar", &OnFinishConfig::output_var),
    Omit("aiProvider", &OnFinishConfig::ai_provider),
    Omit("model", &OnFinishConfig::model),
    Omit("keepTabs", &OnFinishConfig::keep_tabs),
    AnyObject("data", &OnFinishConfig::data),
    AnyObject("selectedMcps", &OnFinishConfig::selected_mcps),
    Omit("errorPrompt", &OnFinishConfig::error_prompt),
    Omit("errorAiProvider", &OnFinishConfig::error_ai_provider),
    Omit("errorModel", &OnFinishConfig::error_model),
    AnyObject("errorSelectedMcps", &OnFinishConfig::error_selected_mcps),
    Omit("errorOutputVar", &OnFinishConfig::error_output_var),
};

// The Put keys are written even when empty. `steps` is optional so that a missing list (null)
// stays apart from an empty one ([]). A `categoryId` of 0 is left out, and so is an empty `type`,
// so a document that came without a type is written back without one.
constexpr utils::JsonFields kTaskDefinitionFields{
    "TaskDefinition",
    Put("schemaVersion", &TaskDefinition::schema_version),
    Put("taskId", &TaskDefinition::task_id),
    Omit("categoryId", &TaskDefinition::category_id),
    Omit("title", &TaskDefinition::title),
    Omit("description", &TaskDefinition::description),
    Omit("comment", &TaskDefinition::comment),
    Omit("targetUrl", &TaskDefinition::target_url),
    Omit("settings", &TaskDefinition::settings),
    AnyObject("initialState", &TaskDefinition::initial_state),
    Omit("shareLink", &TaskDefinition::share_link),
    Put("steps", &TaskDefinition::steps),
    Omit("onFinish", &TaskDefinition::on_finish),
    Put("createdAt", &TaskDefinition::created_at),
    Put("updatedAt", &TaskDefinition::updated_at),
    Omit("type", &TaskDefinition::type),
    Omit("pluginName", &TaskDefinition::plugin_name),
    Any("configSchema", &TaskDefinition::config_schema),
    Omit("cronExpression", &TaskDefinition::cron_expression),
};

}  // namespace

Result<void> ReadJson(const Json& v, TaskSettings& o) { return kTaskSettingsFields.Read(v, o); }
Result<void> ReadJson(const Json& v, OnFinishConfig& o) { return kOnFinishConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, TaskDefinition& o) { return kTaskDefinitionFields.Read(v, o); }

Json ToJson(const TaskSettings& x) { return kTaskSettingsFields.Write(x); }
Json ToJson(const OnFinishConfig& x) { return kOnFinishConfigFields.Write(x); }
Json ToJson(const TaskDefinition& x) { return kTaskDefinitionFields.Write(x); }

// Text that is not valid JSON and JSON of the wrong shape both come back as the error of the
// Result, not as a partly filled task.
Result<TaskDefinition> ParseTaskDefinition(std::string_view text) { return utils::DecodeJson<TaskDefinition>(text); }

}  // namespace model
