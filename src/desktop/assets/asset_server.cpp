/*
 * Answers GET and HEAD requests from an embedded file tree, over a loopback listener served by a
 * thread of its own. ServeHTTP maps the request path to a file, a folder's index, a listing or a
 * redirect, and ServeBytes adds the content type, the page policy and the byte range. Start builds
 * engine, listener and thread as locals and stores them only when all three exist. Stop moves them
 * out under the same mutex, then closes, joins and drains in that order.
 */
#include "desktop/assets/asset_server.h"

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "host/http/file_server.h"
#include "host/http/local_door.h"
#include "host/http/serve_mux.h"
#include "host/http/server_engine.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/mime.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace desktop {

namespace {

constexpr std::string_view kIndex = "index.html";

// Works in a single pass, so the ampersand of an entity it has just added is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return utils::PercentEncode(s); }

// Callers pass relative locations, which the browser resolves against the address it asked for.
void Redirect(host::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

void ServeBytes(host::ResponseWriter& w, const host::Request& r, std::string_view name, std::string_view data,
                const std::string& policy) {
  auto dot = name.rfind('.');
  // The extension keeps its dot: "app.js" is looked up as ".js". A name without a dot, or with an
  // extension that yields no type, is judged by its first 512 bytes; substr copes with shorter
  // data.
  std::string type = dot == std::string_view::npos ? "" : utils::MimeTypeByExtension(name.substr(dot));
  if (type.empty()) type = utils::DetectContentType(data.substr(0, 512));
  w.Header().Set("Content-Type", type);
  if (type.starts_with("text/html")) w.Header().Set("Content-Security-Policy", policy);
  // The range starts out as the whole file, and ApplyByteRange may narrow it. When that returns
  // false, nothing more is sent from here.
  std::uint64_t start = 0, len = data.size();
  if (!ApplyByteRange(w, r, data.size(), 0, start, len)) return;
  // Embedded files live as long as the program: every answer sends them
  // from there.
  w.SendShared({nullptr, data.substr(start, len)});
}

// How long a page request waits for the terminal server to pick its port
// when the window asks for the UI during start-up.
constexpr auto kTerminalPortWait = std::chrono::seconds(2);

}  // namespace

std::string UIContentSecurityPolicy(std::uint16_t terminal_port) {
  // The program's literal address only: "localhost" may reach ::1 first,
  // where another account could listen.
  const std::string api = "http://127.0.0.1:6868";
  std::string connect = "'self' " + api + " ws://127.0.0.1:6868 http://127.0.0.1:9345";
  if (terminal_port != 0) {
    const std::string port = std::to_string(terminal_port);
    connect += " http://127.0.0.1:" + port + " ws://127.0.0.1:" + port;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https: " +
         api +
         " http://127.0.0.1:9345; "
         "media-src 'self' blob: " +
         api + "; font-src 'self' data:; connect-src " + connect + "; frame-src 'self' " + api +
         "; object-src 'none'; base-uri 'self'; form-action 'self'";
}

void AssetServer::SetTerminalPortSource(TerminalPortSource source) { terminal_port_ = std::move(source); }

// Asks the source for the port every 50 ms until it is not 0 or two seconds have passed. The port
// is asked for before the clock is looked at, so a terminal server already listening costs no
// wait. At the deadline the policy is built with port 0, and since nothing is remembered, the next
// page asks again.
std::string AssetServer::PagePolicy() const {
  std::uint16_t port = 0;
  if (terminal_port_) {
    const auto deadline = std::chrono::steady_clock::now() + kTerminalPortWait;
    while ((port = terminal_port_()) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return UIContentSecurityPolicy(port);
}

utils::Result<std::unique_ptr<AssetServer>> NewAssetServer(const embed::FileTree& embedded) {
  auto sub = embedded.Sub("frontend/dist");
  if (!sub) return utils::Fail(utils::Errorf("create frontend asset sub-fs: %w", sub.error()));
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(*sub)));
}

AssetServer::AssetServer(embed::FileTree files) : files_(std::move(files)) {}

// The serving thread must be joined before the members go: destroying a joinable std::thread ends
// the process, and the engine's handler holds a pointer to this object.
AssetServer::~AssetServer() { (void)Stop(); }

// The rules of an ordinary static file server: "/" and folders answer
// their index.html, a request for index.html itself is sent to its folder,
// folders without one are listed. There is no fallback to index.html for
// other paths: the UI routes through the address's fragment.
void AssetServer::ServeHTTP(host::ResponseWriter& w, const host::Request& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    HTTPError(w, "405 method not allowed", 405);
    return;
  }
  // Two forms of the path are kept. `url` still shows whether the client wrote a trailing slash,
  // which decides the redirects below; `rel` has neither a leading nor a trailing slash, as the
  // file tree's key, and is empty for the root.
  std::string url = r.path.empty() || r.path.front() != '/' ? "/" + r.path : r.path;
  std::string clean = host::CleanPath(url);
  std::string rel = clean.substr(1);
  if (!rel.empty() && rel.back() == '/') rel.pop_back();

  // Tested before the tree is consulted, so it holds for any folder: "/docs/index.html" is sent to
  // "/docs/".
  if (url.ends_with("/index.html")) {
    Redirect(w, "./");
    return;
  }
  if (files_.IsDir(rel)) {
    // Without the final slash, the browser would resolve the page's relative links against the
    // parent folder. "/docs" is redirected to "docs/", which it reads as "/docs/".
    if (!url.ends_with('/')) {
      auto slash = url.rfind('/');
      Redirect(w, url.substr(slash + 1) + "/");
      return;
    }
    std::string index = rel.empty() ? std::string(kIndex) : rel + "/" + std::string(kIndex);
    if (auto data = files_.ReadFile(index)) {
      ServeBytes(w, r, kIndex, *data, PagePolicy());
      return;
    }
    auto entries = files_.ReadDir(rel);
    if (!entries) {
      HTTPError(w, "Error reading directory", 500);
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
      std::string name = e.is_dir ? e.name + "/" : e.name;
      // The link is percent-encoded and the visible name HTML-escaped, as each lands in a
      // different context. The folder's slash is added after the encoding, so it stays a plain
      // slash.
      body += "<a href=\"" + PathEscape(e.name) + (e.is_dir ? "/" : "") + "\">" + HtmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
    return;
  }
  auto data = files_.ReadFile(rel);
  if (!data) {
    HTTPError(w, "404 page not found", 404);
    return;
  }
  // A file is not a folder: "/js/app.js/" is redirected to "../app.js", which resolves to
  // "/js/app.js".
  if (url.ends_with('/')) {
    auto slash = rel.rfind('/');
    Redirect(w, "../" + rel.substr(slash == std::string::npos ? 0 : slash + 1));
    return;
  }
  auto slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // PagePolicy may wait for the terminal port, so scripts, styles and images do not call it.
  ServeBytes(w, r, name, *data, name.ends_with(".html") ? PagePolicy() : std::string());
}

utils::Result<void> AssetServer::Start(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // A stored engine is the mark of a running server. The lock is held to the end, so two calls at
  // once cannot both build one.
  if (engine_) return {};
  host::EngineOptions opts;
  opts.thread_name = "assets";
  opts.io_threads = 2;
  // GET and HEAD only: no caller has a body to send here.
  opts.max_body_bytes = 0;
  opts.admit = [](host::ResponseWriter& w, const host::Request& r) {
    return AdmitLocal(w, r, host::OriginRule::kAssets);
  };
  // The UI's own loads: a page of its own, or what the browser marks as
  // the user's own navigation.
  opts.trusted = [](const host::Request& r) {
    const std::string site = r.Header("Sec-Fetch-Site");
    return host::IsOwnOrigin(r.Header("Origin")) || site == "same-origin" || site == "none";
  };
  auto engine = std::make_unique<host::ServerEngine>(
      opts, [this](host::ResponseWriter& w, const host::Request& r) { ServeHTTP(w, r); },
      [](const std::string& line) { utils::Log(line); });
  auto listener = engine->ListenLoopback(port);
  if (!listener) return std::unexpected(listener.error());
  // The thread borrows the engine by raw pointer but shares ownership of the listener. The engine
  // must therefore outlive the thread, which Stop ensures by joining before it lets the engine go.
  auto serve = utils::StartThread("assets-serve", [engine = engine.get(), l = *listener] {
    utils::Error err = engine->Serve(*l);
    // Stop closes the listener first, so one still open here means that serving ended by itself.
    if (l->IsOpen()) utils::Logf("[AssetServer] serve error: %v", err);
  });
  if (!serve) {
    (*listener)->Close();
    return utils::Fail(utils::Errorf("serve assets: %w", serve.error()));
  }
  listener_ = *listener;
  engine_ = std::move(engine);
  serve_ = std::move(*serve);
  return {};
}

utils::Result<void> AssetServer::Stop(std::chrono::milliseconds drain) {
  std::unique_ptr<host::ServerEngine> engine;
  std::shared_ptr<host::Listener> listener;
  std::thread serve;
  {
    // Only the hand-over happens under the lock, so Port and HeldTwin are not held up by the
    // drain. The moves leave the members empty: a second Stop finds no engine and returns at once,
    // and Start can run again.
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
    listener = std::move(listener_);
    serve = std::move(serve_);
  }
  if (!engine) return {};
  // The listener is closed before the join, since the thread ends only when Serve returns.
  // Shutdown comes last and gives requests in progress their time.
  listener->Close();
  if (serve.joinable()) serve.join();
  if (auto r = engine->Shutdown(drain); !r) return utils::Fail(utils::Errorf("shutdown asset server: %w", r.error()));
  return {};
}

std::uint16_t AssetServer::Port() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->Port() : 0;
}

std::optional<host::HeldPort> AssetServer::HeldTwin() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->HeldTwin() : std::nullopt;
}

}  // namespace desktop
