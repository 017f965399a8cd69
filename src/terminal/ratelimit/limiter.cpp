/*
 * Meters clients by address: how many connections are open, and how much traffic each may send.
 * TryAcquire and Release must be paired by the caller, while IPRateLimiter makes a bucket when an
 * address first sends. Buckets refill by arithmetic when touched, so the background thread only
 * removes full ones.
 */
#include "terminal/ratelimit/limiter.h"

#include <mutex>

#include "utils/log.h"
#include "utils/thread_start.h"

namespace ratelimit {

Limiter::Limiter(double rate, int64_t burst, NowFunc now)
    : rate_(rate), burst_(burst), now_(std::move(now)), tokens_(static_cast<double>(burst)), last_refresh_(now_()) {}

// The caller holds mu_. At rate 100 and burst 50, an empty bucket has 20 tokens after 0.2 s and 50
// after 0.5 s or longer.
void Limiter::RefillLocked() {
  const auto now = now_();
  const double elapsed = std::chrono::duration<double>(now - last_refresh_).count();
  tokens_ += elapsed * rate_;
  if (tokens_ > static_cast<double>(burst_)) tokens_ = static_cast<double>(burst_);
  last_refresh_ = now;
}

bool Limiter::Allow(int64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked();
  // The refill stops at burst_, so a larger n is refused however long the caller waits.
  if (tokens_ < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

double Limiter::Tokens() {
  std::lock_guard lock(mu_);
  RefillLocked();
  return tokens_;
}

ConnectionLimiter::ConnectionLimiter(int64_t max_per_ip, int64_t max_total)
    : max_per_ip_(max_per_ip), max_total_(max_total) {}

bool ConnectionLimiter::TryAcquire(const std::string& ip) {
  std::unique_lock lock(mu_);
  if (total_count_ >= max_total_) return false;
  auto it = connections_.find(ip);
  if (it != connections_.end() && it->second >= max_per_ip_) return false;
  ++connections_[ip];
  ++total_count_;
  return true;
}

void ConnectionLimiter::Release(const std::string& ip) {
  std::unique_lock lock(mu_);
  auto it = connections_.find(ip);
  if (it == connections_.end() || it->second <= 0) return;
  --total_count_;
  // Erasing at zero keeps the table from growing with every address ever seen.
  if (--it->second == 0) connections_.erase(it);
}

int64_t ConnectionLimiter::Total() const {
  std::shared_lock lock(mu_);
  return total_count_;
}

IPRateLimiter::IPRateLimiter(double rate, int64_t burst, std::chrono::milliseconds cleanup, NowFunc now)
    : rate_(rate), burst_(burst), cleanup_(cleanup), now_(std::move(now)) {
  if (auto cleaner = utils::StartThread("term-limits", [this] { CleanupLoop(); }))
    cleaner_ = std::move(*cleaner);
  else
    utils::Logf("[Terminal] idle rate limits will not be dropped: %v", cleaner.error());
}

IPRateLimiter::~IPRateLimiter() { Stop(); }

void IPRateLimiter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (cleaner_.joinable() && cleaner_.get_id() != std::this_thread::get_id()) cleaner_.join();
}

bool IPRateLimiter::Allow(const std::string& ip, int64_t n) {
  std::shared_ptr<Limiter> bucket;
  {
    std::unique_lock lock(mu_);
    auto& slot = limiters_[ip];
    if (!slot) slot = std::make_shared<Limiter>(rate_, burst_, now_);
    // This copy keeps the bucket alive if Cleanup erases its entry before Allow below has
    // finished.
    bucket = slot;
  }
  return bucket->Allow(n);
}

void IPRateLimiter::Cleanup() {
  std::unique_lock lock(mu_);
  // A full bucket behaves like a new one, so dropping it loses nothing. Tokens refills before it
  // answers, which lets idle buckets qualify.
  std::erase_if(limiters_, [&](const auto& entry) { return entry.second->Tokens() >= static_cast<double>(burst_); });
}

std::size_t IPRateLimiter::Size() const {
  std::shared_lock lock(mu_);
  return limiters_.size();
}

void IPRateLimiter::CleanupLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, cleanup_, [this] { return stopped_; })) {
    // Stop needs stop_mu_ to set its flag and shouldn't wait for a pass to do so.
    lock.unlock();
    Cleanup();
    lock.lock();
  }
}

}  // namespace ratelimit
