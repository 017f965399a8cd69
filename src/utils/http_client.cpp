/*
 * Sends one request per call through a fresh curl handle and gathers the answer. HttpDo checks the
 * headers, sets the options and blocks in curl_easy_perform, during which curl hands header lines
 * to OnHeader and body chunks to OnBody. Both find the request and the response through the Ctx on
 * HttpDo's stack, so a call shares no handle with others.
 */
#include "utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "utils/format.h"
#include "utils/text.h"

namespace utils {

namespace {

// curl_global_init has to run before handles are made; call_once holds other threads back until it
// is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Ctx {
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* curl;
  bool too_large = false;
};

size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* c = static_cast<Ctx*>(user);
  size_t len = size * n;
  // Returning fewer bytes than were given makes curl stop with CURLE_WRITE_ERROR.
  if (c->req->on_data) return c->req->on_data(std::string_view(ptr, len)) ? len : 0;
  // The body never exceeds max_body, so the subtraction can't wrap. With max_body 100 and 90 bytes
  // held, a chunk of 10 fits and one of 11 is refused.
  if (c->req->max_body > 0 && len > c->req->max_body - c->resp->body.size()) {
    c->too_large = true;
    return 0;
  }
  c->resp->body.append(ptr, len);
  return len;
}

size_t OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* c = static_cast<Ctx*>(user);
  std::string line(ptr, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    c->resp->headers.clear();  // a new response (after redirects or 100)
    return size * n;
  }
  // The blank line ends a header block; curl already knows the status by then.
  if ((line == "\r\n" || line == "\n") && c->req->on_response) {
    long status = 0;
    curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &status);
    c->req->on_response(status);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  c->resp->headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return size * n;
}

bool IsTokenChar(unsigned char c) {
  bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<void> CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
    return Fail(Format("invalid header name %q", name), ErrorKind::kInvalid);
  // The length 3 is given because the literal holds a NUL, at which a plain C string would end.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Fail(Format("invalid header value for %q", name), ErrorKind::kInvalid);
  return {};
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string lower = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return "";
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) VELK_TRY(CheckHeader(k, v));
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (auto ready = HttpClientReady(); !ready) return Fail(Errorf("http: cannot create client: %w", ready.error()));
    return Fail("http: cannot create client");
  }
  HttpResponse resp;
  Ctx ctx{&req, &resp, curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy string tells curl to ignore the environment's proxy variables, whereas leaving
  // the option unset honours them.
  if (!req.proxy.empty())
    curl_easy_setopt(curl, CURLOPT_PROXY, req.proxy.c_str());
  else if (!req.use_env_proxy)
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Methods such as PUT and PATCH send their body the way POST does, with just the verb
    // replaced.
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl doesn't copy this data, so req.body must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // Large bodies are sent at once instead of waiting for a 100 answer.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  // Checked before rc, since curl only sees a refused write and would report a vaguer error.
  if (ctx.too_large) return Fail("answer larger than " + std::to_string(req.max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther;
    // With on_data set, a write error stands for the callback returning false: the caller's own
    // stop, not a fault of the transfer.
    if (rc == CURLE_WRITE_ERROR && req.on_data) kind = ErrorKind::kCanceled;
    return Fail(req.method + " " + req.url + ": " + msg, kind);
  }
  return resp;
}

}  // namespace utils
