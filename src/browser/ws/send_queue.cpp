#include "browser/ws/send_queue.h"

namespace service {

SendQueue::Push SendQueue::PushLocked(WireMessage& m, bool& wake_writer) {
  wake_writer = false;
  if (closed_) return Push::kClosed;
  if (items_.size() >= capacity_) return Push::kFull;
  items_.push_back(std::move(m));
  if (writer_parked_) {
    writer_parked_ = false;
    wake_writer = true;
  }
  return Push::kQueued;
}

SendQueue::Push SendQueue::TryPush(WireMessage m, bool& wake_writer) {
  std::lock_guard lock(mu_);
  return PushLocked(m, wake_writer);
}

SendQueue::Push SendQueue::PushWithin(WireMessage m, std::chrono::milliseconds timeout, bool& wake_writer) {
  std::unique_lock lock(mu_);
  ++waiters_;
  room_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
  --waiters_;
  return PushLocked(m, wake_writer);
}

WireMessage SendQueue::TakeOrPark(bool& closed) {
  std::lock_guard lock(mu_);
  closed = false;
  if (items_.empty()) {
    closed = closed_;
    writer_parked_ = true;
    return nullptr;
  }
  WireMessage m = std::move(items_.front());
  items_.pop_front();
  if (waiters_ > 0) room_.notify_all();
  return m;
}

bool SendQueue::ClaimParkedWriter() {
  std::lock_guard lock(mu_);
  if (!writer_parked_ || closed_) return false;
  writer_parked_ = false;
  return true;
}

bool SendQueue::Close(bool& wake_writer) {
  std::lock_guard lock(mu_);
  wake_writer = false;
  if (closed_) return false;
  closed_ = true;
  if (writer_parked_) {
    writer_parked_ = false;
    wake_writer = true;
  }
  room_.notify_all();
  return true;
}

size_t SendQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace service
