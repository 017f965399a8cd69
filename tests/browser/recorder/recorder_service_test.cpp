/*
 * Feeds recorded browser messages to a RecorderService over a temporary folder and a real event
 * bus, then checks what lands on disk. HandleRecordedAction just queues a message; a worker stores
 * it later and a record-count-update event follows. The fixture copies those counts into counts_
 * under mu_ and wakes WaitCount, so a test waits for the expected count before it reads the
 * folder. The second half reads the recorded types from JSON and pins down what missing or null
 * keys turn into.
 */
#include "browser/recorder/recorder_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "core/eventbus/bus.h"
#include "support/json_forms.h"
#include "support/temp_dir.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;
using browser::RecorderOptions;
using browser::RecorderService;
using utils::Json;

// Pastes task_id in unescaped, so a caller can pass JSON escapes: a backslash followed by t is
// read as a tab. The blank after the first comma makes a copy that was parsed and written out
// compactly differ from the original.
std::string Batch(const std::string& task_id, const std::string& session = "s-1", int actions = 1) {
  std::string list;
  for (int i = 0; i < actions; ++i) {
    if (i) list += ",";
    list += utils::Format(R"({"stepId":"st%d","sequence":%d,"timestamp":1700000000000,"type":"click",)"
                          R"("action":{"type":"click","payload":{"x":1}},"context":{"pageUrl":"https://e.com",)"
                          R"("targetSignature":{"tagName":"BUTTON"}}})",
                          i, i);
  }
  return R"({"type":"batch_record", "taskId":")" + task_id + R"(","sessionId":")" + session + R"(","actions":[)" +
         list + "]}";
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the order published, as the UI's bridge listens: the last count
    // delivered is the newest.
    bus_.SubscribeInOrder("record-count-update", "counts", [this](const Json& p) {
      std::lock_guard lock(mu_);
      counts_[p["taskId"].get<std::string>()] = p["count"].get<int64_t>();
      cv_.notify_all();
    });
  }

  RecorderOptions Options() {
    RecorderOptions o;
    o.config_dir = dir_.path();
    o.bus = &bus_;
    return o;
  }
  fs::path Record(const std::string& task) const { return dir_ / "work" / "data" / task / "record"; }

  // Waits for the task's count to reach `n`.
  bool WaitCount(const std::string& task, int64_t n) {
    std::unique_lock lock(mu_);
    // Accepts a higher count too, and gives up with false after 10 s. The contains check keeps the
    // predicate from adding an entry for a task with no count yet.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return counts_.contains(task) && counts_[task] >= n; });
  }
  // A result of -1 means that no count has been published, as distinct from a count of 0.
  int64_t Count(const std::string& task) {
    std::lock_guard lock(mu_);
    return counts_.contains(task) ? counts_[task] : -1;
  }

  // A missing or unreadable folder yields an empty list, because errors go to ec instead of being
  // thrown. Directory order is unspecified, hence the sort.
  static std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_;
  // Declared before the bus, which may still be delivering when it ends.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> counts_;
  eventbus::EventBus bus_;
};

TEST_F(RecorderTest, StoresEachMessageAsReceivedAndCountsOnlyJsonFiles) {
  // Things in the folder that are no recordings.
  fs::create_directories(Record("t1") / "sub.json");
  ASSERT_TRUE(utils::WriteFile(Record("t1") / "notes.txt", "x"));
  // The suffix is matched by case: .JSON does not count, and neither does a directory named
  // sub.json.
  ASSERT_TRUE(utils::WriteFile(Record("t1") / "OLD.JSON", "{}"));

  RecorderService rec(Options());
  const std::string first = Batch("t1", "s-1");
  ASSERT_TRUE(rec.HandleRecordedAction(first));
  ASSERT_TRUE(WaitCount("t1", 1));
  // WaitCount would also accept a larger number, so the exact value is checked to show that the
  // three planted entries were left out.
  EXPECT_EQ(Count("t1"), 1);

  // Three actions in one message still make one file, so the count goes from 1 to 2.
  const std::string second = Batch("t1", "s-2", 3);
  ASSERT_TRUE(rec.HandleRecordedAction(second));
  ASSERT_TRUE(WaitCount("t1", 2));

  std::set<std::string> contents;
  for (const auto& f : Files(Record("t1"))) {
    const std::string name = f.filename().string();
    if (!std::regex_match(name, std::regex("[0-9]{13}\\.json"))) continue;
    contents.insert(utils::ReadFile(f).value());
  }
  EXPECT_EQ(contents, (std::set<std::string>{first, second}));
}

TEST_F(RecorderTest, UnusableMessagesAreDroppedAndLoneActionsGetATaskOfTheirOwn) {
  RecorderService rec(Options());
  // The taskId is a number here and not text, so the message is filed under "generated-" plus its
  // stepId.
  const std::string lone =
      R"({"taskId":42,"stepId":"s9","sequence":1,"timestamp":1,"type":"input","sessionId":"x","action":{"type":"input"}})";
  // The task id becomes a folder name, so ids that are empty, consist of dots, or contain a
  // separator, colon or tab are refused. The other entries are not JSON, have no actions, or have
  // a sequence of the wrong kind.
  const std::string dropped[] = {
      "not json",
      R"({"type":"batch_record","taskId":"t1","sessionId":"s","actions":[]})",
      R"({"type":"batch_record","taskId":"t1","sessionId":"s"})",
      R"({"taskId":42,"sequence":"one"})",
      Batch(".."),
      Batch("."),
      Batch(""),
      Batch("a/b"),
      Batch("a\\\\b"),
      Batch("c:d"),
      Batch("tab\\there"),
  };
  for (const auto& m : dropped) ASSERT_TRUE(rec.HandleRecordedAction(m)) << "queued, then dropped: " << m;
  ASSERT_TRUE(rec.HandleRecordedAction(lone));
  // One worker, arrival order: once this one is stored, all are handled.
  ASSERT_TRUE(rec.HandleRecordedAction(Batch("sentinel")));
  ASSERT_TRUE(WaitCount("sentinel", 1));

  // A task id of ".." used as a path would put a record folder directly in work; "." or an empty
  // id would put one directly in data. Listing both levels in full catches that.
  EXPECT_EQ(Files(dir_ / "work"), std::vector<fs::path>{dir_ / "work" / "data"});
  EXPECT_EQ(Files(dir_ / "work" / "data"),
            (std::vector<fs::path>{dir_ / "work" / "data" / "generated-s9", dir_ / "work" / "data" / "sentinel"}));
  auto lone_files = Files(Record("generated-s9"));
  ASSERT_EQ(lone_files.size(), 1u);
  // Stored as it arrived, with taskId still 42: the generated name is not written back.
  EXPECT_EQ(utils::ReadFile(lone_files[0]).value(), lone);
}

TEST_F(RecorderTest, AFullQueueRefusesAtOnceAndNothingQueuedIsLostOrOverwritten) {
  auto o = Options();
  o.start_worker = false;  // the worker is busy elsewhere
  RecorderService rec(o);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec.HandleRecordedAction(Batch("t", utils::Format("s%d", i))));
  // With no worker to empty the queue, a call that waited for room would hang here; the 101st
  // message has to be refused at once.
  auto refused = rec.HandleRecordedAction(Batch("t", "late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Recording service task queue is full, discarding task");

  // A hundred writes come many to the millisecond; each gets a file.
  rec.Start();
  ASSERT_TRUE(WaitCount("t", 100));
  // The messages differ by session id alone, so a file overwritten by another would leave fewer
  // than 100 ids.
  std::set<std::string> sessions;
  for (const auto& f : Files(Record("t")))
    sessions.insert(utils::ParseJson(utils::ReadFile(f).value()).value()["sessionId"]);
  EXPECT_EQ(sessions.size(), 100u);
  EXPECT_FALSE(sessions.contains("late"));
}

}  // namespace

namespace recorded_forms {

using browser::BatchRecordedAction;
using browser::RecordedAction;
using browser::RecordedActionContext;
using browser::RecordedActionDetail;
using browser::TargetSignature;
using testsupport::ReadAndShow;
using utils::Json;

// The Show functions turn a record into JSON with every field present, so a default left by a
// missing key shows up in the comparison.
Json ShowSignature(const TargetSignature& s) {
  return {{"tagName", s.tag_name},
          {"id", s.id},
          {"className", s.class_name},
          {"name", s.name},
          {"innerText", s.inner_text}};
}
Json ShowContext(const RecordedActionContext& c) {
  return {{"pageUrl", c.page_url}, {"pageTitle", c.page_title}, {"targetSignature", ShowSignature(c.target_signature)}};
}
Json ShowAction(const RecordedAction& a) {
  return {{"type", a.type},
          {"payload", a.payload},
          {"comment", a.comment},
          {"label", a.label},
          {"description", a.description}};
}
Json ShowDetail(const RecordedActionDetail& d) {
  return {{"stepId", d.step_id}, {"sequence", d.sequence},         {"timestamp", d.timestamp},
          {"type", d.type},      {"action", ShowAction(d.action)}, {"context", ShowContext(d.context)}};
}
Json ShowBatch(const BatchRecordedAction& b) {
  // Starts as an array so that a batch without actions shows as [].
  Json actions = Json::array();
  for (const auto& a : b.actions) actions.push_back(ShowDetail(a));
  return {{"type", b.type}, {"taskId", b.task_id}, {"sessionId", b.session_id}, {"actions", actions}};
}

// A row gives an input text, the form expected back, and the form with all fields at their
// defaults. A context whose signature has just tagName comes back with the other four as empty
// text, and an action without payload shows null. In the batch row the null action is not dropped
// but becomes a detail full of defaults, so two entries stay two.
const testsupport::JsonFormCase kCases[] = {
    {"TargetSignature", ReadAndShow<TargetSignature, ShowSignature>,
     R"({"tagName":"A","id":"i","className":"c","name":"n","innerText":"t"})",
     R"({"tagName":"A","id":"i","className":"c","name":"n","innerText":"t"})",
     R"({"tagName":"","id":"","className":"","name":"","innerText":""})",
     "tagName:s/ns id:s/ns className:s/ns name:s/ns innerText:s/ns"},
    {"RecordedActionContext", ReadAndShow<RecordedActionContext, ShowContext>,
     R"({"pageUrl":"u","pageTitle":"p","targetSignature":{"tagName":"A"}})",
     R"({"pageUrl":"u","pageTitle":"p","targetSignature":{"tagName":"A","id":"","className":"","name":"","innerText":""}})",
     R"({"pageUrl":"","pageTitle":"","targetSignature":{"tagName":"","id":"","className":"","name":"","innerText":""}})",
     "pageUrl:s/ns pageTitle:s/ns targetSignature:o/no"},
    {"RecordedAction", ReadAndShow<RecordedAction, ShowAction>,
     R"({"type":"click","payload":{"b":1,"a":2},"comment":"c","label":"l","description":"d"})",
     R"({"type":"click","payload":{"b":1,"a":2},"comment":"c","label":"l","description":"d"})",
     R"({"type":"","payload":null,"comment":"","label":"","description":""})",
     "type:s/ns payload:o/no comment:s/ns label:s/ns description:s/ns"},
    {"RecordedActionDetail", ReadAndShow<RecordedActionDetail, ShowDetail>,
     R"({"stepId":"s","sequence":2,"timestamp":1700000000000,"type":"click","action":{"type":"click"},)"
     R"("context":{"pageUrl":"u"}})",
     R"({"stepId":"s","sequence":2,"timestamp":1700000000000,"type":"click","action":{"type":"click","payload":null,"comment":"","label":"","description":""},"context":{"pageUrl":"u","pageTitle":"","targetSignature":{"tagName":"","id":"","className":"","name":"","innerText":""}}})",
     R"({"stepId":"","sequence":0,"timestamp":0,"type":"","action":{"type":"","payload":null,"comment":"","label":"","description":""},"context":{"pageUrl":"","pageTitle":"","targetSignature":{"tagName":"","id":"","className":"","name":"","innerText":""}}})",
     "stepId:s/ns sequence:i/ni timestamp:i/ni type:s/ns action:o/no context:o/no"},
    {"BatchRecordedAction", ReadAndShow<BatchRecordedAction, ShowBatch>,
     R"({"type":"batch_record","taskId":"t","sessionId":"s","actions":[{"stepId":"a"},null]})",
     R"({"type":"batch_record","taskId":"t","sessionId":"s","actions":[{"stepId":"a","sequence":0,"timestamp":0,"type":"","action":{"type":"","payload":null,"comment":"","label":"","description":""},"context":{"pageUrl":"","pageTitle":"","targetSignature":{"tagName":"","id":"","className":"","name":"","innerText":""}}},{"stepId":"","sequence":0,"timestamp":0,"type":"","action":{"type":"","payload":null,"comment":"","label":"","description":""},"context":{"pageUrl":"","pageTitle":"","targetSignature":{"tagName":"","id":"","className":"","name":"","innerText":""}}}]})",
     R"({"type":"","taskId":"","sessionId":"","actions":[]})", "type:s/ns taskId:s/ns sessionId:s/ns actions:a/na"},
};

TEST(RecordedForms, EachRecordReadsItsKeysAndKinds) {
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace recorded_forms
