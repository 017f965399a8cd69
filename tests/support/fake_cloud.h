// A stand-in for the cloud service on loopback, shared by every test that
// talks to the cloud: component tests point a client at BaseURL(), and
// whole-program tests write BaseURL() into config.json's "server_url".
//
// It answers from a route table of (method, path) -> handler, where paths
// are those under the base URL ("/login", "/user/me"). Adding a path is one
// line in DefaultRoutes() (or a Handle() call in a test):
//
//   Handle("GET", "/articles", [](const CloudRequest&) { return CloudReply::Ok(Json::array()); });
//
// Any path can be told to fail (a status), answer 401, answer garbage (an
// HTML page) or wait first; every request is recorded for assertions.
// The account paths keep a small account store: a registered e-mail and
// password give a token, and paths that need a signed-in user accept only
// tokens it has issued (others get 401). The market paths serve a small
// market: published tasks (by cloud task id) and shared workflows (by id);
// shares made through the fake join it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace testsupport {

struct CloudRequest {
  std::string method;
  std::string path;                                          // below the base URL, without the query
  std::string query;                                         // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  std::string Header(const std::string& name) const;  // "" when absent
  // The token after "Bearer ", "" without one.
  std::string Bearer() const;
  // The body as JSON; null when it is not JSON.
  utils::Json JsonBody() const;
};

struct CloudReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;

  // {"success":true,"data":<data>}
  static CloudReply Ok(const utils::Json& data);
  // {"success":true}
  static CloudReply Done();
  // {"success":false,"error":<error>} with status 200: the cloud refuses.
  static CloudReply Refuse(const std::string& error);
  // Any status with a body as given.
  static CloudReply Status(int status, std::string body = "", std::string content_type = "application/json");
  // The status line and headers promise `body` whole, but the connection
  // closes after its first `sent` bytes.
  static CloudReply BrokenOff(int status, std::string body, std::size_t sent);

  std::size_t cut_after = std::string::npos;
};

using CloudHandler = std::function<CloudReply(const CloudRequest&)>;

// A requirement the fake's requirements desk holds. An attachment that
// arrives is opened as a zip; its entry names are kept in archive order.
struct FakeRequirement {
  uint64_t id = 0;
  std::string owner;  // the e-mail of the user who posted it
  std::string title, description, task_definition, config_schema, email;
  std::string attachment_name, attachment;
  std::vector<std::string> attachment_entries;
  std::vector<utils::Json> comments;  // the bodies posted
  utils::Json review;                 // the last body posted, null without
  // What GET /developer/requirements/<id>/attachment answers; unset: the
  // uploaded attachment as application/zip, else 404.
  std::optional<std::pair<std::string, std::string>> download;  // content type, body
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at a free port with the default routes.
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/api", as the program's base URL.
  std::string BaseURL() const;

  // Adds or replaces a route; method "*" matches any method. A path
  // element "{id}" matches any number ("/requirements/{id}").
  void Handle(const std::string& method, const std::string& path, CloudHandler handler);

  // Faults per path (any method), until ClearFaults; the path "*" stands
  // for every path without a fault of its own. A fault's reply replaces
  // the route's answer; its delay comes first.
  void FailPath(const std::string& path, int status = 500, std::string body = "internal error");
  void UnauthorizedPath(const std::string& path);
  void GarbagePath(const std::string& path);  // 200 with an HTML page
  void DelayPath(const std::string& path, std::chrono::milliseconds delay);
  void ClearFaults();

  // What arrived, oldest first; with a path, only that path's requests.
  std::vector<CloudRequest> Requests(const std::string& path = "") const;
  std::size_t Count(const std::string& path) const { return Requests(path).size(); }
  // Waits until `path` has received at least `count` requests.
  bool WaitFor(const std::string& path, std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void ClearRequests();

  // The account store: AddAccount registers a user; IssueToken gives a
  // token that the signed-in paths accept.
  void AddAccount(const std::string& email, const std::string& password);
  std::string IssueToken(const std::string& email);
  bool IsValidToken(const std::string& token) const;
  // Every token issued so far stops working, as expired ones do.
  void RevokeTokens();
  // An article of GET /articles, as the cloud sends it ("id", "title", ...).
  void AddArticle(const utils::Json& article);

  // The requirements desk: what was posted, and what a requirement's
  // attachment download answers. AddRequirement returns the new id.
  std::vector<FakeRequirement> Requirements() const;
  uint64_t AddRequirement(FakeRequirement r);
  void SetRequirementDownload(uint64_t id, std::string content_type, std::string body);
  void SetUnreadCount(int64_t count);
  // The market. A task is its download detail ("task_id", "title",
  // "task_data", ...; "status" "approved" unless given); a workflow is its
  // download package ({"workflow": {...}, "privateTasks": [...]}).
  void PublishTask(const utils::Json& detail);
  void PublishWorkflow(const std::string& id, const utils::Json& package);
  std::optional<utils::Json> MarketTask(const std::string& id) const;
  std::optional<utils::Json> SharedWorkflow(const std::string& id) const;

 private:
  struct Fault {
    std::chrono::milliseconds delay{0};
    std::optional<CloudReply> reply;
  };
  struct Conn;

  void DefaultRoutes();
  void RequirementRoutes();
  // The handler of a path with "{id}" elements, and the ids it matched.
  CloudHandler MatchPattern(const std::string& method, const std::string& path) const;
  void MarketRoutes();
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  CloudReply Answer(const CloudRequest& req);
  // The signed-in user's e-mail, or nothing for a missing or unknown token.
  std::optional<std::string> User(const CloudRequest& req) const;
  // Waits `d`, or less when the fake stops.
  void Wait(std::chrono::milliseconds d);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, CloudHandler> routes_;
  std::map<std::string, Fault> faults_;
  std::vector<CloudRequest> requests_;
  std::map<std::string, std::string> accounts_;  // e-mail -> password
  std::map<std::string, std::string> tokens_;    // token -> e-mail
  int next_token_ = 1;
  std::vector<FakeRequirement> requirements_;
  int64_t unread_count_ = 0;
  utils::Json articles_ = utils::Json::array();
  std::map<std::string, utils::Json> market_tasks_;      // cloud task id -> detail
  std::map<std::string, utils::Json> market_workflows_;  // workflow id -> package
  int next_share_ = 1;
};

}  // namespace testsupport
