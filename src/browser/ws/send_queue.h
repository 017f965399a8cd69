// The bounded queue between the hub's senders and one client's writer.
// Senders never wait on a slow peer (except PushWithin's bounded wait); the
// queue also tells a sender when the writer is parked and must be woken, so
// an idle connection costs no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace browser {

// One encoded message; a broadcast shares its bytes among all clients.
using WireMessage = std::shared_ptr<const std::string>;

class SendQueue {
 public:
  enum class Push { kQueued, kFull, kClosed };

  // Who a message comes from and whether it may give way to others: a run's
  // progress may, its status and end may not.
  struct Tag {
    std::string source;
    bool droppable = false;
  };

  // Full at `capacity` messages or `max_bytes` bytes (0: no byte bound);
  // an empty queue takes any one message.
  explicit SendQueue(size_t capacity, size_t max_bytes = 0) : capacity_(capacity), max_bytes_(max_bytes) {}

  // `wake_writer` is set when the message went to a parked writer, which
  // the caller must then start.
  Push TryPush(WireMessage m, bool& wake_writer);
  // Never refused for want of room while droppable messages are queued:
  // those of the source with the most of them go first, oldest first, so a
  // flooding source loses its own progress and nobody else's. `dropped`
  // counts the messages that gave way.
  Push PushFair(WireMessage m, Tag tag, bool& wake_writer, size_t& dropped);
  // Waits up to `timeout` for room.
  Push PushWithin(WireMessage m, std::chrono::milliseconds timeout, bool& wake_writer);

  // Writer side. A message to write, or null: then `closed` says whether the
  // queue is closed and drained (the writer ends) or merely empty (the
  // writer is parked until a push wakes it). Sources take turns, one
  // message each, so a source with little queued is not sent after a
  // flooding one's backlog; each source's messages keep their order.
  // Untagged messages are one source.
  WireMessage TakeOrPark(bool& closed);
  // Claims a parked writer for other work (a ping); false when it is busy.
  bool ClaimParkedWriter();

  // Later pushes are refused with kClosed. `wake_writer` as for TryPush, so
  // a parked writer learns of the close. False when already closed.
  bool Close(bool& wake_writer);

  size_t Size() const;
  size_t Bytes() const;
  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    WireMessage message;
    bool droppable = false;
  };
  // One source's messages in the order queued, and its droppable ones
  // among them, oldest first.
  struct Source {
    std::string name;
    std::list<Entry> items;
    std::deque<std::list<Entry>::iterator> droppable;
  };
  // The sources with messages queued, the one whose turn is next first.
  using Ring = std::list<Source>;

  Push PushLocked(WireMessage& m, Tag& tag, bool& wake_writer);
  bool RoomLocked(size_t bytes) const;
  Ring::iterator SourceLocked(const std::string& name);
  void RemoveIfEmptyLocked(Ring::iterator source);
  void DropOldestLocked(Ring::iterator source);

  const size_t capacity_;
  const size_t max_bytes_;
  size_t size_ = 0;
  size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::condition_variable room_;
  Ring ring_;
  std::unordered_map<std::string, Ring::iterator> sources_;
  bool closed_ = false;
  bool writer_parked_ = true;  // no writer is running until the first wake
  int waiters_ = 0;
};

}  // namespace browser
