#include "browser/finisher/ai_ports.h"

namespace service {

utils::Json ToJson(const FunctionTool& t) {
  return utils::Json{{"type", "function"},
                     {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", t.Parameters}}}};
}

}  // namespace service
