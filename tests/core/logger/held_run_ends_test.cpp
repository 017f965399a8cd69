#include "core/logger/held_run_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using logger::HeldEnd;

HeldEnd Full(std::string_view kind) {
  HeldEnd e;
  e.kind = kind;
  e.run_id = "run-" + std::string(kind);
  e.status = model::RunStatus::kFailed;
  e.error = "lost";
  e.sentences = {{"extensionGone", {}}, {"taskFailed", {{"node", "Shop"}, {"nodeId", "n1"}}}};
  e.at = utils::Time::FromUnixMillis(1700000000123).Local();
  e.last_node_id = "n1";
  e.output = R"({"x":1})";
  e.root_run_id = "root";
  e.node_id = "n1";
  e.task_id = "t1";
  e.started = utils::Time::FromUnixMillis(1700000000001).Local();
  return e;
}

// Every field of a held end goes through the file and comes back: the one
// table that writes the file also reads it.
TEST(HeldRunEnds, EveryFieldOutlivesTheFile) {
  std::vector<HeldEnd> ends = {Full(logger::kTaskEnd), Full(logger::kWorkflowEnd), Full(logger::kNodeEnd)};
  HeldEnd bare;  // a task's end with nothing but its run and status
  bare.kind = logger::kTaskEnd;
  bare.run_id = "bare";
  bare.status = model::RunStatus::kCompleted;
  ends.push_back(bare);

  auto back = logger::ParseHeldEnds(logger::FormatHeldEnds(ends, logger::kHeldEndsBytes));
  ASSERT_TRUE(back) << back.error().What();
  ASSERT_EQ(back->size(), ends.size());
  for (size_t i = 0; i < ends.size(); ++i) EXPECT_TRUE((*back)[i] == ends[i]) << ends[i].run_id;
}

// What the file holds is read as it can be: the ends an older version wrote
// are task runs' ends; entries that can't be read are skipped; an error is
// kept up to its first bytes; what does not fit the room is counted.
TEST(HeldRunEnds, TheFileIsReadAsItCanBe) {
  auto old = logger::ParseHeldEnds(
      R"([{"runId":"r1","status":"completed","error":"","sentences":[],"at":"2024-05-01T10:00:00+02:00"},)"
      R"({"runId":"","status":"failed"},{"kind":"elsewhere","runId":"r2","status":"failed"},)"
      R"({"runId":"r3","status":7},"nonsense"])");
  ASSERT_TRUE(old) << old.error().What();
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].kind, logger::kTaskEnd);
  EXPECT_EQ((*old)[0].run_id, "r1");
  EXPECT_EQ((*old)[0].status, model::RunStatus::kCompleted);
  EXPECT_EQ((*old)[0].at.Format(), "2024-05-01T10:00:00+02:00");

  EXPECT_FALSE(logger::ParseHeldEnds(R"({"runId":"r1"})"));
  EXPECT_TRUE(logger::ParseHeldEnds("").value().empty());

  HeldEnd e = Full(logger::kWorkflowEnd);
  e.error = std::string(3000, 'x');
  const auto cut = logger::ParseHeldEnds(logger::FormatHeldEnds({e}, logger::kHeldEndsBytes)).value();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].error, std::string(logger::kHeldErrorBytes, 'x'));

  size_t left_out = 0;
  const std::string text = logger::FormatHeldEnds({Full(logger::kTaskEnd), e, Full(logger::kNodeEnd)}, 900, &left_out);
  EXPECT_LE(text.size(), 900u);
  EXPECT_EQ(left_out, 1u);
  EXPECT_EQ(logger::ParseHeldEnds(text).value().size(), 2u);
  EXPECT_EQ(logger::FormatHeldEnds({}, 900), "") << "no ends leave the file empty";
}

}  // namespace
