#include "browser/router/workers.h"

#include <exception>
#include <future>

#include "utils/log.h"

namespace app {

Workers::Workers(Limits limits) : limits_(limits) {}

Workers::~Workers() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    // Jobs may still start others while they finish; wait for all of them.
    changed_.wait(lock, [&] { return go_threads_ == 0 && queue_.empty() && lanes_.empty(); });
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    exited_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void Workers::RunGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    utils::Logf("[WS] ❌ Background job failed: %s", e.what());
  } catch (...) {
    utils::Log("[WS] ❌ Background job failed with an unknown exception");
  }
}

void Workers::SpawnLocked(std::function<void()> body) {
  std::vector<std::thread> done;
  ReapLocked(done);
  std::thread t([this, body = std::move(body)] {
    body();
    std::lock_guard lock(mu_);
    exited_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  });
  threads_.emplace(t.get_id(), std::move(t));
  // These threads have recorded their exit and need the lock no more, so
  // joining them here is quick and safe.
  for (auto& t2 : done) t2.join();
}

void Workers::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
}

void Workers::Go(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (go_threads_ < limits_.max_threads) {
    ++go_threads_;
    SpawnLocked([this, job = std::move(job)]() mutable { RunGo(std::move(job)); });
    return;
  }
  if (queue_.size() >= limits_.max_queued) {
    utils::Logf("[WS] ⚠️ Background queue full (%d waiting), job dropped", queue_.size());
    return;
  }
  queue_.push_back(std::move(job));
}

void Workers::RunGo(std::function<void()> job) {
  for (;;) {
    RunGuarded(job);
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      --go_threads_;
      changed_.notify_all();
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

void Workers::Serial(const std::string& key, std::function<void()> job) {
  std::unique_lock lock(mu_);
  // The lane may be drained and removed while we wait: look it up afresh.
  changed_.wait(lock, [&] {
    auto it = lanes_.find(key);
    return it == lanes_.end() || it->second.jobs.size() < limits_.lane_capacity;
  });
  Lane& lane = lanes_[key];
  lane.jobs.push_back(std::move(job));
  if (lane.draining) return;
  lane.draining = true;
  SpawnLocked([this, key] { DrainLane(key); });
}

void Workers::DrainLane(const std::string& key) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it->second.jobs.empty()) {
        lanes_.erase(it);
        changed_.notify_all();
        return;
      }
      job = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
      changed_.notify_all();
    }
    RunGuarded(job);
  }
}

void Workers::Flush(const std::string& key) {
  std::promise<void> done;
  auto f = done.get_future();
  Serial(key, [&done] { done.set_value(); });
  f.wait();
}

void Workers::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return go_threads_ == 0 && queue_.empty() && lanes_.empty(); });
}

}  // namespace app
