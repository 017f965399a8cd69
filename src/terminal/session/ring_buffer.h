// The fixed-size history of a session's output: the newest `size` bytes
// the shell printed, replayed to a connection that takes the session over.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace session {

class RingBuffer {
 public:
  // Allocates all `size` bytes at once; the buffer never grows.
  explicit RingBuffer(std::size_t size);

  std::size_t Write(std::string_view data);
  // Oldest byte first.
  std::string ReadAll() const;
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  const std::size_t size_;
  std::size_t write_pos_ = 0;
  bool is_full_ = false;
};

}  // namespace session
