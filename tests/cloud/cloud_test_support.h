// Small pieces the cloud tests share: a provider that counts refusals, and
// a capture of the log's lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/auth_provider.h"
#include "host/ports/event_emitter.h"
#include "utils/log.h"

namespace cloudtest {

// Lets a cloud test hand in doubles and read afterwards what the code did to them, even from other
// threads: refusals go to an atomic counter, while log text and emitted events go to buffers that
// a mutex guards and that are read as copies.
class FakeProvider : public cloud::AuthProvider {
 public:
  explicit FakeProvider(std::string token = "") : token_(std::move(token)) {}
  void EmitAuthRequired() override { ++refusals; }
  std::string GetToken() override { return token_; }
  std::atomic<int> refusals{0};

 private:
  std::string token_;
};

class LogCapture {
 public:
  LogCapture() {
    utils::SetLogOutputs({[this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    }});
  }
  // The installed lambda holds this, so it has to go before the buffer does. An empty list is set,
  // not the outputs from before.
  ~LogCapture() { utils::SetLogOutputs({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Event {
  std::string name;
  utils::Json payload;
};

class RecordingEmitter : public ports::EventEmitter {
 public:
  void Emit(const std::string& name, const utils::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload});
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& name) {
    int n = 0;
    // Goes through Events(), which locks by itself; taking mu_ here too would lock a non-recursive
    // mutex twice.
    for (const auto& e : Events()) n += e.name == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace cloudtest
