/*
 * Answers the host's own HTTP routes: pages and videos from the work folder, and /api/ calls for
 * window activation, deep links, tasks, notifications, local files and the user agreement.
 * RegisterRoutes ties each path to a handler, and the handlers share only deps_, whose callbacks
 * do the work outside HTTP. A handler sets its CORS headers and answers an OPTIONS preflight
 * first, then checks method and caller where the route demands it, and only then reads the request
 * and acts. HandleFile differs in that it refuses a foreign origin even before the preflight. Work
 * folder paths pass a name filter before any redirect or open, so hidden files are refused in the
 * same way whatever their extension.
 */
#include "host/builtin/builtin_routes.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/i18n/i18n.h"
#include "host/builtin/testpage_service.h"
#include "host/http/file_server.h"
#include "host/http/local_door.h"
#include "host/http/response_writer.h"
#include "host/http/serve_mux.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/mime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace host {

namespace {

using utils::Json;

// Compares the bearer token in constant time, so the time taken doesn't tell how much of a guess
// was right.
bool HoldsLocalToken(const Request& r, const std::string& token) {
  const std::string header = r.Header("Authorization");
  // HandleDeepLink passes an empty token when there is no plugin_token callback. The length test
  // fails it, so a bare "Bearer " header can't match.
  return token.size() == 32 && header.starts_with("Bearer ") &&
         utils::ConstantTimeEquals(std::string_view(header).substr(7), token);
}

// The send-task and notification routes answer with this fixed time.
constexpr const char* kFixedTimestamp = "2024-01-01T12:00:00Z";

void WriteJson(ResponseWriter& w, int status, const Json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(utils::DumpJson(body) + "\n");
}

// Failed calls pass null for data. A value that counts as empty leaves the "data" key out, while
// "timestamp" is written even when it is an empty string, as in HandleFile's errors.
Json APIResponse(bool success, const std::string& message, const Json& data, const std::string& timestamp) {
  Json j = Json::object();
  j["success"] = success;
  j["message"] = message;
  if (!utils::IsEmptyValue(data)) j["data"] = utils::SortedKeys(data);
  j["timestamp"] = timestamp;
  return j;
}

using utils::Lower;

// The extension of the last path element, with its dot, lower-cased.
std::string ExtensionOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has its dot at 2 and its slash
  // at 4, so it has no extension. "clips/Intro.MP4" gives ".mp4".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot));
}

// The size test must come first: with a shorter s the unsigned subtraction would wrap round to a
// huge offset and compare would throw.
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// No origin, an extension, or http on exactly localhost or 127.0.0.1.
bool FileOriginAllowed(const std::string& origin) {
  if (origin.empty() || origin.rfind("chrome-extension://", 0) == 0) return true;
  const std::string prefix = "http://";
  if (origin.rfind(prefix, 0) != 0) return false;
  std::string rest = origin.substr(prefix.size());
  // The host ends at the first colon or slash and is compared whole, so a longer name that merely
  // begins with "localhost" is refused.
  size_t end = rest.find_first_of(":/");
  std::string host = rest.substr(0, end);
  if (host != "localhost" && host != "127.0.0.1") return false;
  if (end == std::string::npos) return true;
  // A single trailing slash is accepted, but anything after it isn't, as an origin has no path.
  if (rest[end] == '/') return end + 1 == rest.size();
  std::string port = rest.substr(end + 1);
  // "localhost:8080" leaves "8080" and passes. "localhost:" has an empty port, and
  // "localhost:80/x" has a slash among the digits, so both are refused.
  return !port.empty() && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Keeps a redirect target a single well-formed URL.
std::string EscapeQueryValue(const std::string& s) { return utils::PercentEncode(s, "/"); }

// What the work folder holds for the agents working in it rather than for
// its pages: their project settings (the MCP token and the user's MCP
// secrets among them) and memory files. Dot-named entries (.gemini, .qwen,
// .codex, .claude, .mcp.json ...) are hidden as a rule.
constexpr std::string_view kAgentFiles[] = {"AGENTS.md", "CLAUDE.md", "CODEX.md", "GEMINI.md", "QWEN.md"};
// Agents' settings files, in every extension they read or may one day
// ("opencode.json", "opencode.jsonc", "openclaw.json5"); and JSON with
// comments is a settings format, never a page's.
constexpr std::string_view kAgentSettingsStems[] = {"opencode", "openclaw"};

// Judges one path element, not a whole path. Since "." and ".." start with a dot too,
// HiddenWorkPath also turns down a request path that contains either as an element.
bool HiddenName(std::string_view name) {
  if (name.starts_with('.')) return true;
  // The stem ends at the first dot, so "opencode.local.json" is caught as well as "opencode.json".
  // A name without a dot is its own stem.
  const std::string_view stem = name.substr(0, name.find('.'));
  if (std::any_of(std::begin(kAgentSettingsStems), std::end(kAgentSettingsStems),
                  [&](std::string_view s) { return EqualFold(s, stem); }))
    return true;
  if (EndsWith(Lower(name), ".jsonc")) return true;
  // These names must match whole, ignoring case: "claude.md" is hidden, "claude.md.html" is not.
  return std::any_of(std::begin(kAgentFiles), std::end(kAgentFiles),
                     [&](std::string_view f) { return EqualFold(f, name); });
}

// Whether a path under the work folder names something its pages never
// show, as written or, through links, where it leads.
bool HiddenWorkPath(const std::filesystem::path& work, std::string_view path) {
  // The first pass looks at the path as text and splits on both kinds of slash, so "docs\.codex/x"
  // is checked as "docs", ".codex" and "x". Empty elements from doubled slashes are not hidden.
  for (std::string_view rest = path; !rest.empty();) {
    const size_t sep = rest.find_first_of("/\\");
    if (HiddenName(rest.substr(0, sep))) return true;
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  // A path that can't be resolved names no file to open either.
  std::error_code ec;
  // The root is resolved as well as the target. If the work folder is itself reached through a
  // link, comparing a resolved target with an unresolved root would make everything in it look
  // outside.
  const auto root = std::filesystem::weakly_canonical(work, ec);
  if (ec) return false;
  // weakly_canonical follows links in the part of the path that exists and accepts a missing tail,
  // so a page that isn't there still reaches the ordinary not-found answer.
  const auto real = std::filesystem::weakly_canonical(work / path, ec);
  if (ec) return false;
  // A path that leads out is the containment checks' to refuse.
  const auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  // The second pass tests the resolved names: "notes.html" linking to ".codex/config" becomes the
  // latter here and is hidden. An element "." stands for the work folder itself, which the empty
  // path resolves to, so it is skipped.
  for (const auto& part : rel)
    if (part != "." && HiddenName(part.native())) return true;
  return false;
}

// Pages of any origin may call the send routes. Content-Type has to be listed because a
// cross-origin JSON post makes the browser ask for it in a preflight.
void AllowSendCORS(ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
}

}  // namespace

// Any callback in deps may be left empty. Each use tests it first and either answers with an
// error, falls back or skips that step, so a new use must do the same.
BuiltinRoutes::BuiltinRoutes(BuiltinRouteDeps deps) : deps_(std::move(deps)) {}

void BuiltinRoutes::Log(const std::string& line) const {
  if (deps_.log)
    deps_.log(line);
  else
    utils::Log(line);
}

// The handlers capture this, so the object must not be moved or destroyed while the mux can still
// call them. Both task routes share HandleSendTask and differ only in the flag.
void BuiltinRoutes::RegisterRoutes(ServeMux& mux) {
  mux.HandleFunc("/", [this](ResponseWriter& w, const Request& r) { HandleWorkPages(w, r); });
  mux.HandleFunc("/api/ping", [this](ResponseWriter& w, const Request& r) { HandlePing(w, r); });
  mux.HandleFunc("/api/activate", [this](ResponseWriter& w, const Request& r) { HandleActivate(w, r); });
  mux.HandleFunc("/api/deeplink", [this](ResponseWriter& w, const Request& r) { HandleDeepLink(w, r); });
  mux.HandleFunc("/api/file", [this](ResponseWriter& w, const Request& r) { HandleFile(w, r); });
  mux.HandleFunc("/api/tasks/send", [this](ResponseWriter& w, const Request& r) { HandleSendTask(w, r, false); });
  mux.HandleFunc("/api/tasks/send-to-client",
                 [this](ResponseWriter& w, const Request& r) { HandleSendTask(w, r, true); });
  mux.HandleFunc("/api/notifications/send", [this](ResponseWriter& w, const Request& r) { HandleNotification(w, r); });
  mux.HandleFunc("/api/user-agreement", [this](ResponseWriter& w, const Request& r) { HandleUserAgreement(w, r); });
}

bool BuiltinRoutes::IsLoopbackRequest(const Request& r) {
  std::string host = r.remote_addr;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // Without a closing bracket the text stays whole, and both parses below then reject it.
    host = close == std::string::npos ? host : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Only a single colon marks a port. A bare IPv6 address such as "::1" has more and must not be
    // cut.
    host = host.substr(0, host.find(':'));
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void BuiltinRoutes::HandlePing(ResponseWriter& w, const Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  Json body = Json::object();
  body["success"] = true;
  body["message"] = "pong";
  WriteJson(w, 200, body);
}

void BuiltinRoutes::HandleActivate(ResponseWriter& w, const Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  // A web page's request carries an Origin; the second instance sends none.
  if (!IsLoopbackRequest(r) || r.headers.Has("Origin")) return HTTPError(w, "Forbidden", 403);
  // Tested after the caller checks, so a refused caller gets 403 whether or not there is a window
  // service.
  if (!deps_.bring_to_front) return HTTPError(w, "Window service unavailable", 503);
  deps_.bring_to_front();
  WriteJson(w, 200, Json{{"success", true}});
}

// The checks run from cheap to specific: method, caller, JSON shape, length, then the token for
// sign-in links. Nothing is published until all have passed.
void BuiltinRoutes::HandleDeepLink(ResponseWriter& w, const Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  if (!IsLoopbackRequest(r) || r.headers.Has("Origin")) return HTTPError(w, "Forbidden", 403);
  auto body = utils::ParseFirstJson(r.body);
  std::string url;
  // A body that isn't JSON and one with the wrong shape get the same 400, with no text.
  if (!body || !utils::JsonReader(*body, "DeepLinkRequest", true).Field("url", url).Done()) {
    w.WriteHeader(400);
    return;
  }
  // The length is checked before the link is searched or published. The log line, like the others
  // here, takes the link through LoggedDeepLink instead of writing it raw.
  if (url.size() > utils::kMaxDeepLinkBytes) {
    Log(utils::Format("[HTTPServer] Refused a deeplink of %d bytes, the limit is %d: %s", url.size(),
                      utils::kMaxDeepLinkBytes, utils::LoggedDeepLink(url)));
    return HTTPError(
        w, utils::Format("deep link too long: %d bytes, the limit is %d", url.size(), utils::kMaxDeepLinkBytes), 413);
  }
  // A sign-in link ends with a token that opens every route: only the
  // user's own second launch, which can read the local token, may bring one.
  if (utils::IsTokenDeepLink(url) && !HoldsLocalToken(r, deps_.plugin_token ? deps_.plugin_token() : "")) {
    Log(utils::Format("[HTTPServer] Refused a sign-in link without the local token: %s", utils::LoggedDeepLink(url)));
    return HTTPError(w, "Unauthorized: a sign-in link needs the local token", 401);
  }
  // A link without the scheme, or an empty one, is neither published nor brings the window
  // forward, but the caller still gets success.
  if (!url.empty() && url.find("velkhub://") != std::string::npos) {
    Log(utils::Format("[HTTPServer] Received deeplink from second instance: %s", utils::LoggedDeepLink(url)));
    // The link is published before the window is raised. Either callback may be missing without
    // stopping the other.
    if (deps_.publish_deeplink) deps_.publish_deeplink(url);
    if (deps_.bring_to_front) deps_.bring_to_front();
  }
  WriteJson(w, 200, Json{{"success", true}});
}

void BuiltinRoutes::HandleWorkPages(ResponseWriter& w, const Request& r) {
  std::string origin = r.Header("Origin");
  // The origin is echoed back only when it is the host's own. Other origins get no CORS headers,
  // so browsers keep the response from their scripts.
  if (IsOwnOrigin(origin)) {
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Range, Content-Type, Authorization, X-Requested-With");
    w.Header().Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  }
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  // The leading slash must go: joining an absolute path to work_dir with operator/ would discard
  // work_dir and keep only the request's path.
  std::string path = r.path.empty() ? "" : r.path.substr(1);
  // Before anything else, the ".md" viewer's redirect included.
  if (!deps_.work_dir.empty() && HiddenWorkPath(deps_.work_dir, path)) return HTTPError(w, "Forbidden", 403);
  // "docs/Guide.md" is redirected to the root page with its path as the file parameter, without
  // checking that the file exists. With raw=true the request goes on to the file itself.
  if (EndsWith(Lower(path), ".md") && r.Query("raw") != "true") {
    w.Header().Set("Location", "/?file=" + EscapeQueryValue(path));
    w.WriteHeader(302);
    return;
  }
  std::string ext = ExtensionOf(path);
  // Videos don't go through test_pages, so this branch has to make its own containment and
  // hard-link checks before it calls ServeFile.
  if (ext == ".mp4" || ext == ".webm" || ext == ".ogg" || ext == ".ogv" || ext == ".avi") {
    std::filesystem::path full = (deps_.work_dir / path).lexically_normal();
    // Resolved paths, so a link inside the work folder can't lead out.
    if (deps_.work_dir.empty() || !utils::IsWithin(deps_.work_dir, full)) return HTTPError(w, "Forbidden", 403);
    // A file with a second name may be an agent's settings file.
    struct stat st {};
    // A hard link has no target to resolve, so HiddenWorkPath can't see the other name; a link
    // count of 2 or more is the only sign. If stat fails, the request is left to ServeFile.
    if (::stat(full.c_str(), &st) == 0 && st.st_nlink > 1) return HTTPError(w, "Forbidden", 403);
    ServeFile(w, r, full);
    return;
  }
  if (!deps_.test_pages) return HTTPError(w, i18n::T("http.pageNotFound"), 404);
  auto page = deps_.test_pages->OpenTestPage(path);
  // The first three refusals return their own status without logging. kNotFound leaves the switch
  // and ends in the log line and the 404 below it.
  if (!page) {
    switch (page.error().why) {
      case TestPageService::Refusal::kNotServable:
        return HTTPError(w, page.error().error.What(), 400);
      case TestPageService::Refusal::kTooLarge:
        return HTTPError(w, page.error().error.What(), 413);
      case TestPageService::Refusal::kLinked:
        return HTTPError(w, "Forbidden", 403);
      case TestPageService::Refusal::kNotFound:
        break;
    }
    Log(utils::Format("failed to get test page: %s", utils::QuoteCut(page.error().error.What())));
    return HTTPError(w, i18n::T("http.pageNotFound"), 404);
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".json", "application/json; charset=utf-8"},
  };
  std::string type;
  // The empty path is the root page, so it takes its type from "index.html".
  std::string name = path.empty() ? "index.html" : path;
  // The dot in each suffix keeps the entries apart: "data.json" ends in ".json" but not in ".js".
  // No name matches two entries, so their order doesn't matter.
  for (const auto& [suffix, t] : kTypes)
    if (EndsWith(name, suffix)) type = t;
  // Extensions outside the table get their type from the content of the opened page.
  if (type.empty()) type = page->SniffType();
  w.Header().Set("Content-Type", type);
  w.WriteHeader(200);
  w.SendFile(FileBody{page->file, 0, page->Size()});
}

void BuiltinRoutes::HandleSendTask(ResponseWriter& w, const Request& r, bool to_client) {
  AllowSendCORS(w);
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  std::string task_id, client_id;
  bool debug = false;
  auto body = utils::ParseFirstJson(r.body);
  bool ok = body.has_value();
  if (ok) {
    utils::JsonReader reader(*body, "SendTaskRequest", true);
    reader.Field("taskId", task_id).Field("debug", debug);
    // clientId is read only on the send-to-client route, where it is also echoed in the reply.
    if (to_client) reader.Field("clientId", client_id);
    ok = reader.Done().has_value();
  }
  if (!ok) return WriteJson(w, 400, APIResponse(false, i18n::T("http.invalidRequestFormat"), nullptr, kFixedTimestamp));

  // Starts out as a failure, so a missing callback falls through to the same 500 answer as a task
  // that couldn't be started. Only the callback for the chosen route is consulted: a missing
  // run_task_on_client does not fall back to run_task.
  utils::Result<std::string> run = utils::Fail("task service not initialized");
  if (to_client) {
    if (deps_.run_task_on_client) run = deps_.run_task_on_client(task_id, client_id, debug);
  } else if (deps_.run_task) {
    run = deps_.run_task(task_id, debug);
  }
  if (!run) return WriteJson(w, 500, APIResponse(false, run.error().What(), nullptr, kFixedTimestamp));
  Json data = Json::object();
  if (to_client) data["clientId"] = client_id;
  data["debug"] = debug;
  data["taskId"] = task_id;
  WriteJson(w, 200,
            APIResponse(true, i18n::T(to_client ? "http.taskSentToSpecificClient" : "http.taskSentToAnyClient"), data,
                        kFixedTimestamp));
}

void BuiltinRoutes::HandleNotification(ResponseWriter& w, const Request& r) {
  AllowSendCORS(w);
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  std::string message, subject;
  auto body = utils::ParseFirstJson(r.body);
  if (!body || !utils::JsonReader(*body, "SendNotificationRequest", true)
                    .Field("message", message)
                    .Field("subject", subject)
                    .Done())
    return WriteJson(w, 400, APIResponse(false, i18n::T("http.invalidRequestFormat"), nullptr, kFixedTimestamp));
  // As in HandleSendTask, the preset failure stands when there is no callback and becomes the 500
  // below.
  utils::Result<void> sent = utils::Fail("notification service not initialized");
  if (deps_.send_notification) sent = deps_.send_notification(message, subject);
  if (!sent) return WriteJson(w, 500, APIResponse(false, sent.error().What(), nullptr, kFixedTimestamp));
  WriteJson(w, 200, APIResponse(true, i18n::T("http.notificationSent"), nullptr, kFixedTimestamp));
}

// A file is opened on one of two grounds: an approval token valid for this path, or a location
// inside the work folder. Without "stream=true" the reply only describes the file; with it the
// bytes are sent.
void BuiltinRoutes::HandleFile(ResponseWriter& w, const Request& r) {
  std::string origin = r.Header("Origin");
  if (!FileOriginAllowed(origin)) {
    Log(utils::Format("Security alert: Unauthorized file access attempt from origin: %s", utils::QuoteCut(origin)));
    return HTTPError(w, "Forbidden", 403);
  }
  // The one matching origin is echoed because several are allowed and the header can name just
  // one. A request without an Origin needs no such header.
  if (!origin.empty()) w.Header().Set("Access-Control-Allow-Origin", origin);
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  // Scripts of another origin can't read custom response headers unless they are listed here, and
  // the stream reply carries the name, type and size in them.
  w.Header().Set("Access-Control-Expose-Headers", "X-File-Name, X-Mime-Type, X-Total-Size");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "GET")
    return HTTPError(w, "Method not allowed. Only GET requests are supported for file access.", 405);
  std::string path = r.Query("path");
  if (path.empty()) return WriteJson(w, 400, APIResponse(false, "Missing 'path' parameter", nullptr, ""));
  // Both callbacks are required up front, so a missing one refuses the request instead of skipping
  // its check.
  if (!deps_.validate_grant || !deps_.is_work_dir_path)
    return HTTPError(w, "Local resource approval service unavailable", 500);

  std::filesystem::path file;
  // The token is tried first, and is checked against this use and this path together.
  auto granted = deps_.validate_grant(r.Query("approvalToken"), "upload.local_file", path);
  if (granted) {
    // The path returned by the grant is opened, not the one in the request.
    file = *granted;
  } else {
    // First a check of the path as given; the resolved location is checked below, and both must
    // hold.
    bool inside = deps_.is_work_dir_path(path);
    if (inside) {
      std::error_code ec;
      // A relative path is taken from the process's current directory, not from the work folder,
      // so it must still land inside the work folder to pass.
      file = std::filesystem::absolute(path, ec);
      if (ec) return WriteJson(w, 400, APIResponse(false, "Invalid file path", nullptr, ""));
      file = file.lexically_normal();
      // Judged by where it resolves to: a link the agents leave in the
      // work folder must not open a file elsewhere without a grant.
      inside = !deps_.work_dir.empty() && utils::IsWithin(deps_.work_dir, file);
    }
    // The caller gets the grant's error, even if it was the work folder check that failed last,
    // because a valid grant is what would let the request through.
    if (!inside) {
      Log(utils::Format("[HTTPServer] Security Block: unauthorized local file upload access path=%s err=%s",
                        utils::QuoteCut(path), utils::QuoteCut(granted.error().What())));
      return WriteJson(w, 403, APIResponse(false, granted.error().What(), nullptr, ""));
    }
  }
  // Size, sniffed type and content are all taken from this one opened file, so they still describe
  // the same file if the path is replaced meanwhile.
  auto opened = OpenRegularFile(file);
  // kInvalid means the request named something that can't be served and gets 400. Other failures
  // to open are reported as 404.
  if (!opened && opened.error().Is(utils::ErrorKind::kInvalid))
    return WriteJson(w, 400, APIResponse(false, opened.error().What(), nullptr, ""));
  if (!opened)
    return WriteJson(w, 404, APIResponse(false, utils::Format("File not found: %s", opened.error()), nullptr, ""));

  // The extension decides first, the content second, and the generic binary type is the last
  // resort, so the reply always names a type.
  std::string mime = utils::MimeTypeByExtension(ExtensionOf(file.string()));
  if (mime.empty()) mime = opened->SniffType();
  if (mime.empty()) mime = "application/octet-stream";
  std::string name = file.filename().string();
  if (r.Query("stream") == "true") {
    // The body is sent as plain bytes whatever the file is, and the detected type travels in
    // X-Mime-Type.
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(opened->Size()));
    w.Header().Set("X-File-Name", name);
    w.Header().Set("X-Mime-Type", mime);
    w.Header().Set("X-Total-Size", std::to_string(opened->Size()));
    w.WriteHeader(200);
    w.SendFile(FileBody{opened->file, 0, opened->Size()});
    return;
  }
  Json info = Json::object();
  info["success"] = true;
  info["filename"] = name;
  info["mimeType"] = mime;
  info["totalSize"] = static_cast<int64_t>(opened->Size());
  // This reply carries the real time, unlike the send routes with their fixed one.
  info["timestamp"] = utils::Time::Now().Format();
  WriteJson(w, 200, info);
}

void BuiltinRoutes::HandleUserAgreement(ResponseWriter& w, const Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  // The page is fetched anew for each request, with no cache, so this handler can wait up to 15
  // seconds for the server. The body limit of 4u << 20 is 4,194,304 bytes, or 4 MiB.
  utils::HttpRequest req;
  req.url = (deps_.server_base_url ? deps_.server_base_url() : std::string()) + "/user-agreement";
  req.timeout = std::chrono::seconds(15);
  // The agreement is a page of text, passed through whole.
  req.max_body = 4u << 20;
  auto resp = utils::HttpDo(req);
  // Only a request that got no response at all becomes a 500 here; an error status from the server
  // is passed on below.
  if (!resp) return WriteJson(w, 500, Json{{"error", i18n::T("RequestServerFailed", resp.error())}});
  // The server's content type is copied only for a 200. Other statuses are passed on with their
  // body but without that type.
  if (resp->status == 200) {
    std::string type = resp->Header("content-type");
    if (!type.empty()) w.Header().Set("Content-Type", type);
  }
  w.WriteHeader(static_cast<int>(resp->status));
  w.Write(resp->body);
}

}  // namespace host
