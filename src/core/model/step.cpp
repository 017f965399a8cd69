/*
 * Turns a step and its settings records into JSON and back. Each record has one constexpr table
 * that pairs a JSON key with the member holding it, and both ReadJson and ToJson of that record go
 * through the table, so a key is spelled in one place for the two directions. The step's table
 * nests the others: its loop body and its config records are read and written as part of the step.
 * The tables are constant, so no state is shared between calls.
 */
#include "core/model/step.h"

#include "utils/json_fields.h"

namespace model {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

// `selectedMcps` is typed down to the tool names, so {"files": ["read"]} fits and {"files":
// "read"} fails the read. The on-finish record of a task keeps the same key as a free JSON object
// instead.
constexpr utils::JsonFields kAiConfigFields{
    "AiConfig",
    Omit("provider", &AiConfig::provider),
    Omit("prompt", &AiConfig::prompt),
    Omit("model", &AiConfig::model),
    Omit("selectedMcps", &AiConfig::selected_mcps),
    Omit("data", &AiConfig::data),
};

constexpr utils::JsonFields kHttpFormFileFields{
    "HttpFormFile",
    Omit("field", &HttpFormFile::field),
    Omit("path", &HttpFormFile::path),
    Omit("url", &HttpFormFile::url),
    Omit("filename", &HttpFormFile::filename),
};

// `body` takes any JSON value because its kind matters later: text and other values are sent
// differently. A `timeout` of 0 or an `ignoreHttpError` of false is not written, so after a read
// it can't be told from a missing key.
constexpr utils::JsonFields kHttpConfigFields{
    "HttpConfig",
    Omit("method", &HttpConfig::method),
    Omit("url", &HttpConfig::url),
    Omit("headers", &HttpConfig::headers),
    Any("body", &HttpConfig::body),
    AnyObject("formFields", &HttpConfig::form_fields),
    Omit("formFiles", &HttpConfig::form_files),
    Omit("responseType", &HttpConfig::response_type),
    Omit("timeout", &HttpConfig::timeout),
    Omit("ignoreHttpError", &HttpConfig::ignore_http_error),
};

// `matchType` is checked here only for being text; an unlisted word such as "glob" still reads.
constexpr utils::JsonFields kLoopMonitorFields{
    "LoopMonitor",
    Omit("url", &LoopMonitor::url),
    Omit("matchType", &LoopMonitor::match_type),
    Omit("debounce", &LoopMonitor::debounce),
};

// `items` and `chunk` stay raw JSON since a template text may stand in for the list or the number:
// a chunk of 4 and a chunk given as text both read, where an int64_t member would refuse the
// second.
constexpr utils::JsonFields kDownloadConfigFields{
    "DownloadConfig",
    Any("items", &DownloadConfig::items),
    Omit("subdir", &DownloadConfig::subdir),
    Any("chunk", &DownloadConfig::chunk),
};

constexpr utils::JsonFields kUploadConfigFields{
    "UploadConfig",
    Any("files", &UploadConfig::files),
    Omit("dropZoneSelector", &UploadConfig::drop_zone_selector),
    Omit("inputSelector", &UploadConfig::input_selector),
};

// `action` is the one Put key, so a step without an action still writes it as empty text. The key
// `while` maps to while_expr because the word is reserved in C++. Coordinates follow the rule for
// empty values: an `x` of 0 is left out and comes back as 0 from the member's default. A new
// member of Step needs an entry here, or it is neither read nor written.
constexpr utils::JsonFields kStepFields{
    "Step",
    Omit("id", &Step::id),
    Put("action", &Step::action),
    Omit("description", &Step::description),
    Omit("comment", &Step::comment),
    Omit("condition", &Step::condition),
    Omit("outputVar", &Step::output_var),
    Omit("onError", &Step::on_error),
    Omit("retry", &Step::retry),
    Omit("retryDelay", &Step::retry_delay),
    Omit("timeout", &Step::timeout),
    Omit("waitAfter", &Step::wait_after),
    Omit("waitBefore", &Step::wait_before),
    Omit("css", &Step::css),
    Omit("selector", &Step::selector),
    Any("iframeSelector", &Step::iframe_selector),
    Omit("sourceSelector", &Step::source_selector),
    Omit("targetSelector", &Step::target_selector),
    Omit("text", &Step::text),
    Omit("key", &Step::key),
    Omit("value", &Step::value),
    Omit("mode", &Step::mode),
    Omit("attributeName", &Step::attribute_name),
    Omit("script", &Step::script),
    Omit("inputVar", &Step::input_var),
    Omit("target", &Step::target),
    AnyObject("schema", &Step::schema),
    Omit("itemSelector", &Step::item_selector),
    Omit("rootSelector", &Step::root_selector),
    Omit("x", &Step::x),
    Omit("y", &Step::y),
    Omit("offsetX", &Step::offset_x),
    Omit("offsetY", &Step::offset_y),
    Omit("sourceX", &Step::source_x),
    Omit("sourceY", &Step::source_y),
    Omit("targetX", &Step::target_x),
    Omit("targetY", &Step::target_y),
    Omit("button", &Step::button),
    Omit("clickCount", &Step::click_count),
    Omit("modifiers", &Step::modifiers),
    Omit("url", &Step::url),
    Omit("matchType", &Step::match_type),
    Omit("opensTab", &Step::opens_tab),
    Omit("pattern", &Step::pattern),
    Omit("filename", &Step::filename),
    Omit("trusted", &Step::trusted),
    Omit("while", &Step::while_expr),
    Any("items", &Step::items),
    Omit("loopVar", &Step::loop_var),
    Omit("steps", &Step::steps),
    Omit("maxLoopIterations", &Step::max_loop_iterations),
    Omit("loopWait", &Step::loop_wait),
    Omit("monitor", &Step::monitor),
    Omit("aiConfig", &Step::ai_config),
    Omit("downloadConfig", &Step::download_config),
    Omit("uploadConfig", &Step::upload_config),
    Omit("httpConfig", &Step::http_config),
    Omit("message", &Step::message),
    Omit("duration", &Step::duration),
    Omit("direction", &Step::direction),
    Omit("repeat", &Step::repeat),
    Omit("filePath", &Step::file_path),
};

}  // namespace

Result<void> ReadJson(const Json& v, AiConfig& o) { return kAiConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, HttpFormFile& o) { return kHttpFormFileFields.Read(v, o); }
Result<void> ReadJson(const Json& v, HttpConfig& o) { return kHttpConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, LoopMonitor& o) { return kLoopMonitorFields.Read(v, o); }
Result<void> ReadJson(const Json& v, DownloadConfig& o) { return kDownloadConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, UploadConfig& o) { return kUploadConfigFields.Read(v, o); }
// The `steps` member is a list of Step, so reading comes back here once for each loop body inside
// another. A wrong type deep in a body therefore fails the read of the outermost step.
Result<void> ReadJson(const Json& v, Step& o) { return kStepFields.Read(v, o); }

Json ToJson(const AiConfig& x) { return kAiConfigFields.Write(x); }
Json ToJson(const HttpFormFile& x) { return kHttpFormFileFields.Write(x); }
Json ToJson(const HttpConfig& x) { return kHttpConfigFields.Write(x); }
Json ToJson(const LoopMonitor& x) { return kLoopMonitorFields.Write(x); }
Json ToJson(const DownloadConfig& x) { return kDownloadConfigFields.Write(x); }
Json ToJson(const UploadConfig& x) { return kUploadConfigFields.Write(x); }
// The result need not equal the JSON that was read: {"action":"click","x":0,"note":1} comes back
// as {"action":"click"}, since the zero is empty and `note` has no member to hold it.
Json ToJson(const Step& x) { return kStepFields.Write(x); }

}  // namespace model
