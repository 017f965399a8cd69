/*
 * Answers HTTP on a loopback port from one background thread, with the status and body given at
 * construction, and records what arrived. Serve takes one connection at a time and one request
 * from each, so clients queue behind each other. The mutex guards the record between that thread
 * and Requests, which returns a copy.
 */
#include "notify/webhook_fake.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace notifytest {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct WebhookFake::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

WebhookFake::WebhookFake(int status, std::string body)
    : status_(status), body_(std::move(body)), impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port; the real number is known only after bind.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

WebhookFake::~WebhookFake() {
  // Serve blocks in accept, so the flag is set first and a throwaway connection then wakes it to
  // see the flag.
  stop_ = true;
  boost::system::error_code ec;
  net::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::string WebhookFake::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WebhookFake::Serve() {
  while (!stop_) {
    tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec || stop_) return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) continue;
    {
      // Recorded before the reply goes out: a client holding its response will find its request in
      // Requests.
      std::lock_guard lock(mu_);
      requests_.push_back({std::string(req.method_string()), std::string(req.target()),
                           std::string(req[http::field::content_type]), req.body()});
    }
    http::response<http::string_body> resp{static_cast<http::status>(status_), 11};
    resp.set(http::field::content_type, "application/json");
    resp.keep_alive(false);
    resp.body() = body_;
    // Sets Content-Length from the body, so it must follow the assignment.
    resp.prepare_payload();
    http::write(sock, resp, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::vector<WebhookRequest> WebhookFake::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace notifytest
