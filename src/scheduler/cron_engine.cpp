#include "scheduler/cron_engine.h"

#include <chrono>
#include <exception>
#include <utility>

#include "utils/log.h"

namespace scheduler {
namespace {

// The longest sleep: a wall clock set back while we sleep is noticed by then.
constexpr int64_t kMaxSleepNanos = 60LL * 1000000000LL;

std::chrono::system_clock::time_point ToTimePoint(const utils::Time& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.UnixNanos())));
}

}  // namespace

CronEngine::~CronEngine() {
  Stop();
  std::vector<Firing> firings;
  {
    std::lock_guard lock(mu_);
    firings.swap(firings_);
  }
  for (auto& f : firings) f.thread.join();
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
      e.next = e.schedule.Next(now);
      due.push_back({e.name, e.job});
    }
    utils::Time wake = now.AddNanos(kMaxSleepNanos);
    for (const auto& [id, e] : entries_)
      if (!e.next.IsZero() && e.next < wake) wake = e.next;
    const uint64_t seen = generation_;

    lock.unlock();
    for (auto& d : due) {
      // This firing is lost; the entry fires again at its next time.
      if (auto r = Launch(d.name, d.job); !r) utils::Logf("CronService: job %s not started: %v", d.name, r.error());
    }
    ReapFinished();
    lock.lock();

    cv_.wait_until(lock, ToTimePoint(wake), [&] { return stopping_ || generation_ != seen; });
  }
}

utils::Result<void> CronEngine::Launch(const std::string& name, const Job& job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  VELK_ASSIGN_OR_RETURN(std::thread t, starter_([this, name, job, done] {
                          Fire(name, job);
                          done->store(true);
                        }));
  std::lock_guard lock(mu_);
  firings_.push_back({std::move(t), std::move(done)});
  return {};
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

void CronEngine::ReapFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = firings_.begin(); it != firings_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = firings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

}  // namespace scheduler
