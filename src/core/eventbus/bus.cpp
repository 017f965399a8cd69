/*
 * Delivers published payloads to the subscribers of a topic through the delivery pool, and builds
 * a request/response exchange on top. PublishAndWait files a slot under a fresh id, publishes the
 * request and sleeps on the slot until HandleResponse fills it, time runs out or the wait is
 * stopped. The subscriber table and the table of waiting requests have a lock each, and neither is
 * held while a job is submitted or a request waits. The free functions at the end forward to the
 * one process-wide bus.
 */
#include "core/eventbus/bus.h"

#include <cstdlib>

#include "utils/format.h"
#include "utils/log.h"
#include "utils/json_fields.h"
#include "utils/random.h"

namespace eventbus {

utils::Json ToJson(const RequestPayload& p) {
  return utils::JsonWriter().Put("requestId", p.request_id).Put("data", p.data).Take();
}

namespace {

using namespace utils::field;

// A request's answer data is carried as it came: its numbers keep their kind.
constexpr utils::JsonFields kResponseFields{
    "Response",
    Put("success", &Response::success),
    Omit("message", &Response::message),
    Omit("error", &Response::error),
    OmitNull("data", &Response::data),
};

}  // namespace

utils::Json ToJson(const Response& r) { return kResponseFields.Write(r); }
utils::Result<void> ReadJson(const utils::Json& v, Response& r) { return kResponseFields.Read(v, r); }

void EventBus::Publish(std::string_view topic, utils::Json payload) {
  // One shared copy for all deliveries; nobody modifies it afterwards.
  auto shared = std::make_shared<const utils::Json>(std::move(payload));
  std::vector<Subscriber> subscribers;
  {
    // Submitted after the lock is let go: a sequence whose workers are all
    // busy is drained on this thread, and its subscriber may subscribe.
    std::shared_lock lock(lock_);
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return;
    // Copies the list, so a subscription made from now on gets only later events.
    subscribers = it->second;
  }
  for (const auto& s : subscribers) {
    // The job shares ownership of handler and payload, so both outlive this call however long the
    // job is queued.
    auto job = [handler = s.handler, shared] { (*handler)(*shared); };
    if (s.sequence.empty())
      pool_.Submit(std::move(job));
    else
      pool_.SubmitInOrder(s.sequence, std::move(job));
  }
}

void EventBus::Subscribe(std::string_view topic, Handler handler) {
  Add(topic, Subscriber{std::make_shared<const Handler>(std::move(handler)), ""});
}

void EventBus::SubscribeInOrder(std::string_view topic, std::string_view sequence, Handler handler) {
  Add(topic, Subscriber{std::make_shared<const Handler>(std::move(handler)), std::string(sequence)});
}

void EventBus::Add(std::string_view topic, Subscriber s) {
  std::unique_lock lock(lock_);
  auto it = subscribers_.find(topic);
  // The string key is built only for a topic's first subscriber; the lookup itself works on the
  // string_view.
  if (it == subscribers_.end()) it = subscribers_.emplace(std::string(topic), std::vector<Subscriber>{}).first;
  it->second.push_back(std::move(s));
}

utils::Result<Response> EventBus::PublishAndWait(std::string_view topic, utils::Json data,
                                                 std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto id = utils::NewUUID();
  // Without an id no answer could be matched, so nothing is published.
  if (!id) return utils::Fail(utils::Errorf("generate request id: %w", id.error()));
  auto pending = std::make_shared<Pending>();
  {
    std::unique_lock lock(pending_lock_);
    // Must come before Publish: a quick subscriber may answer before this thread starts waiting,
    // and HandleResponse ignores ids it can't find.
    pending_[*id] = pending;
  }

  Publish(topic, ToJson(RequestPayload{*id, std::move(data)}));

  std::optional<Response> answer;
  {
    std::unique_lock lock(pending->mu);
    // Testing the slot first means an answer that came before the wait is taken at once. A topic
    // without subscribers isn't reported, so such a request runs until its timeout or stop.
    pending->cv.wait_for(lock, stop, timeout, [&] { return pending->answer.has_value(); });
    answer = std::move(pending->answer);
  }
  {
    std::unique_lock lock(pending_lock_);
    // Runs on every outcome of the wait, so timed out and canceled requests don't pile up. A later
    // answer finds no entry.
    pending_.erase(*id);
  }
  // The answer is tested first, so one that arrived along with the stop still counts.
  if (!answer && stop.stop_requested())
    return std::unexpected(utils::Error("request canceled", utils::ErrorKind::kCanceled));
  if (!answer) {
    return std::unexpected(
        utils::Error(utils::Format("request timeout after %v", timeout), utils::ErrorKind::kTimeout));
  }
  return std::move(*answer);
}

void EventBus::HandleResponse(const std::string& request_id, Response response) {
  std::shared_ptr<Pending> pending;
  {
    std::shared_lock lock(pending_lock_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    // The shared pointer keeps the slot alive if the waiter gives up and erases its entry
    // meanwhile.
    pending = it->second;
  }
  std::lock_guard lock(pending->mu);
  if (pending->answer) return;  // the slot holds the first answer already
  pending->answer = std::move(response);
  pending->cv.notify_one();
}

EventBus& GetInstance() {
  static EventBus* bus = new EventBus();
  return *bus;
}

void Publish(std::string_view topic, utils::Json payload) { GetInstance().Publish(topic, std::move(payload)); }

void Subscribe(std::string_view topic, Handler handler) { GetInstance().Subscribe(topic, std::move(handler)); }

utils::Result<Response> PublishAndWait(std::string_view topic, utils::Json data, std::chrono::nanoseconds timeout) {
  return GetInstance().PublishAndWait(topic, std::move(data), timeout);
}

void HandleResponse(const std::string& request_id, Response response) {
  GetInstance().HandleResponse(request_id, std::move(response));
}

}  // namespace eventbus
