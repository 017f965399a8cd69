/*
 * Works out the JSON state an edge hands to its target node, and the output built when a run ends.
 * The two input builders copy a whole state when the edge has no mapping, and otherwise pass each
 * pair to one shared helper, which fills the new state and a list of trace details side by side.
 * The schema functions turn a schema into an array, write explicitly given values into its
 * defaults, and lay those defaults over a state. Nothing is kept between calls.
 */
#include "engine/state_passing.h"

#include "core/model/jsonpath.h"
#include "core/model/variable_config.h"
#include "engine/param_trace.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/text.h"

namespace engine {

namespace {

utils::Json MappingText(const std::map<std::string, std::string>& mapping) {
  utils::Json m = utils::Json::object();
  for (const auto& [k, v] : mapping) m[k] = v;
  return m;
}

// Selects only the wording of the warning; a miss has the same effect on the result either way.
enum class MissLog { kTask, kCondition };

// Reads one mapping pair into `out`, adding its trace detail.
void MapOne(const std::string& target, const std::string& source, const utils::Json& final_state, MappedState& out,
            MissLog miss_log) {
  // The source is tried as a path first, then as the literal name of a top-level key, which lets a
  // key that itself contains a dot still be found.
  auto v = model::GetValueByPath(final_state, source);
  if (v) {
    // Formatted before the move below, which gives the value away.
    out.details.push_back(utils::Format("%s<=%s=%s", target, source, FormatValueForLog(*v)));
    out.state[target] = std::move(*v);
    return;
  }
  if (final_state.is_object() && final_state.contains(source)) {
    const utils::Json& direct = final_state.at(source);
    out.details.push_back(utils::Format("%s<=%s(direct)=%s", target, source, FormatValueForLog(direct)));
    out.state[target] = direct;
    return;
  }
  if (miss_log == MissLog::kTask)
    utils::Logf("[Workflow] ⚠️ Mapping failed: %s -> %s (Err: %v)", source, target, v.error());
  else
    utils::Logf("[Workflow] ⚠️ Mapping failed for %s -> %s: %v", source, target, v.error());
  // The target stays absent rather than null, so a mapping that misses throughout leaves the state
  // empty.
  out.details.push_back(utils::Format("%s<=%s(MISS)", target, source));
}

utils::Json CopyState(const utils::Json& s) { return s.is_object() ? s : utils::Json::object(); }

}  // namespace

MappedState BuildTaskInput(const model::WorkflowEdge& edge, const utils::Json& final_state,
                           const std::optional<utils::Json>& global_state) {
  MappedState out;
  const auto& mapping = edge.data.state_mapping;
  if (mapping.empty()) {
    // A global state that is present but not an object still wins and yields an empty object, not
    // final_state.
    if (global_state) {
      out.state = CopyState(*global_state);
      out.details.push_back("passthrough(globalState)");
    } else {
      out.state = CopyState(final_state);
      out.details.push_back("passthrough(finalState-fallback)");
    }
    return out;
  }
  utils::Logf("[Workflow] 🗺️ Processing State Mapping for edge %s->%s: %v", edge.source, edge.target,
              MappingText(mapping));
  for (const auto& [target, source] : mapping) MapOne(target, source, final_state, out, MissLog::kTask);
  return out;
}

MappedState BuildConditionInput(const model::WorkflowEdge& edge, const utils::Json& final_state) {
  MappedState out;
  const auto& mapping = edge.data.state_mapping;
  if (mapping.empty()) {
    out.state = CopyState(final_state);
    out.details.push_back("passthrough(all finalState)");
    return out;
  }
  utils::Logf("[Workflow] 🗺️ Applying State Mapping for Condition Node: %v", MappingText(mapping));
  for (const auto& [target, source] : mapping) {
    if (utils::IsBlank(target)) {
      out.details.push_back(utils::Format("(skip-empty-target)<=%s", source));
      continue;
    }
    MapOne(target, source, final_state, out, MissLog::kCondition);
  }
  // Reached when every pair missed or was skipped. A source found with a null value still adds its
  // key, so it doesn't trigger this fallback, which BuildTaskInput lacks.
  if (out.state.empty()) {
    utils::Log("[Workflow] ⚠️ Mapping resulted in empty state, using implicit passed-through state.");
    out.state = CopyState(final_state);
  }
  return out;
}

// parse_error is written only for a string that doesn't parse or doesn't hold an array; other
// non-array types return nullopt and leave it untouched.
std::optional<utils::Json> SchemaList(const utils::Json& value, std::string* parse_error) {
  if (value.is_array()) return value;
  if (value.is_string()) {
    auto parsed = utils::ParseJsonAny(value.get_ref<const std::string&>());
    if (!parsed) {
      if (parse_error) *parse_error = parsed.error().What();
      return std::nullopt;
    }
    if (!parsed->is_array()) {
      if (parse_error) *parse_error = utils::TypeMismatch(*parsed, "an array of schema entries").What();
      return std::nullopt;
    }
    return *parsed;
  }
  return std::nullopt;
}

std::vector<std::string> OverrideSchemaDefaults(utils::Json& schema, const utils::Json& merged,
                                                const std::set<std::string>& explicit_keys) {
  std::vector<std::string> details;
  if (!schema.is_array() || !merged.is_object()) return details;
  for (auto& entry : schema) {
    if (!entry.is_object()) continue;
    auto kp = entry.find("keyPath");
    if (kp == entry.end() || !kp->is_string() || kp->get_ref<const std::string&>().empty()) continue;
    const std::string key_path = kp->get<std::string>();
    // "user.name" gives "name"; without a dot, rfind returns npos, and npos + 1 wraps to 0,
    // keeping the whole key.
    const std::string segment = key_path.substr(key_path.rfind('.') + 1);
    const utils::Json* found = nullptr;
    // The last segment wins over the full path when merged holds both.
    if (auto it = merged.find(segment); it != merged.end())
      found = &*it;
    else if (auto it2 = merged.find(key_path); it2 != merged.end())
      found = &*it2;
    if (!found) continue;
    // Either form of the name marks the entry as explicit, whichever one the value was found
    // under.
    if (!explicit_keys.contains(segment) && !explicit_keys.contains(key_path)) continue;
    utils::Json old = entry.contains("defaultValue") ? entry["defaultValue"] : utils::Json();
    details.push_back(
        utils::Format("%s(explicit): %s -> %s", key_path, FormatValueForLog(old), FormatValueForLog(*found)));
    entry["defaultValue"] = *found;
  }
  return details;
}

void ApplyDeliveryDefaults(utils::Json& state, const utils::Json& schema) {
  if (!schema.is_array() || !state.is_object()) return;
  std::vector<model::VariableConfig> entries;
  // Through JSON text, so that entries read exactly as a stored schema does.
  auto text = utils::ParseJson(utils::DumpJson(schema));
  // An unreadable schema returns before state is touched.
  if (!text || !utils::ReadJson(*text, entries)) return;
  utils::Json defaults = model::ExtractDefaultValuesFromSchema(entries);
  // Defaults replace values the state already holds under the same key.
  for (auto it = defaults.begin(); it != defaults.end(); ++it) state[it.key()] = it.value();
}

utils::Json BuildFinishOutput(const std::vector<model::OutputMappingItem>& items, const utils::Json& state,
                              OutputRead mode) {
  utils::Json out = utils::Json::object();
  for (const auto& item : items) {
    if (item.key.empty()) continue;
    const std::string& v = item.value;
    // Needs at least one character between the braces, so "${}" is plain text.
    bool templ = v.size() > 3 && v.starts_with("${") && v.ends_with("}");
    if (!templ && mode == OutputRead::kPathEnd) {
      out[item.key] = v;
      continue;
    }
    // For "${a.b}", size 6, this takes 3 characters from index 2: "a.b".
    std::string path = templ ? v.substr(2, v.size() - 3) : v;
    auto found = model::GetValueByPath(state, path);
    // The full path goes first, so a real "state" key takes precedence; only then is "state.user"
    // retried as "user".
    if (!found && mode == OutputRead::kFinishNode && path.size() >= 6 && path.starts_with("state."))
      found = model::GetValueByPath(state, std::string_view(path).substr(6));
    // On a miss a template gives null, while a plain value that was tried as a path falls back to
    // its own text.
    if (found)
      out[item.key] = std::move(*found);
    else
      out[item.key] = templ ? utils::Json() : utils::Json(v);
  }
  return out;
}

}  // namespace engine
