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
#include "host/process/port_holder.h"
#include "host/http/program_proof.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json.h"

namespace host {

namespace {

bool IsOlderInstanceStatus(long status) { return status == 401 || status == 404 || status == 405; }

// More than any answer of the program's hand-off routes.
constexpr size_t kMaxAnswerBytes = 16u << 10;

size_t Keep(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxAnswerBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

struct Request {
  const char* method;  // "GET" or "POST"
  std::string path;
  std::string body;
  bool json = false;
  std::string bearer;
};

struct Answer {
  long status = 0;
  std::string body;
};

// Checked once the connection is made or taken again, before a byte of a
// request is sent: who listens there, and, once the program has proven
// itself, that the request goes on the connection that saw the proof.
struct ConnectionCheck {
  std::optional<uid_t> stranger;
  long pinned_local_port = 0;
  bool moved = false;
};

int OnlyToTheProgram(void* data, char* primary_ip, char*, int primary_port, int local_port) {
  auto* check = static_cast<ConnectionCheck*>(data);
  if (check->pinned_local_port != 0 && local_port != check->pinned_local_port) {
    check->moved = true;
    return CURL_PREREQFUNC_ABORT;
  }
  const std::optional<uid_t> owner = ListenerOwner(primary_ip, static_cast<std::uint16_t>(primary_port));
  if (owner && *owner == ::geteuid()) return CURL_PREREQFUNC_OK;
  // Unknown counts as a stranger: the listener may be gone, or the
  // table unreadable, and either way nothing of the user's goes there.
  check->stranger = owner.value_or(static_cast<uid_t>(-1));
  return CURL_PREREQFUNC_ABORT;
}

utils::Error HeldError(int port, uid_t uid) {
  return utils::Error(PortHeldByAnotherUser(static_cast<std::uint16_t>(port),
                                            uid == static_cast<uid_t>(-1) ? std::nullopt : std::optional<uid_t>(uid)),
                      utils::ErrorKind::kExist);
}

utils::Error UnprovenError(int port) {
  return utils::Error(utils::Format("port %d answers, but not as this VELK Agent: it did not prove that it holds the "
                                    "local token, so the launch hands it nothing (another program, or another "
                                    "version or copy of this one, listens there)",
                                    port),
                      utils::ErrorKind::kExist);
}

// The launch's one connection to whatever listens on the port: every
// exchange goes through one handle, which keeps its connection alive.
class Link {
 public:
  explicit Link(const HandoffTarget& target) : target_(target) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
  }
  ~Link() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  utils::Result<Answer> Do(const Request& req);

  // From now on nothing goes on any other connection than the last one.
  void Pin() {
    long port = 0;
    if (curl_ && curl_easy_getinfo(curl_, CURLINFO_LOCAL_PORT, &port) == CURLE_OK) check_.pinned_local_port = port;
  }

 private:
  const HandoffTarget& target_;
  CURL* curl_ = nullptr;
  ConnectionCheck check_;
};

utils::Result<Answer> Link::Do(const Request& req) {
  std::string url = utils::Format("http://127.0.0.1:%d%s", target_.port, req.path);
  std::string what = utils::Format("%s %q", req.method[0] == 'P' ? "Post" : "Get", url);
  if (!curl_) {
    if (auto ready = utils::HttpClientReady(); !ready) return utils::Fail(utils::Errorf("%s: %w", what, ready.error()));
    return utils::Fail(what + ": curl init failed");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  Answer answer;
  CURL* curl = curl_;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(target_.timeout.count()));
  // A proxy from the environment must never see loopback traffic.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnlyToTheProgram);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check_);
  if (std::string_view(req.method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    headers = curl_slist_append(headers, req.json ? "Content-Type: application/json" : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    if (!req.bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + req.bearer).c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (check_.stranger) return utils::Fail(HeldError(target_.port, *check_.stranger));
  if (check_.moved)
    return utils::Fail(
        utils::Format("%s: the connection that proved the program closed; nothing was sent on another", what));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return utils::Fail(what + ": " + detail,
                       rc == CURLE_OPERATION_TIMEDOUT ? utils::ErrorKind::kTimeout : utils::ErrorKind::kOther);
  }
  return answer;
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

// Asks the listener to answer a fresh challenge under the local token;
// afterwards the link sends only on the connection that answered.
utils::Result<void> Prove(Link& link, const HandoffTarget& target) {
  if (target.local_token.empty()) {
    // Nothing to check a proof with, and nothing is sent; the kernel may
    // still tell whose the port is.
    const auto owner = ListenerOwner("127.0.0.1", static_cast<std::uint16_t>(target.port));
    if (owner && *owner != ::geteuid()) return utils::Fail(HeldError(target.port, *owner));
    return utils::Fail(UnprovenError(target.port));
  }
  VELK_ASSIGN_OR_RETURN(std::string challenge, NewChallenge());
  utils::Json body = {{"challenge", challenge}, {"key", "local"}};
  VELK_ASSIGN_OR_RETURN(Answer answer, link.Do({"POST", "/api/prove", utils::DumpJson(body), true, {}}));
  auto json = utils::ParseJson(answer.body);
  std::string proof;
  if (answer.status == 200 && json && json->is_object()) {
    auto it = json->find("proof");
    if (it != json->end() && it->is_string()) proof = it->get<std::string>();
  }
  if (!IsProgramProof(target.local_token, challenge, proof)) return utils::Fail(UnprovenError(target.port));
  link.Pin();
  return {};
}

// POST /api/deeplink {"url": link} with the local token; true when the
// instance answered it: 200, or 401 for a sign-in link it refused, which no
// further attempt would change.
utils::Result<bool> PostDeeplink(Link& link, const HandoffTarget& target, const std::string& deep_link) {
  utils::Json body = utils::Json::object();
  body["url"] = deep_link;
  VELK_ASSIGN_OR_RETURN(Answer answer,
                        link.Do({"POST", "/api/deeplink", utils::DumpJson(body), true, target.local_token}));
  return answer.status == 200 || answer.status == 401;
}

utils::Result<long> PostActivate(Link& link) {
  VELK_ASSIGN_OR_RETURN(Answer answer, link.Do({"POST", "/api/activate", "", false, {}}));
  return answer.status;
}

utils::Result<bool> PingPrimary(Link& link) {
  VELK_ASSIGN_OR_RETURN(Answer answer, link.Do({"GET", "/api/ping", "", false, {}}));
  return answer.status == 200;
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

bool PortNotOurs(const utils::Error& handoff_error) { return handoff_error.Is(utils::ErrorKind::kExist); }

utils::Result<HandoffResult> TryReachablePrimaryHandoff(const std::string& deep_link, const HandoffTarget& target) {
  if (!Listening(target))
    return utils::Fail(utils::Format("connect to 127.0.0.1:%d: nothing is listening", target.port));
  Link link(target);
  VELK_TRY(Prove(link, target));
  if (!deep_link.empty()) {
    VELK_ASSIGN_OR_RETURN(bool delivered, PostDeeplink(link, target, deep_link));
    if (!delivered) return HandoffResult::kNone;
    auto status = PostActivate(link);
    if (status && IsOlderInstanceStatus(*status)) return HandoffResult::kOlderInstance;
    // The link was delivered, whatever activate answered.
    return HandoffResult::kHandedOver;
  }

  VELK_ASSIGN_OR_RETURN(long status, PostActivate(link));
  if (status == 200) return HandoffResult::kHandedOver;
  if (!IsOlderInstanceStatus(status)) return HandoffResult::kNone;
  VELK_ASSIGN_OR_RETURN(bool pong, PingPrimary(link));
  return pong ? HandoffResult::kOlderInstance : HandoffResult::kNone;
}

}  // namespace host
