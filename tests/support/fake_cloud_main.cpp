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
//    "tasks": [<a market task's download detail>, ...]}
#include <iostream>
#include <limits>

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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::FakeCloud cloud;
  if (argc > 1 && !Seed(cloud, argv[1])) return 2;
  std::cout << cloud.BaseURL() << std::endl;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}
