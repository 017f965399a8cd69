#include "core/eventbus/delivery_pool.h"

#include <pthread.h>

#include <exception>

#include "utils/log.h"

namespace eventbus {

DeliveryPool::DeliveryPool(Limits limits) : limits_(limits) {}

DeliveryPool::~DeliveryPool() { Shutdown(); }

bool DeliveryPool::Submit(std::function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    ReapExitedLocked(reaped);
    if (stopping_) return false;
    if (queue_.size() >= limits_.max_queued) {
      utils::Logf("[EventBus] delivery queue full (%d waiting), event dropped", queue_.size());
      return false;
    }
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && workers_.size() < limits_.max_threads) {
      std::thread t([this] { Work(); });
      auto id = t.get_id();
      workers_.emplace(id, std::move(t));
    } else {
      work_cv_.notify_one();
    }
  }
  // Threads that already left their loop end at once; join outside the lock.
  for (auto& t : reaped) t.join();
  return true;
}

void DeliveryPool::ReapExitedLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  exited_.clear();
}

void DeliveryPool::Work() {
  pthread_setname_np(pthread_self(), "eventbus");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        utils::Logf("[EventBus] subscriber failed: %s", e.what());
      } catch (...) {
        utils::Log("[EventBus] subscriber failed with an unknown exception");
      }
      job = nullptr;  // release captured payloads outside the lock
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lock, limits_.idle_exit,
                                  [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  // Shutdown joins every worker itself; otherwise the next Submit does.
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
}

void DeliveryPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void DeliveryPool::Shutdown() {
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
    exited_.clear();
    work_cv_.notify_all();
  }
  for (auto& [id, t] : workers) t.join();
}

size_t DeliveryPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size() - exited_.size();
}

}  // namespace eventbus
