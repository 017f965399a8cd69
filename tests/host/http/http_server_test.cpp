#include "host/http/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "host/http/file_server.h"
#include "host/http/http_client.h"
#include "host/http/restart_backoff.h"
#include "host/http/upgrade_connection.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

using namespace std::chrono_literals;
using host::Request;
using host::ResponseWriter;
using testhttp::Conn;
using testhttp::Do;

using testhttp::kAuth;
using testhttp::kPlugin;

// A gate a handler waits at until the test opens it.
struct Gate {
  std::promise<void> entered, open;
  std::shared_future<void> opened = open.get_future().share();
};

class TestRoutes : public host::Controller {
 public:
  void RegisterRoutes(host::ServeMux& mux) override {
    mux.HandleFunc("/api/v1/test/Echo", [](ResponseWriter& w, const Request& r) {
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " q=" + r.Query("q") + " body=" + r.body);
    });
    mux.HandleFunc("/api/v1/test/Slow", [this](ResponseWriter& w, const Request&) {
      gate->entered.set_value();
      gate->opened.wait();
      w.Write("slow done");
    });
    mux.HandleFunc("/api/v1/test/Hold", [this](ResponseWriter& w, const Request&) {
      std::unique_lock lock(hold_mu);
      ++held;
      hold_cv.notify_all();
      hold_cv.wait(lock, [this] { return released; });
      w.Write("held");
    });
    mux.HandleFunc("/api/v1/test/Throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
    mux.HandleFunc("/video", [this](ResponseWriter& w, const Request& r) { host::ServeFile(w, r, file); });
    mux.HandleFunc("/named", [](ResponseWriter& w, const Request&) {
      w.Header().Set("X-File-Name", "a.txt\r\nSet-Cookie: x=1");
      w.Header().Set("Bad Name", "v");
    });
    if (with_root) mux.HandleFunc("/", [](ResponseWriter& w, const Request& r) { w.Write("page " + r.path); });
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  int held = 0;
  bool released = false;
  std::filesystem::path file;
  bool with_root = true;
};

// Stands in for the WebSocket hub: refuses without a token, otherwise takes
// the socket and answers on it directly.
class FakeHub : public host::WebSocketHub {
 public:
  void ServeWS(ResponseWriter& w, const Request& r) override {
    if (r.Query("token").empty()) {
      host::HTTPError(w, "Unauthorized", 401);
      return;
    }
    auto conn = w.TakeConnection();
    if (!conn) return;
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\ntarget=" + std::string(conn->request.target());
    int fd = conn->ReleaseSocket();
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
};

class Logs {
 public:
  host::LogFunc Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
          if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shuts the server's listening socket down behind its back, as a failing
// network stack would.
bool KillListeningSocket(std::uint16_t port) {
  DIR* d = opendir("/proc/self/fd");
  bool done = false;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == port) done = ::shutdown(fd, SHUT_RDWR) == 0;
  }
  closedir(d);
  return done;
}

bool Answers(std::uint16_t port) {
  auto r = Do(port, "GET", "/index.html");
  return r && r->status == 200;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  // On a port of the system's choosing unless `port` names one.
  void StartServer(host::HTTPServerOptions opts = {}, host::WebSocketHub* hub = nullptr, std::uint16_t port = 0) {
    opts.port = port;
    opts.io_threads = 2;
    host::HTTPServerDeps deps;
    deps.ws_manager = hub;
    deps.plugin_token = [] { return kPlugin; };
    deps.login_token = [] { return std::string(); };
    deps.routes = {&routes_};
    deps.log = logs_.Sink();
    server_ = std::make_unique<host::HTTPServer>(opts, deps);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().What();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  TestRoutes routes_;
  Logs logs_;
  FakeHub hub_;  // outlives the server, which calls it
  std::unique_ptr<host::HTTPServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HTTPServerTest, RoutesBehindTheTokenCheck) {
  StartServer();
  auto ok = Do(port_, "POST", "/api/v1/test/Echo?q=a%20b", kAuth, "hello");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "POST /api/v1/test/Echo q=a b body=hello");

  auto refused = Do(port_, "POST", "/api/v1/test/Echo", "Origin: http://127.0.0.1:9345\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "Unauthorized: No token provided\n");
  EXPECT_EQ(refused->Header("access-control-allow-origin"), "http://127.0.0.1:9345");
  EXPECT_EQ(refused->Header("content-type"), "text/plain; charset=utf-8");

  // A foreign Host or Origin is turned away before any route or the token
  // check runs.
  auto foreign_origin = Do(port_, "POST", "/api/v1/test/Echo", kAuth + "Origin: https://evil.example\r\n", "hello");
  ASSERT_TRUE(foreign_origin);
  EXPECT_EQ(foreign_origin->status, 403);
  EXPECT_EQ(foreign_origin->body, "Forbidden\n");
  Conn rebound(port_);
  ASSERT_TRUE(rebound.Send("GET /api/v1/test/Echo HTTP/1.1\r\nHost: evil.example:6868\r\n" + kAuth + "\r\n"));
  auto foreign_host = rebound.Read();
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
  EXPECT_EQ(foreign_host->body, "Forbidden\n");

  EXPECT_EQ(Do(port_, "OPTIONS", "/api/v1/test/Echo")->status, 204);
  auto page = Do(port_, "GET", "/API/PING");
  EXPECT_EQ(page->body, "page /API/PING");
  EXPECT_EQ(page->Header("content-type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_EQ(Do(port_, "GET", "/api/pings")->status, 401);

  auto moved = Do(port_, "GET", "//api/v1/test/../test/Echo?q=1");
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("location"), "/api/v1/test/Echo?q=1");
}

TEST_F(HTTPServerTest, KeepAliveAndClose) {
  StartServer();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /a" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "page /a" + std::to_string(i));
    EXPECT_NE(r->Header("connection"), "close");
  }
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());

  Conn old(port_);
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(old.Read()->body, "page /old");
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(HTTPServerTest, BodyLimit) {
  host::HTTPServerOptions opts;
  opts.max_body_bytes = 1024;
  StartServer(opts);
  EXPECT_EQ(Do(port_, "POST", "/api/v1/test/Echo", kAuth, std::string(1024, 'x'))->status, 200);

  Conn big(port_);
  ASSERT_TRUE(big.Send("POST /api/v1/test/Echo HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                       "Content-Length: 1025\r\n\r\n" + std::string(1025, 'x')));
  auto r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(big.ClosedByPeer());

  // A chunked body gives its size only as it goes.
  Conn chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /api/v1/test/Echo HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                           "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
                           "\r\n1\r\nx\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.Read()->status, 413);
}

// The door answers on the head: a refused request's body is never waited
// for, while an admitted one's still is.
TEST_F(HTTPServerTest, TheDoorAnswersBeforeTheBody) {
  StartServer();
  const std::string own = "Host: localhost:" + std::to_string(port_) + "\r\n";
  const std::string cases[] = {
      "Host: localhost\r\nOrigin: https://evil.example\r\n",
      "Host: localhost:1\r\n",
      "Host: localhost\r\nHost: localhost\r\n",
  };
  for (const auto& headers : cases) {
    Conn c(port_);
    ASSERT_TRUE(c.Send("POST /api/v1/test/Echo HTTP/1.1\r\n" + headers + kAuth + "Content-Length: 10485760\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << headers;
    EXPECT_EQ(r->status, headers.find("Host: localhost\r\nHost") == 0 ? 400 : 403) << headers;
    EXPECT_TRUE(c.ClosedByPeer()) << headers;
  }
  Conn admitted(port_);
  ASSERT_TRUE(admitted.Send("POST /api/v1/test/Echo HTTP/1.1\r\n" + own + kAuth + "Content-Length: 5\r\n\r\nhe"));
  EXPECT_FALSE(admitted.ClosedByPeer(300));
  ASSERT_TRUE(admitted.Send("llo"));
  auto r = admitted.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /api/v1/test/Echo q= body=hello");
}

// The token is read from the head too: a caller without it never gets its
// body read nor a "100 Continue", and a route that needs no token takes
// only a small body.
TEST_F(HTTPServerTest, TheTokenIsCheckedBeforeTheBody) {
  host::HTTPServerOptions opts;
  opts.max_open_body_bytes = 1024;
  StartServer(opts);
  struct Case {
    std::string what, path, headers;
    int status;
  } cases[] = {
      {"no token", "/api/v1/test/Echo", "", 401},
      {"a wrong token", "/api/v1/test/Echo", "Authorization: Bearer ffffffffffffffffffffffffffffffff\r\n", 401},
      {"no token, asking to continue", "/api/v1/test/Echo", "Expect: 100-continue\r\n", 401},
      {"a token-free route, past its small limit", "/api/v1/auth/GetCaptcha", "", 413},
      {"a page, past the same limit", "/index.html", "", 413},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers +
                          "Content-Length: 10485760\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.what;
  }
  // A token holder asking to continue is told to, and sends its body.
  Conn holder(port_);
  ASSERT_TRUE(holder.Send("POST /api/v1/test/Echo HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                          "Expect: 100-continue\r\nContent-Length: 2000\r\n\r\n"));
  auto go_on = holder.Read();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(holder.Send(std::string(2000, 'x')));
  auto served = holder.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "POST /api/v1/test/Echo q= body=" + std::string(2000, 'x'));
}

// A full listener makes room by closing its oldest connections that wait
// for a request, callers not known as the user's first; the user's own
// calls are served at once. When every slot is busy, a newcomer is told
// 503, with the CORS header the UI needs to read it.
TEST_F(HTTPServerTest, PastTheConnectionCapWaitingConnectionsMakeRoom) {
  host::HTTPServerOptions opts;
  opts.max_connections = 4;
  StartServer(opts);
  // The user's kept-alive connection, then strangers' slow heads.
  Conn users(port_);
  ASSERT_TRUE(users.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n"));
  ASSERT_TRUE(users.Read());
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /x HTTP/1.1\r\n"));
  }
  // Each newcomer past three of the four slots makes room.
  for (int i = 0; i < 2; ++i) {
    auto r = Do(port_, "GET", "/api/v1/test/Echo", kAuth);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_TRUE(slow[static_cast<std::size_t>(i)]->ClosedByPeer(2000)) << "the oldest stranger goes first: " << i;
  }
  EXPECT_TRUE(logs_.WaitFor("closing the oldest waiting ones to make room"));
  // With no stranger left waiting, the user's idle connection goes last.
  EXPECT_FALSE(users.ClosedByPeer(100));

  // Every slot busy in a route: nothing to close, so the newcomer is refused.
  // One at a time: a connection whose head is not read yet still waits.
  std::vector<std::future<std::optional<testhttp::Reply>>> busy;
  for (int i = 1; i <= 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return Do(port_, "GET", "/api/v1/test/Hold", kAuth); }));
    std::unique_lock lock(routes_.hold_mu);
    ASSERT_TRUE(routes_.hold_cv.wait_for(lock, 5s, [&] { return routes_.held == i; })) << i;
  }
  auto refused = Do(port_, "POST", "/api/v1/test/Echo", kAuth + "Origin: http://127.0.0.1:9345\r\n", "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable: too many connections\n");
  EXPECT_EQ(refused->Header("access-control-allow-origin"), "http://127.0.0.1:9345");
  EXPECT_TRUE(logs_.WaitFor("http: 4 connections on 127.0.0.1:"));
  {
    std::lock_guard lock(routes_.hold_mu);
    routes_.released = true;
  }
  routes_.hold_cv.notify_all();
  for (auto& f : busy) EXPECT_EQ(f.get()->body, "held");
  EXPECT_EQ(Do(port_, "GET", "/api/v1/test/Echo", kAuth)->status, 200);
}

// Bodies held at once are bounded per listener: one that doesn't fit is
// refused before it is read, and room comes back as requests end.
TEST_F(HTTPServerTest, BodiesInFlightShareOneBudget) {
  host::HTTPServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_body_bytes_in_flight = 2048;
  StartServer(opts);
  const std::string head = "POST /api/v1/test/Echo HTTP/1.1\r\nHost: localhost\r\n" + kAuth;
  Conn first(port_), second(port_);
  ASSERT_TRUE(first.Send(head + "Content-Length: 1024\r\n\r\nab"));
  ASSERT_TRUE(second.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));  // counts as its whole limit
  EXPECT_FALSE(first.ClosedByPeer(200));

  Conn third(port_);
  ASSERT_TRUE(third.Send(head + "Content-Length: 1\r\n\r\nz"));
  auto refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(logs_.WaitFor("http: request bodies on 127.0.0.1:"));
  // Bodiless requests need no room.
  EXPECT_EQ(Do(port_, "GET", "/api/v1/test/Echo", kAuth)->status, 200);

  ASSERT_TRUE(first.Send(std::string(1022, 'x')));
  auto done = first.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  auto again = Do(port_, "POST", "/api/v1/test/Echo", kAuth, "z");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "POST /api/v1/test/Echo q= body=z");
}

TEST_F(HTTPServerTest, WebSocketPathWithoutHubIsAnUnknownPath) {
  routes_.with_root = false;
  StartServer();
  auto r = Do(port_, "GET", "/ws?token=x", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST_F(HTTPServerTest, WebSocketPathGoesToTheHub) {
  StartServer({}, &hub_);
  EXPECT_EQ(Do(port_, "GET", "/ws")->status, 401);  // no bearer needed, the hub decides

  Conn c(port_);
  ASSERT_TRUE(c.Send(
      "GET /ws?token=t&name=p HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 101 Switching Protocols\r\n\r\ntarget=/ws?token=t&name=p");
}

TEST_F(HTTPServerTest, FileBodiesOverTheWire) {
  testsupport::TempDir dir;
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  routes_.file = dir / "a.webm";
  ASSERT_TRUE(utils::WriteFile(routes_.file, data));
  StartServer();

  auto part = Do(port_, "GET", "/video", "Range: bytes=100-199\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(100, 100));
  EXPECT_EQ(part->Header("content-type"), "video/webm");

  auto head = Do(port_, "HEAD", "/video");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "1000");
}

TEST_F(HTTPServerTest, HeaderValuesCannotAddFields) {
  StartServer();
  auto r = Do(port_, "GET", "/named");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("x-file-name"), "a.txt  Set-Cookie: x=1");
  EXPECT_FALSE(r->Has("set-cookie"));
  EXPECT_FALSE(r->Has("bad name"));
}

TEST_F(HTTPServerTest, HandlerFailureAnswers500AndServerGoesOn) {
  StartServer();
  EXPECT_EQ(Do(port_, "GET", "/api/v1/test/Throw", kAuth)->status, 500);
  EXPECT_TRUE(Answers(port_));
}

TEST_F(HTTPServerTest, PortInUse) {
  StartServer();
  host::HTTPServerOptions opts;
  opts.port = port_;
  host::HTTPServerDeps deps;
  deps.log = logs_.Sink();
  host::HTTPServer second(opts, deps);
  auto r = second.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to create listener: listen on :" + std::to_string(port_) + ": bind: Address already in use");
}

TEST_F(HTTPServerTest, DuplicateRouteRefusesToStart) {
  TestRoutes again;
  host::HTTPServerDeps deps;
  deps.routes = {&routes_, &again};
  deps.log = logs_.Sink();
  host::HTTPServer s(host::HTTPServerOptions{.port = 0}, deps);
  auto r = s.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "register routes: path /api/v1/test/Echo registered twice");
}

TEST_F(HTTPServerTest, GracefulStopLetsRequestsFinish) {
  StartServer();
  Conn idle(port_);
  ASSERT_TRUE(idle.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  auto slow = std::async(std::launch::async, [&] { return Do(port_, "GET", "/api/v1/test/Slow", kAuth); });
  routes_.gate->entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(); });
  EXPECT_TRUE(idle.ClosedByPeer());  // idle connections go at once
  routes_.gate->open.set_value();

  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("connection"), "close");
  auto s = stopped.get();
  EXPECT_TRUE(s) << s.error().What();
  EXPECT_FALSE(Conn(port_).ok());
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] ✅ Server stopped"));
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] Server shut down normally"));
}

// Routes run on the I/O threads; more slow ones than there are threads
// must not stop the server from answering the rest.
TEST_F(HTTPServerTest, SlowRoutesOnEveryThreadHoldUpNoOne) {
  StartServer();  // two I/O threads
  std::vector<std::future<std::optional<testhttp::Reply>>> slow;
  for (int i = 0; i < 5; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return Do(port_, "GET", "/api/v1/test/Hold", kAuth); }));
  {
    std::unique_lock lock(routes_.hold_mu);
    ASSERT_TRUE(routes_.hold_cv.wait_for(lock, 5s, [&] { return routes_.held == 5; }));
  }
  auto quick = Do(port_, "GET", "/api/v1/test/Echo?q=1", kAuth);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "GET /api/v1/test/Echo q=1 body=");
  {
    std::lock_guard lock(routes_.hold_mu);
    routes_.released = true;
  }
  routes_.hold_cv.notify_all();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
}

// Connections that keep the server waiting are closed once their time is
// up: silent ones, half-sent requests, and kept-alive ones left idle.
TEST_F(HTTPServerTest, TimeLimitsCloseConnections) {
  host::HTTPServerOptions opts;
  opts.read_timeout = 300ms;
  opts.idle_timeout = 600ms;
  StartServer(opts);
  Conn silent(port_), partial(port_), idle(port_);
  ASSERT_TRUE(partial.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n"));
  ASSERT_TRUE(idle.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByPeer(3000));
  EXPECT_TRUE(partial.ClosedByPeer(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(idle.ClosedByPeer(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  // A connection that keeps asking within the limits stays open.
  Conn busy(port_);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(busy.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(busy.Read()) << i;
    std::this_thread::sleep_for(200ms);
  }
}

// The write limit covers writing the answer, not the handler's work: an AI
// turn that answers after longer than the limit is still delivered.
TEST_F(HTTPServerTest, ASlowHandlerStillDeliversItsAnswer) {
  host::HTTPServerOptions opts;
  opts.write_timeout = 200ms;
  opts.read_timeout = 200ms;
  StartServer(opts);
  auto slow = std::async(std::launch::async, [&] { return Do(port_, "GET", "/api/v1/test/Slow", kAuth); });
  routes_.gate->entered.get_future().wait();
  std::this_thread::sleep_for(700ms);
  routes_.gate->open.set_value();
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HTTPServerTest, StopPastTheDeadlineFails) {
  host::HTTPServerOptions opts;
  opts.shutdown_timeout = 200ms;
  StartServer(opts);
  auto slow = std::async(std::launch::async, [&] { return Do(port_, "GET", "/api/v1/test/Slow", kAuth); });
  routes_.gate->entered.get_future().wait();
  auto s = server_->Stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "failed to stop server: context deadline exceeded");
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] ❌ Graceful shutdown failed: context deadline exceeded"));
  routes_.gate->open.set_value();
  EXPECT_FALSE(slow.get());  // its connection was closed under it
}

TEST_F(HTTPServerTest, RestartsAfterListenerDies) {
  StartServer();
  ASSERT_TRUE(KillListeningSocket(port_));
  ASSERT_TRUE(logs_.WaitFor("[HTTPServer] ❌ Server exited unexpectedly: accept tcp 127.0.0.1:"));
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] Restart stats: restart #1"));
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] Auto-restarting in 1s..."));
  for (int i = 0; i < 300 && server_->RestartCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->RestartCount(), 2);
  EXPECT_TRUE(server_->Running());
  EXPECT_TRUE(Answers(port_));
}

// On a port of its own, as the fixed ones are, a restart listens again on
// the same socket: no other socket can take the port in between.
TEST_F(HTTPServerTest, ARestartKeepsItsPortsSocket) {
  std::uint16_t port;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(probe);
  }
  StartServer({}, nullptr, port);
  ASSERT_TRUE(KillListeningSocket(port_));
  ASSERT_TRUE(logs_.WaitFor("[HTTPServer] Auto-restarting in 1s..."));
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port was free before the restart";
  ::close(other);
  for (int i = 0; i < 300 && server_->RestartCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->RestartCount(), 2);
  EXPECT_TRUE(Answers(port_));
}

TEST_F(HTTPServerTest, RelistenFailureDoublesTheWait) {
  StartServer();
  ASSERT_TRUE(KillListeningSocket(port_));
  ASSERT_TRUE(logs_.WaitFor("Auto-restarting in 1s..."));
  // Take the port while the server waits.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = false;
  for (int i = 0; i < 80 && !bound; ++i) {
    bound = ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(blocker, 1) == 0;
    if (!bound) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(bound);
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] Failed to recreate listener: listen on :"));
  EXPECT_TRUE(logs_.WaitFor("[HTTPServer] Auto-restarting in 2s..."));
  EXPECT_EQ(server_->RestartCount(), 1);
  ::close(blocker);
  for (int i = 0; i < 400 && server_->RestartCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->RestartCount(), 2);
  EXPECT_TRUE(Answers(port_));
}

TEST_F(HTTPServerTest, StopWhileWaitingToRestartLeavesNothingListening) {
  StartServer();
  ASSERT_TRUE(KillListeningSocket(port_));
  ASSERT_TRUE(logs_.WaitFor("Auto-restarting in 1s..."));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 900ms);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(Conn(port_).ok());
  EXPECT_EQ(server_->RestartCount(), 1);
}

TEST(RestartBackoff, DoublesToThirtySecondsAndResets) {
  host::RestartBackoff b;
  std::vector<long> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(static_cast<long>(b.Current().count()));
    b.Grow();
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  b.Reset();
  EXPECT_EQ(b.Current(), 1s);
}

}  // namespace
