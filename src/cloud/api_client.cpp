/*
 * Turns a path and an optional payload into one HTTP exchange and its answer into success or a
 * CloudError. Get, Post and PostMultipart each build a request and pass it to Send, which has
 * Prepare check it and add the common headers, transfers it under a size cap, then judges the
 * status, the envelope and the data in that order. Do shares Prepare but returns the answer as it
 * came. Form bodies are built up by MultipartWriter, which must be closed before its body is
 * taken. Failures found before sending carry status 0.
 */
#include "cloud/api_client.h"

#include <cctype>

#include "core/config/config.h"
#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/time.h"

namespace cloud {

namespace {

CloudError Failure(utils::Error e, int status) { return CloudError{std::move(e), status}; }

bool HasLineBreak(std::string_view s) {
  // The length 3 is spelled out because the set includes a NUL byte, at which a plain literal
  // would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The header name whose value could end a header early, if any.
std::optional<std::string> UnsafeHeader(const utils::HttpRequest& req) {
  // Names are checked as well as values. Only the name is returned, so an error text built from it
  // can't leak a token.
  for (const auto& [name, value] : req.headers)
    if (HasLineBreak(name) || HasLineBreak(value)) return name;
  return std::nullopt;
}

// A request whose address holds a control character or a blank is never
// built: it would split the request line.
std::optional<utils::Error> BadURL(std::string_view url) {
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, count as below 0x20 and be refused.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ')
      return utils::Error("create request failed: net/url: invalid control character in URL");
  return std::nullopt;
}

std::string RandomBoundary() {
  auto bytes = utils::RandomBytes(30);
  // 30 random bytes give 60 hex digits, within the 70 characters that multipart allows a boundary.
  if (bytes) return utils::HexEncode(*bytes);
  // The system's random source failing is no reason to refuse an upload;
  // the boundary only has to be absent from the parts.
  return utils::HexEncode(std::to_string(utils::NowMillis())) + "velkformboundary";
}

// Quotes a form-data parameter as browsers do.
std::string QuoteParam(const std::string& s) {
  // Keeps a name inside its quotes and on its line: a"b becomes a%22b, and a line break can't
  // start another part header.
  std::string out;
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string AcceptLanguage(const std::string& language) { return language == "zh" ? "zh-CN" : language; }

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters twice: isalnum is undefined for negative values, and the shifted byte indexes
  // the hex table. The byte 0xC3 gives 12 and 3, so "%C3"; a literal "+" becomes "%2B" and stays
  // distinct from a blank.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string LogBodySnippet(const std::string& body) {
  // A body of exactly 2000 bytes is returned whole. The marker is added after the cut, so a
  // shortened text can exceed the limit by its 14 characters.
  if (body.size() <= kLogBodyLimit) return body;
  // Cut on a character's edge: the text may go on to the UI as JSON.
  return std::string(utils::CutUTF8(body, kLogBodyLimit)) + "...(truncated)";
}

MultipartWriter::MultipartWriter() : boundary_(RandomBoundary()) {}

void MultipartWriter::Part(const std::string& disposition, const std::string& content_type,
                           const std::string& content) {
  // A part after the closing boundary would be ignored by the receiver, so it is dropped here
  // without an error.
  if (closed_) return;
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: " + disposition + "\r\n";
  if (!content_type.empty()) body_ += "Content-Type: " + content_type + "\r\n";
  body_ += "\r\n";
  body_ += content;
  // This line break belongs to the next boundary, not to the content, so content bytes arrive
  // unchanged.
  body_ += "\r\n";
}

void MultipartWriter::WriteField(const std::string& name, const std::string& value) {
  Part("form-data; name=\"" + QuoteParam(name) + "\"", "", value);
}

void MultipartWriter::WriteFile(const std::string& field, const std::string& filename, const std::string& content,
                                const std::string& content_type) {
  Part("form-data; name=\"" + QuoteParam(field) + "\"; filename=\"" + QuoteParam(filename) + "\"", content_type,
       content);
}

void MultipartWriter::Close() {
  // Closing twice is harmless: a form callback may close the writer itself, and PostMultipart
  // closes it again.
  if (closed_) return;
  body_ += "--" + boundary_ + "--\r\n";
  closed_ = true;
}

std::string MultipartWriter::FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

APIClient::APIClient(AuthProvider* provider, APIClientOptions options)
    : provider_(provider), options_(std::move(options)) {}

std::string APIClient::URL(const std::string& path) const {
  // The base is asked for on every call, so a changed setting applies from the next request. The
  // two are joined as they stand, so the path brings its own leading slash.
  return (options_.base_url ? options_.base_url() : config::GetServerBaseURL()) + path;
}

utils::Result<utils::HttpResponse> HttpDoCapped(utils::HttpRequest req, std::size_t cap, long& status) {
  status = 0;
  req.max_body = cap;
  // Records the status as soon as it is known, so it survives a transfer that fails later. The
  // callback refers to the caller's variable, which must outlive the transfer.
  req.on_response = [&status](long s) { status = s; };
  return utils::HttpDo(req);
}

std::optional<utils::Error> APIClient::Prepare(utils::HttpRequest& req) const {
  if (auto bad = BadURL(req.url)) return bad;
  req.headers.emplace_back("Accept-Language", AcceptLanguage(i18n::GetLanguage()));
  if (provider_) {
    // Fetched anew for each request, so a renewed token is picked up without rebuilding the
    // client.
    std::string token = provider_->GetToken();
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  // A line break in a value would end the header and start another one
  // of the value's choosing; the value itself is never shown.
  if (auto name = UnsafeHeader(req))
    return utils::Error(utils::Format("request failed: invalid header field value for %q", *name));
  return std::nullopt;
}

utils::Result<utils::HttpResponse> APIClient::Do(utils::HttpRequest req) const {
  if (auto bad = Prepare(req)) return utils::Fail(*bad);
  auto resp = utils::HttpDo(req);
  // Only a failed transfer is an error here; a 404 or 500 comes back as a normal answer for the
  // caller to judge.
  if (!resp) return utils::Fail(utils::Errorf("request failed: %w", resp.error()));
  if (resp->status == 401 && provider_) provider_->EmitAuthRequired();
  return resp;
}

CloudResult APIClient::Send(utils::HttpRequest req, const char* verb, bool accept_created,
                            const DataDecoder& into) const {
  // Copied because the request is moved away below, while the log line still needs the address.
  const std::string url = req.url;
  if (auto bad = Prepare(req)) return std::unexpected(Failure(*bad, 0));
  long seen = 0;
  auto resp = HttpDoCapped(std::move(req), options_.max_answer_bytes, seen);
  // Uses the recorded status and comes before the failure check, so a 401 whose body broke off or
  // passed the cap is still reported.
  if (seen == 401 && provider_) provider_->EmitAuthRequired();
  if (!resp) {
    if (seen > 0)
      return std::unexpected(
          Failure(utils::Errorf("read response body failed: %w", resp.error()), static_cast<int>(seen)));
    return std::unexpected(Failure(utils::Errorf("request failed: %w", resp.error()), 0));
  }
  const int status = static_cast<int>(resp->status);
  // 201 passes only for the POST calls. Other codes fail, even a 204, since an envelope is
  // expected.
  if (status != 200 && !(accept_created && status == 201)) {
    utils::Logf("[APIClient] %s %s -> %d, body: %s", verb, utils::HideShareKeys(url), status,
                LogBodySnippet(resp->body));
    // Callers log the error and may show it: only the snippet goes in.
    return std::unexpected(Failure(
        utils::Error(utils::Format("request failed (status: %d): %s", status, LogBodySnippet(resp->body))), status));
  }

  auto envelope = utils::ParseJson(resp->body);
  if (!envelope)
    return std::unexpected(Failure(utils::Errorf("decode standard response failed: %w", envelope.error()), status));
  bool success = false;
  std::string message, error;
  utils::JsonReader reader(*envelope, "StandardResponse");
  reader.Field("success", success).Field("message", message).Field("error", error);
  if (auto r = reader.Done(); !r)
    return std::unexpected(Failure(utils::Errorf("decode standard response failed: %w", r.error()), status));

  // A refusal inside a good answer keeps its HTTP status, so a CloudError may carry 200: callers
  // can't infer success from the status. "error" is preferred over "message".
  if (!success) {
    std::string text = !error.empty() ? error : !message.empty() ? message : "unknown error";
    return std::unexpected(Failure(utils::Error(LogBodySnippet(text)), status));
  }
  // Without a decoder "data" isn't looked at, so its absence is no failure; with one, a missing
  // "data" is.
  if (!into) return {};
  const utils::Json* data = envelope->is_object() ? reader.Find("data") : nullptr;
  if (!data) return std::unexpected(Failure(utils::Error("decode data failed: unexpected end of JSON input"), status));
  if (auto r = into(*data); !r)
    return std::unexpected(Failure(utils::Errorf("decode data failed: %w", r.error()), status));
  return {};
}

CloudResult APIClient::Get(const std::string& path, const DataDecoder& into) const {
  utils::HttpRequest req;
  req.method = "GET";
  req.url = URL(path);
  req.connect_timeout = options_.connect_timeout;
  req.timeout = options_.timeout;
  return Send(std::move(req), "GET", false, into);
}

CloudResult APIClient::Post(const std::string& path, const std::optional<utils::Json>& payload,
                            const DataDecoder& into) const {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = URL(path);
  req.connect_timeout = options_.connect_timeout;
  req.timeout = options_.timeout;
  if (payload) {
    try {
      // Serialising may throw; caught here, it becomes an ordinary error with status 0 and nothing
      // is sent.
      req.body = payload->dump();
    } catch (const std::exception& e) {
      return std::unexpected(Failure(utils::Error(utils::Format("marshal payload failed: %s", e.what())), 0));
    }
    req.headers.emplace_back("Content-Type", "application/json");
  } else {
    // An empty value keeps libcurl from adding a form content type.
    req.headers.emplace_back("Content-Type", "");
  }
  return Send(std::move(req), "POST", true, into);
}

CloudResult APIClient::PostMultipart(const std::string& path, const FormFunc& form, const DataDecoder& into) const {
  MultipartWriter writer;
  if (form) {
    // The form is filled before the request exists, so a callback's failure sends nothing. The
    // writer is local: the callback must not keep a reference to it.
    if (auto r = form(writer); !r) {
      writer.Close();
      return std::unexpected(Failure(utils::Errorf("setup multipart writer failed: %w", r.error()), 0));
    }
  }
  writer.Close();
  utils::HttpRequest req;
  req.method = "POST";
  req.url = URL(path);
  req.connect_timeout = options_.connect_timeout;
  // The longer limit covers the whole upload, while connecting keeps the usual one.
  req.timeout = options_.upload_timeout;
  req.headers.emplace_back("Content-Type", writer.FormDataContentType());
  req.body = writer.Body();
  return Send(std::move(req), "POST", true, into);
}

}  // namespace cloud
