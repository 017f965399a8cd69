#include "utils/serial_lanes.h"

#include <future>

namespace utils {

namespace {
SerialLanes::Options Normalized(SerialLanes::Options o) {
  if (o.lane_capacity == 0) o.lane_capacity = 1;
  if (o.batch == 0) o.batch = 1;
  return o;
}
}  // namespace

SerialLanes::SerialLanes(WorkerPool& pool, Options options) : pool_(pool), options_(Normalized(std::move(options))) {}

SerialLanes::~SerialLanes() { WaitIdle(); }

bool SerialLanes::RoomLocked(const std::string& key, size_t bytes) const {
  auto it = lanes_.find(key);
  if (it == lanes_.end() || it->second.jobs.empty()) return true;
  const Lane& lane = it->second;
  if (lane.jobs.size() >= options_.lane_capacity) return false;
  return options_.lane_bytes == 0 || lane.bytes + bytes <= options_.lane_bytes;
}

void SerialLanes::PushLocked(const std::string& key, std::function<void()> job, size_t bytes, bool& start) {
  auto [it, created] = lanes_.try_emplace(key);
  it->second.jobs.emplace_back(std::move(job), bytes);
  it->second.bytes += bytes;
  start = created;
}

void SerialLanes::Post(const std::string& key, std::function<void()> job, size_t bytes) {
  bool start = false;
  {
    std::unique_lock lock(mu_);
    // The lane may end while we wait: look it up afresh.
    auto room = [&] { return RoomLocked(key, bytes); };
    if (!room() && !pool_.OnWorker()) {
      ++waiters_;
      changed_.wait(lock, room);
      --waiters_;
    }
    PushLocked(key, std::move(job), bytes, start);
  }
  if (start) Schedule(key);
}

bool SerialLanes::TryPost(const std::string& key, std::function<void()> job, size_t bytes) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (!RoomLocked(key, bytes)) return false;
    PushLocked(key, std::move(job), bytes, start);
  }
  if (start) Schedule(key);
  return true;
}

void SerialLanes::Push(const std::string& key, std::function<void()> job, size_t bytes) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    PushLocked(key, std::move(job), bytes, start);
  }
  if (start) Schedule(key);
}

// A full pool queue never makes a lane's drain run on the caller, whose
// thread may be a reader or a worker of another kind: one drain per lane is
// queued past the pool's bound, the producers being bounded by their lanes
// and budgets. Only a pool that has stopped, or can start no thread at all,
// leaves the jobs to the caller, the one thread that can still run them.
void SerialLanes::Schedule(const std::string& key) {
  if (pool_.SubmitPastBound([this, key] { Drain(key); }) == WorkerPool::Submitted::kAccepted) return;
  Drain(key);
}

// Takes the lane's jobs a batch at a time, so the lock is taken once per
// batch. The lane stays in the map while its batch runs, which keeps a Post
// meanwhile from scheduling a second drain of the same key.
void SerialLanes::Drain(const std::string& key) {
  std::deque<std::pair<std::function<void()>, size_t>> batch;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(key);
    auto& lane = it->second;
    if (lane.jobs.empty()) {
      lanes_.erase(it);
      if (waiters_ > 0) changed_.notify_all();
      return;
    }
    if (lane.jobs.size() <= options_.batch) {
      batch.swap(lane.jobs);
    } else {
      auto end = lane.jobs.begin() + static_cast<std::ptrdiff_t>(options_.batch);
      batch.assign(std::make_move_iterator(lane.jobs.begin()), std::make_move_iterator(end));
      lane.jobs.erase(lane.jobs.begin(), end);
    }
    for (const auto& job : batch) lane.bytes -= job.second;
    if (waiters_ > 0) changed_.notify_all();
  }
  for (auto& job : batch) {
    RunGuarded(job.first, options_.failure_text);
    job.first = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(key);
    if (it->second.jobs.empty()) {
      lanes_.erase(it);
      if (waiters_ > 0) changed_.notify_all();
      return;
    }
  }
  // What came meanwhile runs next, behind other keys' work.
  Schedule(key);
}

void SerialLanes::Flush(const std::string& key) {
  std::promise<void> done;
  auto f = done.get_future();
  Post(key, [&done] { done.set_value(); });
  f.wait();
}

void SerialLanes::WaitIdle() {
  std::unique_lock lock(mu_);
  ++waiters_;
  changed_.wait(lock, [&] { return lanes_.empty(); });
  --waiters_;
}

bool SerialLanes::Idle() const {
  std::lock_guard lock(mu_);
  return lanes_.empty();
}

}  // namespace utils
