// The task document: one browser automation as the UI, the extension, the
// cloud and AI agents exchange it, and as storage and the validators see
// it. Typed reading drops unknown keys and fails the whole document on a
// key of the wrong JSON type; writing leaves the optional keys out when
// empty and always writes `steps` (null when absent) and both times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/step.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace model {

// The format version new tasks are created with.
inline constexpr const char* kTaskSchemaVersion = "1.0.0";

struct TaskSettings {
  int64_t default_timeout = 0;
  int64_t wait_after = 0;
  bool use_existing_tab = false;
  bool record_video = false;
  utils::Json video_config;  // object
};

// The after-run AI step; the error* keys replace their twins after a
// failed run.
struct OnFinishConfig {
  std::string id;
  std::string comment;
  std::string prompt;
  std::string condition;
  std::string output_var;
  std::string ai_provider;
  std::string model;
  bool keep_tabs = false;
  utils::Json data;           // object
  utils::Json selected_mcps;  // object: server name to tool names
  std::string error_prompt;
  std::string error_ai_provider;
  std::string error_model;
  utils::Json error_selected_mcps;  // object
  std::string error_output_var;
};

struct TaskDefinition {
  std::string schema_version;
  std::string task_id;
  int64_t category_id = 0;
  std::string title;
  std::string description;
  std::string comment;
  std::string target_url;
  std::optional<TaskSettings> settings;
  utils::Json initial_state;  // object
  std::string share_link;
  std::optional<std::vector<Step>> steps;  // absent is written as null
  std::optional<OnFinishConfig> on_finish;
  utils::Time created_at;
  utils::Time updated_at;
  std::string type;  // empty counts as "task"
  std::string plugin_name;
  utils::Json config_schema;  // any: a list of variable configs, as stored
  std::string cron_expression;
};

utils::Result<void> ReadJson(const utils::Json& v, TaskSettings& out);
utils::Result<void> ReadJson(const utils::Json& v, OnFinishConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, TaskDefinition& out);
utils::Json ToJson(const TaskSettings& s);
utils::Json ToJson(const OnFinishConfig& c);
utils::Json ToJson(const TaskDefinition& t);

// Reads a task document from JSON text with the typed rules.
utils::Result<TaskDefinition> ParseTaskDefinition(std::string_view text);

}  // namespace model
