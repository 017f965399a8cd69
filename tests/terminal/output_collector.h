// Reads a terminal's output on a thread of its own until it ends, so a
// test can wait for a text with a time limit instead of blocking in a read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/error.h"

namespace termtest {

class OutputCollector {
 public:
  using ReadFunc = std::function<utils::Result<std::string>()>;

  explicit OutputCollector(ReadFunc read) {
    thread_ = std::thread([this, read = std::move(read)] {
      for (;;) {
        auto chunk = read();
        std::lock_guard lock(mu_);
        if (!chunk) {
          ended_ = true;
          end_ = chunk.error().What();
          cv_.notify_all();
          return;
        }
        max_chunk_ = std::max(max_chunk_, chunk->size());
        text_ += *chunk;
        cv_.notify_all();
      }
    });
  }
  // The source must have ended (closed) by now.
  ~OutputCollector() { thread_.join(); }

  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // The error that ended reading, once it ended.
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string End() const {
    std::lock_guard lock(mu_);
    return end_;
  }
  std::size_t MaxChunk() const {
    std::lock_guard lock(mu_);
    return max_chunk_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string end_;
  bool ended_ = false;
  std::size_t max_chunk_ = 0;
  std::thread thread_;
};

}  // namespace termtest
