#include "mcp/tools/tool_args.h"

#include <cmath>

namespace mcp {

std::optional<std::string> StringArg(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string RequiredString(const utils::Json& args, std::string_view key) {
  return StringArg(args, key).value_or("");
}

std::optional<int64_t> NumberArg(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d > 9.2e18) return INT64_MAX;
    if (d < -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<int64_t>();
}

utils::Result<utils::Json> ParseOptionalJSONObject(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return utils::Json();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return utils::Json();
  if (it->is_object()) return *it;
  if (!it->is_string()) return utils::Fail("must be JSON object string or object");
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return utils::Json();
  auto parsed = utils::ParseJson(text);
  if (!parsed) return utils::Fail(parsed.error());
  if (!parsed->is_object()) return utils::Fail("must be a JSON object");
  return *parsed;
}

}  // namespace mcp
