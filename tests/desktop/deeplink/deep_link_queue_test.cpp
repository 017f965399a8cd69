// Any local process may post deep links; a flood of them must not cost the
// user a sign-in link.
#include "desktop/deeplink/deep_link_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace desktop {
namespace {

std::vector<std::string> Drain(DeepLinkQueue& q) {
  std::vector<std::string> out;
  while (auto next = q.Next()) out.push_back(*next);
  return out;
}

TEST(DeepLinkQueue, AFloodOfLinksNeverCostsTheNewestSignInLink) {
  DeepLinkQueue q(16);
  int dropped = 0, drains = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool sign_in = i == 700 || i == 1000;
    auto pushed =
        q.Push(sign_in ? "velkhub://token/t" + std::to_string(i) : "velkhub://market/t/" + std::to_string(i), sign_in);
    dropped += pushed.dropped.has_value();
    drains += pushed.start_drain;
  }
  EXPECT_EQ(drains, 1) << "one drain for a queue nobody emptied";
  // 16 others, and of the two sign-in links the newer.
  EXPECT_EQ(dropped, 2000 - 17);
  auto links = Drain(q);
  ASSERT_EQ(links.size(), 17u);
  EXPECT_EQ(links[0], "velkhub://market/t/0");
  EXPECT_EQ(links[16], "velkhub://token/t1000");

  // Drained, the next link starts a new drain, and room is back.
  auto again = q.Push("velkhub://market/t/x", false);
  EXPECT_TRUE(again.start_drain);
  EXPECT_FALSE(again.dropped);
  EXPECT_FALSE(q.Push("velkhub://token/late", true).start_drain);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"velkhub://market/t/x", "velkhub://token/late"}));
}

}  // namespace
}  // namespace desktop
