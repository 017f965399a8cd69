/*
 * Keeps each context as a node that owns a pointer to its parent's node, so a child keeps its
 * ancestors alive while a parent knows nothing of its children. Cancel sets a flag on one node,
 * and descendants find it by walking up the chain when asked. Nobody is notified, so code that
 * waits has to poll Done.
 */
#include "mcpclient/context.h"

#include <atomic>

namespace mcpclient {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  // Atomic because copies share this node, and one thread may cancel it while another is polling.
  std::atomic<bool> canceled{false};
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Clock::duration d) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  // Saturates: a limit too long to add is no limit, not one long past.
  const auto now = Clock::now();
  s->deadline = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return Context(std::move(s));
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  return Context(std::move(s));
}

void Context::Cancel() const { state_->canceled = true; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> out;
  // The nearest deadline wins: with 60 s on the parent and 10 s here the result is the 10 s point.
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->deadline && (!out || *s->deadline < *out)) out = s->deadline;
  return out;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::Done() const {
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->canceled) return true;
  auto d = Deadline();
  return d && Clock::now() >= *d;
}

utils::Error Context::Err() const {
  // Cancellation is looked for first, so a context both cancelled and past its deadline reports
  // Canceled.
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->canceled) return utils::Error("context canceled", utils::ErrorKind::kCanceled);
  auto d = Deadline();
  if (d && Clock::now() >= *d) return utils::Error("context deadline exceeded", utils::ErrorKind::kTimeout);
  return utils::Error("context not done");
}

}  // namespace mcpclient
