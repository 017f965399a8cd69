/*
 * Runs cloud::RequirementService against a FakeCloud and checks what reaches the cloud, what lands
 * in the database and data folder, and which error text comes back. The fixture signs in an
 * account, wires provider, client and database into the service, and lets a test rebuild the
 * service with other options while the rest stays in place. Upload tests write a task folder,
 * create a requirement and inspect what the cloud recorded. Download tests register a package with
 * the cloud, import it and look at the new task and its files. Requirement ids start at 1 in each
 * test, and some expected paths depend on that.
 */
#include "cloud/requirement_service.h"

#include <sys/stat.h>
#include <zip.h>

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.h"
#include "core/db/db_test_env.h"
#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "support/fake_cloud.h"
#include "support/file_size_cap.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;
using cloud::RequirementService;
using testsupport::FakeCloud;
using testsupport::FakeRequirement;
using utils::Json;

// One entry of a hand-made archive; `mode` carries the file type bits.
struct ZipEntry {
  // Stored as given, so a test can ask for names such as "../../evil.txt" or "./".
  std::string name;
  // For a link entry this is the link's target; for a directory it is ignored.
  std::string content;
  unsigned mode = S_IFREG | 0644;
};

// Returns the bytes of a real archive, ready to serve as a download body. Each call reuses
// scratch/made.zip, so the old file goes first and two calls must not share a scratch folder at
// the same time. The list must not be empty: libzip writes no file for an archive without entries,
// and the read at the end would have nothing to open.
std::string MakeZip(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
  const fs::path file = scratch / "made.zip";
  fs::remove(file);
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(z, e.name.c_str(), 0);
    } else {
      // The entries outlive zip_close; an owned empty buffer would leak.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      // On success the archive takes over src, so it is not freed here. With the overwrite flag a
      // repeated name replaces the earlier entry, so duplicates in the list do not give duplicates
      // in the archive.
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    // Zip keeps a Unix mode in the upper 16 bits of the external attributes, and the system field
    // tells a reader to look there. A link with S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
    // Without this step links, devices and fifos would unpack as plain files and the type checks
    // would go untested.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // libzip reads the source buffers and writes the file at this point, so made.zip can be read
  // only after it.
  EXPECT_EQ(zip_close(z), 0);
  return utils::ReadFile(file).value();
}

bool Put(const fs::path& p, const std::string& text) {
  return utils::MakeDirs(p.parent_path()) && utils::WriteFile(p, text);
}

// Permission bits of the path itself: lstat does not follow a link. The mask 07777 drops the file
// type but keeps setuid, setgid and sticky, so 04777 does not pass for 0777.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets its own cloud, client, database and service. The data folder lies under the app
// folder of the test home, and Build() points the service at the same place, so files written by
// the helpers are the ones the service finds.
class RequirementServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The tests compare error messages word for word, so the language is fixed.
    i18n::SetLanguage("en");
    cloud_.AddAccount("dev@example.com", "pw");
    provider_ = std::make_unique<cloudtest::FakeProvider>(cloud_.IssueToken("dev@example.com"));
    cloud::APIClientOptions o;
    o.base_url = [url = cloud_.BaseURL()] { return url; };
    o.timeout = std::chrono::milliseconds(5000);
    client_ = std::make_unique<cloud::APIClient>(provider_.get(), o);
    Build({});
  }
  // Replaces the service, keeping the caller's options except config_dir, which is overwritten.
  // The old service is destroyed before the new one is constructed; a plain assignment from
  // make_unique would have both alive for a moment on the same database.
  void Build(RequirementService::Options o) {
    o.config_dir = [dir = home_.AppDir()]() -> utils::Result<fs::path> { return dir; };
    service_.reset();
    service_ = std::make_unique<RequirementService>(provider_.get(), client_.get(), &db_, std::move(o));
  }
  fs::path Data() const { return home_.AppDir() / "work" / "data"; }
  // A task's data folder with a document, a nested file and a link.
  void MakeTaskFolder(const std::string& id) {
    ASSERT_TRUE(Put(Data() / id / "task.json", R"({"taskId":")" + id + R"(","title":"Orders","steps":[]})"));
    ASSERT_TRUE(Put(Data() / id / "record" / "1.json", "{}"));
    fs::create_symlink("/etc/passwd", Data() / id / "link");
  }
  // The same text MakeTaskFolder writes to task.json. The id is pasted in without escaping, so it
  // must hold no quotes or backslashes.
  std::string Definition(const std::string& id) { return R"({"taskId":")" + id + R"(","title":"Orders","steps":[]})"; }
  std::vector<std::string> TaskIDs() {
    std::vector<std::string> ids;
    auto tasks = db_.GetAllTasks();
    EXPECT_TRUE(tasks);
    for (const auto& t : tasks.value_or(std::vector<store::TaskMetadata>{})) ids.push_back(t.task_id);
    return ids;
  }
  // Sorted names of everything directly in the data folder, files included. The error_code
  // overload turns a folder that does not exist into an empty list instead of an exception.
  std::vector<std::string> DataFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Data(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the service goes first, while the provider, client
  // and database it was given by raw pointer still exist. Keep service_ last.
  FakeCloud cloud_;
  std::unique_ptr<cloudtest::FakeProvider> provider_;
  std::unique_ptr<cloud::APIClient> client_;
  store::DBService db_;
  std::unique_ptr<RequirementService> service_;
};

TEST_F(RequirementServiceTest, CreateSendsTheFormWithTheZippedDataFolder) {
  MakeTaskFolder("T1");
  auto made = service_->CreateRequirement("Need orders", "desc", Definition("T1"), "[]", "");
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(made->id, 1u);
  auto reqs = cloud_.Requirements();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].title, "Need orders");
  EXPECT_EQ(reqs[0].config_schema, "[]");
  EXPECT_EQ(reqs[0].attachment_name, "T1.zip");
  // Depth-first, lexical, the link left out.
  EXPECT_EQ(reqs[0].attachment_entries,
            (std::vector<std::string>{"T1/", "T1/record/", "T1/record/1.json", "T1/task.json"}));
  // The raw form body is searched because an absent part and an empty one would otherwise look
  // alike.
  const std::string body = cloud_.Requests("/requirements").back().body;
  EXPECT_EQ(body.find("name=\"email\""), std::string::npos) << "no e-mail part when none is given";
  for (const char* field : {"title", "description", "task_definition", "config_schema"})
    EXPECT_NE(body.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
}

TEST_F(RequirementServiceTest, AttachmentProblemsNeverStopTheRequirement) {
  MakeTaskFolder("T1");
  ASSERT_TRUE(Put(Data() / "file-not-folder", "x"));
  struct Case {
    std::string name, definition;
  };
  // Two of these ids name folders that do exist: "../data/T1" leads from work/data back to
  // work/data/T1, and "T1/record" is the nested folder. A missing folder therefore cannot explain
  // why nothing is attached; the id itself has to be refused.
  const std::vector<Case> cases = {
      {"no taskId", R"({"title":"x"})"},
      {"data folder missing", Definition("T9")},
      {"not JSON", "not json"},
      {"id climbs out", Definition("../data/T1")},
      {"id with a slash", Definition("T1/record")},
      {"path is a file", Definition("file-not-folder")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service_->CreateRequirement(c.name, "", c.definition, "", "dev@example.com")) << c.name;
    auto last = cloud_.Requirements().back();
    EXPECT_EQ(last.title, c.name);
    EXPECT_EQ(last.email, "dev@example.com");
    EXPECT_TRUE(last.attachment_name.empty()) << c.name;
  }
}

TEST_F(RequirementServiceTest, AttachmentSizeLimitIsInclusive) {
  // Temporary archives go to a folder of this test's own: other tests write
  // theirs to the shared one at the same time.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  MakeTaskFolder("T1");
  // The probe is packed by the same function from the same folder, which gives the exact size to
  // set as limit: size must pass and size - 1 must not. It lies outside tmp, so the check for
  // leftovers sees only what the service wrote.
  const fs::path probe = home_.path() / "probe.zip";
  ASSERT_TRUE(cloud::ZipSource(Data() / "T1", probe));
  const auto size = fs::file_size(probe);

  cloudtest::LogCapture log;
  RequirementService::Options at_limit;
  at_limit.max_attachment_bytes = size;
  Build(at_limit);
  ASSERT_TRUE(service_->CreateRequirement("at", "", Definition("T1"), "", ""));
  EXPECT_EQ(cloud_.Requirements().back().attachment_name, "T1.zip");

  RequirementService::Options below;
  below.max_attachment_bytes = size - 1;
  Build(below);
  ASSERT_TRUE(service_->CreateRequirement("over", "", Definition("T1"), "", ""));
  EXPECT_TRUE(cloud_.Requirements().back().attachment_name.empty());
  EXPECT_TRUE(
      std::regex_search(log.Text(), std::regex(R"(Zip size [0-9.]+ MB exceeds limit [0-9.]+ MB, skipping upload)")));
  // No temporary archive is left behind.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("task_data_")) << e.path();
}

TEST_F(RequirementServiceTest, SignedOutCallsFailBeforeAnyRequest) {
  cloudtest::FakeProvider nobody("");
  // Shares the client and database of the fixture's service and differs only in its provider, so
  // the refusal has to come from there.
  RequirementService svc(&nobody, client_.get(), &db_);
  cloud_.ClearRequests();
  EXPECT_EQ(svc.GetMyRequirements(1, 10).error().What(), "Not logged in");
  EXPECT_EQ(svc.CreateRequirement("t", "", "", "", "").error().What(), "Not logged in");
  EXPECT_EQ(svc.DownloadRequirementTask(1).error().What(), "Not logged in");
  EXPECT_EQ(svc.GetUnreadCount().error().What(), "Not logged in");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(RequirementServiceTest, ListDetailCommentsReviewAndAssigned) {
  ASSERT_TRUE(service_->CreateRequirement("R1", "d", "", "", ""));
  auto mine = service_->GetMyRequirements(0, 0);
  ASSERT_TRUE(mine);
  // Zero for page and size is sent on unchanged; the service puts no defaults in their place.
  EXPECT_EQ(cloud_.Requests("/requirements").back().query, "page=0&page_size=0");
  ASSERT_TRUE(mine->data);
  ASSERT_EQ(mine->data->size(), 1u);

  // Parent 0 marks a top-level comment and leaves parent_id out of the request. Any other parent
  // is passed on unchecked: 5 is sent although no comment 5 was made here.
  EXPECT_EQ(service_->CreateComment(1, "top", 0).value(), 1u);
  EXPECT_EQ(service_->CreateComment(1, "reply", 5).value(), 2u);
  auto comments = cloud_.Requirements()[0].comments;
  EXPECT_FALSE(comments[0].contains("parent_id"));
  EXPECT_EQ(comments[1]["parent_id"], 5);

  auto detail = service_->GetRequirementDetail(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->comments.size(), 2u);
  Json j = ToJson(*detail);
  EXPECT_TRUE(j["rating"].is_null() && j["delivered_task_id"].is_null());
  EXPECT_FALSE(j.contains("extra_key"));

  ASSERT_TRUE(service_->SubmitReview(1, 5, "great"));
  EXPECT_EQ(cloud_.Requirements()[0].review, Json({{"rating", 5}, {"review", "great"}}));
  // The id is not checked locally. -1 goes into the path as it stands, and the cloud's refusal
  // comes back behind the service's own prefix.
  auto negative = service_->SubmitReview(-1, 5, "x");
  ASSERT_FALSE(negative);
  EXPECT_EQ(cloud_.Requests().back().path, "/requirements/-1/review");
  EXPECT_TRUE(negative.error().What().starts_with("submit review failed: ")) << negative.error().What();

  auto assigned = service_->GetAssignedRequirements();
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->total, 1);
  EXPECT_EQ(assigned->page, 0);
  // An empty object in reply is not an error: the absent total reads as 0 and the absent list as
  // null.
  cloud_.Handle("GET", "/developer/requirements",
                [](const auto&) { return testsupport::CloudReply::Ok(Json::object()); });
  auto none = service_->GetAssignedRequirements();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(ToJson(*none)["data"].is_null());

  cloud_.FailPath("/requirements/1", 503, "down");
  auto failed = service_->GetRequirementDetail(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "get requirement detail failed: request failed (status: 503): down");
}

TEST_F(RequirementServiceTest, ImportsFromJSONAndFromZip) {
  // JSON: a new UUID id and the numbered title.
  FakeRequirement json_req;
  json_req.title = "from json";
  const uint64_t j = cloud_.AddRequirement(json_req);
  // The charset parameter must not keep the type from being recognised as JSON.
  cloud_.SetRequirementDownload(j, "application/json; charset=utf-8",
                                R"({"taskId":"old","title":"Orders","steps":[]})");
  auto imported = service_->DownloadRequirementTask(j);
  ASSERT_TRUE(imported);
  auto ids = TaskIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*imported, ids[0]);
  EXPECT_TRUE(
      std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The title gains the requirement's id, so "Orders" from requirement 1 becomes "Orders #1".
  EXPECT_EQ(db_.GetTask(ids[0])->title, "Orders #" + std::to_string(j));
  EXPECT_EQ(Mode(Data() / ids[0] / "task.json"), 0644u);

  // Zip: the archive a requester uploaded comes back as the developer's task.
  MakeTaskFolder("T1");
  ASSERT_TRUE(service_->CreateRequirement("zip", "", Definition("T1"), "", ""));
  const uint64_t z = cloud_.Requirements().back().id;
  auto zipped = service_->DownloadRequirementTask(z);
  ASSERT_TRUE(zipped);
  ids = TaskIDs();
  ASSERT_EQ(ids.size(), 2u);
  // Both imports are titled "Orders", so the number in the title tells them apart, whichever order
  // the database lists them in.
  const std::string fresh =
      ids[0] == TaskIDs()[0] && db_.GetTask(ids[0])->title == "Orders #" + std::to_string(z) ? ids[0] : ids[1];
  EXPECT_EQ(*zipped, fresh);
  EXPECT_EQ(db_.GetTask(fresh)->title, "Orders #" + std::to_string(z));
  EXPECT_TRUE(fs::exists(Data() / fresh / "record" / "1.json"));
  auto doc = utils::ParseJson(utils::ReadFile(Data() / fresh / "task.json").value()).value();
  // The id inside the document is rewritten too; the archive still said T1.
  EXPECT_EQ(doc["taskId"], fresh);
  EXPECT_FALSE(fs::exists(Data() / ("temp_extract_" + std::to_string(z))));

  // A package without a document takes the requirement's definition, and
  // its one folder becomes the task's folder.
  FakeRequirement bare;
  bare.title = "bare";
  bare.task_definition = R"({"taskId":"x","title":"Bare","steps":[]})";
  const uint64_t b = cloud_.AddRequirement(bare);
  cloud_.SetRequirementDownload(b, "application/zip",
                                MakeZip(home_.path(), {{"T1/", "", S_IFDIR | 0755}, {"T1/notes.txt", "n"}}));
  ASSERT_TRUE(service_->DownloadRequirementTask(b));
  EXPECT_EQ(TaskIDs().size(), 3u);

  // The lexical walk finds a/task.json before the top one; only a moves.
  FakeRequirement nested;
  nested.title = "nested";
  const uint64_t n = cloud_.AddRequirement(nested);
  cloud_.SetRequirementDownload(n, "application/zip",
                                MakeZip(home_.path(), {{"task.json", R"({"title":"Top","steps":[]})"},
                                                       {"a/task.json", R"({"title":"Inner","steps":[]})"},
                                                       {"a/x.txt", "x"}}));
  ASSERT_TRUE(service_->DownloadRequirementTask(n));
  bool inner = false;
  for (const auto& id : TaskIDs()) inner |= db_.GetTask(id)->title == "Inner #" + std::to_string(n);
  EXPECT_TRUE(inner);

  // Neither a document nor a definition.
  FakeRequirement empty;
  empty.title = "empty";
  const uint64_t e = cloud_.AddRequirement(empty);
  cloud_.SetRequirementDownload(e, "application/zip", MakeZip(home_.path(), {{"readme.txt", "r"}}));
  EXPECT_EQ(service_->DownloadRequirementTask(e).error().What(),
            "invalid task package: task.json not found and no definition in API");

  // A failed download reports the status alone; the body "gone" is not part of the error.
  cloud_.FailPath("/developer/requirements/99/attachment", 404, "gone");
  EXPECT_EQ(service_->DownloadRequirementTask(99).error().What(), "download failed with status: 404");
}

// A refused download is read only as far as its log snippet: with files
// capped at 64 KiB, a 4 MiB refusal still fails by its status, and its
// body is logged cut.
TEST_F(RequirementServiceTest, ARefusedDownloadIsReadOnlyForItsSnippet) {
  // The 2000 a's fill the snippet exactly, so a single b in it would mean too much was kept.
  const std::string body = std::string(2000, 'a') + std::string(4u << 20, 'b');
  cloud_.FailPath("/developer/requirements/98/attachment", 500, body);
  cloudtest::LogCapture log;
  utils::Result<std::string> r;
  {
    // Limited to this block, so the cap applies to the download and not to the checks after it.
    // Spooling the whole 4 MiB to a file would hit the cap and fail with something other than the
    // status.
    testsupport::FileSizeCap cap(64 << 10);
    r = service_->DownloadRequirementTask(98);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "download failed with status: 500");
  EXPECT_NE(log.Text().find("Download failed body: " + std::string(2000, 'a') + "...(truncated)"), std::string::npos);
  // Looks for eight in a row because a lone b occurs in ordinary log text, such as the word
  // "body".
  EXPECT_EQ(log.Text().find(std::string(8, 'b')), std::string::npos) << "nothing past the snippet is logged";
}

TEST_F(RequirementServiceTest, HostileZipsAreRefusedAndLeaveNothing) {
  // The unpack folder carries the requirement's id, hence the assertion below that the id is 1.
  const std::string dest = (Data() / "temp_extract_1").string();
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;  // a prefix of the error after "unzip failed: "
  };
  std::vector<ZipEntry> many;
  for (int i = 0; i < 6; ++i) many.push_back({"f" + std::to_string(i), "x"});
  // The first name climbs from work/data/temp_extract_1 by two levels to work/evil.txt, the path
  // its error must show. "./" resolves to the unpack folder itself. The link entry has
  // "/etc/passwd" as its target. Six entries exceed the limit of 5, and the 2000 bytes exceed 1024
  // only once unpacked, since a run of x's compresses to far less.
  const std::vector<Case> cases = {
      {"climbs out",
       {{"task.json", "{}"}, {"../../evil.txt", "x"}},
       (home_.AppDir() / "work" / "evil.txt").string() + ": illegal file path"},
      {"deep climb", {{"a/../../../../evil.txt", "x"}}, "illegal file path"},
      {"the target itself", {{"./", "", S_IFDIR | 0755}}, dest + ": illegal file path"},
      {"link", {{"task.json", "/etc/passwd", S_IFLNK | 0777}}, dest + "/task.json: unsupported file type"},
      {"device", {{"dev", "", S_IFCHR | 0644}}, dest + "/dev: unsupported file type"},
      {"fifo", {{"pipe", "", S_IFIFO | 0644}}, dest + "/pipe: unsupported file type"},
      {"too many entries", many, "zip: more than 5 entries"},
      {"too large", {{"big", std::string(2000, 'x')}}, "zip: more than 1024 bytes unpacked"},
      {"not a zip", {}, "zip: "},
  };
  RequirementService::Options o;
  o.zip_limits.max_entries = 5;
  o.zip_limits.max_bytes = 1024;
  Build(o);
  FakeRequirement q;
  q.title = "hostile";
  // With a definition in place, a package lacking task.json could still be imported, so a failure
  // below is due to the archive and not to a missing document.
  q.task_definition = Definition("T1");
  ASSERT_EQ(cloud_.AddRequirement(q), 1u);
  for (const auto& c : cases) {
    const std::string body = c.name == "not a zip" ? "PK garbage" : MakeZip(home_.path(), c.entries);
    cloud_.SetRequirementDownload(1, "application/zip", body);
    auto r = service_->DownloadRequirementTask(1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().What().starts_with("unzip failed: ")) << c.name << ": " << r.error().What();
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << c.name << ": " << r.error().What();
    EXPECT_TRUE(TaskIDs().empty()) << c.name;
    // An empty list also shows that the unpack folder is gone, so no case starts with files from
    // the one before.
    EXPECT_EQ(DataFolders(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(Data() / "evil.txt"));
    EXPECT_FALSE(fs::exists(home_.AppDir() / "work" / "evil.txt"));
  }
}

// Modes in the archive are not carried over: the folder goes from 0777 to 0755, the document from
// 04777 to 0644 without its setuid bit, and the script from 0755 to 0644, no longer executable.
TEST_F(RequirementServiceTest, ImportedModesAreFixed) {
  FakeRequirement q;
  q.title = "modes";
  const uint64_t id = cloud_.AddRequirement(q);
  cloud_.SetRequirementDownload(id, "application/zip",
                                MakeZip(home_.path(), {{"T/", "", S_IFDIR | 0777},
                                                       {"T/task.json", R"({"title":"M","steps":[]})", S_IFREG | 04777},
                                                       {"T/run.sh", "#!/bin/sh", S_IFREG | 0755}}));
  ASSERT_TRUE(service_->DownloadRequirementTask(id));
  const std::string task = TaskIDs().at(0);
  EXPECT_EQ(Mode(Data() / task), 0755u);
  EXPECT_EQ(Mode(Data() / task / "task.json"), 0644u);
  EXPECT_EQ(Mode(Data() / task / "run.sh"), 0644u);
}

TEST_F(RequirementServiceTest, ImportsOfOneRequirementRunOneAfterTheOther) {
  FakeRequirement q;
  q.title = "twice";
  const uint64_t id = cloud_.AddRequirement(q);
  cloud_.SetRequirementDownload(id, "application/zip",
                                MakeZip(home_.path(), {{"T/task.json", R"({"title":"Twice","steps":[]})"},
                                                       {"T/data.bin", std::string(200000, 'd')}}));
  // The delay makes the two calls overlap. Both would unpack into the same temp_extract_1, so they
  // have to take turns, yet each must import its own task: two at the end, not one shared result.
  cloud_.DelayPath("/developer/requirements/1/attachment", std::chrono::milliseconds(100));
  auto first = std::async(std::launch::async, [&] { return service_->DownloadRequirementTask(id); });
  auto second = std::async(std::launch::async, [&] { return service_->DownloadRequirementTask(id); });
  auto a = first.get(), b = second.get();
  EXPECT_TRUE(a) << a.error().What();
  EXPECT_TRUE(b) << b.error().What();
  EXPECT_EQ(TaskIDs().size(), 2u);
}

TEST_F(RequirementServiceTest, UnreadWatcherPublishesChangesOnly) {
  std::mutex mu;
  std::vector<int64_t> published;
  RequirementService::Options o;
  o.first_check = std::chrono::milliseconds(10);
  o.check_interval = std::chrono::milliseconds(30);
  o.publish_unread = [&](int64_t c) {
    std::lock_guard lock(mu);
    published.push_back(c);
  };
  Build(o);
  // Copies the list under the lock, since the callback may append from another thread meanwhile.
  auto seen = [&] {
    std::lock_guard lock(mu);
    return published;
  };
  service_->Start();
  // A repeated Start must not lead to repeated reports; the exact list at the end would show them.
  service_->Start();
  // Two checks have to pass at 0 before the list is known to stay empty.
  ASSERT_TRUE(cloud_.WaitFor("/requirements/unread-count", 2));
  EXPECT_TRUE(seen().empty()) << "the count starts at 0";
  cloud_.SetUnreadCount(3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen().size() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Set only once 3 has been reported, or the loop has timed out. Done earlier, the count could
  // return to 0 between two checks and the 3 would never be seen.
  cloud_.SetUnreadCount(0);
  while (seen().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The exact match also shows that further checks with the count still at 3 published nothing.
  EXPECT_EQ(seen(), (std::vector<int64_t>{3, 0}));
}

}  // namespace
