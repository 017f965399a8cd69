/*
 * Runs each client's event stream on the thread that called ServeStream, while posted messages are
 * handled on a worker pool. A post goes from ServeMessage through the pool to Handle and on to the
 * MCP server; the answer is queued on the session, and an eventfd wakes the stream's thread, which
 * alone writes to the socket. A request made with CreateMessage leaves by the same queue, and
 * OnResponse hands the client's answer to the waiting thread. Close ends a session by waking both
 * the stream and its waiting requests.
 */
#include "mcp/server/sse_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <thread>

#include "mcp/server/jsonrpc.h"
#include "utils/format.h"
#include "utils/log_mask.h"
#include "utils/random.h"
#include "utils/stack_trace.h"

namespace mcp {

class SSESession : public ServerSession, public std::enable_shared_from_this<SSESession> {
 public:
  SSESession(std::string id, bool server_sampling) : id_(std::move(id)), server_sampling_(server_sampling) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SSESession() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::string SessionID() const override { return id_; }
  std::string Kind() const override { return "SSESession"; }
  bool SupportsSampling() const override { return server_sampling_ && client_sampling_.load(); }

  void OnInitialize(const utils::Json& params) override {
    bool sampling = params.is_object() && params.contains("capabilities") && params["capabilities"].is_object() &&
                    params["capabilities"].contains("sampling");
    client_sampling_ = sampling;
  }

  void OnResponse(const utils::Json& message) override {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      // Keys are the JSON text of the id: the number 7 gives 7, as std::to_string does, while the
      // string "7" keeps its quotes and doesn't match. A late or repeated answer finds no entry
      // and is dropped.
      auto it = pending_.find(utils::DumpJson(message["id"]));
      if (it == pending_.end()) return;
      p = it->second;
      pending_.erase(it);
    }
    // mu_ is released by now. CreateMessage takes p->mu first and mu_ second, so holding both here
    // in the other order could deadlock.
    std::lock_guard lock(p->mu);
    p->answer = message;
    p->cv.notify_all();
  }

  // Blocks the calling thread until the answer, the deadline or Close. The answer arrives as
  // another post, so a tool that waits here on a pool thread needs a second one free to deliver
  // it.
  utils::Result<utils::Json> CreateMessage(const utils::Json& params, std::chrono::milliseconds deadline) override {
    if (!SupportsSampling()) return utils::Fail("client does not support sampling");
    auto p = std::make_shared<Pending>();
    std::string key;
    {
      std::lock_guard lock(mu_);
      // Tested under the lock that also adds the entry: Close is either seen here or finds the
      // entry and wakes it. An entry added after Close would wait out its deadline.
      if (closed_) return utils::Fail("session closed");
      int64_t n = ++next_request_id_;
      key = std::to_string(n);
      pending_[key] = p;
      utils::Json request = {{"jsonrpc", "2.0"}, {"id", n}, {"method", "sampling/createMessage"}, {"params", params}};
      out_.push_back(Frame("message", utils::DumpJson(request)));
    }
    Wake();
    std::unique_lock lock(p->mu);
    bool answered = p->cv.wait_for(lock, deadline, [&] { return p->answer.has_value() || p->closed; });
    if (!answered || !p->answer) {
      std::lock_guard l(mu_);
      pending_.erase(key);
      return utils::Fail(answered ? "session closed" : "context deadline exceeded",
                         answered ? utils::ErrorKind::kCanceled : utils::ErrorKind::kTimeout);
    }
    const utils::Json& a = *p->answer;
    if (a.contains("error")) {
      std::string msg = a["error"].is_object() && a["error"].contains("message") && a["error"]["message"].is_string()
                            ? a["error"]["message"].get<std::string>()
                            : utils::DumpJson(a["error"]);
      return utils::Fail(msg);
    }
    return a.contains("result") ? a["result"] : utils::Json::object();
  }

  // The blank line ends the event. The data must be a single line, because a newline in it would
  // end the data field early and cut the message.
  static std::string Frame(std::string_view event, std::string_view data) {
    std::string f = "event: ";
    f.append(event);
    f += "\ndata: ";
    f.append(data);
    f += "\n\n";
    return f;
  }

  // Queues a frame for the stream; false once the session has ended.
  bool Send(std::string frame) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      out_.push_back(std::move(frame));
    }
    Wake();
    return true;
  }

  // Can be called again: the second call finds nothing pending. The entries are swapped out so
  // their mutexes are taken without mu_. Frames still queued stay unsent once the stream's loop
  // sees closed_.
  void Close() {
    std::map<std::string, std::shared_ptr<Pending>> pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending.swap(pending_);
    }
    for (auto& [k, p] : pending) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    Wake();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Counts a posted message in; false when the session has its fill.
  bool Admit(size_t limit) {
    std::lock_guard lock(mu_);
    if (in_flight_ >= limit) return false;
    ++in_flight_;
    return true;
  }
  // Undoes one successful Admit. in_flight_ is unsigned, so an extra call at 0 would wrap and make
  // Admit refuse later posts.
  void Release() {
    std::lock_guard lock(mu_);
    --in_flight_;
  }

  std::deque<std::string> TakeOutput() {
    std::lock_guard lock(mu_);
    std::deque<std::string> out;
    out.swap(out_);
    return out;
  }

  int WakeFd() const { return wake_fd_; }
  // The descriptor is non-blocking, so the read that finds the counter at zero fails and ends the
  // loop. Left undrained, it would make poll return at once each time.
  void DrainWake() {
    uint64_t v;
    while (::read(wake_fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<utils::Json> answer;
    bool closed = false;
  };

  // Writes add to the eventfd's counter, so several wakes merge into one, and a wake sent before
  // poll starts still counts.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  const std::string id_;
  const bool server_sampling_;
  std::atomic<bool> client_sampling_{false};
  int wake_fd_ = -1;

  std::mutex mu_;  // over what follows
  bool closed_ = false;
  std::deque<std::string> out_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  int64_t next_request_id_ = 0;
  size_t in_flight_ = 0;  // posted messages handled or waiting
};

namespace {

// Loops because send may take only part of the data. A send timeout on the socket comes back as -1
// and ends in false, as does a closed peer; MSG_NOSIGNAL keeps the latter from raising SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SSETransport::SSETransport(MCPServer& server, std::string message_endpoint, std::shared_ptr<MCPLog> log,
                           SSEOptions options)
    : server_(server),
      endpoint_(std::move(message_endpoint)),
      log_(std::move(log)),
      options_(options),
      pool_({.max_active = options.max_threads, .max_threads = options.max_threads, .max_queued = options.max_queued},
            {.thread_name = "mcp-sse", .failure_text = "[MCP] message handling failed"}) {}

// Sessions close first to free pool jobs blocked in CreateMessage; Shutdown would otherwise wait
// for them until their deadlines.
SSETransport::~SSETransport() {
  CloseAll();
  pool_.Shutdown();
}

void SSETransport::CloseAll() {
  std::map<std::string, std::shared_ptr<SSESession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
  }
  for (auto& [id, s] : sessions) s->Close();
}

size_t SSETransport::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::shared_ptr<SSESession> SSETransport::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SSETransport::ServeStream(host::ResponseWriter& w, const host::Request& r, const std::string& endpoint_query) {
  if (r.method != "GET") return host::HTTPError(w, "Method not allowed", 405);
  auto conn = w.TakeConnection();
  if (!conn) return;
  const int fd = host::UpgradeSocket(*conn);
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode lets SO_SNDTIMEO govern send; a non-blocking socket would fail at once when its
  // buffer is full. A write_timeout of 1500 ms becomes 1 s and 500000 us, and 0 would mean no
  // limit.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options_.write_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options_.write_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto session = std::make_shared<SSESession>(utils::MustUUID(), server_.SamplingEnabled());
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
  std::string endpoint = endpoint_ + "?sessionId=" + session->SessionID();
  // With "/message" and "k=v" the client is told "/message?sessionId=ID&k=v", so endpoint_ must
  // not carry a query of its own.
  if (!endpoint_query.empty()) endpoint += "&" + endpoint_query;
  head += SSESession::Frame("endpoint", endpoint);
  // Known before the client can read the endpoint and post to it.
  {
    std::lock_guard lock(mu_);
    sessions_[session->SessionID()] = session;
  }
  if (!SendAll(fd, head)) session->Close();

  const int keep_alive_ms = static_cast<int>(options_.keep_alive.count());
  while (!session->Closed()) {
    bool ok = true;
    // Frames are taken before polling. One queued after this take also leaves a wake in the
    // eventfd, so poll returns instead of sleeping on it.
    for (auto& frame : session->TakeOutput())
      if (!(ok = SendAll(fd, frame))) break;
    if (!ok) break;
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {session->WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, keep_alive_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      if (!SendAll(fd, ": keep-alive\n\n")) break;
      continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) {
      char buf[4096];
      ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    if (fds[1].revents & POLLIN) session->DrainWake();
  }
  {
    std::lock_guard lock(mu_);
    // Out of the map before Close, so new posts get 404; pool jobs that still hold the session
    // find Send returning false.
    sessions_.erase(session->SessionID());
  }
  session->Close();
  ::shutdown(fd, SHUT_RDWR);
}

void SSETransport::ServeMessage(host::ResponseWriter& w, const host::Request& r) {
  if (r.method != "POST") return host::HTTPError(w, "Method not allowed", 405);
  std::string id = r.Query("sessionId");
  if (id.empty()) return host::HTTPError(w, "Missing sessionId", 400);
  auto session = Find(id);
  if (!session) return host::HTTPError(w, "Invalid session ID", 404);
  auto parsed = utils::ParseJson(r.body);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write(jsonrpc::Failure("null", jsonrpc::kParseError, "Parse error"));
    w.Write("\n");
    return;
  }
  auto refuse = [&](int status, std::string_view why) {
    if (log_) log_->Logf("[SSE] refused a message of session %s: %s", id, why);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(jsonrpc::Failure(jsonrpc::IdText(*parsed, r.body), jsonrpc::kServerError, why));
    w.Write("\n");
  };
  // An admitted message is released once: by Done in the job, even if Handle throws, or below when
  // the pool turns the job down.
  if (!session->Admit(options_.max_session_messages))
    return refuse(429, "too many messages in flight for this session");
  // The job holds its own copies of the body and the session pointer, since the request and the
  // stream may end before it runs.
  auto submitted = pool_.TrySubmit([this, session, body = r.body] {
    struct Done {
      SSESession& s;
      ~Done() { s.Release(); }
    } done{*session};
    Handle(session, body);
  });
  if (submitted != utils::WorkerPool::Submitted::kAccepted) {
    session->Release();
    return refuse(503, "server busy: too many messages in flight");
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(202);
  w.Write("Accepted");
}

void SSETransport::Handle(const std::shared_ptr<SSESession>& session, std::string body) {
  auto parsed = utils::ParseJson(body);
  if (!parsed) return;
  auto one = [&](const utils::Json& message, std::string_view raw) {
    std::optional<std::string> answer;
    try {
      answer = server_.HandleMessage(session, message, raw);
    } catch (const std::exception& e) {
      // The exception's text may quote the message; the trace is our own.
      if (log_) log_->Logf("PANIC: %s\n%s", utils::QuoteCut(e.what()), utils::CurrentStackTrace());
      answer = jsonrpc::Failure(jsonrpc::IdText(message, raw), jsonrpc::kInternalError, "Internal error");
    }
    if (answer) session->Send(SSESession::Frame("message", *answer));
  };
  if (parsed->is_array()) {
    // Elements of a batch are handled in order, each answer in its own frame, and the whole batch
    // counts as one message in flight. raws supplies each element's source text, from which its id
    // is taken.
    auto raws = jsonrpc::ElementTexts(body);
    for (size_t i = 0; i < parsed->size(); ++i) one((*parsed)[i], i < raws.size() ? raws[i] : std::string_view());
  } else {
    one(*parsed, body);
  }
}

}  // namespace mcp
