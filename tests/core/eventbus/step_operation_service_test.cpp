/*
 * Checks that a step answer sent through StepOperationService reaches the caller blocked in
 * PublishAndWait, and pins the JSON form of that answer. The request id is the link: the
 * subscriber copies it from the payload into its response, and the bus hands that response to the
 * matching waiter.
 */
#include "core/eventbus/step_operation_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/eventbus/bus.h"
#include "utils/json_codec.h"

namespace {

TEST(StepOperationService, AnswersTheWaitingRequest) {
  eventbus::StepOperationService steps;
  // Nobody waits for this one: nothing happens.
  steps.SendResponse({"no-such-request", true, "", ""});

  // The subscriber must be in place before PublishAndWait runs, or nobody would answer within the
  // five seconds. The test publishes an empty object, so the requestId read here is one the bus
  // has put into the payload.
  eventbus::Subscribe("test:step_op", [&steps](const utils::Json& payload) {
    steps.SendResponse({payload.value("requestId", ""), false, "step 3 missing", "not applied"});
  });
  auto answer = eventbus::PublishAndWait("test:step_op", utils::Json::object(), std::chrono::seconds(5));
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->message, "step 3 missing");
  EXPECT_EQ(answer->error, "not applied");
  // A step response has no data field, so the waiter sees null here, not an empty object.
  EXPECT_TRUE(answer->data.is_null());
}

TEST(StepOperationService, ResponseLeavesOutEmptyTexts) {
  EXPECT_EQ(utils::DumpJson(eventbus::ToJson({"r1", true, "", ""})), R"({"requestId":"r1","success":true})");
  // The input has no message key, and decoding must still succeed: optional texts may be missing
  // on the way in as well as on the way out.
  auto r = utils::DecodeJson<eventbus::StepOperationResponse>(R"({"requestId":"r2","success":false,"error":"bad"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "r2");
  EXPECT_EQ(r->error, "bad");
}

}  // namespace
