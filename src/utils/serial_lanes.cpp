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

void SerialLanes::Post(const std::string& key, std::function<void()> job) {
  bool start = false;
  {
    std::unique_lock lock(mu_);
    // The lane may end while we wait: look it up afresh.
    auto room = [&] {
      auto it = lanes_.find(key);
      return it == lanes_.end() || it->second.jobs.size() < options_.lane_capacity;
    };
    if (!room()) {
      // A job of another lane waiting here frees its worker meanwhile, so
      // the lane it waits for always has one to drain it.
      ++waiters_;
      pool_.Blocking([&] { changed_.wait(lock, room); });
      --waiters_;
    }
    auto [it, created] = lanes_.try_emplace(key);
    it->second.jobs.push_back(std::move(job));
    start = created;
  }
  if (start) Schedule(key);
}

void SerialLanes::Schedule(const std::string& key) {
  if (pool_.Submit([this, key] { Drain(key); })) return;
  // A stopped or thread-starved pool must not lose a lane's jobs: they run
  // here, in order, on the caller's thread.
  Drain(key);
}

// Takes the lane's jobs a batch at a time, so the lock is taken once per
// batch. The lane stays in the map while its batch runs, which keeps a Post
// meanwhile from scheduling a second drain of the same key.
void SerialLanes::Drain(const std::string& key) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(key);
    auto& jobs = it->second.jobs;
    if (jobs.empty()) {
      lanes_.erase(it);
      if (waiters_ > 0) changed_.notify_all();
      return;
    }
    if (jobs.size() <= options_.batch) {
      batch.swap(jobs);
    } else {
      auto end = jobs.begin() + static_cast<std::ptrdiff_t>(options_.batch);
      batch.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(end));
      jobs.erase(jobs.begin(), end);
    }
    if (waiters_ > 0) changed_.notify_all();
  }
  for (auto& job : batch) {
    RunGuarded(job, options_.failure_text);
    job = nullptr;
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
