/*
 * Delivers one message over SMTP with libcurl and words the error when that fails. DeliverMail
 * checks the envelope, sets up a handle and runs it; while it runs, OnDebug passes the traced
 * commands and replies to OnCommand and OnReply, and OnRead supplies the message. These callbacks
 * share one Dialogue on DeliverMail's stack. After a failure, StepText turns the point the
 * dialogue had reached into the error text of the implicit-TLS path.
 */
#include "notify/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "utils/format.h"

namespace notify {

namespace {

// What the dialogue had reached when it stopped, read from libcurl's trace
// of the commands it sent and the replies it got (never from their
// arguments, which carry the credentials).
struct Dialogue {
  // Views the caller's SmtpDelivery::message, which must outlive the transfer.
  std::string_view message;
  size_t offset = 0;
  std::string last_command;  // "EHLO", "AUTH", "MAIL", ...
  std::string last_reply;    // the last reply line, CR LF removed
  int last_code = 0;
  bool auth_offered = false;
  bool auth_sent = false;
  bool data_accepted = false;
  bool body_done = false;
  bool no_auth = false;    // the data phase came without AUTH
  bool quit_sent = false;  // what follows QUIT says nothing of the failure
};

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Keeps the verb alone: "MAIL FROM:<a@b>" is stored as "MAIL". Once QUIT is seen nothing more is
// recorded, so the command that failed stays in last_command.
void OnCommand(Dialogue& d, std::string_view line) {
  size_t end = line.find_first_of(" \r\n");
  std::string verb = Upper(line.substr(0, end));
  if (verb.empty() || d.quit_sent) return;
  if (verb == "QUIT") {
    d.quit_sent = true;
    return;
  }
  d.last_command = verb;
  if (verb == "EHLO" || verb == "HELO") d.auth_offered = false;  // capabilities are read anew
  if (verb == "AUTH") d.auth_sent = true;
}

// One trace call may bring several lines, so each is taken in turn, and the last one with a
// leading digit stays as the reply.
void OnReply(Dialogue& d, std::string_view text) {
  if (d.quit_sent) return;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    d.last_reply = std::string(line);
    // "550 5.1.1 No such user" gives 550 here, while last_reply keeps the whole line for the error
    // text.
    d.last_code = std::atoi(std::string(line.substr(0, 3)).c_str());
    if (line.size() > 4 && line.substr(0, 3) == "250") {
      std::string cap = Upper(line.substr(4));
      if (cap == "AUTH" || cap.starts_with("AUTH ") || cap.starts_with("AUTH=")) d.auth_offered = true;
    }
    // 354 is the server's go-ahead for the message text. StepText needs it to tell a refused DATA
    // from a failure while the text was being sent.
    if (d.last_command == "DATA" && d.last_code == 354) d.data_accepted = true;
  }
}

// Runs inside libcurl's calls on the delivering thread, so the Dialogue needs no lock. The other
// trace types, such as message data and TLS records, are ignored.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  if (type == CURLINFO_HEADER_OUT)
    OnCommand(*d, std::string_view(data, size));
  else if (type == CURLINFO_HEADER_IN)
    OnReply(*d, std::string_view(data, size));
  return 0;
}

// Hands out the next part of the message, at most size * n bytes, and returns 0 once the offset
// has reached the end, which tells libcurl that the upload is complete.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  if (!d->auth_sent) {
    // A server that takes mail without AUTH gets nothing: the closing dot
    // is never sent, so no message is delivered.
    d->no_auth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t room = size * n;
  size_t left = d->message.size() - d->offset;
  size_t take = std::min(room, left);
  std::memcpy(buf, d->message.data() + d->offset, take);
  d->offset += take;
  // StepText uses this to tell a failed close from a failed write.
  if (take == 0) d->body_done = true;
  return take;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Refuses what would end or change the host part of the URL that DeliverMail builds: with '/' let
// through, "mail/x" would dial "mail" and turn the rest into a path.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  // Taken as unsigned, bytes from 0x80 up pass; as negative chars they would count as below ' '
  // and be refused.
  for (unsigned char c : host)
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == 0x7f) return false;
  return true;
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep the number within what atoi can return, so "99999" is read properly
  // and then refused by the range check.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  int n = std::atoi(std::string(port).c_str());
  return n > 0 && n <= 65535;
}

// The implicit-TLS path's text for the step the dialogue stopped at;
// `server_heard` when the TLS handshake finished or the server replied.
std::string StepText(const Dialogue& d, bool server_heard) {
  // The commands go out in a fixed order, so the last one sent names the step that failed.
  const std::string& c = d.last_command;
  // Comes first because the missing AUTH shows only in OnRead, when the last command is already
  // DATA and the text below would blame the writer.
  if (d.no_auth) return "SMTP authentication failed: %v";
  if (c.empty()) return server_heard ? "failed to create SMTP client: %v" : "TLS connection failed: %v";
  if (c == "EHLO" || c == "HELO" || c == "AUTH") return "SMTP authentication failed: %v";
  if (c == "MAIL") return "failed to set sender: %v";
  if (c == "RCPT") return "failed to set recipient: %v";
  if (c == "DATA") {
    // DATA covers three steps: the command itself until 354 arrives, the message text until OnRead
    // has nothing left, and then the closing dot with its reply.
    if (!d.data_accepted) return "failed to get email writer: %v";
    return d.body_done ? "failed to close email writer: %v" : "failed to write email content: %v";
  }
  return "%v";
}

}  // namespace

bool IsLocalSmtpHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

utils::Result<void> DeliverMail(const SmtpDelivery& m, const SmtpTransport& t) {
  // A line break in an address would end the MAIL or RCPT command early and start another one. All
  // the checks run before the handle exists, so these returns have nothing to release.
  if (HasLineBreak(m.from)) return utils::Fail("smtp: A line must not contain CR or LF", utils::ErrorKind::kInvalid);
  for (const auto& r : m.to)
    if (HasLineBreak(r)) return utils::Fail("smtp: A line must not contain CR or LF", utils::ErrorKind::kInvalid);
  if (m.to.empty()) return utils::Fail("smtp: no recipients", utils::ErrorKind::kInvalid);
  if (!ValidHost(m.host))
    return utils::Fail(utils::Format("invalid SMTP host: %q", m.host), utils::ErrorKind::kInvalid);
  if (!ValidPort(m.port))
    return utils::Fail(utils::Format("invalid SMTP port: %q", m.port), utils::ErrorKind::kInvalid);

  static std::once_flag once;
  // call_once makes a second thread wait until libcurl's global setup is finished when two first
  // deliveries meet.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return utils::Fail("smtp: cannot create client");

  const std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
  const std::string url = (m.implicit_tls ? "smtps://" : "smtp://") + host + ":" + m.port;
  Dialogue d;
  d.message = m.message;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Without this libcurl may use signals for its time limits, and those act on the whole process
  // instead of the calling thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_timeout.count()));
  // libcurl takes 0 as no total limit, so the option must stay above 0 for a delivery to be
  // bounded.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, t.ca_file.c_str());
  struct curl_slist* connect_to = nullptr;
  for (const auto& e : t.connect_to) connect_to = curl_slist_append(connect_to, e.c_str());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  // ALL makes the transfer fail before AUTH when STARTTLS isn't to be had; TRY, for a host on this
  // machine, goes on in clear.
  if (!m.implicit_tls)
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     static_cast<long>(IsLocalSmtpHost(m.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL));

  curl_easy_setopt(curl, CURLOPT_USERNAME, m.username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, m.password.c_str());
  curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  // The credentials travel on the AUTH line itself. On a line of their own OnCommand would take
  // them for a command, and last_command would no longer say AUTH.
  curl_easy_setopt(curl, CURLOPT_SASL_IR, 1L);

  // An empty sender becomes "<>", the null reverse path of SMTP.
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  struct curl_slist* rcpt = nullptr;
  for (const auto& r : m.to) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);

  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &d);
  // Lets libcurl announce the size with MAIL to servers that offer the SIZE extension.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.message.size()));
  // OnDebug is called only in verbose mode. Without it auth_sent would stay false and OnRead would
  // abort every delivery.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &d);

  CURLcode rc = curl_easy_perform(curl);
  curl_off_t appconnect = 0;
  // Has to be read before the handle is cleaned up; it stays 0 when no TLS handshake finished.
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_slist_free_all(rcpt);
  curl_slist_free_all(connect_to);
  // Closing the connection can still send QUIT and so call OnDebug, which is why `d` must be alive
  // here.
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return {};

  // libcurl may leave the buffer empty, and then the general text of the code serves.
  const std::string curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::string cause;
  // The order matters: an abort by OnRead would otherwise show as libcurl's callback error, and a
  // refused STARTTLS as the server's reply instead of the missing encryption.
  if (d.no_auth)
    cause = "smtp: server doesn't support AUTH";
  else if (rc == CURLE_USE_SSL_FAILED)
    cause = "unencrypted connection";
  else if (d.last_code >= 400)
    cause = d.last_reply;  // the server refused
  else
    cause = curlText;
  utils::ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? utils::ErrorKind::kTimeout : utils::ErrorKind::kOther;
  if (!m.implicit_tls) return utils::Fail(cause, kind);
  // A 550 reply to RCPT reads "failed to set recipient: 550 5.1.1 No such user". A finished
  // handshake or any reply code shows that the server was reached, so the text doesn't blame the
  // TLS connection.
  std::string text = utils::Format(StepText(d, appconnect > 0 || d.last_code != 0), cause);
  return utils::Fail(std::move(text), kind);
}

}  // namespace notify
