// Key-path reads and writes with outside paths and documents. The input is
// "<path>\n<value>\n<document>"; a value or document that is no JSON is
// taken as text. A write that succeeds must be read back at its path, and
// one that fails must leave the document as it was.
#include "core/model/jsonpath.h"
#include "fuzz_util.h"

namespace {

std::string_view Line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

utils::Json JsonOrText(std::string_view s) {
  auto j = utils::ParseJson(s);
  return j ? *j : utils::Json(std::string(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  const std::string_view path = Line(rest);
  const utils::Json value = JsonOrText(Line(rest));
  utils::Json doc = JsonOrText(rest);

  (void)model::GetValueByPath(doc, path);
  if (!doc.is_object()) doc = utils::Json{{"v", doc}};
  const utils::Json before = doc;
  if (model::SetValueByPath(doc, path, value)) {
    auto got = model::GetValueByPath(doc, path);
    FUZZ_CHECK(got && *got == value, "a written value reads back at its path");
    (void)utils::DumpJson(doc);
  } else {
    FUZZ_CHECK(doc == before, "a failed write changes nothing");
  }

  for (const char* type : {"number", "string", "boolean", "json"}) (void)model::ConvertValue(value, type);
  (void)model::ToFloat64(value);
  (void)model::DeepCopyMap(doc);
  auto schema = model::ParseConfigSchema(utils::Json{{"config_schema", value}});
  if (schema) {
    (void)model::MergeConfigSchema(doc, *schema);
    (void)model::ExtractDefaultValuesFromSchema(*schema);
  }
  return 0;
}
