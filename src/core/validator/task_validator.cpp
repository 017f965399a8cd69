/*
 * Checks a task definition or a single step and gathers the problems as messages; an empty result
 * means none were found. ValidateTask hands each step to ValidateStep, which checks the fields
 * common to steps, finds the step's action in a table and runs the function stored there. Those
 * functions append to the same list, so one pass can report several problems. CheckLoop calls
 * ValidateStep again for nested steps, and each level puts its step index in front of the messages
 * it passes up.
 */
#include <cctype>
#include <initializer_list>
#include <map>
#include <utility>

#include "core/validator/text.h"
#include "core/validator/validator.h"
#include "utils/format.h"
#include "utils/text.h"

namespace validator {

using model::Step;
using utils::Format;

namespace {

constexpr std::string_view kButtons[] = {"left", "middle", "right"};
constexpr std::string_view kSetValueModes[] = {"value", "text", "html", "attribute"};
constexpr std::string_view kUrlMatchTypes[] = {"contains", "exact", "regex"};
// The empty string is listed so that an unset response type passes OneOf in CheckHttp without a
// separate test.
constexpr std::string_view kResponseTypes[] = {"", "json", "text", "auto"};

// "Action "x" requires "field" (string)" when the value is empty.
void RequireText(const Step& s, std::string_view field, const std::string& value, Messages& out) {
  if (value.empty()) out.push_back(Format("Action \"%s\" requires \"%s\" (string)", s.action, field));
}

void RequireSelector(const Step& s, Messages& out) { RequireText(s, "selector", s.selector, out); }

// Has the signature of Check, so the table can use it directly as the entry for "scroll".
void Iframe(const Step& s, Messages& out) { ValidateIframeSelector(s.iframe_selector, "iframeSelector", out); }

void Button(const Step& s, Messages& out) {
  if (!s.button.empty() && !OneOf(s.button, kButtons))
    out.push_back(Format("Field \"button\" invalid value \"%s\". Valid values: %s", s.button, JoinValues(kButtons)));
}

void NonNegative(std::initializer_list<std::pair<std::string_view, int64_t>> fields, Messages& out) {
  for (const auto& [name, value] : fields) ValidateNonNegativeInteger(value, name, out);
}

void Choice(const Step& s, std::string_view field, const std::string& value, std::span<const std::string_view> valid,
            Messages& out) {
  // For optional fields: empty passes, and the comparison is case-sensitive, so "Text" is refused
  // where "text" is listed.
  if (!value.empty() && !OneOf(value, valid))
    out.push_back(Format("Action \"%s\" field \"%s\" invalid value \"%s\". Valid values: %s", s.action, field, value,
                         JoinValues(valid)));
}

// Reports an empty key here because ValidateKeyName lets one through; the two branches keep a step
// to one message about its key.
void KeyCheck(const Step& s, Messages& out) {
  if (s.key.empty())
    out.push_back(Format("Action \"%s\" requires \"key\" (string)", s.action));
  else
    ValidateKeyName(s.key, out);
}

// A list or a template text naming one; `what` prefixes the messages.
enum class ListCheck { kOk, kAbsent, kEmptyList, kEmptyText };
// Tells the empty forms apart so that each caller can word its own message: null gives kAbsent, []
// gives kEmptyList and a blank string gives kEmptyText. The elements of a list and the variable
// named in a text are not looked into.
ListCheck CheckListOrTemplate(const utils::Json& v) {
  if (v.is_null()) return ListCheck::kAbsent;
  if (v.is_array() && v.empty()) return ListCheck::kEmptyList;
  if (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty()) return ListCheck::kEmptyText;
  return ListCheck::kOk;
}

void CheckAi(const Step& s, Messages& out) {
  // The fields below are read through ai_config, so a missing object must end the check here. When
  // it is present, each empty field adds its own message.
  if (!s.ai_config) {
    out.push_back("Action \"ai\" requires \"aiConfig\" (object)");
    return;
  }
  if (s.ai_config->provider.empty()) out.push_back("aiConfig requires \"provider\" (string)");
  if (s.ai_config->prompt.empty()) out.push_back("aiConfig requires \"prompt\" (string)");
  if (s.ai_config->model.empty()) out.push_back("aiConfig requires \"model\" (string)");
}

void CheckCopy(const Step& s, Messages& out) {
  // Each mode needs only its own field: "element" the selector, "file" the path. Any other mode,
  // empty included, adds no message here.
  if (s.mode == "element" && s.selector.empty())
    out.push_back("Action \"copy\" in element mode requires \"selector\" (string)");
  if (s.mode == "file" && s.file_path.empty())
    out.push_back("Action \"copy\" in file mode requires \"filePath\" (string)");
}

void CheckDownload(const Step& s, Messages& out) {
  if (!s.download_config) {
    out.push_back("Action \"download\" requires \"downloadConfig\" (object)");
    return;
  }
  switch (CheckListOrTemplate(s.download_config->items)) {
    case ListCheck::kAbsent:
      out.push_back("downloadConfig requires \"items\" (array or variable string)");
      break;
    case ListCheck::kEmptyList:
      out.push_back("downloadConfig.items array must not be empty");
      break;
    case ListCheck::kEmptyText:
      out.push_back("downloadConfig.items string must not be empty");
      break;
    case ListCheck::kOk:
      break;
  }
  const utils::Json& chunk = s.download_config->chunk;
  // Null means chunk was not given. A string may stand for a variable, so its content is not
  // checked.
  if (!chunk.is_null() && !chunk.is_number() && !chunk.is_string())
    out.push_back("downloadConfig.chunk must be a number or variable string");
}

void CheckHttp(const Step& s, Messages& out) {
  if (!s.http_config) {
    out.push_back("Action \"http\" requires \"httpConfig\" (object)");
    return;
  }
  const model::HttpConfig& c = *s.http_config;
  if (TrimSpace(c.url).empty()) out.push_back("httpConfig requires \"url\" (string)");
  // Lowercased first, so "JSON" is accepted as "json".
  const std::string response_type = utils::Lower(c.response_type);
  if (!OneOf(response_type, kResponseTypes)) out.push_back("httpConfig.responseType must be one of: json, text, auto");
  ValidateNonNegativeInteger(c.timeout, "httpConfig.timeout", out);
  for (size_t i = 0; i < c.form_files.size(); ++i) {
    const model::HttpFormFile& f = c.form_files[i];
    // A file needs a field name plus at least one source. Field "doc" with only a url passes;
    // "doc" with neither path nor url is reported, and so is a blank field with both. The index in
    // the message counts from 0.
    if (TrimSpace(f.field).empty() || (TrimSpace(f.path).empty() && TrimSpace(f.url).empty()))
      out.push_back(Format("httpConfig.formFiles[%d] requires \"field\" and \"path\" or \"url\"", i));
  }
}

void CheckLoop(const Step& s, Messages& out) {
  if (s.steps.empty()) {
    out.push_back("Action \"loop\" requires \"steps\" (array)");
  } else {
    // Nested steps go through the full step check, so a loop inside a loop recurses as deep as the
    // data is nested. Prefixes stack up: a bad step at index 1 of a loop that is itself a task's
    // first step is reported as "Step [0]: Loop step [1]: ...".
    for (size_t i = 0; i < s.steps.size(); ++i)
      for (const std::string& m : ValidateStep(s.steps[i])) out.push_back(Format("Loop step [%d]: %s", i, m));
  }
  NonNegative({{"maxLoopIterations", s.max_loop_iterations}, {"loopWait", s.loop_wait}}, out);
  ValidateLoopMonitor(s.monitor, out);
}

void CheckSetValue(const Step& s, Messages& out) {
  RequireSelector(s, out);
  RequireText(s, "value", s.value, out);
  Choice(s, "mode", s.mode, kSetValueModes, out);
  if (s.mode == "attribute" && s.attribute_name.empty())
    out.push_back("Action \"setValue\" in attribute mode requires \"attributeName\" (non-empty string)");
  Iframe(s, out);
}

void CheckUpload(const Step& s, Messages& out) {
  // Comes before the config test because that one returns early; placed after it, a bad iframe
  // selector would go unreported whenever uploadConfig is missing.
  Iframe(s, out);
  if (!s.upload_config) {
    out.push_back("Action \"upload\" requires \"uploadConfig\" (object)");
    return;
  }
  switch (CheckListOrTemplate(s.upload_config->files)) {
    case ListCheck::kAbsent:
      out.push_back("uploadConfig.files must not be empty (array or variable string)");
      break;
    case ListCheck::kEmptyList:
      out.push_back("uploadConfig.files array must not be empty");
      break;
    case ListCheck::kEmptyText:
      out.push_back("uploadConfig.files string must not be empty");
      break;
    case ListCheck::kOk:
      break;
  }
}

using Check = void (*)(const Step&, Messages&);

// The actions the extension knows, with the checks of each.
const std::map<std::string_view, Check>& ActionChecks() {
  // Built on the first call and kept for the life of the program. The keys are views of string
  // literals, so they stay valid, and the lambdas capture nothing, which lets them convert to
  // plain function pointers. An action with nothing of its own to check still needs an entry, as
  // closeTab has, or ValidateStep would call it unsupported.
  static const std::map<std::string_view, Check> checks = {
      {"ai", CheckAi},
      {"captureSelection",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"click",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"closeTab", [](const Step&, Messages&) {}},
      {"copy", CheckCopy},
      {"doubleClick",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
         Button(s, out);
       }},
      {"download", CheckDownload},
      {"drag",
       [](const Step& s, Messages& out) {
         // No selector is demanded here. Each of the numbers may be 0, and each negative one gets
         // its own message.
         NonNegative({{"duration", s.duration},
                      {"sourceX", s.source_x},
                      {"sourceY", s.source_y},
                      {"targetX", s.target_x},
                      {"targetY", s.target_y}},
                     out);
         Iframe(s, out);
       }},
      {"evaluate", [](const Step& s, Messages& out) { RequireText(s, "script", s.script, out); }},
      {"fail", [](const Step& s, Messages& out) { RequireText(s, "message", s.message, out); }},
      {"getClipboard", [](const Step& s, Messages& out) { RequireText(s, "outputVar", s.output_var, out); }},
      {"getHtml",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"goBack", [](const Step&, Messages&) {}},
      {"goForward", [](const Step&, Messages&) {}},
      {"hover",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         ValidateNonNegativeInteger(s.duration, "duration", out);
         Iframe(s, out);
       }},
      {"http", CheckHttp},
      {"keyDown",
       [](const Step& s, Messages& out) {
         KeyCheck(s, out);
         Iframe(s, out);
       }},
      {"keyPress",
       [](const Step& s, Messages& out) {
         KeyCheck(s, out);
         Iframe(s, out);
         ValidateNonNegativeInteger(s.repeat, "repeat", out);
       }},
      {"keyUp",
       [](const Step& s, Messages& out) {
         KeyCheck(s, out);
         Iframe(s, out);
       }},
      {"loop", CheckLoop},
      {"mouseClick",
       [](const Step& s, Messages& out) {
         NonNegative({{"x", s.x}, {"y", s.y}, {"clickCount", s.click_count}}, out);
         Iframe(s, out);
       }},
      {"mouseDown",
       [](const Step& s, Messages& out) {
         NonNegative({{"x", s.x}, {"y", s.y}}, out);
         Button(s, out);
         Iframe(s, out);
       }},
      {"mouseMove",
       [](const Step& s, Messages& out) {
         NonNegative({{"x", s.x}, {"y", s.y}, {"offsetX", s.offset_x}, {"offsetY", s.offset_y}}, out);
         Iframe(s, out);
       }},
      {"mouseUp",
       [](const Step& s, Messages& out) {
         NonNegative({{"x", s.x}, {"y", s.y}}, out);
         Button(s, out);
         Iframe(s, out);
       }},
      {"networkMonitor", [](const Step& s, Messages& out) { RequireText(s, "pattern", s.pattern, out); }},
      {"openTab",
       [](const Step& s, Messages& out) {
         RequireText(s, "url", s.url, out);
         // An empty url has been reported just above and passes ValidateUrl, so it yields one
         // message, not two.
         ValidateUrl(s.url, "url", out);
       }},
      {"paste",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"rightClick",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"scrape",
       [](const Step& s, Messages& out) {
         // Null and an empty object both count as a missing schema; what a filled schema contains
         // is not checked.
         if (s.schema.is_null() || s.schema.empty()) out.push_back("Action \"scrape\" requires \"schema\" (object)");
         Iframe(s, out);
       }},
      {"scroll", Iframe},
      {"setValue", CheckSetValue},
      {"sleep",
       [](const Step& s, Messages& out) {
         // ValidateStep has already tested timeout, so a sleep of -5 gets the general message as
         // well as this one. A sleep of 0 passes.
         if (s.timeout < 0) out.push_back("Action \"sleep\" requires non-negative \"timeout\"");
       }},
      {"switchToNewTab",
       [](const Step& s, Messages& out) {
         if (!s.url.empty()) ValidateUrl(s.url, "url", out);
         Choice(s, "matchType", s.match_type, kUrlMatchTypes, out);
       }},
      {"type",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         RequireText(s, "text", s.text, out);
         Iframe(s, out);
       }},
      {"upload", CheckUpload},
      {"wait",
       [](const Step& s, Messages& out) {
         // Either field is enough, and 0 in both counts as neither given. A negative timeout gets
         // past this test but has been reported by ValidateStep.
         if (s.timeout == 0 && s.duration == 0) out.push_back("Action \"wait\" requires \"timeout\" or \"duration\"");
         ValidateNonNegativeInteger(s.duration, "duration", out);
       }},
      {"waitForElement",
       [](const Step& s, Messages& out) {
         RequireSelector(s, out);
         Iframe(s, out);
       }},
      {"waitForUrl",
       [](const Step& s, Messages& out) {
         RequireText(s, "url", s.url, out);
         ValidateUrl(s.url, "url", out);
         Choice(s, "matchType", s.match_type, kUrlMatchTypes, out);
       }},
  };
  return checks;
}

}  // namespace

Messages ValidateStep(const Step& step) {
  Messages out;
  // With no action there is no entry to look up, so this is the only message the step gets.
  if (step.action.empty()) {
    out.push_back("Missing or invalid \"action\" field");
    return out;
  }
  NonNegative({{"timeout", step.timeout},
               {"waitAfter", step.wait_after},
               {"waitBefore", step.wait_before},
               {"retry", step.retry},
               {"retryDelay", step.retry_delay}},
              out);
  const auto& checks = ActionChecks();
  // Names match exactly, so "Click" is unsupported while "click" is known. An unknown action does
  // not end the check; its css is still examined.
  if (auto it = checks.find(step.action); it != checks.end())
    it->second(step, out);
  else
    out.push_back(Format("Unsupported action type: \"%s\"", step.action));
  if (!step.css.empty()) ValidateCss(step.css, "css", out);
  return out;
}

Messages ValidateTask(const model::TaskDefinition& task) {
  Messages out;
  ValidateNonNegativeInteger(task.category_id, "categoryId", out);
  // An absent step list adds no message, and neither does an empty one.
  if (task.steps) {
    for (size_t i = 0; i < task.steps->size(); ++i)
      for (const std::string& m : ValidateStep((*task.steps)[i])) out.push_back(Format("Step [%d]: %s", i, m));
  }
  if (task.settings) {
    ValidateNonNegativeInteger(task.settings->default_timeout, "settings.defaultTimeout", out);
    ValidateNonNegativeInteger(task.settings->wait_after, "settings.waitAfter", out);
  }
  return out;
}

}  // namespace validator
