#include "browser/ws/send_queue.h"

namespace service {

bool SendQueue::RoomLocked(size_t bytes) const {
  if (items_.empty()) return true;
  if (items_.size() >= capacity_) return false;
  return max_bytes_ == 0 || bytes_ + bytes <= max_bytes_;
}

SendQueue::Push SendQueue::PushLocked(WireMessage& m, Tag tag, bool& wake_writer) {
  wake_writer = false;
  if (closed_) return Push::kClosed;
  const size_t size = m ? m->size() : 0;
  if (!RoomLocked(size)) return Push::kFull;
  bytes_ += size;
  const bool droppable = tag.droppable;
  std::string source = droppable ? tag.source : std::string();
  items_.push_back({std::move(m), std::move(tag)});
  if (droppable) droppable_[std::move(source)].push_back(std::prev(items_.end()));
  if (writer_parked_) {
    writer_parked_ = false;
    wake_writer = true;
  }
  return Push::kQueued;
}

SendQueue::Push SendQueue::TryPush(WireMessage m, bool& wake_writer) {
  std::lock_guard lock(mu_);
  return PushLocked(m, {}, wake_writer);
}

SendQueue::Push SendQueue::PushFair(WireMessage m, Tag tag, bool& wake_writer, size_t& dropped) {
  std::lock_guard lock(mu_);
  dropped = 0;
  const size_t size = m ? m->size() : 0;
  while (!closed_ && !RoomLocked(size)) {
    // The source holding the most droppable messages gives way, the
    // newcomer counted with its own source, which loses a tie.
    auto victim = droppable_.end();
    size_t most = 0;
    for (auto it = droppable_.begin(); it != droppable_.end(); ++it)
      if (it->second.size() > most) {
        victim = it;
        most = it->second.size();
      }
    if (tag.droppable) {
      auto own = droppable_.find(tag.source);
      const size_t own_count = (own == droppable_.end() ? 0 : own->second.size()) + 1;
      if (own_count >= most) {
        if (own == droppable_.end()) break;  // the newcomer itself gives way
        victim = own;
      }
    }
    if (victim == droppable_.end()) break;
    auto entry = victim->second.front();
    victim->second.pop_front();
    if (victim->second.empty()) droppable_.erase(victim);
    bytes_ -= entry->message ? entry->message->size() : 0;
    items_.erase(entry);
    ++dropped;
  }
  return PushLocked(m, std::move(tag), wake_writer);
}

SendQueue::Push SendQueue::PushWithin(WireMessage m, std::chrono::milliseconds timeout, bool& wake_writer) {
  std::unique_lock lock(mu_);
  ++waiters_;
  const size_t size = m ? m->size() : 0;
  room_.wait_for(lock, timeout, [&] { return closed_ || RoomLocked(size); });
  --waiters_;
  return PushLocked(m, {}, wake_writer);
}

WireMessage SendQueue::TakeOrPark(bool& closed) {
  std::lock_guard lock(mu_);
  closed = false;
  if (items_.empty()) {
    closed = closed_;
    writer_parked_ = true;
    return nullptr;
  }
  Entry& front = items_.front();
  if (front.tag.droppable) {
    auto own = droppable_.find(front.tag.source);
    own->second.pop_front();
    if (own->second.empty()) droppable_.erase(own);
  }
  WireMessage m = std::move(front.message);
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
