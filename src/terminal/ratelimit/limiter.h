// Guards of the terminal endpoint, keyed by client address: a count of
// open connections with a per-address and a total ceiling, and a token
// bucket per address that meters incoming message bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace ratelimit {

using Clock = std::chrono::steady_clock;
// Tests pass a fake; everyone else the steady clock.
using NowFunc = std::function<Clock::time_point()>;

// One token bucket; it starts full.
class Limiter {
 public:
  Limiter(double rate, int64_t burst, NowFunc now = Clock::now);

  // Takes n tokens when that many are there; otherwise takes none.
  bool Allow(int64_t n);
  double Tokens();

 private:
  void RefillLocked();

  std::mutex mu_;
  const double rate_;
  const int64_t burst_;
  const NowFunc now_;
  double tokens_;
  Clock::time_point last_refresh_;
};

class ConnectionLimiter {
 public:
  ConnectionLimiter(int64_t max_per_ip, int64_t max_total);

  bool TryAcquire(const std::string& ip);
  // Gives one slot back; an address without open connections is left alone.
  void Release(const std::string& ip);

  int64_t Total() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int64_t> connections_;
  const int64_t max_per_ip_;
  const int64_t max_total_;
  int64_t total_count_ = 0;
};

// Lock order: the table, then a bucket (only the clean-up holds both).
class IPRateLimiter {
 public:
  IPRateLimiter(double rate, int64_t burst, std::chrono::milliseconds cleanup, NowFunc now = Clock::now);
  ~IPRateLimiter();
  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;

  bool Allow(const std::string& ip, int64_t n);
  // Drops the buckets that have refilled completely; the clean-up task
  // runs it every period.
  void Cleanup();
  std::size_t Size() const;
  void Stop();

 private:
  void CleanupLoop();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Limiter>> limiters_;
  const double rate_;
  const int64_t burst_;
  const std::chrono::milliseconds cleanup_;
  const NowFunc now_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread cleaner_;
};

}  // namespace ratelimit
