#include "host/http/server_engine.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "host/http/held_ports.h"
#include "host/http/loopback_sockets.h"
#include "host/http/peer_owner.h"
#include "host/http/upgrade_connection.h"
#include "utils/format.h"
#include "utils/log_mask.h"
#include "utils/memory.h"
#include "utils/mime.h"
#include "utils/thread_start.h"

namespace host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

void UpgradeConnectionDeleter::operator()(UpgradeConnection* c) const { delete c; }
int UpgradeSocket(const UpgradeConnection& c) { return c.fd; }

class Session;

namespace {

// A body read from a slice of an open file, a chunk at a time.
struct FileSliceBody {
  using value_type = FileBody;

  static std::uint64_t size(const value_type& body) { return body.length; }

  // NOLINTNEXTLINE(readability-identifier-naming): Beast's name
  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      std::uint64_t remain = body_.length - done_;
      if (remain == 0) {
        ec = {};
        return boost::none;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remain, buf_.size()));
      ssize_t n = ::pread(body_.file->fd(), buf_.data(), want, static_cast<off_t>(body_.offset + done_));
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        // The file shrank under us; the promised length can't be met.
        ec = http::error::partial_message;
        return boost::none;
      }
      done_ += static_cast<std::uint64_t>(n);
      ec = {};
      return {{net::const_buffer(buf_.data(), static_cast<std::size_t>(n)), done_ < body_.length}};
    }

   private:
    const value_type& body_;
    std::uint64_t done_ = 0;
    std::array<char, 64 * 1024> buf_;
  };
};

// A body sent from bytes shared with other answers, without a copy.
struct SharedBytesBody {
  using value_type = SharedBytes;

  static std::uint64_t size(const value_type& body) { return body.data.size(); }

  // NOLINTNEXTLINE(readability-identifier-naming): Beast's name
  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (sent_) return boost::none;
      sent_ = true;
      return {{net::const_buffer(body_.data.data(), body_.data.size()), false}};
    }

   private:
    const value_type& body_;
    bool sent_ = false;
  };
};

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value can't end the header early: line breaks become blanks.
std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::connection_reset || ec == net::error::interrupted ||
         ec == net::error::would_block || ec == net::error::timed_out ||
         ec == beast::error_code(ENFILE, boost::system::system_category());
}

// What callers not known as the user may hold of a listener's connection
// slots and body budget; the rest stays the user's.
template <class T>
T OpenShare(T all) {
  return all - all / 4;
}

// How long a connection past the cap gets to send the head its 503 answers.
constexpr std::chrono::seconds kRefusedHeadTime{5};

}  // namespace

struct ServerEngine::Core {
  Core(EngineOptions o, HandlerFunc h, LogFunc l)
      : options(o), handler(std::move(h)), log(std::move(l)), work(net::make_work_guard(ioc)) {}

  void Log(const std::string& line) const {
    if (log) log(line);
  }

  // Runs the I/O context until it stops; an exception escaping a handler
  // of ours is logged and the thread goes on.
  void RunLoop() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        Log(utils::Format("[HTTPServer] 🚨 Recovered from panic in server loop: %v", e.what()));
      }
    }
  }

  // Handlers run on the I/O threads. When every thread is inside one, a
  // spare thread joins so that the other connections keep being served
  // however long a route takes; spares leave again once idle.
  void EnterHandler() {
    if (in_handlers.fetch_add(1) + 1 < live_threads.load()) return;
    std::lock_guard lock(mu);
    if (closed || in_handlers.load() < live_threads.load()) return;
    std::erase_if(spares, [](Spare& s) {
      if (!s.done->load()) return false;
      s.thread.join();
      return true;
    });
    if (spares.size() >= static_cast<size_t>(std::max(0, options.max_spare_threads))) {
      if (!spare_cap_logged) Log(utils::Format("http: %d spare I/O threads busy, the limit", spares.size()));
      spare_cap_logged = true;
      return;
    }
    spare_cap_logged = false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto spare = utils::StartThread(options.thread_name + "-spare", [this, done] { SpareLoop(*done); });
    if (!spare) {
      Log(utils::Format("http: cannot start a spare I/O thread: %v", spare.error()));
      return;
    }
    spares.push_back({std::move(*spare), done});
    ++live_threads;
  }
  void LeaveHandler() { in_handlers.fetch_sub(1); }

  void SpareLoop(std::atomic<bool>& done) {
    for (;;) {
      std::size_t n = 0;
      try {
        n = ioc.run_one_for(kSpareIdle);
      } catch (const std::exception& e) {
        Log(utils::Format("[HTTPServer] 🚨 Recovered from panic in server loop: %v", e.what()));
        continue;
      }
      if (ioc.stopped()) break;
      if (n == 0 && live_threads.load() - in_handlers.load() > 1) break;
    }
    --live_threads;
    done = true;
  }

  static constexpr std::chrono::seconds kSpareIdle{10};

  // Says that another user's connections are being closed, once per user
  // and minute however many come.
  void NoteStranger(std::optional<uid_t> uid, const std::string& address) {
    const auto now = std::chrono::steady_clock::now();
    const long key = uid ? static_cast<long>(*uid) : -1;
    {
      std::lock_guard lock(strangers_mu);
      std::erase_if(strangers_logged, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
      if (!strangers_logged.emplace(key, now).second) return;
    }
    if (uid)
      Log(utils::Format("http: closed connections to %s from uid %d, not the user running this program", address,
                        *uid));
    else
      Log(utils::Format("http: closed connections to %s whose user can't be found", address));
  }

  struct Spare {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const EngineOptions options;
  const HandlerFunc handler;
  const LogFunc log;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::atomic<int> live_threads{0};  // threads running the context, spares included
  std::atomic<int> in_handlers{0};
  std::vector<Spare> spares;                                                         // under mu
  bool spare_cap_logged = false;                                                     // under mu
  std::mutex strangers_mu;                                                           // over what follows; taken alone
  std::unordered_map<long, std::chrono::steady_clock::time_point> strangers_logged;  // uid (-1: unknown)

  std::mutex mu;  // guards what follows; taken after a session's socket lock, never before
  std::condition_variable changed;
  std::condition_variable sweep_wake;
  std::thread sweeper;
  // Why no listener can be served: no I/O thread or no sweeper started.
  std::optional<utils::Error> start_error;
  bool closed = false;  // the engine is going away: nothing more is posted
  bool shutting_down = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Listener::State>> listeners;
};

// One listening socket of a listener and the timer that retries its
// accepts; both live on the listener's strand.
struct Door {
  explicit Door(Strand& strand) : acceptor(strand), retry(strand) {}
  void Close() {
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds retry_delay{0};
  bool accepting = false;  // an accept chain runs on it
};

struct Listener::State {
  explicit State(std::shared_ptr<ServerEngine::Core> c)
      : core(std::move(c)), strand(net::make_strand(core->ioc)), main(strand), twin(strand) {}

  utils::Error ClosedError() const {
    return utils::Error(utils::Format("accept tcp %s: use of closed network connection", address));
  }
  void CloseNow() {
    main.Close();
    twin.Close();
  }

  // Takes `bytes` of the listener's body budget; false when they don't
  // fit. Callers not known as the user share part of it, so the user's
  // own requests always find room.
  bool ReserveBody(std::size_t bytes, bool users) {
    const std::size_t all = std::max(core->options.max_body_bytes_in_flight, core->options.max_body_bytes);
    const std::size_t cap = users ? all : OpenShare(all);
    std::size_t held = body_bytes.load();
    do {
      if (bytes > cap - std::min(held, cap)) return false;
    } while (!body_bytes.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void ReleaseBody(std::size_t bytes) { body_bytes.fetch_sub(bytes); }

  std::shared_ptr<ServerEngine::Core> core;
  Strand strand;  // the doors live on it
  Door main;
  // [::1] on the main door's port where the machine has IPv6, so that no
  // other account takes the connections of a client that names localhost.
  // Its connections count with the main door's.
  Door twin;
  std::string address;
  std::uint16_t port = 0;
  std::optional<HeldPort> held_twin;
  std::atomic<bool> open{false};
  std::atomic<int> connections{0};  // served sessions
  std::atomic<int> open_busy{0};    // served sessions handling a request not known as the user's
  std::uint64_t accepted = 0;       // on the strand: connections so far, which orders them by age
  std::atomic<int> refusing{0};     // sessions answering 503 before they close
  std::atomic<std::size_t> body_bytes{0};
  std::atomic<bool> busy_logged{false};  // the body budget's refusal was logged
  bool full_logged = false;              // on the strand: the cap was hit and said so
  bool crowded_logged = false;           // on the strand: room was made and said so
};

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Not in the unnamed namespace: the engine's core, a member of a public
// class, holds sessions by type.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A `refused` session answers 503 and closes; it counts as refusing,
  // not as served, on its listener.
  Session(std::shared_ptr<Listener::State> listener, tcp::socket socket, bool refused, std::uint64_t age)
      : core_(listener->core),
        listener_(std::move(listener)),
        stream_(std::move(socket)),
        refused_(refused),
        age_(age),
        slot_(refused ? Slot::kBusy : Slot::kWaiting) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  ~Session() {
    ReleaseBody();
    UncountOpen();
    (refused_ ? listener_->refusing : listener_->connections).fetch_sub(1);
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
    core_->changed.notify_all();
  }

  auto Executor() { return stream_.get_executor(); }

  void Start() {
    net::post(Executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // For making room, read under the engine's lock (see EvictOldestWaiting).
  const Listener::State* ListenerOf() const { return listener_.get(); }
  std::uint64_t Age() const { return age_; }
  bool Waiting() const { return slot_.load() == Slot::kWaiting; }
  bool Users() const { return users_.load(); }
  // From any thread: a connection waiting for a request (idle, or still
  // sending its head) gives up its slot; false when it no longer waits.
  bool Evict() {
    Slot waiting = Slot::kWaiting;
    if (!slot_.compare_exchange_strong(waiting, Slot::kEvicted)) return false;
    net::post(Executor(), [self = shared_from_this()] { self->CloseSocket(); });
    return true;
  }

  // Both run on the strand.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle) CloseSocket();
  }
  // The time by which the current read or write must be done; the
  // engine's sweeper closes connections that miss it.
  bool Expired(std::int64_t now_ns) const {
    std::int64_t d = deadline_ns_.load(std::memory_order_relaxed);
    return d != 0 && now_ns >= d;
  }
  void CloseIfExpired() {
    net::post(Executor(), [self = shared_from_this()] {
      if (self->Expired(NowNs())) self->CloseSocket();
    });
  }

  // From any thread: the server gives up on this connection. A handler in
  // progress holds the strand, so it is told to answer nothing.
  void Abandon() {
    abandoned_ = true;
    net::post(Executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }
  void CloseSocket() {
    std::lock_guard lock(socket_mu_);
    if (taken_ || closed_) return;
    closed_ = true;
    stream_.close();
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing };

  struct Job {
    Request request;
    ResponseWriter writer;
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;
    bool failed = false;
    bool target_ok = false;
  };

  void SetDeadline(std::chrono::milliseconds d) {
    deadline_ns_.store(NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                       std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_ns_.store(0, std::memory_order_relaxed); }

  bool ShuttingDown() const {
    std::lock_guard lock(core_->mu);
    return core_->shutting_down || core_->closed;
  }

  void WaitForRequest() {
    phase_ = Phase::kIdle;
    UncountOpen();
    Slot busy = Slot::kBusy;
    if (!refused_) slot_.compare_exchange_strong(busy, Slot::kWaiting);
    if (slot_.load() == Slot::kEvicted || ShuttingDown()) {
      CloseSocket();
      return;
    }
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    // The first request of a connection gets the read time; later ones
    // may keep the client waiting for the idle time.
    SetDeadline(HeadTime(first_request_ ? core_->options.read_timeout : core_->options.idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    phase_ = Phase::kReading;
    head_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.max_header_bytes));
    parser_->body_limit(core_->options.max_body_bytes);
    SetDeadline(HeadTime(core_->options.read_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      AnswerReadError(ec);
      return;
    }
    // A connection that gave up its slot answers nothing more.
    Slot waiting = Slot::kWaiting;
    if (!refused_ && !slot_.compare_exchange_strong(waiting, Slot::kBusy)) return CloseSocket();
    head_ = ReadHead();
    const Request& r = head_->request;
    if (!head_->target_ok && !(r.target == "*" && r.method == "OPTIONS")) {
      head_.reset();
      return SendPlainError(400, "400 Bad Request");
    }
    if (!Admitted()) return;
    request_users_ = !core_->options.trusted || core_->options.trusted(head_->request);
    if (request_users_) users_ = true;
    if (refused_) return SendBusy("503 Service Unavailable: too many connections\n");
    if (!request_users_) {
      open_counted_ = true;
      if (listener_->open_busy.fetch_add(1) >= OpenShare(std::max(1, core_->options.max_connections)))
        return SendBusy("503 Service Unavailable: too many connections\n");
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    // Only now, with the caller let in, does its body get room.
    std::size_t limit = core_->options.max_body_bytes;
    if (core_->options.body_limit) limit = std::min(limit, core_->options.body_limit(head_->request));
    const auto length = parser_->content_length();
    if (length && *length > limit) return SendPlainError(413, "413 Request Entity Too Large");
    parser_->body_limit(limit);
    const std::size_t want = length ? static_cast<std::size_t>(*length) : limit;
    if (!listener_->ReserveBody(want, request_users_)) {
      if (!listener_->busy_logged.exchange(true))
        core_->Log(utils::Format("http: request bodies on %s fill their %d bytes; refusing more for now",
                                 listener_->address, core_->options.max_body_bytes_in_flight));
      return SendBusy("503 Service Unavailable: too many request bodies at once\n");
    }
    listener_->busy_logged = false;
    reserved_ = want;
    auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) {
          self->CloseSocket();
          return;
        }
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->AnswerReadError(ec);
        return;
      }
      self->Dispatch();
    });
  }

  void AnswerReadError(beast::error_code ec) {
    ReleaseBody();
    if (ec == http::error::header_limit) return SendPlainError(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return SendPlainError(413, "413 Request Entity Too Large");
    const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return SendPlainError(400, "400 Bad Request");
    CloseSocket();
  }

  // The request as route code sees it, without its body.
  std::unique_ptr<Job> ReadHead() {
    auto& msg = parser_->get();
    auto job = std::make_unique<Job>();
    Request& r = job->request;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    job->version = msg.version();
    job->keep_alive = msg.keep_alive();
    job->head = msg.method() == http::verb::head;
    job->target_ok = ReadTarget(r);
    for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.remote_addr = remote_;
    r.local_port = local_port_;
    return job;
  }

  // The admission check on the head: a refused request's body is never
  // read, so a page can't make the server hold (or wait for) it.
  bool Admitted() {
    if (!core_->options.admit) return true;
    auto job = std::move(head_);
    bool ok = false;
    try {
      ok = core_->options.admit(job->writer, job->request);
    } catch (const std::exception& e) {
      core_->Log(utils::Format("http: panic admitting %s: %s", remote_, utils::QuoteCut(e.what())));
      job->failed = true;
    }
    if (ok) {
      head_ = std::move(job);
      return true;
    }
    phase_ = Phase::kHandling;
    ClearDeadline();
    job->keep_alive = false;
    OnHandled(*job);
    return false;
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    ClearDeadline();
    std::unique_ptr<Job> job = head_ ? std::move(head_) : ReadHead();
    Request& r = job->request;
    if (r.target == "*" && r.method == "OPTIONS") {
      ReleaseBody();
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, job->version);
      res->content_length(0);
      res->keep_alive(job->keep_alive);
      Send(res, !job->keep_alive);
      return;
    }
    r.body = std::move(parser_->get().body());
    job->writer.SetConnectionTaker([self = shared_from_this()] { return self->Take(); });
    RunHandler(*job);
    // What the answer holds is the route's; the body and its room went back
    // in RunHandler.
    job.reset();
  }

  void UncountOpen() {
    if (!open_counted_) return;
    open_counted_ = false;
    listener_->open_busy.fetch_sub(1);
  }

  // A connection past the cap only says why it is refused: it gets a
  // short time for its head.
  std::chrono::milliseconds HeadTime(std::chrono::milliseconds normal) const {
    return refused_ ? std::min<std::chrono::milliseconds>(normal, kRefusedHeadTime) : normal;
  }

  void ReleaseBody() {
    if (reserved_ == 0) return;
    if (reserved_ >= utils::kLargeFreeBytes) utils::ReleaseFreedMemory();
    listener_->ReleaseBody(reserved_);
    reserved_ = 0;
  }

  // On the session's strand, on one of the I/O threads.
  void RunHandler(Job& job) {
    core_->EnterHandler();
    try {
      core_->handler(job.writer, job.request);
    } catch (const std::exception& e) {
      core_->Log(utils::Format("http: panic serving %s: %s", remote_, utils::QuoteCut(e.what())));
      job.failed = true;
    } catch (...) {
      core_->Log(utils::Format("http: panic serving %s: unknown exception", remote_));
      job.failed = true;
    }
    core_->LeaveHandler();
    // Room goes back before the answer does: a client that sends its next
    // body as soon as it reads this answer must find it free.
    std::string().swap(job.request.body);
    ReleaseBody();
    if (job.writer.Taken()) return;
    if (abandoned_) return CloseSocket();
    OnHandled(job);
  }

  UpgradeHandle Take() {
    UpgradeHandle conn;
    {
      std::lock_guard lock(socket_mu_);
      if (closed_ || taken_) return {};
      beast::error_code ec;
      int fd = stream_.release_socket().release(ec);
      if (ec) {
        closed_ = true;
        return {};
      }
      taken_ = true;
      conn.reset(new UpgradeConnection());
      conn->fd = fd;
      conn->request = parser_->release();
      conn->buffer = std::move(buffer_);
    }
    // A taken connection is no longer the server's to wait for or close.
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
    core_->changed.notify_all();
    return conn;
  }

  template <class Body>
  void FillHeader(http::response<Body>& res, const ResponseWriter& w, int status) {
    res.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
    bool has_type = false;
    for (const auto& [name, value] : w.Header().Fields()) {
      if (!ValidFieldName(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection"))
        continue;
      if (EqualFold(name, "Content-Type")) has_type = true;
      res.insert(name, SafeFieldValue(value));
    }
    if (!has_type && w.Shared())
      res.set(http::field::content_type, utils::DetectContentType(w.Shared()->data.substr(0, 512)));
    else if (!has_type && !w.File() && !w.Body().empty())
      res.set(http::field::content_type, utils::DetectContentType(w.Body()));
  }

  void OnHandled(Job& job) {
    if (closed_) return;
    if (job.failed) return SendPlainError(500, "500 Internal Server Error");
    ResponseWriter& w = job.writer;
    const int status = w.Status();
    const bool close = !job.keep_alive || ShuttingDown() || EqualFold(w.Header().Get("Connection"), "close");
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    const std::uint64_t length = w.File() ? w.File()->length : w.Shared() ? w.Shared()->data.size() : w.Body().size();

    if (w.File() && !bodyless && !job.head) {
      auto res = std::make_shared<http::response<FileSliceBody>>();
      res->version(job.version);
      FillHeader(*res, w, status);
      res->body() = *w.File();
      res->content_length(length);
      res->keep_alive(!close);
      return Send(res, close);
    }
    if (w.Shared() && !bodyless && !job.head) {
      auto res = std::make_shared<http::response<SharedBytesBody>>();
      res->version(job.version);
      FillHeader(*res, w, status);
      res->body() = *w.Shared();
      res->content_length(length);
      res->keep_alive(!close);
      return Send(res, close);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(job.version);
    FillHeader(*res, w, status);
    if (!bodyless) {
      // Taken, not copied: a list of thousands of rows would otherwise be
      // written a second time into fresh memory.
      if (!job.head) res->body() = w.TakeBody();
      // HEAD answers announce the length a GET would have sent.
      res->content_length(length);
    }
    res->keep_alive(!close);
    Send(res, close);
  }

  // A 503 to an admitted request: the UI reads it only with its CORS
  // header, and can then say the program is busy instead of offline.
  void SendBusy(std::string_view text) {
    const std::string origin = head_ ? head_->request.Header("Origin") : std::string();
    SendPlainError(503, text, origin);
  }

  void SendPlainError(unsigned status, std::string_view text, const std::string& allow_origin = "") {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(status);
    if (!allow_origin.empty()) {
      res->set(http::field::access_control_allow_origin, SafeFieldValue(allow_origin));
      res->set(http::field::vary, "Origin");
    }
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::string(text);
    res->content_length(res->body().size());
    Send(res, true);
  }

  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> res, bool close) {
    phase_ = Phase::kWriting;
    SetDeadline(core_->options.write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
      if (ec) {
        self->CloseSocket();
        return;
      }
      if (close) {
        self->LingeringClose();
        return;
      }
      self->first_request_ = false;
      self->parser_.reset();
      self->WaitForRequest();
    });
  }

  // Closing with unread input makes the kernel send a reset, which can
  // destroy the answer before the client reads it; so stop writing, then
  // read and drop what is still coming, briefly.
  void LingeringClose() {
    phase_ = Phase::kClosing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(std::chrono::milliseconds(500));
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->Drain();
    });
  }

  // Declared first so it is destroyed last: the stream needs the I/O
  // context that the core owns.
  std::shared_ptr<ServerEngine::Core> core_;
  std::shared_ptr<Listener::State> listener_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::uint16_t local_port_ = 0;
  std::unique_ptr<Job> head_;  // the admitted head while its body is read
  const bool refused_;
  const std::uint64_t age_;  // the listener's count of connections when this one came
  // Waiting for a request (idle, or reading a head): the only state in
  // which another thread may take the slot away, to make room.
  enum class Slot { kWaiting, kBusy, kEvicted };
  std::atomic<Slot> slot_;
  std::atomic<bool> users_{false};  // a request on it came from the user
  bool request_users_ = true;       // the current request comes from the user
  bool open_counted_ = false;       // counted in the listener's open_busy
  std::size_t reserved_ = 0;        // of the listener's body budget, held by this request
  bool first_request_ = true;
  Phase phase_ = Phase::kIdle;
  std::mutex socket_mu_;  // the socket, against Take on the handler's thread
  bool taken_ = false;
  bool closed_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
  std::array<char, 4096> drain_{};
};

namespace {

// Makes room on a full listener: the oldest of its connections that wait
// for a request (idle, or still sending a head) is closed, one not known
// as the user's first, and one of the user's only when `users_too`. False
// when none waits.
bool EvictOldestWaiting(const std::shared_ptr<Listener::State>& st, bool users_too) {
  // Tried a few times: a chosen connection may start a request meanwhile.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::weak_ptr<Session> victim;
    {
      std::lock_guard lock(st->core->mu);
      const std::weak_ptr<Session>* best = nullptr;
      Session* best_session = nullptr;
      for (const auto& [p, w] : st->core->sessions) {
        // A session whose last reference is gone waits for this lock to
        // leave the table, so its fields are still there; it is skipped.
        if (w.expired() || p->ListenerOf() != st.get() || !p->Waiting()) continue;
        if (p->Users() && !users_too) continue;
        const bool better = !best_session || (best_session->Users() && !p->Users()) ||
                            (best_session->Users() == p->Users() && p->Age() < best_session->Age());
        if (better) {
          best = &w;
          best_session = p;
        }
      }
      if (!best) return false;
      victim = *best;
    }
    // Only a weak reference crossed the lock: the last reference to a
    // session must never be let go while it is held.
    if (auto s = victim.lock(); !s || s->Evict()) return true;
  }
  return false;
}

// Counts the connection on its listener first. Past a share of the slots
// the oldest connection waiting for a request makes room; past the cap,
// when none waits, the newcomer is answered 503 and closed, and past
// twice the cap dropped at once.
void StartSession(const std::shared_ptr<Listener::State>& st, tcp::socket socket) {
  const auto& core = st->core;
  const int cap = std::max(1, core->options.max_connections);
  const int held = st->connections.load();
  bool room = held < OpenShare(cap);
  if (!room && EvictOldestWaiting(st, held >= cap)) {
    room = true;
    if (!st->crowded_logged)
      core->Log(
          utils::Format("http: %d connections on %s; closing the oldest waiting ones to make room", held, st->address));
    st->crowded_logged = true;
  }
  if (held < OpenShare(cap)) st->crowded_logged = false;
  room = room || held < cap;
  bool refused = false;
  if (room) {
    st->connections.fetch_add(1);
    st->full_logged = false;
  } else {
    refused = true;
    if (!st->full_logged)
      core->Log(utils::Format("http: %d connections on %s, the limit; refusing new ones", cap, st->address));
    st->full_logged = true;
    if (st->refusing.fetch_add(1) >= cap) {
      st->refusing.fetch_sub(1);
      beast::error_code ec;
      socket.close(ec);
      return;
    }
  }
  auto s = std::make_shared<Session>(st, std::move(socket), refused, ++st->accepted);
  bool ok;
  {
    std::lock_guard lock(core->mu);
    ok = !core->closed;
    if (ok) core->sessions.emplace(s.get(), s);
  }
  if (ok) s->Start();
}

// Read, idle and write time limits: one pass over the connections every
// quarter second, instead of a timer per read and per write, which would
// cost more than the rest of a small request.
void SweepDeadlines(ServerEngine::Core* core) {
  std::vector<std::shared_ptr<Session>> live;
  std::unique_lock lock(core->mu);
  while (!core->closed) {
    core->sweep_wake.wait_for(lock, core->options.sweep_period, [&] { return core->closed; });
    if (core->closed) break;
    // Every reference taken here is let go only after unlocking: the last
    // one ends its session, whose destructor takes the lock.
    for (auto& [p, w] : core->sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
    lock.unlock();
    const std::int64_t now = NowNs();
    for (auto& s : live)
      if (s->Expired(now)) s->CloseIfExpired();
    live.clear();
    lock.lock();
  }
}

// The program serves the one user who runs it: a connection from any
// other account on the machine (root included, unless it runs as root) is
// closed before a byte of it is read.
bool FromOwnUser(const std::shared_ptr<Listener::State>& st, tcp::socket& socket) {
  const std::optional<uid_t> owner = PeerOwner(socket.native_handle());
  if (owner && *owner == ::geteuid()) return true;
  st->core->NoteStranger(owner, st->address);
  beast::error_code ec;
  socket.close(ec);
  return false;
}

using Done = std::shared_ptr<std::promise<utils::Error>>;

// Accepts on one door of the listener. The main door's end ends Serve;
// the twin's (done is null) only stops that door.
void Accept(const std::shared_ptr<Listener::State>& st, Door& door, const Done& done) {
  auto ended = [st, &door, done](utils::Error why) {
    door.accepting = false;
    if (done) return done->set_value(std::move(why));
    if (door.acceptor.is_open()) st->core->Log(why.What());
  };
  door.acceptor.async_accept(
      net::make_strand(st->core->ioc), [st, &door, done, ended](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          door.retry_delay = std::chrono::milliseconds(0);
          if (FromOwnUser(st, socket)) StartSession(st, std::move(socket));
          Accept(st, door, done);
          return;
        }
        if (door.acceptor.is_open() && IsTemporaryAcceptError(ec)) {
          // Running out of descriptors passes; keep the listener.
          door.retry_delay = door.retry_delay.count() == 0
                                 ? std::chrono::milliseconds(5)
                                 : std::min(door.retry_delay * 2, std::chrono::milliseconds(1000));
          st->core->Log(utils::Format("http: Accept error: %v; retrying in %v", ec.message(), door.retry_delay));
          door.retry.expires_after(door.retry_delay);
          door.retry.async_wait([st, &door, done, ended](beast::error_code) {
            if (!door.acceptor.is_open()) return ended(st->ClosedError());
            Accept(st, door, done);
          });
          return;
        }
        if (!door.acceptor.is_open() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
          return ended(st->ClosedError());
        ended(utils::Error(utils::Format("accept tcp %s: %s", st->address, ec.message())));
      });
}

}  // namespace

Listener::~Listener() { Close(); }

std::uint16_t Listener::Port() const { return state_->port; }

std::optional<HeldPort> Listener::HeldTwin() const { return state_->held_twin; }

Listener::Resumed Listener::Resume(utils::Error& why) {
  auto st = state_;
  auto done = std::make_shared<std::promise<std::pair<Resumed, utils::Error>>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(st->core->mu);
    if (st->core->closed) {
      why = st->ClosedError();
      return Resumed::kFailed;
    }
    net::post(st->strand, [st, done] {
      if (!st->main.acceptor.is_open()) return done->set_value({Resumed::kPortLost, st->ClosedError()});
      beast::error_code ec;
      st->main.acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec)
        return done->set_value({Resumed::kFailed, utils::Error::ListenFailure(utils::Format("listen on :%d: listen: %s",
                                                                                            st->port, ec.message()),
                                                                              st->port, ec.value())});
      // A socket that lost its port listens on one the system picked anew.
      const auto local = st->main.acceptor.local_endpoint(ec);
      if (ec || local.port() != st->port)
        return done->set_value(
            {Resumed::kPortLost, utils::Error(utils::Format("listen on :%d: the socket lost its port", st->port))});
      done->set_value({Resumed::kListening, utils::Error()});
    });
  }
  auto [resumed, error] = result.get();
  why = std::move(error);
  return resumed;
}

bool Listener::IsOpen() const { return state_->open.load(); }

void Listener::Close() {
  auto st = state_;
  if (!st->open.exchange(false)) return;
  std::future<void> closed;
  {
    // Posting under the lock means the engine's threads, if they still
    // run, will run this before they end.
    std::lock_guard lock(st->core->mu);
    if (st->core->closed) {
      st->CloseNow();
      return;
    }
    auto p = std::make_shared<std::promise<void>>();
    closed = p->get_future();
    net::post(st->strand, [st, p] {
      st->CloseNow();
      p->set_value();
    });
  }
  closed.wait();
}

ServerEngine::ServerEngine(EngineOptions options, HandlerFunc handler, LogFunc log)
    : core_(std::make_shared<Core>(options, std::move(handler), std::move(log))) {
  int n =
      options.io_threads > 0 ? options.io_threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  core_->live_threads = n;
  const std::string& name = core_->options.thread_name;
  for (int i = 0; i < n; ++i) {
    auto t = utils::StartThread(utils::Format("%s-io%d", name, i), [core = core_.get()] { core->RunLoop(); });
    if (!t) {
      // Fewer I/O threads serve all the same, only more slowly.
      core_->live_threads = i;
      core_->Log(utils::Format("http: %d of %d I/O threads started: %v", i, n, t.error()));
      if (i == 0) core_->start_error = t.error();
      break;
    }
    core_->threads.push_back(std::move(*t));
  }
  auto sweeper = utils::StartThread(name + "-sweep", [core = core_.get()] { SweepDeadlines(core); });
  if (sweeper)
    core_->sweeper = std::move(*sweeper);
  else
    core_->start_error = sweeper.error();
}

ServerEngine::~ServerEngine() {
  std::vector<std::shared_ptr<Listener::State>> listeners;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    for (auto& w : core_->listeners)
      if (auto l = w.lock()) listeners.push_back(std::move(l));
    for (auto& [p, w] : core_->sessions)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
  }
  for (auto& l : listeners) {
    l->open = false;
    net::post(l->strand, [l] { l->CloseNow(); });
  }
  for (auto& s : sessions) s->Abandon();
  listeners.clear();
  sessions.clear();
  core_->sweep_wake.notify_all();
  if (core_->sweeper.joinable()) core_->sweeper.join();
  core_->work.reset();
  for (auto& t : core_->threads) t.join();
  std::vector<Core::Spare> spares;
  {
    std::lock_guard lock(core_->mu);
    spares.swap(core_->spares);
  }
  for (auto& s : spares) s.thread.join();
}

utils::Result<std::shared_ptr<Listener>> ServerEngine::Listen(const std::string& host, std::uint16_t port) {
  if (core_->start_error) return utils::Fail(utils::Format("listen on :%d: %s", port, core_->start_error->What()));
  auto st = std::make_shared<Listener::State>(core_);
  beast::error_code ec;
  auto fail = [&](std::string_view op) {
    return utils::Fail(
        utils::Error::ListenFailure(utils::Format("listen on :%d: %s: %s", port, op, ec.message()), port, ec.value()));
  };
  auto addr = net::ip::make_address(host, ec);
  if (ec) return fail("address " + host);
  tcp::endpoint ep(addr, port);
  tcp::acceptor& acceptor = st->main.acceptor;
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  st->port = local.port();
  st->address = EndpointText(local);
  st->open = true;
  {
    std::lock_guard lock(core_->mu);
    std::erase_if(core_->listeners, [](const std::weak_ptr<Listener::State>& w) { return w.expired(); });
    core_->listeners.push_back(st);
  }
  return std::make_shared<Listener>(st);
}

utils::Result<std::shared_ptr<Listener>> ServerEngine::ListenLoopback(std::uint16_t port) {
  if (core_->start_error) return utils::Fail(utils::Format("listen on :%d: %s", port, core_->start_error->What()));
  std::optional<LoopbackSockets> handed = port == 0 ? std::nullopt : TakeHandedSockets(port);
  LoopbackSockets sockets;
  // A port the system picks is one of many: where [::1] is taken on it,
  // another is picked.
  constexpr int kPicks = 8;
  for (int pick = 1;; ++pick) {
    if (handed) {
      sockets = std::move(*handed);
      break;
    }
    VELK_ASSIGN_OR_RETURN(sockets, OpenLoopbackSockets(port));
    if (port != 0 || sockets.twin != TwinState::kTaken || pick == kPicks) break;
  }

  auto st = std::make_shared<Listener::State>(core_);
  const std::uint16_t bound = sockets.port;
  beast::error_code ec;
  st->main.acceptor.assign(tcp::v4(), sockets.v4.Get(), ec);
  if (ec) return utils::Fail(utils::Format("listen on :%d: %s", bound, ec.message()));
  sockets.v4.Release();
  if (sockets.v6) {
    st->twin.acceptor.assign(tcp::v6(), sockets.v6.Get(), ec);
    if (!ec) sockets.v6.Release();
  }
  st->port = bound;
  st->address = utils::Format("127.0.0.1:%d", bound);
  st->open = true;
  switch (sockets.twin) {
    case TwinState::kBound:
    case TwinState::kNoIPv6:
      break;
    case TwinState::kFailed:
      core_->Log(utils::Format("http: listen on [::1]:%d: %s; serving on 127.0.0.1 only", bound, sockets.twin_error));
      break;
    case TwinState::kTaken:
    case TwinState::kUnknown: {
      const std::optional<uid_t> holder = ListenerOwner("::1", bound);
      if (holder && *holder != ::geteuid()) {
        st->held_twin = HeldPort{bound, *holder};
        core_->Log(HeldPortWarning(*st->held_twin));
      } else if (holder || sockets.twin == TwinState::kTaken) {
        core_->Log(utils::Format("http: [::1]:%d is taken by %s; serving on 127.0.0.1 only", bound,
                                 holder ? "another program of this user" : "a socket of unknown owner"));
      }
      break;
    }
  }
  {
    std::lock_guard lock(core_->mu);
    std::erase_if(core_->listeners, [](const std::weak_ptr<Listener::State>& w) { return w.expired(); });
    core_->listeners.push_back(st);
  }
  return std::make_shared<Listener>(st);
}

utils::Error ServerEngine::Serve(Listener& listener) {
  auto st = listener.state_;
  auto done = std::make_shared<std::promise<utils::Error>>();
  auto ended = done->get_future();
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return utils::Error("http: Server closed", utils::ErrorKind::kCanceled);
    net::post(st->strand, [st, done] {
      if (!st->main.acceptor.is_open()) return done->set_value(st->ClosedError());
      st->main.accepting = true;
      Accept(st, st->main, done);
      // Serving again after a failure: the twin may still accept.
      if (st->twin.acceptor.is_open() && !st->twin.accepting) {
        st->twin.accepting = true;
        Accept(st, st->twin, nullptr);
      }
    });
  }
  return ended.get();
}

utils::Result<void> ServerEngine::Shutdown(std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<Session>> live;
  auto collect = [&] {
    for (auto& [p, w] : core_->sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  };
  {
    std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    collect();
  }
  for (auto& s : live) net::post(s->Executor(), [s] { s->CloseIfIdle(); });
  live.clear();

  bool all_closed;
  {
    std::unique_lock lock(core_->mu);
    all_closed = core_->changed.wait_for(lock, deadline, [&] { return core_->sessions.empty(); });
    if (!all_closed) collect();
    core_->shutting_down = false;
  }
  for (auto& s : live) s->Abandon();
  live.clear();
  if (!all_closed) return utils::Fail("context deadline exceeded", utils::ErrorKind::kTimeout);
  return {};
}

}  // namespace host
