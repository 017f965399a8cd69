/*
 * Runs a small HTTP server on loopback that plays the cloud's account, market, workflow and
 * requirement API from in-memory state. AcceptLoop gives each connection its own thread, Serve
 * turns the bytes into a CloudRequest, and Answer records it, applies a fault set for the path and
 * picks the handler. Tests and handlers share the state under mu_, while conns_mu guards only the
 * list of connections. The built-in routes are registered before the accept thread starts, and the
 * destructor stops that thread before it ends the connections.
 */
#include "utils/text.h"
#include "support/fake_cloud.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <zip.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/base64.h"

namespace testsupport {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using utils::Json;

namespace {

// BaseURL adds this prefix and Serve strips it again, so routes, faults and recorded paths are all
// written without it.
constexpr const char* kBasePrefix = "/api";

using utils::Lower;

std::string Envelope(bool success, const std::optional<Json>& data, const std::string& error) {
  Json j = Json::object();
  j["success"] = success;
  // Absent data leaves the key out, which differs from data that is JSON null. A refusal comes out
  // as {"error":"not found","success":false}.
  if (data) j["data"] = *data;
  if (!error.empty()) j["error"] = error;
  return j.dump();
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The leading slash yields an empty first element: "/requirements/7" gives "", "requirements",
  // "7". The <= lets a trailing slash yield an empty last element, so "/a/" and "/a" have
  // different counts and don't match each other as patterns.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  // One leading minus is allowed, but it needs a digit after it: "-5" passes, "-" and the empty
  // string do not.
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The number at element `index` of the path ("/requirements/7" -> 7 at 2).
int64_t PathNumber(const std::string& path, size_t index) {
  auto parts = Split(path);
  // A missing or non-numeric element gives 0, which callers can treat as not found because
  // requirement ids start at 1.
  return index < parts.size() && IsNumber(parts[index]) ? std::stoll(parts[index]) : 0;
}

// The decoded value of `key` in a query, "" when absent.
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    auto eq = pair.find('=');
    // Without "=" the whole pair is the key, so "flag" is found with an empty value. Keys are
    // compared undecoded, and the first match wins.
    if (pair.substr(0, eq) == key) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Decodes as forms do: "a%20b+c" becomes "a b c". A percent sign without two hex digits
        // after it is kept as it stands.
        if (raw[i] == '+')
          out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          // Skips the two hex digits; the loop's own step passes the percent sign.
          i += 2;
        } else
          out += raw[i];
      }
      return out;
    }
    pos = end + 1;
  }
  return "";
}

// An ordinary form field has an empty filename; content holds the part's bytes unchanged, so it
// can carry a binary upload.
struct FormPart {
  std::string name, filename, content;
};

// The parts of a multipart/form-data body; empty when it is not one.
std::vector<FormPart> ParseForm(const CloudRequest& r) {
  std::vector<FormPart> parts;
  const std::string ct = r.Header("content-type");
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return parts;
  // All that follows "boundary=" (9 characters) is taken as the boundary, so it has to be the
  // header's last parameter and stand without quotes.
  const std::string delim = "--" + ct.substr(b + 9);
  size_t pos = r.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (r.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = r.body.find("\r\n\r\n", pos);
    // The CRLF before the next delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the content.
    size_t next = r.body.find("\r\n" + delim, head_end);
    // A part with no header end or no following delimiter ends the parse; the parts read before it
    // are kept.
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string head = r.body.substr(pos, head_end - pos);
    FormPart part;
    auto value = [&](const std::string& key) {
      // Finds the first key=" in the part's headers. Since filename=" also contains name=", the
      // name has to come before the filename, as in: form-data; name="attachment";
      // filename="a.zip".
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      // Steps over the key, the equals sign and the opening quote, so that the next quote found is
      // the closing one.
      k += key.size() + 2;
      return head.substr(k, head.find('"', k) - k);
    };
    part.name = value("name");
    part.filename = value("filename");
    part.content = r.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Moves past the CRLF to the delimiter itself, which is where the loop expects pos to be.
    pos = next + 2;
  }
  return parts;
}

// The entry names of a zip in memory, in archive order; nothing when the
// bytes are no zip.
std::optional<std::vector<std::string>> ZipEntries(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it still belongs to the caller and has to outlive
  // the archive, which it does because the archive is discarded before returning.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return std::nullopt;
  // ZIP_CHECKCONS adds stricter consistency checks, so a damaged archive is more likely to be
  // refused here than read halfway.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it, and zip_discard releases both.
    zip_source_free(src);
    return std::nullopt;
  }
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // Each name is copied into a string, because libzip's pointers are gone after the discard.
  for (zip_int64_t i = 0; i < n; ++i) names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_discard(z);
  return names;
}

}  // namespace

std::string CloudRequest::Header(const std::string& name) const {
  const std::string lower = Lower(name);
  // Serve stores header names in lower case, so folding the asked name makes the lookup ignore
  // case. The first match wins.
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return "";
}

std::string CloudRequest::Bearer() const {
  std::string h = Header("authorization");
  // Drops the 7 characters of "Bearer ". Another scheme, or that word in other case, gives an
  // empty token, which IssueToken does not hand out, so User finds nobody.
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

Json CloudRequest::JsonBody() const {
  // The false turns parse exceptions off. Bad text comes back as a discarded value, which is then
  // mapped to null so that handlers get an ordinary JSON value.
  auto j = utils::Json::parse(body, nullptr, false);
  return j.is_discarded() ? utils::Json() : j;
}

CloudReply CloudReply::Ok(const utils::Json& data) { return {200, "application/json", Envelope(true, data, "")}; }
CloudReply CloudReply::Done() { return {200, "application/json", Envelope(true, std::nullopt, "")}; }
// Refused at the level of the envelope, not of HTTP: the status stays 200, so a client has to look
// at "success" to notice it.
CloudReply CloudReply::Refuse(const std::string& error) {
  return {200, "application/json", Envelope(false, std::nullopt, error)};
}
CloudReply CloudReply::Status(int status, std::string body, std::string content_type) {
  return {status, std::move(content_type), std::move(body)};
}
CloudReply CloudReply::BrokenOff(int status, std::string body, std::size_t sent) {
  CloudReply r{status, "application/json", std::move(body)};
  // Serve sees this and announces the full length but sends only the first `sent` bytes before
  // closing.
  r.cut_after = sent;
  return r;
}

// The io_context comes first because the acceptor is built on it, and it has to outlive the
// sockets too.
struct FakeCloud::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex conns_mu;
  // Each connection is kept beside its thread so that the destructor can shut the socket and then
  // join the thread reading from it. Finished connections stay in the list until then.
  std::vector<std::pair<std::shared_ptr<Conn>, std::thread>> conns;
};

struct FakeCloud::Conn {
  explicit Conn(net::io_context& io) : socket(io) {}
  tcp::socket socket;
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  // Fills the route table without a lock, which works because no other thread exists yet; it has
  // to stay ahead of the accept thread's start.
  DefaultRoutes();
  // Port 0 lets the system pick a free port, read back below once the socket is bound.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { AcceptLoop(); });
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread inside Wait can't check the flag and then miss the notification
    // that follows.
    stopping_ = true;
  }
  // Cuts short the answers held back by a delay, so their threads can finish and be joined.
  cv_.notify_all();
  // Wakes the blocking accept.
  boost::system::error_code ec;
  net::io_context io;
  tcp::socket wake(io);
  // The accept loop blocks with no timeout, so it is given one last connection; it then sees
  // stopping_ and returns. An error here is ignored.
  wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  // Joined before the list is taken, as only this thread adds connections and a later one would
  // never be joined.
  impl_->accept_thread.join();
  std::vector<std::pair<std::shared_ptr<Conn>, std::thread>> conns;
  {
    std::lock_guard lock(impl_->conns_mu);
    // Swapped out so that the lock is not held during the joins below.
    conns.swap(impl_->conns);
  }
  for (auto& [conn, thread] : conns) {
    // Ends a read blocked on a kept-alive connection.
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    thread.join();
  }
}

std::string FakeCloud::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + kBasePrefix; }

void FakeCloud::Handle(const std::string& method, const std::string& path, CloudHandler handler) {
  std::lock_guard lock(mu_);
  // Replaces a handler already set for the same method and path, so a test can override a built-in
  // route. The method "*" stands for any method without an exact entry of its own.
  routes_[{method, path}] = std::move(handler);
}

void FakeCloud::FailPath(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Only the reply of the fault is set, so a delay set for the same path stays and the two
  // combine. The path "*" covers the paths that have no fault of their own.
  faults_[path].reply = CloudReply::Status(status, std::move(body), "text/plain");
}

void FakeCloud::UnauthorizedPath(const std::string& path) {
  std::lock_guard lock(mu_);
  faults_[path].reply = CloudReply::Status(401, Envelope(false, std::nullopt, "unauthorized"));
}

void FakeCloud::GarbagePath(const std::string& path) {
  std::lock_guard lock(mu_);
  // The status is 200 but the body is HTML, so a client gets past its status check and has to cope
  // with text that is not JSON.
  faults_[path].reply = CloudReply::Status(200, "<html><body>Bad Gateway</body></html>", "text/html");
}

void FakeCloud::DelayPath(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Leaves the reply unset when there was none, so the path answers late but otherwise as usual.
  faults_[path].delay = delay;
}

void FakeCloud::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<CloudRequest> FakeCloud::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  // An empty path means the whole record in order of arrival. Other paths are compared without the
  // base prefix and without the query.
  if (path.empty()) return requests_;
  std::vector<CloudRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeCloud::WaitFor(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts what was recorded since the last ClearRequests, not since the wait began, so requests
  // already in count. False means the time ran out.
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const CloudRequest& r) { return r.path == path; })) >= count;
  });
}

void FakeCloud::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeCloud::AddAccount(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  // Adding an e-mail again replaces its password.
  accounts_[email] = password;
}

std::string FakeCloud::IssueToken(const std::string& email) {
  // Takes mu_ itself, so the login and register handlers have to leave their locked block before
  // calling it.
  std::lock_guard lock(mu_);
  // Shaped as the cloud's tokens are (a JSON Web Token the UI reads the
  // e-mail from), so longer than 32 characters and never taken by the local
  // server for the plugin token. The signature is a serial number.
  auto part = [](const Json& j) {
    std::string b = utils::Base64Encode(j.dump());
    while (!b.empty() && b.back() == '=') b.pop_back();
    // Together with the dropped padding, these replacements give the URL-safe base64 alphabet that
    // JSON Web Tokens use.
    std::replace(b.begin(), b.end(), '+', '-');
    std::replace(b.begin(), b.end(), '/', '_');
    return b;
  };
  // The serial number makes two tokens for one e-mail differ, and the port tells apart servers
  // running side by side. Issuing a new token leaves the older ones valid.
  std::string token = part({{"alg", "HS256"}, {"typ", "JWT"}}) + "." +
                      part({{"email", email}, {"role", "user"}, {"exp", 4102444800}}) + ".fake-" +
                      std::to_string(next_token_++) + "-" + std::to_string(port_);
  tokens_[token] = email;
  return token;
}

void FakeCloud::RevokeTokens() {
  std::lock_guard lock(mu_);
  // Accounts are untouched: routes that need a sign-in answer 401 until the client logs in again
  // and gets a fresh token.
  tokens_.clear();
}

void FakeCloud::AddArticle(const Json& article) {
  std::lock_guard lock(mu_);
  articles_.push_back(article);
}

bool FakeCloud::IsValidToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

// Nothing is returned for a missing, foreign or revoked token. The e-mail is returned as a copy,
// so it can be used after the lock is gone.
std::optional<std::string> FakeCloud::User(const CloudRequest& req) const {
  std::string token = req.Bearer();
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void FakeCloud::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // An interruptible sleep: it ends after d, or as soon as the destructor sets stopping_ and
  // notifies. Waiting releases mu_, so other requests go on meanwhile.
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeCloud::DefaultRoutes() {
  auto unauthorized = [] { return CloudReply::Status(401, Envelope(false, std::nullopt, "unauthorized")); };
  auto login = [this](const CloudRequest& r) {
    Json b = r.JsonBody();
    std::string email = b.value("email", ""), password = b.value("password", "");
    {
      std::lock_guard lock(mu_);
      auto it = accounts_.find(email);
      // An unknown e-mail and a wrong password get the same text, so a client can't tell them
      // apart.
      if (it == accounts_.end() || it->second != password) return CloudReply::Refuse("invalid email or password");
    }
    return CloudReply::Ok({{"token", IssueToken(email)}});
  };
  auto reg = [this](const CloudRequest& r) {
    Json b = r.JsonBody();
    std::string email = b.value("email", "");
    {
      std::lock_guard lock(mu_);
      if (accounts_.contains(email)) return CloudReply::Refuse("email already registered");
      // The check and the insert share one locked block, so of two registrations of one e-mail at
      // the same time just one succeeds.
      accounts_[email] = b.value("password", "");
    }
    return CloudReply::Ok({{"token", IssueToken(email)}});
  };
  auto signed_in = [this, unauthorized](CloudHandler inner) {
    // User takes and releases mu_ before inner runs, so the wrapped handlers run unlocked and may
    // call methods that lock. The desk wrapper in RequirementRoutes does the opposite.
    return [this, unauthorized, inner](const CloudRequest& r) { return User(r) ? inner(r) : unauthorized(); };
  };

  // The account paths.
  routes_[{"POST", "/login"}] = login;
  routes_[{"POST", "/register"}] = reg;
  routes_[{"GET", "/captcha"}] = [](const CloudRequest&) {
    return CloudReply::Ok({{"captchaId", "captcha-1"}, {"image", "data:image/png;base64,iVBORw0KGgo="}});
  };
  routes_[{"POST", "/send-verification-code"}] = [](const CloudRequest&) { return CloudReply::Done(); };
  routes_[{"POST", "/change-password"}] = signed_in([](const CloudRequest&) { return CloudReply::Done(); });
  routes_[{"POST", "/request-password-reset"}] = [](const CloudRequest&) { return CloudReply::Done(); };
  routes_[{"POST", "/reset-password"}] = [](const CloudRequest&) { return CloudReply::Done(); };
  routes_[{"GET", "/user-agreement"}] = [](const CloudRequest&) {
    return CloudReply::Ok({{"content", "Terms of use"}});
  };
  routes_[{"GET", "/user/notification"}] = signed_in([](const CloudRequest&) {
    return CloudReply::Ok(Json::array({{{"id", "n1"},
                                        {"title", "Welcome"},
                                        {"content", "Hello"},
                                        {"type", "info"},
                                        {"created_at", "2026-01-01T00:00:00Z"}}}));
  });
  routes_[{"GET", "/user/me"}] = signed_in([this](const CloudRequest& r) {
    return CloudReply::Ok({{"id", 1}, {"email", *User(r)}, {"role", "user"}});
  });
  MarketRoutes();
  routes_[{"GET", "/articles"}] = [this](const CloudRequest&) {
    // Articles are read when the request comes, so those added after construction are served too.
    std::lock_guard lock(mu_);
    return CloudReply::Ok({{"articles", articles_}, {"total", articles_.size()}});
  };
  routes_[{"POST", "/crash-logs"}] = [](const CloudRequest&) { return CloudReply::Done(); };
  RequirementRoutes();
  // The update check: nothing newer than the program's own version.
  routes_[{"GET", "/updates/latest"}] = [](const CloudRequest&) {
    return CloudReply::Ok({{"version", "v3.2.6"}, {"download_url", ""}, {"release_notes", ""}, {"pub_date", ""}});
  };
}

std::vector<FakeRequirement> FakeCloud::Requirements() const {
  std::lock_guard lock(mu_);
  return requirements_;
}

uint64_t FakeCloud::AddRequirement(FakeRequirement r) {
  std::lock_guard lock(mu_);
  // The caller's id is overwritten. An id is the position plus one, and the lookup in
  // RequirementRoutes depends on that, so entries must not be removed or reordered.
  r.id = requirements_.size() + 1;
  requirements_.push_back(std::move(r));
  return requirements_.back().id;
}

void FakeCloud::SetRequirementDownload(uint64_t id, std::string content_type, std::string body) {
  std::lock_guard lock(mu_);
  // Ids outside 1 to the current count are ignored without an error.
  if (id == 0 || id > requirements_.size()) return;
  // From now on the attachment route serves this body and type in place of the uploaded archive,
  // which lets a test hand out something that is not a zip.
  requirements_[id - 1].download = std::make_pair(std::move(content_type), std::move(body));
}

void FakeCloud::SetUnreadCount(int64_t count) {
  std::lock_guard lock(mu_);
  unread_count_ = count;
}

void FakeCloud::RequirementRoutes() {
  auto unauthorized = [] { return CloudReply::Status(401, Envelope(false, std::nullopt, "unauthorized")); };
  // Runs `inner` with the signed-in user's e-mail, under the lock.
  auto desk = [this, unauthorized](std::function<CloudReply(const CloudRequest&, const std::string&)> inner) {
    return [this, unauthorized, inner](const CloudRequest& r) {
      // User locks mu_ by itself, so it has to be called before the lock below. Everything inside
      // inner then runs with mu_ held and must not call a method that locks it.
      auto user = User(r);
      if (!user) return unauthorized();
      std::lock_guard lock(mu_);
      return inner(r, *user);
    };
  };
  auto row = [](const FakeRequirement& q) {
    // Only the id and the title come from the stored requirement; the other fields are fixed
    // values.
    return Json{{"id", q.id},
                {"title", q.title},
                {"status", "pending"},
                {"task_id", ""},
                {"user_unread", false},
                {"admin_unread", true},
                {"created_at", "2026-01-01 10:00:00"}};
  };
  auto find = [this](const CloudRequest& r) -> FakeRequirement* {
    // The id sits one element further on in the developer paths: "/requirements/5" has it at 2,
    // "/developer/requirements/5/attachment" at 3.
    int64_t id = PathNumber(r.path, r.path.starts_with("/developer") ? 3 : 2);
    if (id <= 0 || static_cast<size_t>(id) > requirements_.size()) return nullptr;
    // The pointer reaches into the vector, so it holds only while mu_ is held and nothing is added
    // to the list.
    return &requirements_[id - 1];
  };
  auto not_found = [] { return CloudReply::Status(404, Envelope(false, std::nullopt, "requirement not found")); };

  routes_[{"POST", "/requirements"}] = desk([this](const CloudRequest& r, const std::string& user) {
    FakeRequirement q;
    q.owner = user;
    // Fields with other names are skipped without an error, and a repeated field keeps its last
    // value.
    for (auto& p : ParseForm(r)) {
      if (p.name == "title")
        q.title = p.content;
      else if (p.name == "description")
        q.description = p.content;
      else if (p.name == "task_definition")
        q.task_definition = p.content;
      else if (p.name == "config_schema")
        q.config_schema = p.content;
      else if (p.name == "email")
        q.email = p.content;
      else if (p.name == "attachment") {
        // The archive is read before its bytes are moved away below. If it won't open, the whole
        // request is refused and nothing is stored.
        auto entries = ZipEntries(p.content);
        if (!entries) return CloudReply::Refuse("attachment is not a zip archive");
        q.attachment_name = p.filename;
        q.attachment = std::move(p.content);
        q.attachment_entries = std::move(*entries);
      }
    }
    // Also catches a body that is not a multipart form, for which ParseForm returns no parts.
    if (q.title.empty()) return CloudReply::Refuse("title is required");
    q.id = requirements_.size() + 1;
    requirements_.push_back(q);
    return CloudReply::Ok({{"message", "created"}, {"id", q.id}});
  });
  routes_[{"GET", "/requirements"}] = desk([row, this](const CloudRequest& r, const std::string& user) {
    Json list = Json::array();
    for (const auto& q : requirements_)
      if (q.owner == user) list.push_back(row(q));
    // The page numbers are echoed, not applied: all matching rows come back. A missing or
    // non-numeric parameter shows as -1, so a test can see whether the client sent it.
    return CloudReply::Ok(
        {{"total", list.size()},
         {"page", IsNumber(QueryValue(r.query, "page")) ? std::stoll(QueryValue(r.query, "page")) : -1},
         {"page_size", IsNumber(QueryValue(r.query, "page_size")) ? std::stoll(QueryValue(r.query, "page_size")) : -1},
         {"data", list}});
  });
  // Has the same shape as the {id} route but can't be mistaken for it: Answer tries exact paths
  // first, and a pattern takes numbers only.
  routes_[{"GET", "/requirements/unread-count"}] = desk([this](const CloudRequest&, const std::string&) {
    return CloudReply::Ok({{"count", unread_count_}});
  });
  routes_[{"GET", "/requirements/{id}"}] = desk([find, not_found](const CloudRequest& r, const std::string&) {
    FakeRequirement* q = find(r);
    if (!q) return not_found();
    Json comments = Json::array();
    // Comment ids are positions plus one, the same number that the comment route returned when the
    // comment was added.
    for (size_t i = 0; i < q->comments.size(); ++i)
      comments.push_back({{"id", i + 1},
                          {"content", q->comments[i].value("content", "")},
                          {"username", "dev"},
                          {"created_at", "2026-01-01 10:00:00"}});
    return CloudReply::Ok({{"id", q->id},
                           {"title", q->title},
                           {"description", q->description},
                           {"status", "pending"},
                           {"task_id", ""},
                           {"task_definition", q->task_definition},
                           {"config_schema", q->config_schema},
                           {"username", q->owner},
                           {"comments", comments},
                           {"review", ""},
                           {"assigned_username", "dev"},
                           {"assigned_user_email", q->email},
                           {"extra_key", "dropped"}});
  });
  routes_[{"POST", "/requirements/{id}/comments"}] = desk([find, not_found](const CloudRequest& r, const std::string&) {
    FakeRequirement* q = find(r);
    if (!q) return not_found();
    // Kept as the parsed body, from which the detail route takes "content". The first comment on a
    // requirement is answered with id 1.
    q->comments.push_back(r.JsonBody());
    return CloudReply::Ok({{"message", "ok"}, {"id", q->comments.size()}});
  });
  routes_[{"POST", "/requirements/{id}/review"}] = desk([find, not_found](const CloudRequest& r, const std::string&) {
    FakeRequirement* q = find(r);
    if (!q) return not_found();
    // A later review replaces the earlier one.
    q->review = r.JsonBody();
    return CloudReply::Ok(Json::object());
  });
  routes_[{"GET", "/developer/requirements"}] = desk([row, this](const CloudRequest&, const std::string&) {
    Json list = Json::array();
    // Unlike the user's list, this one holds the requirements of all owners.
    for (const auto& q : requirements_) list.push_back(row(q));
    return CloudReply::Ok({{"data", list}});
  });
  routes_[{"GET", "/developer/requirements/{id}/attachment"}] =
      desk([find, not_found](const CloudRequest& r, const std::string&) {
        FakeRequirement* q = find(r);
        if (!q) return not_found();
        // A download set by the test wins over the uploaded archive, and with neither the answer
        // is 404. The pair holds the type first, while Status takes the body first, hence the
        // swapped order.
        if (q->download) return CloudReply::Status(200, q->download->second, q->download->first);
        if (q->attachment.empty()) return CloudReply::Status(404, "no attachment", "text/plain");
        return CloudReply::Status(200, q->attachment, "application/zip");
      });
}

CloudHandler FakeCloud::MatchPattern(const std::string& method, const std::string& path) const {
  const auto parts = Split(path);
  // Reads routes_ without locking, so the caller has to hold mu_, as Answer does. The first
  // fitting pattern in the table's order is returned.
  for (const auto& [key, handler] : routes_) {
    if (key.first != method && key.first != "*") continue;
    // Exact paths were already tried by the caller, so only keys with a placeholder matter here.
    if (key.second.find("{id}") == std::string::npos) continue;
    const auto pattern = Split(key.second);
    if (pattern.size() != parts.size()) continue;
    bool ok = true;
    // Compares element by element: "/requirements/12/comments" fits "/requirements/{id}/comments",
    // but with "abc" in place of 12 it does not.
    for (size_t i = 0; ok && i < parts.size(); ++i)
      ok = pattern[i] == "{id}" ? IsNumber(parts[i]) : pattern[i] == parts[i];
    if (ok) return handler;
  }
  // An empty handler tells Answer that nothing fits, which becomes a 404.
  return {};
}

void FakeCloud::PublishTask(const Json& detail) {
  Json d = detail;
  // A task is approved unless the test says otherwise, while a status already given, such as
  // "pending" from a public share, is kept.
  if (!d.contains("status")) d["status"] = "approved";
  const std::string id = d.value("task_id", "");
  std::lock_guard lock(mu_);
  // A task with the same id is replaced. The lock is taken here, so route handlers must call this
  // without holding it.
  market_tasks_[id] = std::move(d);
}

void FakeCloud::PublishWorkflow(const std::string& id, const Json& package) {
  std::lock_guard lock(mu_);
  market_workflows_[id] = package;
}

// Returns a copy, so a handler may change what it gets without touching the store. It locks by
// itself, as SharedWorkflow does.
std::optional<Json> FakeCloud::MarketTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = market_tasks_.find(id);
  if (it == market_tasks_.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> FakeCloud::SharedWorkflow(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = market_workflows_.find(id);
  if (it == market_workflows_.end()) return std::nullopt;
  return it->second;
}

void FakeCloud::MarketRoutes() {
  auto unauthorized = [] { return CloudReply::Status(401, Envelope(false, std::nullopt, "unauthorized")); };
  auto signed_in = [this, unauthorized](CloudHandler inner) {
    return [this, unauthorized, inner](const CloudRequest& r) { return User(r) ? inner(r) : unauthorized(); };
  };

  routes_[{"GET", "/market/search"}] = [this](const CloudRequest& r) {
    const std::string type = QueryValue(r.query, "type"), keyword = QueryValue(r.query, "keyword");
    Json items = Json::array();
    std::lock_guard lock(mu_);
    // An empty type searches both kinds; any value other than "task" and "workflow" gives an empty
    // list.
    if (type.empty() || type == "task")
      for (const auto& [id, d] : market_tasks_) {
        // A plain, case-sensitive search within the title: "Night" finds "Nightly", "night" does
        // not.
        if (!keyword.empty() && d.value("title", "").find(keyword) == std::string::npos) continue;
        items.push_back({{"id", id},
                         {"type", "task"},
                         {"title", d.value("title", "")},
                         {"description", d.value("description", "")},
                         {"category_name", "Tools"},
                         {"author", "someone"},
                         {"updated_at", "2026-01-01T00:00:00Z"},
                         {"task_id", id},
                         {"category_id", 1},
                         {"status", d.value("status", "")}});
      }
    if (type.empty() || type == "workflow")
      for (const auto& [id, p] : market_workflows_) {
        // The title is the name inside the package's workflow object, or empty when the package
        // has no such object; a keyword then rules it out.
        std::string title = p.contains("workflow") && p["workflow"].is_object() ? p["workflow"].value("name", "") : "";
        if (!keyword.empty() && title.find(keyword) == std::string::npos) continue;
        items.push_back({{"id", id},
                         {"type", "workflow"},
                         {"title", title},
                         {"description", ""},
                         {"category_name", "Tools"},
                         {"author", "someone"},
                         {"updated_at", "2026-01-01T00:00:00Z"},
                         {"workflow_id", id},
                         {"category_id", 1}});
      }
    const std::string page = QueryValue(r.query, "page"), size = QueryValue(r.query, "page_size");
    // The total counts the items found, all of which are returned. The page values are only
    // echoed, with 0 for a missing one.
    return CloudReply::Ok({{"items", items},
                           {"total", items.size()},
                           {"page", page.empty() ? 0 : std::stoi(page)},
                           {"page_size", size.empty() ? 0 : std::stoi(size)}});
  };
  routes_[{"GET", "/task/public"}] = signed_in([this](const CloudRequest& r) {
    Json tasks = Json::array();
    std::lock_guard lock(mu_);
    for (const auto& [id, d] : market_tasks_) {
      Json t = d;
      // The heavy fields are removed from a copy, so the list stays short while a download still
      // delivers them.
      t.erase("task_data");
      t.erase("config_schema");
      t.erase("mcp_servers");
      tasks.push_back(t);
    }
    // The leading "0" lets a missing parameter parse: the empty string becomes "0", and "3"
    // becomes "03", still 3.
    return CloudReply::Ok({{"tasks", tasks},
                           {"total", tasks.size()},
                           {"page", std::stoi("0" + QueryValue(r.query, "page"))},
                           {"page_size", std::stoi("0" + QueryValue(r.query, "page_size"))}});
  });
  routes_[{"GET", "/categories"}] = [](const CloudRequest&) {
    // The id 1 and the name match the category given to the search results above.
    return CloudReply::Ok({{"categories", Json::array({{{"id", 1},
                                                        {"name", "Tools"},
                                                        {"description", ""},
                                                        {"sort_order", 1},
                                                        {"created_at", ""},
                                                        {"updated_at", ""}}})},
                           {"total", 1}});
  };
  routes_[{"GET", "/task/download"}] = [this](const CloudRequest& r) {
    auto task = MarketTask(QueryValue(r.query, "task_id"));
    if (!task) return CloudReply::Refuse("task not found");
    // A wrong or missing key gets the same answer as an unknown task. Tasks stored without a key
    // skip this check.
    if (task->contains("share_key") && (*task)["share_key"] != QueryValue(r.query, "shareKey"))
      return CloudReply::Refuse("task not found");
    Json out = *task;
    // The key is taken out of the copy, so the downloaded task does not carry it.
    out.erase("share_key");
    return CloudReply::Ok(out);
  };
  // A share of a task: a new cloud id; a private share ("share") gets a key.
  routes_[{"POST", "/tasks"}] = signed_in([this](const CloudRequest& r) {
    Json b = r.JsonBody();
    std::string id, key;
    {
      // The lock covers only the numbering, because PublishTask below takes mu_ itself. With the
      // counter at 3, a private share becomes "cloud-task-3" with "key-3".
      std::lock_guard lock(mu_);
      id = "cloud-task-" + std::to_string(next_share_);
      if (b.value("status", "") == "share") key = "key-" + std::to_string(next_share_);
      // The workflow shares draw on the same counter, so numbers are not consecutive within one
      // kind when both are shared.
      ++next_share_;
    }
    Json detail = b;
    detail["task_id"] = id;
    // A private share can be used at once, while a public one is stored as "pending".
    detail["status"] = b.value("status", "") == "share" ? "approved" : "pending";
    // Stored only for private shares, as the presence of the field is what makes the download
    // route ask for a key.
    if (!key.empty()) detail["share_key"] = key;
    PublishTask(detail);
    return CloudReply::Ok(
        {{"message", "ok"}, {"task", {{"id", 1}, {"task_id", id}, {"share_key", key}, {"status", detail["status"]}}}});
  });
  routes_[{"POST", "/reports"}] = signed_in([](const CloudRequest&) {
    return CloudReply::Ok({{"message", "received"}, {"report_id", 7}});
  });
  routes_[{"POST", "/moderator/review"}] =
      signed_in([](const CloudRequest&) { return CloudReply::Ok(Json::object()); });
  routes_[{"GET", "/blacklist"}] = [](const CloudRequest&) {
    return CloudReply::Ok({{"data", Json::array({{{"domain", "blocked.test"}, {"reason", "spam"}}})}});
  };

  // Shared workflows.
  auto package = [this](const std::string& id) -> std::optional<Json> { return SharedWorkflow(id); };
  // The two read routes differ in their parameter and their answer: this one takes "workflowId"
  // and returns chosen fields with a version, while the download takes "workflow_id" and returns
  // the stored package as it is.
  routes_[{"GET", "/workflow/get"}] = [package](const CloudRequest& r) {
    auto p = package(QueryValue(r.query, "workflowId"));
    if (!p) return CloudReply::Refuse("workflow not found");
    return CloudReply::Ok(
        {{"workflow", (*p)["workflow"]}, {"privateTasks", p->value("privateTasks", Json::array())}, {"version", 1}});
  };
  routes_[{"GET", "/workflow/download"}] = [package](const CloudRequest& r) {
    auto p = package(QueryValue(r.query, "workflow_id"));
    if (!p) return CloudReply::Refuse("workflow not found");
    return CloudReply::Ok(*p);
  };
  routes_[{"POST", "/workflow/share"}] = signed_in([this](const CloudRequest& r) {
    Json b = r.JsonBody();
    std::string n;
    {
      std::lock_guard lock(mu_);
      // Only the number is taken under the lock, since PublishWorkflow locks again below.
      n = std::to_string(next_share_++);
    }
    const std::string id = "cloud-wf-" + n;
    // Accepts both shapes of request: the workflow wrapped with its private tasks, or the bare
    // workflow as the whole body.
    Json wf = b.contains("workflow") ? b["workflow"] : b;
    PublishWorkflow(id, {{"workflow", wf}, {"privateTasks", b.value("privateTasks", Json::array())}});
    // Either spelling of the field is accepted, with "shareType" preferred when both are there.
    const bool link = b.value("shareType", b.value("share_type", "")) == "share";
    Json data = {{"workflow_id", id}};
    // Only a share by link gets a URL and a key in its answer; other shares learn just their new
    // id.
    if (link) {
      data["share_url"] = "https://cloud.test/s/" + id;
      data["share_key"] = "wf-key-" + n;
    }
    return CloudReply::Ok(data);
  });
  auto list = [this](const CloudRequest& r) {
    Json b = r.JsonBody();
    Json items = Json::array();
    std::lock_guard lock(mu_);
    // Both list routes use this handler and return ids only, for all the stored workflows. The
    // page values come back as they were sent, or as 0.
    for (const auto& [id, p] : market_workflows_) items.push_back({{"workflow_id", id}});
    return CloudReply::Ok({{"items", items}, {"page", b.value("page", 0)}, {"pageSize", b.value("pageSize", 0)}});
  };
  routes_[{"POST", "/workflow/public"}] = list;
  routes_[{"POST", "/workflow/my"}] = signed_in(list);
  routes_[{"DELETE", "/workflow/delete"}] = signed_in([this](const CloudRequest& r) {
    std::lock_guard lock(mu_);
    // erase returns the number removed, so 0 means the id was unknown and a second delete of the
    // same workflow is refused.
    if (!market_workflows_.erase(QueryValue(r.query, "workflowId"))) return CloudReply::Refuse("workflow not found");
    return CloudReply::Done();
  });
  routes_[{"POST", "/workflow/validate-tasks"}] = [this](const CloudRequest& r) {
    Json ids = r.JsonBody().value("taskIds", Json());
    Json valid = Json::array(), invalid = Json::array();
    // Each id goes to one of the two lists in its original order. With only "a" published, ["a",
    // 5] gives valid ["a"] and invalid [5], as an id that is not a string can't match. A missing
    // list leaves both empty.
    if (ids.is_array())
      for (const auto& id : ids) (id.is_string() && MarketTask(id.get<std::string>()) ? valid : invalid).push_back(id);
    return CloudReply::Ok({{"valid", valid}, {"invalid", invalid}});
  };
}

CloudReply FakeCloud::Answer(const CloudRequest& req) {
  CloudHandler handler;
  Fault fault;
  {
    std::lock_guard lock(mu_);
    // Recorded before faults and routing, so requests that fail, wait or find no route are seen by
    // Requests and WaitFor too.
    requests_.push_back(req);
    // A fault set for the path itself hides the "*" fault completely; the two are not merged.
    if (auto it = faults_.find(req.path); it != faults_.end())
      fault = it->second;
    else if (auto all = faults_.find("*"); all != faults_.end())
      fault = all->second;
    // The order is exact method and path, then "*" with the exact path, then the {id} patterns.
    // The handler is copied out, so it runs after the lock is released and may lock mu_ itself.
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end())
      handler = it->second;
    else if (auto any = routes_.find({"*", req.path}); any != routes_.end())
      handler = any->second;
    else
      handler = MatchPattern(req.method, req.path);
  }
  // Sent before the delay, so a test can wait for a request to arrive and act while its answer is
  // still held back.
  cv_.notify_all();
  if (fault.delay.count() > 0) Wait(fault.delay);
  // Comes after the delay, so a path given both a delay of 200 ms and a failure fails after 200
  // ms. The handler is then not run and the state does not change.
  if (fault.reply) return *fault.reply;
  if (!handler) return CloudReply::Status(404, Envelope(false, std::nullopt, "not found"));
  return handler(req);
}

void FakeCloud::AcceptLoop() {
  while (true) {
    auto conn = std::make_shared<Conn>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(conn->socket, ec);
    {
      std::lock_guard lock(mu_);
      // Checked before the error code, so the destructor's wake-up connection, or an accept that
      // failed during the stop, ends the loop here.
      if (stopping_) return;
    }
    if (ec) continue;
    std::lock_guard lock(impl_->conns_mu);
    // The thread holds its own reference to the connection, so the socket lives as long as Serve
    // uses it.
    impl_->conns.emplace_back(conn, std::thread([this, conn] { Serve(conn); }));
  }
}

void FakeCloud::Serve(std::shared_ptr<Conn> conn) {
  // Kept outside the loop because a read may take in the start of the next request on the same
  // connection, which would be lost with a fresh buffer.
  boost::beast::flat_buffer buf;
  while (true) {
    http::request<http::string_body> req;
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // Allows bodies up to 64 MiB, since Beast's default limit for requests, 1 MiB, could reject a
    // larger attachment.
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(conn->socket, buf, parser, ec);
    // Reached when the client closes the connection and when the destructor shuts the socket down,
    // so the thread ends in both cases.
    if (ec) return;
    req = parser.release();

    CloudRequest cr;
    cr.method = std::string(req.method_string());
    std::string target(req.target());
    auto q = target.find('?');
    // "/api/task/download?task_id=x" becomes the path "/task/download" and the query "task_id=x".
    // Without a question mark the whole target is the path.
    cr.path = target.substr(0, q);
    if (q != std::string::npos) cr.query = target.substr(q + 1);
    if (cr.path.starts_with(kBasePrefix)) cr.path.erase(0, std::string_view(kBasePrefix).size());
    for (const auto& f : req) cr.headers.emplace_back(Lower(std::string(f.name_string())), std::string(f.value()));
    cr.body = req.body();

    CloudReply reply = Answer(cr);
    if (reply.cut_after != std::string::npos) {
      // Written by hand because the library would send the body in full. With a body of 100 bytes
      // and a cut at 40, the header says 100 and 40 bytes follow.
      std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: " + reply.content_type +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                        reply.body.substr(0, reply.cut_after);
      net::write(conn->socket, net::buffer(raw), ec);
      conn->socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    http::response<http::string_body> resp{static_cast<http::status>(reply.status), req.version()};
    resp.set(http::field::content_type, reply.content_type);
    resp.keep_alive(req.keep_alive());
    resp.body() = reply.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    resp.prepare_payload();
    http::write(conn->socket, resp, ec);
    // A client that did not ask to keep the connection gets it closed after its answer; otherwise
    // the loop waits for the next request.
    if (ec || !req.keep_alive()) {
      conn->socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace testsupport
