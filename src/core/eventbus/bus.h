// The process-wide publish/subscribe registry. Services name a topic and hand
// over a JSON payload; every callback subscribed to that topic gets it on a
// thread of its own, so publishers never wait for listeners. PublishAndWait
// adds one request/response form: the answer comes back through
// HandleResponse under the request's id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/eventbus/delivery_pool.h"
#include "utils/error.h"
#include "utils/json.h"

namespace eventbus {

using Handler = std::function<void(const utils::Json& payload)>;

// What PublishAndWait publishes: {"requestId": ..., "data": ...}.
struct RequestPayload {
  std::string request_id;
  utils::Json data;
};
utils::Json ToJson(const RequestPayload& p);

// The answer to a request (not the HTTP routes' envelope).
struct Response {
  bool success = false;
  std::string message;
  std::string error;
  utils::Json data;  // null when absent
};
utils::Json ToJson(const Response& r);
utils::Result<void> ReadJson(const utils::Json& v, Response& r);

class EventBus {
 public:
  EventBus() = default;
  explicit EventBus(DeliveryPool::Limits limits) : pool_(limits) {}
  // Lets running deliveries finish.
  ~EventBus() { pool_.Shutdown(); }
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never blocks on a subscriber; a topic nobody listens to drops the payload.
  void Publish(std::string_view topic, utils::Json payload);
  // There is no unsubscribe; subscribing a callback twice runs it twice.
  void Subscribe(std::string_view topic, Handler handler);
  // For a listener that depends on the order of events (a status that a
  // later one replaces): the deliveries of every subscription made under
  // one `sequence` run one at a time, in the order published, still
  // without holding up the publisher or other subscribers.
  void SubscribeInOrder(std::string_view topic, std::string_view sequence, Handler handler);
  // Publishes a RequestPayload with a fresh id and waits for its answer.
  // A Response with Success false is still an answer, not an error. A set
  // `stop` ends the wait at once with a Canceled error.
  utils::Result<Response> PublishAndWait(std::string_view topic, utils::Json data, std::chrono::nanoseconds timeout,
                                         std::stop_token stop = {});
  // Unknown, expired and already answered ids are ignored.
  void HandleResponse(const std::string& request_id, Response response);

  // Waits until every delivery started so far has returned.
  void WaitIdle() { pool_.WaitIdle(); }
  // Stops deliveries for good (end of process); later publishes are dropped.
  void Shutdown() { pool_.Shutdown(); }

 private:
  // A one-slot mailbox for one waiting request.
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Response> answer;
  };

  struct Subscriber {
    std::shared_ptr<const Handler> handler;
    std::string sequence;  // empty: delivered on its own
  };
  void Add(std::string_view topic, Subscriber s);

  std::shared_mutex lock_;  // over subscribers_
  std::map<std::string, std::vector<Subscriber>, std::less<>> subscribers_;

  // Never held together with lock_.
  std::shared_mutex pending_lock_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;

  DeliveryPool pool_;
};

// The one bus of the process, created on first use and never destroyed, so
// deliveries still running at exit don't touch a dead object.
EventBus& GetInstance();

void Publish(std::string_view topic, utils::Json payload);
void Subscribe(std::string_view topic, Handler handler);
utils::Result<Response> PublishAndWait(std::string_view topic, utils::Json data, std::chrono::nanoseconds timeout);
void HandleResponse(const std::string& request_id, Response response);

}  // namespace eventbus
