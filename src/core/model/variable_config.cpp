#include "core/model/variable_config.h"

#include "utils/json_codec.h"

namespace model {

Result<void> ReadJson(const Json& v, VariableConfig& o) {
  VELK_TRY(JsonReader(v, "VariableConfig")
               .Field("keyPath", o.key_path)
               .Field("label", o.label)
               .Field("description", o.description)
               .Field("type", o.type)
               .Field("required", o.required)
               .Field("defaultValue", o.default_value)
               .Done());
  // A default of any type holds what JSON holds: numbers are floats.
  utils::NumbersToFloat(o.default_value);
  return {};
}

Json ToJson(const VariableConfig& c) {
  return JsonWriter()
      .Put("keyPath", c.key_path)
      .Put("label", c.label)
      .Omit("description", c.description)
      .Put("type", c.type)
      .Put("required", c.required)
      .OmitAny("defaultValue", c.default_value)
      .Take();
}

}  // namespace model
