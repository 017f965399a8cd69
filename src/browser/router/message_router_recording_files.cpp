// The message router's handlers of recordings and of files the extension
// saves.
#include <utility>

#include "browser/router/message_router.h"
#include "browser/router/router_steps.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/time.h"

namespace browser {

using router_steps::Carry;
using router_steps::Text;
using utils::Json;
using utils::JsonReader;

// Takes one recorded step, makes sure it carries a session id, tells the desktop it arrived, and
// leaves the recorder's work to a blocking worker. Nothing is sent back to the client; the outcome
// shows only in the log and in desktop events. A message that is not an object is logged and
// dropped before any event goes out.
void MessageRouter::OnRecord(const std::string& clientId, std::string&, Json& msg) {
  utils::Logf("[Recording] Received recording message ClientID: %s", clientId);
  if (!msg.is_object()) {
    utils::Logf("[Recording] ❌ Failed to parse message: %v", utils::TypeMismatch(msg, "an object"));
    return;
  }
  // A copy, so the number conversion and the added session id leave the caller's message as it
  // came.
  Json obj = msg;
  utils::NumbersToFloat(obj);
  std::string sessionId = Text(obj, "sessionId");
  if (sessionId.empty()) {
    // The id comes from the clock in nanoseconds: 1700000000000000000 gives
    // "sess-1700000000000000000". It is written back into obj before the dump, so the recorder's
    // input and the events name the same session.
    sessionId = utils::Format("sess-%d", utils::Time::Now().UnixNanos());
    obj["sessionId"] = sessionId;
  }
  const std::string serialized = utils::DumpJson(utils::SortedKeys(obj));
  // The payload is a JSON string that holds dumped JSON, and "details" inside it is dumped text
  // once more, so a listener has to parse twice to reach the step's fields.
  EmitDesktopEvent("record-processing", Json(utils::DumpJson(Json{{"sessionId", sessionId},
                                                                  {"message", "Recording step received, processing..."},
                                                                  {"details", serialized}})));
  workers_.Blocking(clientId, Carry([this, sessionId, serialized]() mutable {
                      // A null recorder is turned into an ordinary error, so it takes the same
                      // path to the log and the "record-processed" event as a failed step.
                      auto r = s_.recorder ? s_.recorder->HandleRecordedAction(std::move(serialized))
                                           : utils::Fail("recorder service not initialized");
                      // Success raises no event here; "record-processed" from this handler always
                      // has the status "error".
                      if (r) return;
                      utils::Logf("[Recording] ❌ Processing failed: %v", r.error());
                      EmitDesktopEvent("record-processed",
                                       Json(utils::DumpJson(Json{{"status", "error"},
                                                                 {"message", "Recording step processing failed"},
                                                                 {"sessionId", sessionId},
                                                                 {"details", r.error().What()}})));
                    }));
}

// Forwards the stop to the task's recording when a task is named, then tells the desktop in every
// case. None of the branches returns early, so an unreadable payload, an empty taskId or a failed
// forward is logged and the event still goes out.
void MessageRouter::OnStopRecordRequest(const std::string&, std::string& raw, Json& msg) {
  utils::Log("[Recording] Received request to stop recording (UI)");
  std::string taskId;
  JsonReader r(msg, "stop_record_request");
  r.Field("taskId", taskId);
  if (!r.Done()) {
    utils::Logf("[Recording] ⚠️ Failed to parse stop_record_request payload: %v", r.Done().error());
  } else if (taskId.empty()) {
    utils::Log("[Recording] ⚠️ stop_record_request missing taskId, skipped backend stop forward");
  } else if (s_.recording) {
    // The empty second argument names no particular plugin.
    auto sent = s_.recording->StopRecording(taskId, "");
    if (!sent)
      utils::Logf("[Recording] ⚠️ Failed to forward stop_recording to plugin(s), taskId=%s, err=%v", taskId,
                  sent.error());
  }
  // The event carries the request's raw text, not the parsed message. It passes through ValidUtf8
  // first because a JSON string with broken UTF-8 cannot be serialized.
  EmitDesktopEvent("stop-recording-requested", Json(utils::ValidUtf8(raw)));
}

void MessageRouter::OnSaveFile(const std::string& clientId, std::string& raw, Json& msg) {
  SaveFile(clientId, raw, msg, false);
}

void MessageRouter::OnSaveDownloadedFile(const std::string& clientId, std::string& raw, Json& msg) {
  SaveFile(clientId, raw, msg, true);
}

// Both save messages end here; `downloaded` picks the fields to read, the file service's method
// and the type named in errors. The message is checked on the calling thread and the file work
// runs on a blocking worker, which answers under messageId.
void MessageRouter::SaveFile(const std::string& clientId, std::string_view raw, const Json& msg, bool downloaded) {
  std::string messageId, taskId, stepId, data, subdir, sourcePath, fileName;
  JsonReader r(msg, downloaded ? "save_downloaded_file" : "save_file");
  r.Field("messageId", messageId).Field("taskId", taskId).Field("fileName", fileName);
  // These fields are read to check them: the file service later gets the whole message, and of the
  // values read only messageId, taskId and stepId are used again.
  if (downloaded)
    r.Field("subdir", subdir).Field("sourcePath", sourcePath);
  else
    r.Field("stepId", stepId).Field("data", data);
  // An unreadable message is answered and its raw text still goes through the default handling.
  if (!r.Done()) {
    ReplyUnreadable(clientId, msg, downloaded ? "save_downloaded_file" : "save_file", r.Done().error());
    return DefaultHandling(clientId, raw);
  }

  // The job may run after this call has returned, so it holds its own copies of the message and
  // the ids; msg and clientId are references to the caller's objects.
  workers_.Blocking(clientId, Carry([this, clientId, msg, messageId, taskId, stepId, downloaded] {
                      utils::Result<Json> out;
                      if (downloaded) {
                        utils::Logf("[WS] Migrating downloaded file for task %s...", taskId);
                        out = s_.files ? s_.files->MigrateDownloadedFile(msg)
                                       : utils::Fail("file service not initialized");
                      } else {
                        utils::Logf("[WS] Saving file for task %s step %s...", taskId, stepId);
                        out = s_.files ? s_.files->SaveFile(msg) : utils::Fail("file service not initialized");
                      }
                      // One reply either way: the service's JSON on success, its error text
                      // otherwise, also when there is no file service.
                      if (out)
                        ReplyToClient(clientId, messageId, "success", std::move(*out), "");
                      else
                        ReplyToClient(clientId, messageId, "error", std::nullopt, out.error().What());
                    }),
                    [this, clientId, messageId] { Refuse(clientId, messageId); });
}

}  // namespace browser
