/*
 * Drives the approval service from both sides: a requester thread blocks in RequestApproval while
 * the test thread plays the user, who decides, cancels or edits rules. The fixture supplies a work
 * folder where no question is asked, an outside folder where one is, a recording broadcast, a
 * counter for raising the window and a clock moved by hand. Tests then compare what the requester
 * received with the recorded events, the pending list and the stored rules. Calls expected to pass
 * without a question are made directly on the test thread, and those expected to wait go through
 * Ask.
 */
#include "browser/approval/local_resource_approval_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "support/temp_dir.h"

namespace approvaltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser::LocalResourceApprovalGrant;
using browser::LocalResourceApprovalRequestInput;
using browser::LocalResourceApprovalService;
using utils::Json;

constexpr const char* kUpload = "upload.local_file";
constexpr const char* kClip = "clipboard.copy_file";

// The callbacks given to the service capture this and can run on requester threads, so what they
// touch is either atomic or guarded by mu.
class ApprovalServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(home_.AppDir() / "work");
    // The service reports resolved paths, so both roots are made canonical before tests build
    // expected values from them.
    work = fs::canonical(home_.AppDir() / "work").string();
    fs::create_directories(outsideDir.path() / "docs/sub");
    outside = fs::canonical(outsideDir.path()).string();
    std::ofstream(outside + "/docs/a.txt") << "a";

    browser::LocalResourceApprovalOptions o;
    o.broadcast = [this](const Json& m) {
      // The delay sits before the lock on purpose. Sleeping while holding mu would make a second
      // event queue behind the first, and a wrong sending order could go unseen.
      if (m["type"] == "local_resource_approval_requested") std::this_thread::sleep_for(slowRequestedEvent.load());
      std::lock_guard lock(mu);
      events.push_back(m);
    };
    o.bring_to_front = [this] { ++raised; };
    // Time stands still unless a test sets elapsed, so expiry can be checked to the minute without
    // waiting.
    o.clock = [this] { return std::chrono::steady_clock::time_point{} + 1h + elapsed.load(); };
    svc = std::make_unique<LocalResourceApprovalService>(home_.AppDir() / "work", o);
  }
  // The order matters. Ending the service wakes requesters that are still waiting; dropping the
  // last copy of a std::async future then blocks until its thread has finished; only after that
  // does the database go away.
  void TearDown() override {
    svc.reset();
    asked.clear();
    DbTest::TearDown();
  }

  // All fields but operation, path and client are fixed, so two calls with equal arguments
  // describe the same request. CancelRequest relies on this to find its match.
  static LocalResourceApprovalRequestInput In(const std::string& op, const std::string& path,
                                              const std::string& client = "client-1") {
    return {op, path, "T1", "run-1", "step-1", "uploadFile", client};
  }

  // Asks on a thread of its own and waits until the request is pending and
  // shown. The fixture keeps a copy of each future, so a failed assertion
  // can't leave the test waiting on a requester: the service's end wakes it.
  std::shared_future<utils::Result<LocalResourceApprovalGrant>> Ask(const LocalResourceApprovalRequestInput& in) {
    // Read before the thread starts, or a quick request could raise the window first and the wait
    // would miss it. Because the count is compared, calls to Ask must not overlap, and a request
    // granted without a question would fail here after about two seconds (1000 polls of 2 ms).
    const int before = raised.load();
    auto f = std::async(std::launch::async, [this, in] { return svc->RequestApproval(in); }).share();
    asked.push_back(f);
    for (int i = 0; i < 1000 && raised.load() == before; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(raised.load(), before + 1);
    return f;
  }

  std::atomic<std::chrono::milliseconds> slowRequestedEvent{0ms};

  // Returns a copy taken under the lock, so a test can walk the list while another thread is still
  // adding to it.
  std::vector<Json> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e["type"].get<std::string>());
    return out;
  }

  // Takes any result type, with or without a value, and gives success a text of its own so that
  // one comparison covers both outcomes.
  static std::string Err(const auto& r) { return r ? "<ok>" : r.error().What(); }

  testsupport::TempDir outsideDir;
  std::string work, outside;
  std::mutex mu;
  std::vector<Json> events;
  std::atomic<int> raised{0};
  std::atomic<std::chrono::steady_clock::duration> elapsed{std::chrono::steady_clock::duration::zero()};
  std::unique_ptr<LocalResourceApprovalService> svc;
  std::vector<std::shared_future<utils::Result<LocalResourceApprovalGrant>>> asked;
};

TEST_F(ApprovalServiceTest, WorkFolderFilesNeedNoRequest) {
  // The file and its parent folders don't exist, only the work folder does. Approval goes by
  // location, and a token is still handed out although nobody was asked.
  auto g = svc->RequestApproval(In(kUpload, work + "/data/T1/run/out.csv"));
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(g->normalized_path, work + "/data/T1/run/out.csv");
  EXPECT_EQ(g->approval_token.size(), 36u);
  EXPECT_TRUE(svc->ListPendingRequests().empty());
  EXPECT_TRUE(Events().empty());

  // Inside the work folder any non-empty token passes, even one never issued. The next two checks
  // show the limits: an empty token or an unknown operation is refused before the location can
  // help.
  EXPECT_EQ(*svc->ValidateGrant("any-token", kClip, work + "/x.txt"), work + "/x.txt");
  EXPECT_EQ(Err(svc->ValidateGrant("", kClip, work + "/x.txt")), "missing local resource approval token");
  EXPECT_EQ(Err(svc->ValidateGrant("t", "file.delete", work + "/x.txt")),
            "unsupported local resource approval operation: file.delete");
  EXPECT_EQ(Err(svc->RequestApproval(In("file.delete", work + "/x.txt"))),
            "unsupported local resource approval operation: file.delete");
  EXPECT_EQ(Err(svc->RequestApproval(In(kUpload, "  "))), "file path is required");

  EXPECT_TRUE(svc->IsWorkDirPath(work));
  EXPECT_TRUE(svc->IsWorkDirPath(work + "/../work/a"));
  // Shares the leading text of the work folder's path but is a sibling, so a plain prefix
  // comparison would wrongly accept it.
  EXPECT_FALSE(svc->IsWorkDirPath(work + "-other/a"));
  EXPECT_FALSE(svc->IsWorkDirPath(""));
  // A link inside the work folder does not carry its approval outside.
  fs::create_directory_symlink(outside, work + "/escape");
  // The link is resolved before containment is checked, so this counts as a path under the outside
  // folder. ValidateGrant then has to look the token up, and "t" was never issued.
  EXPECT_FALSE(svc->IsWorkDirPath(work + "/escape/docs/a.txt"));
  EXPECT_EQ(Err(svc->ValidateGrant("t", kUpload, work + "/escape/docs/a.txt")),
            "local resource approval token not found or expired");
}

TEST_F(ApprovalServiceTest, ExternalAccessOnlyWithTheExactSetting) {
  EXPECT_FALSE(svc->IsExternalFileAccessAllowed());
  ASSERT_TRUE(svc->SetExternalFileAccessAllowed(true));
  EXPECT_EQ(*db::GetConfig("allow_external_file_access"), "true");
  // Called directly: if the setting had no effect, the request would be left pending with nobody
  // to decide it.
  EXPECT_TRUE(svc->RequestApproval(In(kUpload, outside + "/docs/a.txt")));

  // Written past the service's own setter. The answer flips from true to false, which shows that
  // the stored value is read again for the check and that only the exact text "true" counts.
  ASSERT_TRUE(db::SetConfig("allow_external_file_access", "TRUE", "Allow file operations outside the work directory"));
  EXPECT_FALSE(svc->IsExternalFileAccessAllowed());
  auto f = Ask(In(kUpload, outside + "/docs/a.txt"));
  EXPECT_EQ(svc->CancelRequestsForClient("client-1"), 1);
  EXPECT_EQ(Err(f.get()), "local resource approval cancelled");

  ASSERT_TRUE(svc->SetExternalFileAccessAllowed(false));
  EXPECT_EQ(*db::GetConfig("allow_external_file_access"), "false");
}

TEST_F(ApprovalServiceTest, AllowOnceGrantsOneOperationOnOnePathForHalfAnHour) {
  const std::string file = outside + "/docs/a.txt";
  auto f = Ask(In(kUpload, "  " + file));
  auto pending = svc->ListPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  const auto& p = pending[0];
  // The path is kept twice: as the caller wrote it, leading spaces included, and in the normal
  // form used for matching.
  EXPECT_EQ(p.file_path, "  " + file);
  EXPECT_EQ(p.normalized_path, file);
  EXPECT_EQ(p.directory_path, outside + "/docs");
  EXPECT_EQ(p.client_id, "client-1");
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(raised.load(), 1);
  Json shown = ToJson(p);
  EXPECT_EQ(shown["taskId"], "T1");
  // The event carries the same JSON view as the pending list, so a UI can fill its list from
  // either source.
  EXPECT_EQ(Events().at(0), (Json{{"type", "local_resource_approval_requested"}, {"payload", shown}}));

  ASSERT_TRUE(svc->ResolveRequest({p.id, "allow_once"}));
  auto grant = f.get();
  ASSERT_TRUE(grant) << grant.error().What();
  EXPECT_EQ(grant->normalized_path, file);
  // p refers into the test's own copy of the list, so its id can still be read after the request
  // has ended.
  EXPECT_EQ(Events().back(), (Json{{"type", "local_resource_approval_resolved"},
                                   {"payload", {{"requestId", p.id}, {"decision", "allow_once"}}}}));
  EXPECT_TRUE(svc->ListPendingRequests().empty());

  const std::string& token = grant->approval_token;
  EXPECT_EQ(Err(svc->ValidateGrant(token, kUpload, file)), "<ok>");
  EXPECT_EQ(Err(svc->ValidateGrant(token, kUpload, outside + "/docs/../docs/a.txt")), "<ok>");  // reusable
  // A token is bound to both path and operation. Each check changes just one of them, so the
  // message shows which binding refused it.
  EXPECT_EQ(Err(svc->ValidateGrant(token, kUpload, outside + "/docs/b.txt")),
            "local resource approval token path mismatch");
  EXPECT_EQ(Err(svc->ValidateGrant(token, kClip, file)), "local resource approval token operation mismatch");
  EXPECT_EQ(Err(svc->ValidateGrant("not-a-token", kUpload, file)),
            "local resource approval token not found or expired");

  // The grant was made with elapsed at zero, so elapsed is also its age. It holds at 29 minutes
  // and has ended at exactly 30; the successful use at 29 did not extend it.
  elapsed = std::chrono::minutes(29);
  EXPECT_EQ(Err(svc->ValidateGrant(token, kUpload, file)), "<ok>");
  elapsed = std::chrono::minutes(30);
  EXPECT_EQ(Err(svc->ValidateGrant(token, kUpload, file)), "local resource approval token not found or expired");
}

TEST_F(ApprovalServiceTest, DenialsAndUnknownDecisionsEndTheRequest) {
  auto f = Ask(In(kUpload, outside + "/docs/a.txt"));
  const std::string id = svc->ListPendingRequests().at(0).id;
  // A denial comes back as an error to the one who decides as well as to the requester. The id is
  // gone afterwards, so a later allow_once can't revive the request.
  EXPECT_EQ(Err(svc->ResolveRequest({id, "deny"})), "local resource approval denied by user");
  EXPECT_EQ(Err(f.get()), "local resource approval denied by user");
  EXPECT_EQ(Err(svc->ResolveRequest({id, "allow_once"})), "local resource approval request not found");

  auto g = Ask(In(kClip, outside + "/docs/a.txt"));
  const std::string id2 = svc->ListPendingRequests().at(0).id;
  // An unknown word is not ignored and does not leave the request open for another try. It ends
  // the request without a grant, and the event repeats the word as given.
  EXPECT_EQ(Err(svc->ResolveRequest({id2, "maybe"})), "unsupported local resource approval decision: maybe");
  EXPECT_EQ(Err(g.get()), "unsupported local resource approval decision: maybe");
  EXPECT_TRUE(svc->ListPendingRequests().empty());
  EXPECT_EQ(Events().back()["payload"], (Json{{"requestId", id2}, {"decision", "maybe"}}));
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"local_resource_approval_requested", "local_resource_approval_resolved",
                                      "local_resource_approval_requested", "local_resource_approval_resolved"}));
}

// A request is listed before its event is out; a decision taken in between
// still reaches the UI after the request it ends.
TEST_F(ApprovalServiceTest, ARequestsEventsKeepTheirOrderWhenTheDecisionIsQuick) {
  // Ask can't be used here: it returns after the window is raised, whereas the decision has to
  // fall within these 200 ms, while the first event is still being sent. Polling the pending list
  // each millisecond catches that moment.
  slowRequestedEvent = 200ms;
  auto f =
      std::async(std::launch::async, [this] { return svc->RequestApproval(In(kUpload, outside + "/docs/a.txt")); });
  std::string id;
  for (int i = 0; i < 1000 && id.empty(); ++i) {
    auto pending = svc->ListPendingRequests();
    if (!pending.empty())
      id = pending[0].id;
    else
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(svc->ResolveRequest({id, "allow_once"}));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"local_resource_approval_requested", "local_resource_approval_resolved"}));
}

TEST_F(ApprovalServiceTest, RulesFromDecisionsCoverLaterRequests) {
  auto f = Ask(In(kUpload, outside + "/docs/a.txt"));
  ASSERT_TRUE(svc->ResolveRequest({svc->ListPendingRequests().at(0).id, "allow_directory"}));
  ASSERT_TRUE(f.get());
  auto rules = svc->ListRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].operation, kUpload);
  EXPECT_EQ((*rules)[0].scope_type, "directory");
  EXPECT_EQ((*rules)[0].scope_value, outside + "/docs");
  // The rule change is announced before the request is reported resolved, so a listener that
  // reacts to the resolution has already heard of the new rule.
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"local_resource_approval_requested", "local_resource_approval_rules_changed",
                                      "local_resource_approval_resolved"}));

  // Covered: deeper in the folder, also for files that don't exist yet.
  EXPECT_TRUE(svc->RequestApproval(In(kUpload, outside + "/docs/sub/b.txt")));
  // Made directly, without Ask: returning at all shows that the rule answered and no decision was
  // needed.
  EXPECT_TRUE(svc->RequestApproval(In(kUpload, outside + "/docs/new.txt")));
  // Not covered: a sibling, or the other operation.
  auto sibling = Ask(In(kUpload, outside + "/other.txt"));
  auto clip = Ask(In(kClip, outside + "/docs/a.txt"));
  // Both requests must really have been waiting, or the count would be lower than 2.
  EXPECT_EQ(svc->CancelRequestsForClient("client-1"), 2);
  EXPECT_FALSE(sibling.get());
  EXPECT_FALSE(clip.get());

  // A top-level rule from a decision, and "*" covering both operations.
  auto top = Ask(In(kClip, outside + "/docs/a.txt"));
  // The two earlier requests are cancelled by now, so the entry at index 0 can only be this one.
  ASSERT_TRUE(svc->ResolveRequest({svc->ListPendingRequests().at(0).id, "allow_top_directory"}));
  ASSERT_TRUE(top.get());
  const std::string first = "/" + (*fs::path(outside).relative_path().begin()).string();
  // Rules are listed newest first, so front() is the one just made and not the directory rule from
  // before.
  EXPECT_EQ(svc->ListRules()->front().scope_value, first);
  EXPECT_EQ(svc->ListRules()->front().scope_type, "top_directory");

  ASSERT_TRUE(svc->CreateRule("*", "all", "ignored"));
  EXPECT_TRUE(svc->RequestApproval(In(kUpload, "/etc/hostname")));
  EXPECT_TRUE(svc->RequestApproval(In(kClip, "/etc/hostname")));
}

TEST_F(ApprovalServiceTest, RuleOperations) {
  struct Bad {
    std::string op, scope, value, want;
  } bad[] = {
      {"file.delete", "all", "", "unsupported local resource approval rule operation: file.delete"},
      {kUpload, "drive", "", "unsupported local resource approval scope type: drive"},
      {kUpload, "directory", "  ", "scope path is required for directory approval"},
      {kUpload, "top_directory", "", "scope path is required for top-level directory approval"},
  };
  for (const auto& b : bad) EXPECT_EQ(Err(svc->CreateRule(b.op, b.scope, b.value)), b.want);
  // Rejected input leaves no trace: listeners are told about rules that were stored, not about
  // attempts.
  EXPECT_TRUE(Events().empty());

  auto all = svc->CreateRule(kUpload, "all", "/whatever");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->scope_value, "");
  // The value is dropped for the "all" scope, so "/whatever" and "" describe the same rule. The
  // second call returns the first rule's id and sends no event, which is why the count below stays
  // at 1.
  auto again = svc->CreateRule(kUpload, "all", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, all->id);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], (Json{{"type", "local_resource_approval_rules_changed"},
                               {"payload", {{"ruleId", all->id}, {"event", "created"}}}}));

  // A file scope becomes its folder.
  auto dir = svc->CreateRule(kClip, "directory", outside + "/docs/a.txt");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->scope_value, outside + "/docs");
  // A folder not made yet is stored as named, never as its parent.
  struct Named {
    std::string scope, value, want;
  } named[] = {
      {"directory", outside + "/uploads", outside + "/uploads"},
      {"directory", outside + "/uploads/in/", outside + "/uploads/in"},
      {"top_directory", "/velk-no-such-top/uploads", "/velk-no-such-top"},
      {"top_directory", "/velk-no-such-top", "/velk-no-such-top"},
  };
  for (const auto& n : named) {
    auto rule = svc->CreateRule(kUpload, n.scope, n.value);
    ASSERT_TRUE(rule) << n.value;
    EXPECT_EQ(rule->scope_value, n.want) << n.scope << " " << n.value;
    // Each rule is removed again so that the last two rows, which both come out as
    // "/velk-no-such-top", each create their own, and so that only all and dir remain for the
    // counts below.
    ASSERT_TRUE(svc->DeleteRule(rule->id));
  }

  // Updating to the values of another rule returns that rule; both stay.
  auto other = svc->UpdateRule(dir->id, kUpload, "all", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, all->id);
  auto rules = svc->ListRules();
  ASSERT_EQ(rules->size(), 2u);
  // The refused merge left dir as it was, with its old scope and its place ahead of the older
  // rule.
  EXPECT_EQ((*rules)[0].id, dir->id);  // newest first
  EXPECT_EQ((*rules)[0].scope_type, "directory");

  // These values match no other rule, so this time dir itself changes and keeps its id. The file
  // path is reduced to its top-level folder, as it is on creation.
  auto moved = svc->UpdateRule(dir->id, "*", "top_directory", outside + "/docs/a.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, dir->id);
  EXPECT_EQ(moved->operation, "*");
  EXPECT_EQ(Events().back()["payload"], (Json{{"ruleId", dir->id}, {"event", "updated"}}));

  // Zero is turned away as a missing id, with a message different from that for an id that matches
  // no rule.
  EXPECT_EQ(Err(svc->UpdateRule(0, kUpload, "all", "")), "local resource approval rule ID is required");
  EXPECT_EQ(Err(svc->UpdateRule(999, kUpload, "all", "")), "local resource approval rule not found");
  EXPECT_EQ(Err(svc->DeleteRule(999)), "local resource approval rule not found");
  ASSERT_TRUE(svc->DeleteRule(dir->id));
  EXPECT_EQ(Events().back()["payload"], (Json{{"ruleId", dir->id}, {"event", "deleted"}}));
  EXPECT_EQ(svc->ListRules()->size(), 1u);

  Json view = ToJson(*all);
  EXPECT_EQ(view["id"], all->id);
  EXPECT_EQ(view["scopeType"], "all");
  EXPECT_TRUE(view.contains("createdAt") && view.contains("updatedAt"));
}

TEST_F(ApprovalServiceTest, CancellationsReachOnlyTheirRequests) {
  // a and c agree on operation and path and differ only in client, so cancelling by client must
  // tell them apart.
  auto a = Ask(In(kUpload, outside + "/docs/a.txt", "c1"));
  auto b = Ask(In(kClip, outside + "/docs/a.txt", "c1"));
  auto c = Ask(In(kUpload, outside + "/docs/a.txt", "c2"));

  // A blank client id matches nobody and does not act as a wildcard. The next call differs from c
  // in its client alone and must leave c waiting.
  EXPECT_EQ(svc->CancelRequestsForClient("  "), 0);
  EXPECT_FALSE(svc->CancelRequest(In(kUpload, outside + "/docs/a.txt", "c3")));
  EXPECT_EQ(svc->CancelRequestsForClient("c1"), 2);
  EXPECT_EQ(Err(a.get()), "local resource approval cancelled");
  EXPECT_EQ(Err(b.get()), "local resource approval cancelled");

  // The extension's own cancellation matches on every field, the path in
  // its normalised form.
  EXPECT_TRUE(svc->CancelRequest(In(kUpload, outside + "/docs/sub/../a.txt", "c2")));
  EXPECT_EQ(Err(c.get()), "local resource approval cancelled");
  int cancelled = 0;
  for (const auto& e : Events())
    if (e["type"] == "local_resource_approval_resolved" && e["payload"]["decision"] == "cancelled") ++cancelled;
  // Two by client and one by exact match. The two attempts that matched nothing sent no event, and
  // each cancelled request sent exactly one.
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(svc->ListPendingRequests().empty());

  // Requests still open when the service goes are not left hanging.
  auto d = Ask(In(kUpload, outside + "/docs/a.txt"));
  // The requester is still blocked inside the service here. Destroying the service has to wake it
  // with an error, or the get() below would never return; TearDown's own reset then finds nothing
  // left to do.
  svc.reset();
  EXPECT_EQ(Err(d.get()), "local resource approval cancelled");
}

}  // namespace
}  // namespace approvaltest
