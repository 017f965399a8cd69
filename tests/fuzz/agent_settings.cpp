// An agent's settings file in each dialect the agents read, and the edit
// the program writes into it: whatever the file holds, an edit that drops
// one member, changes another and adds a third reads back, in the same
// dialect, as exactly what the program meant.
#include <string>

#include "fuzz_util.h"
#include "mcpclient/agentconfig/jsonc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agentconfig::jsonc::Dialect;
  const std::string_view text = fuzz::Text(data, size);
  for (Dialect d : {Dialect::kJson, Dialect::kComments, Dialect::kCommentsTrailingCommas}) {
    auto before = agentconfig::jsonc::Parse(text, d);
    if (!before || !before->is_object()) continue;
    utils::Json after = *before;
    if (!after.empty()) after.erase(after.begin());
    for (auto& v : after)
      if (v.is_object()) {
        v["velk"] = utils::Json{{"url", "http://localhost:6869/http/task"}};
        break;
      }
    after["mcpServers"] = utils::Json{{"a", {{"httpUrl", "http://h/x"}}}};
    for (int depth : {1, 2, 3}) {
      const std::string out = agentconfig::jsonc::Edit(text, d, *before, after, depth);
      auto again = agentconfig::jsonc::Parse(out, d);
      FUZZ_CHECK(again.has_value(), "an edited file reads back");
      // A member the file has keeps its place, so only the order may differ.
      FUZZ_CHECK(utils::SortedKeys(*again) == utils::SortedKeys(after), "an edited file holds what was meant");
    }
  }
  return 0;
}
