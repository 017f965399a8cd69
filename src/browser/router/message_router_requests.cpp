// The message router's handlers of requests a client waits on: the
// clipboard, the cloud's blacklist, the client list and local-file
// approvals.
#include <utility>
#include <vector>

#include "browser/approval/approval_paths.h"
#include "browser/router/message_router.h"
#include "browser/router/router_steps.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"

namespace browser {

using router_steps::Carry;
using utils::Json;
using utils::JsonReader;

namespace {

// The envelope's data of "/blacklist": {"data": [{"domain", "reason"}]};
// the list as it is answered (null when the cloud sent none).
utils::Result<Json> DecodeBlacklist(const Json& data) {
  Json items;
  JsonReader r(data, "blacklist");
  r.Field("data", items);
  if (!r.Done()) return utils::Fail(utils::Errorf("decode data failed: %w", r.Done().error()));
  // Null stays null and is not turned into an empty array: {"data": null} gives null, while
  // {"data": []} gives [].
  if (items.is_null()) return Json(nullptr);
  if (!items.is_array())
    return utils::Fail(
        utils::Errorf("decode data failed: %w", utils::TypeMismatch(items, "an array of blacklist items")));
  Json out = Json::array();
  for (const auto& item : items) {
    std::string domain, reason;
    JsonReader ir(item, "blacklist item");
    ir.Field("domain", domain).Field("reason", reason);
    // One unreadable item fails the whole list, so a client never takes a shortened blacklist for
    // the full one.
    if (!ir.Done()) return utils::Fail(utils::Errorf("decode data failed: %w", ir.Done().error()));
    // Each item is rebuilt from the two fields, so anything else the cloud put in it is not passed
    // on.
    out.push_back({{"domain", domain}, {"reason", reason}});
  }
  return out;
}

}  // namespace

// Reads the clipboard on the calling thread, without a worker, and answers with the text or an
// error. An unreadable request gets no reply.
void MessageRouter::OnGetClipboard(const std::string& clientId, std::string&, Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_clipboard");
  r.Field("messageId", messageId);
  if (!r.Done()) return;
  auto text = s_.clipboard ? s_.clipboard->GetClipboard() : utils::Fail("clipboard not initialized");
  if (text) {
    ReplyToClient(clientId, messageId, "success", Json{{"content", *text}}, "");
    return;
  }
  const std::string& why = text.error().What();
  // An empty clipboard is reported as an error too, so it is told apart by its kind or by its
  // text, in either capitalization. An error saying "Element not found" reaches the client as
  // "Failed to get clipboard: 剪切板当前没有文本内容"; others keep their own text after the second prefix.
  std::string err = text.error().Is(utils::ErrorKind::kNotExist) ||
                            why.find("Element not found") != std::string::npos ||
                            why.find("element not found") != std::string::npos
                        ? "剪切板当前没有文本内容"
                        : utils::Format("获取剪切板失败: %v", text.error());
  utils::Logf("[WS] Failed to get clipboard: %v", err);
  ReplyToClient(clientId, messageId, "error", std::nullopt, utils::Format("Failed to get clipboard: %v", err));
}

// Sends no reply: an unreadable message is dropped silently and a failed write only reaches the
// log.
void MessageRouter::OnCopyText(const std::string&, std::string&, Json& msg) {
  std::string text;
  JsonReader r(msg, "copy_text_to_system");
  r.Field("text", text);
  if (!r.Done()) return;
  auto set = s_.clipboard ? s_.clipboard->SetClipboard(text) : utils::Fail("clipboard not initialized");
  if (!set) utils::Logf("[WS] Failed to set clipboard: %v", set.error());
}

// Puts one file on the system clipboard, provided the client holds a grant for it or it lies in
// the work directory. The steps run in a fixed order: pick the path, check it, copy the checked
// form. Every way out sends one reply, the early ones through `fail` or ReplyUnreadable.
void MessageRouter::OnCopyFile(const std::string& clientId, std::string&, Json& msg) {
  std::string messageId, filePath, approvalToken;
  std::vector<std::string> filePaths;
  JsonReader r(msg, "copy_file_to_system");
  r.Field("messageId", messageId).Field("filePath", filePath).Field("filePaths", filePaths);
  r.Field("approvalToken", approvalToken);
  if (!r.Done()) return ReplyUnreadable(clientId, msg, "copy_file_to_system", r.Done().error());

  // The list wins over the single field: filePaths ["a", "b"] with filePath "c" gives two paths
  // and is refused below, while an empty list with "c" gives just "c".
  std::vector<std::string> paths = !filePaths.empty()  ? filePaths
                                   : !filePath.empty() ? std::vector<std::string>{filePath}
                                                       : std::vector<std::string>{};
  // Captures by reference, which holds because it is only called before this handler returns.
  auto fail = [&](const std::string& text) { ReplyToClient(clientId, messageId, "error", std::nullopt, text); };
  if (paths.empty()) return fail("no file path provided for clipboard copy");
  if (paths.size() > 1) return fail("clipboard file copy currently supports one approved path at a time");
  if (!s_.approvals) return fail("local resource approval service is not initialized");
  const std::string& path = paths.front();
  // The token is tried first, for this operation and this path. Only when it fails does the work
  // directory count, and if that fails too the client reads the grant's error, which says what was
  // wrong with its token.
  auto grant = s_.approvals->ValidateGrant(approvalToken, kOpClipboardCopyFile, path);
  if (!grant && !s_.approvals->IsWorkDirPath(path)) return fail(grant.error().What());
  // The path that was checked, not the request's spelling of it: links or
  // ".." in the text could lead elsewhere by the time it is copied.
  if (!grant) grant = browser::NormalizeApprovalPath(path);
  if (!grant) return fail(grant.error().What());
  // From here on only *grant is used: the path from the grant, or the normalized one for the work
  // directory. There is exactly one, hence the fixed count of 1 in the log and the reply.
  auto copied = s_.clipboard ? s_.clipboard->SetClipboardFiles({*grant}) : utils::Fail("clipboard not initialized");
  if (!copied) {
    utils::Logf("[WS] Failed to copy files to clipboard: %v", copied.error());
    return fail(copied.error().What());
  }
  utils::Logf("[WS] Copied %d file(s) to clipboard", 1);
  ReplyToClient(clientId, messageId, "success", Json{{"count", 1}}, "");
}

// Checks the request here and leaves the cloud call to a blocking worker, so the calling thread
// does not wait for the network. An unreadable request goes to the default handling.
void MessageRouter::OnGetBlacklist(const std::string& clientId, std::string& raw, Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_blacklist");
  r.Field("messageId", messageId);
  if (!r.Done()) return DefaultHandling(clientId, raw);
  workers_.Blocking(clientId, Carry([this, clientId, messageId] { FetchBlacklist(clientId, messageId); }),
                    [this, clientId, messageId] { Refuse(clientId, messageId); });
}

// Runs on the worker and replies once on each path: no cloud client, a failed fetch or decode, or
// the list.
void MessageRouter::FetchBlacklist(const std::string& clientId, const std::string& messageId) {
  if (!s_.cloud) {
    utils::Log("[WS] API Client not initialized");
    ReplyToClient(clientId, messageId, "error", std::nullopt, "API Client not initialized");
    return;
  }
  auto data = s_.cloud->Get("/blacklist");
  // A failed call and a failed decode end in the same result, so one branch below answers both. A
  // bad item reads "failed to retrieve blacklist: decode data failed: ..." with the reader's error
  // at the end.
  utils::Result<Json> list = data ? DecodeBlacklist(*data) : utils::Result<Json>(std::unexpected(data.error()));
  if (!list) {
    utils::Logf("[WS] Failed to retrieve blacklist: %v", list.error());
    ReplyToClient(clientId, messageId, "error", std::nullopt,
                  utils::Format("failed to retrieve blacklist: %v", list.error()));
    return;
  }
  // A null list is still a success.
  ReplyToClient(clientId, messageId, "success", std::move(*list), "");
}

void MessageRouter::OnGetConnectedClients(const std::string& clientId, std::string&, Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_connected_clients");
  r.Field("messageId", messageId);
  // Unlike the other requests, an unreadable one is still answered in full, under an empty id;
  // clearing drops whatever the reader may already have stored.
  if (!r.Done()) messageId.clear();
  Json list = Json::array();
  // GetClients lists the extensions; UI clients have their own list in the hub and do not appear
  // here.
  for (const auto& c : s_.hub->GetClients()) list.push_back(ToJson(c));
  ReplyToClient(clientId, messageId, "success", std::move(list), "");
}

namespace {

// Shared by the request and its cancellation, so both fill the input from the same fields. A
// cancellation passes a null messageId, as it sends no reply. The client id is not read from the
// message; both handlers set it from the connection.
utils::Result<void> ReadApprovalInput(const Json& msg, const char* type, std::string* messageId,
                                      LocalResourceApprovalRequestInput& in) {
  JsonReader r(msg, type);
  if (messageId) r.Field("messageId", *messageId);
  r.Field("operation", in.operation).Field("filePath", in.file_path).Field("taskId", in.task_id);
  r.Field("runId", in.run_id).Field("stepId", in.step_id).Field("stepAction", in.step_action);
  return r.Done();
}

}  // namespace

// Asks for approval on a worker of its own and answers with the token and the normalized path once
// decided. While a request is open its client has an entry in approval_clients_, which must be
// removed exactly once: by the job at its end, or below when the job was not taken.
void MessageRouter::OnRequestApproval(const std::string& clientId, std::string&, Json& msg) {
  std::string messageId;
  LocalResourceApprovalRequestInput in;
  if (auto read = ReadApprovalInput(msg, "request_local_resource_approval", &messageId, in); !read)
    return ReplyUnreadable(clientId, msg, "request_local_resource_approval", read.error());
  if (!s_.approvals) {
    utils::Log("[WS] Local resource approval service is not initialized");
    // Without an answer the extension's step would wait for ever.
    ReplyToClient(clientId, messageId, "error", std::nullopt, "local resource approval service is not initialized");
    return;
  }
  in.client_id = clientId;
  {
    // The entry goes in before the job is handed over: the job erases what find returns, and
    // erasing the end iterator is undefined.
    std::lock_guard lock(approvals_mu_);
    approval_clients_.insert(clientId);
  }
  // Holds no budget ticket: a person may take hours, and the client must
  // still be heard meanwhile (a cancellation, other reports).
  bool taken = workers_.Approval(
      clientId,
      [this, clientId, messageId, in] {
        // Starts out as a cancellation, so a job that first runs while the router is closing asks
        // nobody and still sends its client this error.
        utils::Result<LocalResourceApprovalGrant> grant = utils::Fail("local resource approval cancelled");
        bool closing;
        {
          // The lock covers only the reading of the flag. Held across RequestApproval, it would
          // block every other approval handler until the person decides.
          std::lock_guard lock(approvals_mu_);
          closing = closing_;
        }
        if (!closing) grant = s_.approvals->RequestApproval(in);
        if (!grant) {
          ReplyToClient(clientId, messageId, "error", std::nullopt, grant.error().What());
        } else {
          ReplyToClient(clientId, messageId, "success",
                        Json{{"approvalToken", grant->approval_token}, {"normalizedPath", grant->normalized_path}}, "");
        }
        // Removed after the reply, so whoever waits on approvals_cv_ for the entry to go does not
        // wake before the reply was handed over. Erasing by iterator takes out a single entry.
        std::lock_guard lock(approvals_mu_);
        approval_clients_.erase(approval_clients_.find(clientId));
        approvals_cv_.notify_all();
      },
      [this, clientId, messageId] { Refuse(clientId, messageId); });
  // The job will not run, so its entry is removed here; otherwise a wait for it would not end.
  if (!taken) {
    std::lock_guard lock(approvals_mu_);
    approval_clients_.erase(approval_clients_.find(clientId));
    approvals_cv_.notify_all();
  }
}

// Withdraws a request, described by the same fields and the same connection id as when it was
// made. It sends no reply of its own; an unreadable message or a missing service is ignored.
void MessageRouter::OnCancelApproval(const std::string& clientId, std::string&, Json& msg) {
  LocalResourceApprovalRequestInput in;
  if (!ReadApprovalInput(msg, "cancel_local_resource_approval", nullptr, in)) return;
  if (!s_.approvals) return;
  in.client_id = clientId;
  (void)s_.approvals->CancelRequest(in);
}

}  // namespace browser
