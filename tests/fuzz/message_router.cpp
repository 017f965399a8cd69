// Messages from browser extensions and the UI as the router decodes them,
// every collaborator a recording fake. Each input goes in as sent, and, when
// it is a JSON object, once more under a message type picked from the
// input, so that every type meets random fields.
#include <memory>

#include "browser/router/router_fakes.h"
#include "fuzz_util.h"

namespace {

constexpr const char* kTypes[] = {"task_status",
                                  "task_step_start",
                                  "task_step_complete",
                                  "task_step_progress",
                                  "task_debug_paused",
                                  "task_finish",
                                  "task_completed",
                                  "record",
                                  "batch_record",
                                  "stop_record_request",
                                  "save_file",
                                  "save_downloaded_file",
                                  "EXECUTE_AI_STEP",
                                  "get_clipboard",
                                  "copy_text_to_system",
                                  "copy_file_to_system",
                                  "get_blacklist",
                                  "get_connected_clients",
                                  "request_local_resource_approval",
                                  "cancel_local_resource_approval",
                                  "ping",
                                  "task_heartbeat",
                                  "response"};

struct Router {
  routertest::Fakes fakes;
  browser::MessageRouter router{fakes.Services(), &fakes.emitter};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* r = new Router;  // kept for the process: its workers outlive a run
  const std::string_view text = fuzz::Text(data, size);
  r->router.RouteClientMessage("c1", text);
  if (auto msg = utils::ParseJson(text); msg && msg->is_object()) {
    (*msg)["type"] = kTypes[size % std::size(kTypes)];
    r->router.RouteClientMessage(size % 2 ? "c1" : "ui1", utils::DumpJson(*msg));
  }
  r->router.WaitIdle();
  r->fakes.trace.Clear();
  return 0;
}
