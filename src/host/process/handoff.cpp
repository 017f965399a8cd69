#include "host/process/handoff.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <optional>

#include "host/http/peer_owner.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json.h"

namespace host {

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

bool IsOlderInstanceStatus(long status) { return status == 401 || status == 404 || status == 405; }

struct Request {
  const char* method;  // "GET" or "POST"
  std::string path;
  std::string body;
  bool json = false;
  std::string bearer;
};

// Who listens where the connection went, asked once it is made and before
// a byte of the request is sent.
struct OwnerCheck {
  std::optional<uid_t> stranger;
};

int OnlyToTheUser(void* data, char* primary_ip, char*, int primary_port, int) {
  auto* check = static_cast<OwnerCheck*>(data);
  const std::optional<uid_t> owner = ListenerOwner(primary_ip, static_cast<std::uint16_t>(primary_port));
  if (owner && *owner == ::geteuid()) return CURL_PREREQFUNC_OK;
  // Unknown counts as a stranger: the listener may be gone, or the
  // table unreadable, and either way nothing of the user's goes there.
  check->stranger = owner.value_or(static_cast<uid_t>(-1));
  return CURL_PREREQFUNC_ABORT;
}

utils::Error HeldError(int port, uid_t uid) {
  if (uid == static_cast<uid_t>(-1))
    return utils::Error(utils::Format("port %d is held by another user (uid unknown)", port), utils::ErrorKind::kExist);
  return utils::Error(utils::Format("port %d is held by another user (uid %d)", port, uid), utils::ErrorKind::kExist);
}

// One exchange with the running instance; only the status code counts.
utils::Result<long> Exchange(const HandoffTarget& target, const Request& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string url = utils::Format("http://127.0.0.1:%d%s", target.port, req.path);
  std::string what = utils::Format("%s %q", req.method[0] == 'P' ? "Post" : "Get", url);
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (auto ready = utils::HttpClientReady(); !ready) return utils::Fail(utils::Errorf("%s: %w", what, ready.error()));
    return utils::Fail(what + ": curl init failed");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(target.timeout.count()));
  // A proxy from the environment must never see loopback traffic.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  OwnerCheck check;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnlyToTheUser);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check);
  if (std::string_view(req.method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    headers = curl_slist_append(headers, req.json ? "Content-Type: application/json" : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    if (!req.bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + req.bearer).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (check.stranger) return utils::Fail(HeldError(target.port, *check.stranger));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return utils::Fail(what + ": " + detail,
                       rc == CURLE_OPERATION_TIMEDOUT ? utils::ErrorKind::kTimeout : utils::ErrorKind::kOther);
  }
  return status;
}

// Whether anything accepts connections on the port. Most starts find
// nothing there, and this answers that without readying the HTTP client.
bool Listening(const HandoffTarget& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // let the exchange tell
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    open = ::poll(&p, 1, static_cast<int>(target.timeout.count())) != 1 ||
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0;
  }
  ::close(fd);
  return open;
}

}  // namespace

std::string ReadLocalToken(const std::filesystem::path& config_dir) {
  auto text = utils::ReadFile(config_dir / "config.json");
  if (!text) return "";
  auto json = utils::ParseJson(*text);
  if (!json || !json->is_object()) return "";
  auto it = json->find("plugin_token");
  return it != json->end() && it->is_string() ? it->get<std::string>() : "";
}

utils::Result<bool> PostDeeplink(const HandoffTarget& target, const std::string& link) {
  utils::Json body = utils::Json::object();
  body["url"] = link;
  VELK_ASSIGN_OR_RETURN(long status,
                        Exchange(target, {"POST", "/api/deeplink", utils::DumpJson(body), true, target.local_token}));
  return status == 200 || status == 401;
}

utils::Result<long> PostActivate(const HandoffTarget& target) {
  return Exchange(target, {"POST", "/api/activate", "", false, {}});
}

utils::Result<bool> PingPrimary(const HandoffTarget& target) {
  VELK_ASSIGN_OR_RETURN(long status, Exchange(target, {"GET", "/api/ping", "", false, {}}));
  return status == 200;
}

bool HeldByAnotherUser(const utils::Error& handoff_error) { return handoff_error.Is(utils::ErrorKind::kExist); }

utils::Result<HandoffResult> TryReachablePrimaryHandoff(const std::string& deep_link, const HandoffTarget& target) {
  if (!Listening(target))
    return utils::Fail(utils::Format("connect to 127.0.0.1:%d: nothing is listening", target.port));
  if (!deep_link.empty()) {
    VELK_ASSIGN_OR_RETURN(bool delivered, PostDeeplink(target, deep_link));
    if (!delivered) return HandoffResult::kNone;
    auto status = PostActivate(target);
    if (status && IsOlderInstanceStatus(*status)) return HandoffResult::kOlderInstance;
    // The link was delivered, whatever activate answered.
    return HandoffResult::kHandedOver;
  }

  VELK_ASSIGN_OR_RETURN(long status, PostActivate(target));
  if (status == 200) return HandoffResult::kHandedOver;
  if (!IsOlderInstanceStatus(status)) return HandoffResult::kNone;
  VELK_ASSIGN_OR_RETURN(bool pong, PingPrimary(target));
  return pong ? HandoffResult::kOlderInstance : HandoffResult::kNone;
}

}  // namespace host
