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

#include "utils/byte_cap.h"

namespace browser {

// One encoded message; a broadcast shares its bytes among all clients.
using WireMessage = std::shared_ptr<const std::string>;

class SendQueue {
 public:
  enum class Push { kQueued, kFull, kClosed };

  // Who a message comes from, and whether it is a run's end (or an
  // answer someone waits for), which goes last when room must be made.
  struct Tag {
    std::string source;
    bool keep = false;
  };

  // Full at `capacity` messages or `max_bytes` bytes (0: no byte bound);
  // an empty queue takes any one message. Bytes past `floor` are drawn
  // from `shared` (when set), and a message it can't cover finds the queue
  // full.
  explicit SendQueue(size_t capacity, size_t max_bytes = 0, utils::ByteCap* shared = nullptr, size_t floor = 0)
      : capacity_(capacity), max_bytes_(max_bytes), draw_(shared, floor) {}

  // `wake_writer` is set when the message went to a parked writer, which
  // the caller must then start.
  Push TryPush(WireMessage m, bool& wake_writer);
  // Never refused for want of room unless the sender's own source holds
  // the most: the source holding the most (the newcomer counted with its
  // own, which loses a tie) gives way, its oldest message that is not kept
  // first and its oldest kept one only when it holds nothing else. A
  // flooding source thus loses its own messages and nobody else's.
  // `dropped` counts the messages that gave way.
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
  // New bounds for later pushes; what is queued stays.
  void SetLimits(size_t capacity, size_t max_bytes);

 private:
  struct Entry {
    WireMessage message;
    bool keep = false;
  };
  using Items = std::list<Entry>;
  // One source's messages in the order queued, and the kept ones and the
  // others among them, each oldest first.
  struct Source {
    std::string name;
    Items items;
    std::deque<Items::iterator> others;
    std::deque<Items::iterator> kept;
  };
  // The sources with messages queued, the one whose turn is next first.
  using Ring = std::list<Source>;

  Push PushLocked(WireMessage& m, Tag& tag, bool& wake_writer);
  // Within the queue's own bounds; and whether the shared cap may cover it.
  bool FitsLocked(size_t bytes) const;
  bool RoomLocked(size_t bytes) const { return FitsLocked(bytes) && draw_.Fits(bytes_ + bytes); }
  Ring::iterator SourceLocked(const std::string& name);
  void RemoveIfEmptyLocked(Ring::iterator source);
  void RemovedLocked(const WireMessage& m);
  void DropOldestLocked(Ring::iterator source, bool keep);

  size_t capacity_;   // under mu_
  size_t max_bytes_;  // under mu_
  size_t size_ = 0;
  size_t bytes_ = 0;
  utils::ByteDraw draw_;  // under mu_
  mutable std::mutex mu_;
  std::condition_variable room_;
  Ring ring_;
  std::unordered_map<std::string, Ring::iterator> sources_;
  bool closed_ = false;
  bool writer_parked_ = true;  // no writer is running until the first wake
  int waiters_ = 0;
};

}  // namespace browser
