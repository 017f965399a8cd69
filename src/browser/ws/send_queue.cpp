/*
 * A bounded queue, guarded by one mutex, that serves its sources in turn so that a busy one cannot
 * hold up the rest. The ring holds a Source for each name with messages waiting, the map finds it
 * by name, and each Source also lists its kept and other entries separately for dropping. Counts,
 * bytes and the draw on shared memory change together with the entries. A push or close that
 * reports wake_writer has taken the writer out of its parked state, so the caller must start it.
 */
#include "browser/ws/send_queue.h"

#include <algorithm>
#include <iterator>

namespace browser {

bool SendQueue::FitsLocked(size_t bytes) const {
  // An empty queue takes a message of any size; otherwise one above the byte limit could never be
  // sent. A byte limit of 0 means none. With a limit of 100 and 80 bytes queued, 20 more fit and
  // 21 do not.
  if (size_ == 0) return true;
  if (size_ >= capacity_) return false;
  return max_bytes_ == 0 || bytes_ + bytes <= max_bytes_;
}

// A source new to the queue takes its turn after those already waiting.
SendQueue::Ring::iterator SendQueue::SourceLocked(const std::string& name) {
  auto [it, added] = sources_.try_emplace(name);
  if (added) it->second = ring_.insert(ring_.end(), Source{name, {}, {}, {}});
  return it->second;
}

void SendQueue::RemoveIfEmptyLocked(Ring::iterator source) {
  if (!source->items.empty()) return;
  // The map entry goes first, because its key is read from the Source that the next line destroys.
  sources_.erase(source->name);
  ring_.erase(source);
}

void SendQueue::RemovedLocked(const WireMessage& m) {
  bytes_ -= m ? m->size() : 0;
  --size_;
  draw_.Set(bytes_);
}

// The chosen line must not be empty. The source itself may be gone afterwards, so callers must not
// use the iterator again.
void SendQueue::DropOldestLocked(Ring::iterator source, bool keep) {
  auto& line = keep ? source->kept : source->others;
  auto entry = line.front();
  line.pop_front();
  RemovedLocked(entry->message);
  source->items.erase(entry);
  RemoveIfEmptyLocked(source);
}

SendQueue::Push SendQueue::PushLocked(WireMessage& m, Tag& tag, bool& wake_writer) {
  wake_writer = false;
  if (closed_) return Push::kClosed;
  const size_t size = m ? m->size() : 0;
  // The shared memory is drawn before anything is stored, so a refusal leaves the queue as it was.
  if (!FitsLocked(size) || !draw_.Set(bytes_ + size)) return Push::kFull;
  auto source = SourceLocked(tag.source);
  source->items.push_back({std::move(m), tag.keep});
  (tag.keep ? source->kept : source->others).push_back(std::prev(source->items.end()));
  bytes_ += size;
  ++size_;
  // Clearing the flag here means only the first push after parking reports a wake-up, which keeps
  // a second write chain from starting.
  if (writer_parked_) {
    writer_parked_ = false;
    wake_writer = true;
  }
  return Push::kQueued;
}

SendQueue::Push SendQueue::TryPush(WireMessage m, bool& wake_writer) {
  std::lock_guard lock(mu_);
  Tag untagged;
  return PushLocked(m, untagged, wake_writer);
}

// Makes room by dropping from the source with the most messages. With room for 4, A holding 3 and
// B holding 1, a message from B counts as 2 against 3, so A loses one. A message from A counts as
// 4, so A gives up its own oldest.
SendQueue::Push SendQueue::PushFair(WireMessage m, Tag tag, bool& wake_writer, size_t& dropped) {
  std::lock_guard lock(mu_);
  dropped = 0;
  const size_t size = m ? m->size() : 0;
  while (!closed_ && !RoomLocked(size)) {
    auto own = sources_.find(tag.source);
    auto victim = ring_.end();
    size_t most = 0;
    for (auto it = ring_.begin(); it != ring_.end(); ++it)
      if (it->items.size() > most) {
        victim = it;
        most = it->items.size();
      }
    const size_t own_count = (own == sources_.end() ? 0 : own->second->items.size()) + 1;
    if (own_count >= most) {
      // The sender's own source gives way: what it queued before, the
      // newcomer itself when all that is left of it ranks above it.
      if (own == sources_.end()) break;
      Source& s = *own->second;
      if (!s.others.empty())
        DropOldestLocked(own->second, false);
      else if (tag.keep && !s.kept.empty())
        DropOldestLocked(own->second, true);
      else
        break;
    } else {
      // A kept message is dropped only when its source has no others left.
      DropOldestLocked(victim, victim->others.empty());
    }
    ++dropped;
  }
  return PushLocked(m, tag, wake_writer);
}

SendQueue::Push SendQueue::PushWithin(WireMessage m, std::chrono::milliseconds timeout, bool& wake_writer) {
  std::unique_lock lock(mu_);
  // Tells TakeOrPark that someone is waiting, so that it signals when it frees room.
  ++waiters_;
  const size_t size = m ? m->size() : 0;
  // Room in the shared cap comes back without a word to this queue: look
  // again now and then.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && !RoomLocked(size)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    room_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  --waiters_;
  Tag untagged;
  return PushLocked(m, untagged, wake_writer);
}

WireMessage SendQueue::TakeOrPark(bool& closed) {
  std::lock_guard lock(mu_);
  closed = false;
  if (ring_.empty()) {
    closed = closed_;
    // Set under the same lock that found the ring empty, so a push cannot slip in between without
    // waking the writer.
    writer_parked_ = true;
    return nullptr;
  }
  auto source = ring_.begin();
  Entry& front = source->items.front();
  // The front is its source's oldest of its kind.
  (front.keep ? source->kept : source->others).pop_front();
  WireMessage m = std::move(front.message);
  source->items.pop_front();
  RemovedLocked(m);
  // A source with more to send goes to the back of the ring: A with a1 and a2 and B with b1 come
  // out as a1, b1, a2. The splice keeps the map's iterators valid.
  if (source->items.empty())
    RemoveIfEmptyLocked(source);
  else
    ring_.splice(ring_.end(), ring_, source);
  if (waiters_ > 0) room_.notify_all();
  return m;
}

bool SendQueue::ClaimParkedWriter() {
  std::lock_guard lock(mu_);
  // Once the queue is closed the claim fails, so a ping cannot restart a writer that has finished.
  if (!writer_parked_ || closed_) return false;
  writer_parked_ = false;
  return true;
}

bool SendQueue::Close(bool& wake_writer) {
  std::lock_guard lock(mu_);
  wake_writer = false;
  if (closed_) return false;
  // Messages already queued stay and are still handed out; only new pushes are refused.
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
  return size_;
}

size_t SendQueue::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Drops nothing. If the queue is already over the new limits, pushes find it full until enough has
// been taken out.
void SendQueue::SetLimits(size_t capacity, size_t max_bytes) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  max_bytes_ = max_bytes;
}

}  // namespace browser
