#include "desktop/bridge/window_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A burst of reports wakes the window's thread once and can't grow past the
// bound: the oldest progress events give way, other events are kept while
// any progress can go, and the order of what is kept stays.
TEST(WindowEventQueueTest, ABurstIsBoundedAndWakesOnce) {
  desktop::WindowEventQueue q(4, 0);
  EXPECT_TRUE(q.Push("step-update", "p1"));
  EXPECT_FALSE(q.Push("clients-updated", "c1"));  // a wake-up is already pending
  EXPECT_FALSE(q.Push("step-update", "p2"));
  EXPECT_FALSE(q.Push("step-update", "p3"));
  EXPECT_FALSE(q.Push("record-processing", "r1"));  // full: p1 goes
  EXPECT_FALSE(q.Push("auth-required", "a1"));      // p2 goes
  EXPECT_EQ(q.Take(), (std::vector<std::string>{"c1", "p3", "r1", "a1"}));
  EXPECT_EQ(q.Dropped(), 2u);

  // Without progress to drop, the new event is the one dropped.
  for (const char* s : {"x1", "x2", "x3", "x4"}) q.Push("other", s);
  q.Push("other", "x5");
  EXPECT_EQ(q.Take(), (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
  EXPECT_EQ(q.Dropped(), 3u);
  EXPECT_TRUE(q.Push("step-update", "next"));  // after a Take the next push wakes again
}

TEST(WindowEventQueueTest, BytesAreBoundedToo) {
  desktop::WindowEventQueue q(100, 10);
  q.Push("step-update", std::string(8, 'a'));
  q.Push("step-update", std::string(8, 'b'));  // the first gives way
  q.Push("other", std::string(50, 'c'));       // alone it may exceed the bound
  EXPECT_EQ(q.Take(), (std::vector<std::string>{std::string(50, 'c')}));
}

}  // namespace
