// The fake cloud as a process of its own, for tests that are not C++ (the
// browser tests):
//
//   fake_cloud_server [seed.json]
//
// It listens on loopback with the default routes, prints its base URL on
// one line and ends when its standard input closes, so it never outlives
// the test that started it. The seed holds what the test needs up front:
//
//   {"accounts": [{"email": "...", "password": "..."}],
//    "tasks": [<a market task's download detail>, ...],
//    "articles": [<an article as GET /articles lists it>, ...],
//    "requirements": [{"owner", "title", "description", "email" (the
//                      assigned developer), "task_definition",
//                      "download": {"content_type", "body"}}, ...]}
//
// Lines on standard input change it while it runs: "revoke-tokens" makes
// every issued token stop working, as expired ones do; "unread-count N"
// sets the requirements' unread count.
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_cloud.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace {

bool Seed(testsupport::FakeCloud& cloud, const char* file) {
  auto text = utils::ReadFile(file);
  if (!text) {
    std::cerr << "fake_cloud_server: cannot read " << file << ": " << text.error().What() << "\n";
    return false;
  }
  auto seed = utils::ParseJson(*text);
  if (!seed || !seed->is_object()) {
    std::cerr << "fake_cloud_server: " << file << " holds no JSON object\n";
    return false;
  }
  for (const auto& a : seed->value("accounts", utils::Json::array()))
    cloud.AddAccount(a.value("email", ""), a.value("password", ""));
  for (const auto& t : seed->value("tasks", utils::Json::array())) cloud.PublishTask(t);
  for (const auto& a : seed->value("articles", utils::Json::array())) cloud.AddArticle(a);
  for (const auto& r : seed->value("requirements", utils::Json::array())) {
    testsupport::FakeRequirement q;
    q.owner = r.value("owner", "");
    q.title = r.value("title", "");
    q.description = r.value("description", "");
    q.email = r.value("email", "");
    q.task_definition = r.value("task_definition", "");
    const uint64_t id = cloud.AddRequirement(q);
    if (r.contains("download") && r["download"].is_object())
      cloud.SetRequirementDownload(id, r["download"].value("content_type", "application/json"),
                                   r["download"].value("body", ""));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::FakeCloud cloud;
  if (argc > 1 && !Seed(cloud, argv[1])) return 2;
  std::cout << cloud.BaseURL() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "revoke-tokens")
      cloud.RevokeTokens();
    else if (line.starts_with("unread-count "))
      cloud.SetUnreadCount(std::atoll(line.c_str() + 13));
  }
  return 0;
}
