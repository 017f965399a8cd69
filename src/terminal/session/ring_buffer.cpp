/*
 * Keeps the newest bytes of a stream in a fixed array by overwriting the oldest in place. Write
 * moves a cursor and notes when the array has filled once; ReadAll and Len work out the content
 * from those two, under the same mutex.
 */
#include "terminal/session/ring_buffer.h"

#include <algorithm>

namespace session {

RingBuffer::RingBuffer(std::size_t size) : data_(size, '\0'), size_(size) {}

std::size_t RingBuffer::Write(std::string_view data) {
  const std::size_t n = data.size();
  if (n == 0) return 0;
  std::lock_guard lock(mu_);
  if (n >= size_) {
    std::copy(data.end() - static_cast<std::ptrdiff_t>(size_), data.end(), data_.begin());
    write_pos_ = 0;
    is_full_ = true;
    return n;
  }
  const std::size_t remaining = size_ - write_pos_;
  if (n <= remaining) {
    std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(write_pos_));
    write_pos_ += n;
    if (write_pos_ == size_) {
      write_pos_ = 0;
      is_full_ = true;
    }
    return n;
  }
  // With size 8, cursor 6 and 5 bytes, 2 go to the tail and 3 to the front; the cursor ends at 3,
  // now the oldest byte.
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(remaining),
            data_.begin() + static_cast<std::ptrdiff_t>(write_pos_));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(remaining), data.end(), data_.begin());
  write_pos_ = n - remaining;
  is_full_ = true;
  return n;
}

std::string RingBuffer::ReadAll() const {
  std::lock_guard lock(mu_);
  if (!is_full_) return data_.substr(0, write_pos_);
  std::string out;
  out.reserve(size_);
  out.append(data_, write_pos_, std::string::npos);
  out.append(data_, 0, write_pos_);
  return out;
}

std::size_t RingBuffer::Len() const {
  std::lock_guard lock(mu_);
  return is_full_ ? size_ : write_pos_;
}

}  // namespace session
