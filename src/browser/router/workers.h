// The router's background work. Go runs a job on a thread of its own, so a
// slow job (a model call, a user's approval) holds up nobody else. Serial
// runs the jobs of one key (a client id) one after another in the order
// they were given: a client's reports reach the task logger first in, first
// out, so a step report is never handled before the report that opened its
// run, while the reader that produced them moves on at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {

class Workers {
 public:
  struct Limits {
    // Threads for Go jobs; beyond this jobs wait in order.
    size_t max_threads = 256;
    // Go jobs waiting for a thread; beyond this a job is dropped and logged,
    // since the reader that submits it must never wait on slow work.
    size_t max_queued = 10000;
    // Jobs waiting in one key's lane; beyond this Serial waits for room, so
    // a client that outpaces the database slows down instead of losing
    // reports.
    size_t lane_capacity = 1024;
  };

  Workers() : Workers(Limits{}) {}
  explicit Workers(Limits limits);
  // Lets every queued and running job finish, then joins the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Go(std::function<void()> job);
  void Serial(const std::string& key, std::function<void()> job);
  // Returns once every job given to Serial for this key so far has run.
  // Must not be called from a job of that key.
  void Flush(const std::string& key);
  // Returns once nothing is queued or running (tests).
  void WaitIdle();

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool draining = false;
  };

  void SpawnLocked(std::function<void()> body);
  void RunGo(std::function<void()> job);
  void DrainLane(const std::string& key);
  void ReapLocked(std::vector<std::thread>& out);
  static void RunGuarded(const std::function<void()>& job);

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable changed_;  // room in a lane, a thread ended, idle
  std::deque<std::function<void()>> queue_;
  std::map<std::string, Lane> lanes_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
  size_t go_threads_ = 0;
};

}  // namespace app
