#include "browser/ws/send_queue.h"

namespace service {

bool SendQueue::RoomLocked(size_t bytes) const {
  if (items_.empty()) return true;
  if (items_.size() >= capacity_) return false;
  return max_bytes_ == 0 || bytes_ + bytes <= max_bytes_;
}

SendQueue::Push SendQueue::PushLocked(WireMessage& m, bool& wake_writer) {
  wake_writer = false;
  if (closed_) return Push::kClosed;
  const size_t size = m ? m->size() : 0;
  if (!RoomLocked(size)) return Push::kFull;
  bytes_ += size;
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
  const size_t size = m ? m->size() : 0;
  room_.wait_for(lock, timeout, [&] { return closed_ || RoomLocked(size); });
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
  bytes_ -= m ? m->size() : 0;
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

size_t SendQueue::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace service
