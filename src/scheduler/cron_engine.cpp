#include "scheduler/cron_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "utils/log.h"
#include "utils/thread_start.h"

namespace scheduler {
namespace {

// The longest sleep: a wall clock set back while we sleep is noticed by then.
constexpr int64_t kMaxSleepNanos = 60LL * 1000000000LL;

std::chrono::system_clock::time_point ToTimePoint(const utils::Time& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.UnixNanos())));
}

}  // namespace

CronEngine::CronEngine(size_t workers)
    : pool_({.max_active = workers, .max_threads = workers},
            {.thread_name = "cron-job", .failure_text = "CronService: job failed"}) {}

CronEngine::~CronEngine() {
  Stop();
  pool_.Shutdown();
}

utils::Result<CronEngine::EntryID> CronEngine::AddFunc(std::string_view spec, std::string name, Job job) {
  VELK_ASSIGN_OR_RETURN(utils::CronSchedule schedule, utils::ParseCron(spec));
  return Add(schedule, std::string(spec), std::move(name), std::move(job));
}

CronEngine::EntryID CronEngine::Add(const utils::CronSchedule& schedule, std::string spec, std::string name, Job job) {
  Entry e{schedule, std::move(spec), std::move(name), std::move(job), schedule.Next(utils::Time::Now())};
  EntryID id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, std::move(e));
    ++generation_;
  }
  cv_.notify_all();
  return id;
}

void CronEngine::Remove(EntryID id) {
  {
    std::lock_guard lock(mu_);
    if (entries_.erase(id) == 0) return;
    ++generation_;
  }
  cv_.notify_all();
}

utils::Result<void> CronEngine::Start() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_ || stopping_) return {};
    // Times computed when an entry was added may lie in the past by now.
    const utils::Time now = utils::Time::Now();
    for (auto& [id, e] : entries_) e.next = e.schedule.Next(now);
  }
  VELK_ASSIGN_OR_RETURN(loop_, utils::StartThread("cron", [this] { Loop(); }));
  std::lock_guard lock(mu_);
  running_ = true;
  return {};
}

void CronEngine::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

std::vector<CronEngine::EntryInfo> CronEngine::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back({id, e.name, e.spec, e.next});
  return out;
}

void CronEngine::Loop() {
  struct Due {
    utils::Time at;
    EntryID id;
    std::string name;
    Job job;
  };
  std::unique_lock lock(mu_);
  utils::Time last = utils::Time::Now();
  while (!stopping_) {
    const utils::Time now = utils::Time::Now();
    if (now < last.AddNanos(-1000000000LL)) {
      // The wall clock went back: times computed before would come late.
      for (auto& [id, e] : entries_) e.next = e.schedule.Next(now);
    }
    last = now;

    std::vector<Due> due;
    for (auto& [id, e] : entries_) {
      if (e.next.IsZero() || e.next > now) continue;
      due.push_back({e.next, id, e.name, e.job});
      e.next = e.schedule.Next(now);
    }
    std::ranges::sort(due, [](const Due& a, const Due& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); });
    utils::Time wake = now.AddNanos(kMaxSleepNanos);
    for (const auto& [id, e] : entries_)
      if (!e.next.IsZero() && e.next < wake) wake = e.next;
    const uint64_t seen = generation_;

    lock.unlock();
    for (auto& d : due) {
      // Refused only when stopping or when no worker at all can be had:
      // this firing is lost, the entry fires again at its next time.
      if (!pool_.Submit([this, name = d.name, job = std::move(d.job)] { Fire(name, job); }))
        utils::Logf("CronService: job %s not started", d.name);
    }
    lock.lock();

    cv_.wait_until(lock, ToTimePoint(wake), [&] { return stopping_ || generation_ != seen; });
  }
}

void CronEngine::Fire(const std::string& name, const Job& job) {
  {
    // Checked here rather than at launch, so that a firing whose thread only
    // gets going after Stop returned does not run.
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  try {
    job();
  } catch (const std::exception& e) {
    utils::Logf("CronService: job %s failed with an exception: %s\n", name, e.what());
  } catch (...) {
    utils::Logf("CronService: job %s failed with an unknown exception\n", name);
  }
}

}  // namespace scheduler
