#include "core/model/variable_config.h"

#include "utils/json_fields.h"

namespace model {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

// A default of any type holds what JSON holds: numbers are floats.
constexpr utils::JsonFields kVariableConfigFields{
    "VariableConfig",
    Put("keyPath", &VariableConfig::key_path),
    Put("label", &VariableConfig::label),
    Omit("description", &VariableConfig::description),
    Put("type", &VariableConfig::type),
    Put("required", &VariableConfig::required),
    Any("defaultValue", &VariableConfig::default_value),
};

}  // namespace

Result<void> ReadJson(const Json& v, VariableConfig& o) { return kVariableConfigFields.Read(v, o); }
Json ToJson(const VariableConfig& c) { return kVariableConfigFields.Write(c); }

}  // namespace model
