/*
 * Runs one blocking libcurl exchange per Perform call and offers URL helpers built on curl's own
 * parser. Perform keeps an Exchange on its stack and gives its address to the header, body and
 * progress callbacks, which fill the answer and decide whether to go on. A callback's refusal
 * comes back as a curl error code, which Perform sorts into cancelled, ended by the reader, or
 * failed.
 */
#include "mcpclient/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/format.h"
#include "utils/http_client.h"
#include "utils/text.h"

namespace mcpclient::detail {

namespace {

using utils::Lower;
using utils::Trim;

void GlobalInit() {
  // Global initialisation is not thread-safe in every libcurl build, so concurrent first exchanges
  // share a single run of it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Proxy variables from the environment still apply, but never to loopback:
// local MCP servers must not be sent through a proxy.
std::string NoProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (!env || !*env) env = std::getenv("no_proxy");
  std::string list = env ? env : "";
  // curl honours "*" only when it is the whole list, so nothing may be appended to it.
  if (Trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

struct Exchange {
  const HttpCall* call;
  HttpAnswer answer;
  bool stopped_by_body = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue): earlier headers were not ours.
    // The status is needed before the first body byte, for streaming.
    ex->answer.head.headers.clear();
    size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it give 200.
    ex->answer.head.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // Splitting at the first colon leaves later ones in the value, as in a Location URL. The blank
  // line that ends the headers has no colon and adds nothing.
  if (size_t colon = line.find(':'); colon != std::string_view::npos)
    ex->answer.head.headers.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view chunk(data, size * n);
  // Leaves stopped_by_body false, which is how Perform tells a cancelled exchange from one the
  // reader ended.
  if (ex->call->should_stop && ex->call->should_stop()) return CURL_WRITEFUNC_ERROR;
  if (ex->call->on_body) {
    if (!ex->call->on_body(ex->answer.head, chunk)) {
      ex->stopped_by_body = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    ex->answer.body.append(chunk);
  }
  return size * n;
}

// curl calls this while no data flows too, so a silent stream can still be cancelled; a non-zero
// return gives CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->call->should_stop && ex->call->should_stop() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string HttpHead::Header(std::string_view name) const {
  std::string key = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

std::string HttpHead::MediaType() const {
  std::string t = Header("content-type");
  if (size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return Lower(Trim(t));
}

utils::Result<HttpAnswer> Perform(const HttpCall& call) {
  // Configured headers are checked when saved; a row written before that,
  // or by hand, still never reaches the wire.
  for (const auto& [k, v] : call.headers) VELK_TRY(utils::CheckHeader(k, v));
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return utils::Fail("curl: cannot make a handle");
  Exchange ex{&call, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_list = nullptr;
  for (const auto& [k, v] : call.headers) raw_list = curl_slist_append(raw_list, (k + ": " + v).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
  std::string no_proxy = NoProxyList();

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Keeps curl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
  // curl takes 0 as no limit, so a timeout that has run down to nothing becomes 1 ms.
  if (call.timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(call.timeout->count())));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Progress reports are off by default, and without this OnProgress would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this buffer, so call.body must stay unchanged until the transfer ends.
    // The explicit size allows NUL bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status) ex.answer.head.status = status;
  if (rc != CURLE_OK) {
    // A write error has several causes: it counts as cancelled only if the reader did not refuse
    // the chunk and should_stop still says so.
    bool stopped = rc == CURLE_ABORTED_BY_CALLBACK ||
                   (rc == CURLE_WRITE_ERROR && !ex.stopped_by_body && call.should_stop && call.should_stop());
    if (stopped)
      return utils::Fail(utils::Format("%s %q: stopped", call.method, call.url), utils::ErrorKind::kCanceled);
    if (ex.stopped_by_body) return ex.answer;  // the reader had what it wanted
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? utils::ErrorKind::kTimeout : utils::ErrorKind::kOther;
    return utils::Fail(utils::Format("%s %q: %s", call.method, call.url, detail), kind);
  }
  return ex.answer;
}

bool IsHttpURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !UrlPart(u.get(), CURLUPART_HOST).empty();
}

utils::Result<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return utils::Fail(utils::Format("invalid URL %q", base));
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
    return utils::Fail(utils::Format("invalid URL %q", ref));
  return UrlPart(u.get(), CURLUPART_URL);
}

utils::Result<std::string> Origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return utils::Fail(utils::Format("invalid URL %q", url));
  return Lower(UrlPart(u.get(), CURLUPART_SCHEME)) + "://" + Lower(UrlPart(u.get(), CURLUPART_HOST)) + ":" +
         UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace mcpclient::detail
