// Structural checks of task documents and workflow graphs before they are
// stored: required fields per action, allowed values, non-negative numbers,
// and the form of URLs, key names and CSS. Nothing here looks at a page, the
// run state or other tasks. Each check gives the English messages of every
// problem found, none when the document passes; callers refuse the save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/step.h"
#include "core/model/task_definition.h"
#include "core/model/workflow_graph.h"
#include "utils/json.h"

namespace validator {

using Messages = std::vector<std::string>;

Messages ValidateTask(const model::TaskDefinition& task);
Messages ValidateStep(const model::Step& step);
Messages ValidateWorkflow(const model::WorkflowNodes& nodes, const model::WorkflowEdges& edges,
                          std::string_view entry_task_id);

// Checks that add their message to `out`.
void ValidateNonNegativeInteger(int64_t value, std::string_view field, Messages& out);
void ValidateUrl(std::string_view url, std::string_view field, Messages& out);
void ValidateIframeSelector(const utils::Json& value, std::string_view field, Messages& out);
void ValidateCss(std::string_view css, std::string_view field, Messages& out);
void ValidateKeyName(std::string_view key, Messages& out);
void ValidateLoopMonitor(const std::optional<model::LoopMonitor>& monitor, Messages& out);

// The CSS problem of a text, if any.
std::optional<std::string> ValidateCssString(std::string_view css);

}  // namespace validator
