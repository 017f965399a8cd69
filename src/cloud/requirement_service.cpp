/*
 * Talks to the cloud about requirements: creates, lists, comments on and reviews them, and imports
 * the task package attached to one into the local data folder and the store. The cloud calls pass
 * the login gate first, then hand the API client a decoder that fills a local result, and wrap a
 * failure in the operation's text. Imports of one requirement run one after another. A background
 * watcher polls the unread count and publishes it when it changes; the count it remembers and its
 * started flag are shared under mu_.
 */
#include "cloud/requirement_service.h"

#include <condition_variable>
#include <fstream>

#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "utils/format.h"
#include "utils/json_fields.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/thread_start.h"

namespace cloud {

namespace fs = std::filesystem;
using utils::Json;

namespace {

// Used for the sizes in log lines only: 1,572,864 bytes is logged as 1.50 MB. The attachment limit
// itself is compared in bytes.
constexpr double kMiB = 1048576.0;

// A cloud failure wrapped in the operation's text.
template <class T = void>
utils::Result<T> Wrap(const char* context, const CloudError& e) {
  // The context must hold one %w, which takes the inner error. Only the error part of the
  // CloudError is carried on, so callers of the service see a plain error.
  return utils::Fail(utils::Errorf(context, e.error));
}

// Only joins the path, for example <cfg>/work/data/<task_id>, and checks nothing. The id has to be
// one plain path element: AddAttachment tests that before calling, and the import passes an id
// that Retitle has just made.
fs::path TaskDataDir(const fs::path& cfg, const std::string& task_id) { return cfg / "work" / "data" / task_id; }

// Removes a path when the scope ends.
struct RemoveOnExit {
  // An empty path switches the removal off; the zip import clears it after moving the folder away.
  fs::path path;
  ~RemoveOnExit() {
    // The error-code form keeps a failed removal from throwing out of the destructor. remove_all
    // takes files as well as folders, so one type serves both the temporary zips and the
    // extraction folder.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The first file named exactly "task.json", depth-first with each folder's
// entries in lexical order.
std::optional<fs::path> FindTaskJSON(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory iteration has no defined order, so sorting makes the choice repeatable when a
  // package holds several task.json files. Files and folders are sorted together: with a/task.json
  // beside a top-level task.json, the folder "a" comes first and its file wins, while a folder "z"
  // would lose to the top-level file.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    // Links are passed over before the folder test, which would follow them. Otherwise the search
    // could leave the extracted tree or run in a circle.
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      if (auto found = FindTaskJSON(e.path())) return found;
    } else if (e.path().filename() == "task.json") {
      return e.path();
    }
  }
  return std::nullopt;
}

// The document with a new id and, when its title is text, "<title> #<id>".
utils::Result<std::string> Retitle(Json& doc, uint64_t requirement_id) {
  // Each import gets a fresh id, so importing the same requirement twice gives two tasks and never
  // overwrites an earlier one. The document is changed in place as well as returned as text, and
  // callers read the new taskId back from it. With requirement 12 the title "Report" becomes
  // "Report #12"; a missing or non-text title is left alone.
  VELK_ASSIGN_OR_RETURN(std::string id, utils::NewUUID());
  doc["taskId"] = id;
  if (doc.contains("title") && doc["title"].is_string())
    doc["title"] = utils::Format("%s #%d", doc["title"].get<std::string>(), requirement_id);
  // An exception from dump is turned into a failed result, so callers have one way of failing to
  // handle.
  try {
    return doc.dump();
  } catch (const std::exception& e) {
    return utils::Fail(utils::Format("marshal task data failed: %s", e.what()));
  }
}

// Accepts only a JSON object at the top. Callers go on to look up and assign members by key, which
// an array or a bare string would not allow.
utils::Result<Json> ParseObject(const std::string& text) {
  auto j = utils::ParseJson(text);
  if (!j) return utils::Fail(j.error());
  if (!j->is_object()) return utils::Fail(utils::TypeMismatch(*j, "an object"));
  return std::move(*j);
}

}  // namespace

// --- records ---

namespace {

using namespace utils::field;

// Each table below is used both by ReadJson and by ToJson, so changing a key here changes what is
// read from the cloud and what is written out at the same time.
constexpr utils::JsonFields kRequirementFields{
    "Requirement",
    Put("id", &Requirement::id),
    Put("title", &Requirement::title),
    Put("status", &Requirement::status),
    Put("task_id", &Requirement::task_id),
    Put("user_unread", &Requirement::user_unread),
    Put("admin_unread", &Requirement::admin_unread),
    Put("created_at", &Requirement::created_at),
};

// The list envelope. GetMyRequirements reads all of it from the answer, while
// GetAssignedRequirements fills only data and total and leaves the paging fields at their
// defaults.
constexpr utils::JsonFields kRequirementListResponseFields{
    "RequirementListResponse",
    Put("total", &RequirementListResponse::total),
    Put("page", &RequirementListResponse::page),
    Put("page_size", &RequirementListResponse::page_size),
    Put("data", &RequirementListResponse::data),
};

constexpr utils::JsonFields kCommentFields{
    "Comment",
    Put("id", &Comment::id),
    Put("content", &Comment::content),
    Put("username", &Comment::username),
    Put("created_at", &Comment::created_at),
};

// The task_definition here is also the import's fallback: HandleZipResponse writes it out as
// task.json when the package contains none.
constexpr utils::JsonFields kRequirementDetailResponseFields{
    "RequirementDetailResponse",
    Put("id", &RequirementDetailResponse::id),
    Put("title", &RequirementDetailResponse::title),
    Put("description", &RequirementDetailResponse::description),
    Put("status", &RequirementDetailResponse::status),
    Put("task_id", &RequirementDetailResponse::task_id),
    Put("task_definition", &RequirementDetailResponse::task_definition),
    Put("config_schema", &RequirementDetailResponse::config_schema),
    Put("delivered_task_id", &RequirementDetailResponse::delivered_task_id),
    Put("rating", &RequirementDetailResponse::rating),
    Put("review", &RequirementDetailResponse::review),
    Put("reviewed_at", &RequirementDetailResponse::reviewed_at),
    Put("username", &RequirementDetailResponse::username),
    Put("comments", &RequirementDetailResponse::comments),
    Put("assigned_user_id", &RequirementDetailResponse::assigned_user_id),
    Put("assigned_username", &RequirementDetailResponse::assigned_username),
    Put("assigned_user_email", &RequirementDetailResponse::assigned_user_email),
};

constexpr utils::JsonFields kCreateRequirementResponseFields{
    "CreateRequirementResponse",
    Put("message", &CreateRequirementResponse::message),
    Put("id", &CreateRequirementResponse::id),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, Requirement& o) { return kRequirementFields.Read(v, o); }
utils::Result<void> ReadJson(const utils::Json& v, RequirementListResponse& o) {
  return kRequirementListResponseFields.Read(v, o);
}
utils::Result<void> ReadJson(const utils::Json& v, Comment& o) { return kCommentFields.Read(v, o); }
utils::Result<void> ReadJson(const utils::Json& v, RequirementDetailResponse& o) {
  return kRequirementDetailResponseFields.Read(v, o);
}
utils::Result<void> ReadJson(const utils::Json& v, CreateRequirementResponse& o) {
  return kCreateRequirementResponseFields.Read(v, o);
}

utils::Json ToJson(const Requirement& x) { return kRequirementFields.Write(x); }
utils::Json ToJson(const RequirementListResponse& x) { return kRequirementListResponseFields.Write(x); }
utils::Json ToJson(const Comment& x) { return kCommentFields.Write(x); }
utils::Json ToJson(const RequirementDetailResponse& x) { return kRequirementDetailResponseFields.Write(x); }
utils::Json ToJson(const CreateRequirementResponse& x) { return kCreateRequirementResponseFields.Write(x); }

// Written by hand because this record only goes out; it is put together from a stored task and
// never read back from JSON.
Json ToJson(const LocalTaskInfo& t) {
  utils::JsonWriter w;
  w.Put("task_id", t.task_id).Put("title", t.title).Put("description", t.description);
  return w.Take();
}

// --- service ---

RequirementService::RequirementService(AuthProvider* auth, const APIClient* client, store::DBService* db)
    : RequirementService(auth, client, db, Options{}) {}

// The collaborators are kept as plain pointers and not owned, so they must outlive the service and
// its watcher thread. Auth may be null, which counts as not logged in, and a null store is handled
// where it is used. The client is used unchecked once the login gate has passed. An empty
// config_dir or publish_unread option selects the built-in behaviour.
RequirementService::RequirementService(AuthProvider* auth, const APIClient* client, store::DBService* db,
                                       Options options)
    : auth_service_(auth), api_client_(client), options_(std::move(options)), db_service_(db) {}

// Stops the watcher before the members it uses go away. The stop request wakes it from its wait at
// once, but a check already under way is finished first, so the join can last as long as that
// request.
RequirementService::~RequirementService() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

// A missing auth provider and an empty token give the same error. This looks only at the local
// token; whether the cloud still accepts it shows in the call that follows.
utils::Result<void> RequirementService::LoginGate() {
  if (!auth_service_ || auth_service_->GetToken().empty()) return utils::Fail(i18n::T("NotLoggedIn"));
  return {};
}

utils::Result<fs::path> RequirementService::ConfigDir() const {
  return options_.config_dir ? options_.config_dir() : config::GetAppConfigDir();
}

// Adds the task's data folder as a zip if it can. Nothing here fails the request: each problem
// ends the method early, mostly with a log line, and the requirement is then sent without an
// attachment.
void RequirementService::AddAttachment(MultipartWriter& form, const std::string& task_definition) {
  if (task_definition.empty()) return;
  auto def = ParseObject(task_definition);
  if (!def) {
    utils::Logf("[RequirementService] Failed to parse task definition JSON: %v", def.error());
    return;
  }
  auto id_it = def->find("taskId");
  if (id_it == def->end() || !id_it->is_string() || id_it->get<std::string>().empty()) return;
  const std::string task_id = id_it->get<std::string>();
  // The id names a folder: one plain element, or no attachment.
  if (!utils::IsPlainPathElement(task_id)) return;
  auto cfg = ConfigDir();
  if (!cfg) {
    utils::Logf("[RequirementService] Failed to get app config dir: %v", cfg.error());
    return;
  }
  const fs::path dir = TaskDataDir(*cfg, task_id);
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link that points to a folder fails
  // the folder test below and is not zipped. A missing entry may show as an error code or as a
  // status that does not exist, and both are checked.
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) {
    utils::Logf("[RequirementService] Task data directory not found: %s", dir.string());
    return;
  }
  if (!fs::is_directory(st)) {
    utils::Logf("[RequirementService] Path is not a directory: %s", dir.string());
    return;
  }
  utils::Logf("[RequirementService] Zipping task data directory: %s", dir.string());
  auto tmp = CreateTempFile("task_data_*.zip");
  if (!tmp) {
    utils::Logf("[RequirementService] Failed to create temp zip file: %v", tmp.error());
    return;
  }
  // Set up as soon as the file exists, so every return below also deletes the zip.
  RemoveOnExit cleanup{*tmp};
  if (auto z = ZipSource(dir, *tmp); !z) {
    utils::Logf("[RequirementService] Failed to create zip: %v", z.error());
    return;
  }
  // The size is taken from disk before the zip is loaded, so an oversized one never gets into
  // memory. A zip of exactly the limit is still sent.
  const auto size = fs::file_size(*tmp, ec);
  if (ec) {
    utils::Logf("[RequirementService] Failed to create zip: %v", ec.message());
    return;
  }
  utils::Logf("[RequirementService] Zip created (size: %.2f MB)", static_cast<double>(size) / kMiB);
  if (size > options_.max_attachment_bytes) {
    utils::Logf("[RequirementService] Zip size %.2f MB exceeds limit %.2f MB, skipping upload",
                static_cast<double>(size) / kMiB, static_cast<double>(options_.max_attachment_bytes) / kMiB);
    return;
  }
  auto bytes = utils::ReadFile(*tmp);
  if (!bytes) {
    utils::Logf("[RequirementService] Failed to write zip to form: %v", bytes.error());
    return;
  }
  form.WriteFile("attachment", task_id + ".zip", *bytes);
  utils::Logf("[RequirementService] Attachment added to request (%.2f MB)", static_cast<double>(bytes->size()) / kMiB);
}

utils::Result<CreateRequirementResponse> RequirementService::CreateRequirement(const std::string& title,
                                                                               const std::string& description,
                                                                               const std::string& task_definition,
                                                                               const std::string& config_schema,
                                                                               const std::string& email) {
  VELK_TRY(LoginGate());
  CreateRequirementResponse out;
  // The form is filled by the callback, so zipping the data folder happens while the request is
  // being built. The text fields are sent even when empty; email is left out when there is none.
  auto sent = api_client_->PostMultipart(
      "/requirements",
      [&](MultipartWriter& form) -> utils::Result<void> {
        form.WriteField("title", title);
        form.WriteField("description", description);
        form.WriteField("task_definition", task_definition);
        form.WriteField("config_schema", config_schema);
        if (!email.empty()) form.WriteField("email", email);
        AddAttachment(form, task_definition);
        return {};
      },
      Into(out));
  if (!sent) return Wrap<CreateRequirementResponse>("create requirement failed: %w", sent.error());
  return out;
}

utils::Result<RequirementListResponse> RequirementService::GetMyRequirements(int64_t page, int64_t page_size) {
  VELK_TRY(LoginGate());
  RequirementListResponse out;
  if (auto r = api_client_->Get(utils::Format("/requirements?page=%d&page_size=%d", page, page_size), Into(out)); !r)
    return Wrap<RequirementListResponse>("get requirements failed: %w", r.error());
  return out;
}

utils::Result<RequirementDetailResponse> RequirementService::GetRequirementDetail(uint64_t id) {
  VELK_TRY(LoginGate());
  RequirementDetailResponse out;
  if (auto r = api_client_->Get(utils::Format("/requirements/%d", id), Into(out)); !r)
    return Wrap<RequirementDetailResponse>("get requirement detail failed: %w", r.error());
  return out;
}

utils::Result<uint64_t> RequirementService::CreateComment(uint64_t requirement_id, const std::string& content,
                                                          int64_t parent_id) {
  VELK_TRY(LoginGate());
  Json body = {{"content", content}};
  // Zero or a negative parent means a comment on the requirement itself, and the field is then
  // left out of the body.
  if (parent_id > 0) body["parent_id"] = parent_id;
  struct Created {
    uint64_t id = 0;
  } created;
  auto decode = [&created](const Json& data) -> utils::Result<void> {
    utils::JsonReader r(data, "new comment");
    r.Field("id", created.id);
    return r.Done();
  };
  if (auto r = api_client_->Post(utils::Format("/requirements/%d/comments", requirement_id), body, decode); !r)
    return Wrap<uint64_t>("create comment failed: %w", r.error());
  return created.id;
}

utils::Result<void> RequirementService::SubmitReview(int64_t requirement_id, int64_t rating,
                                                     const std::string& review) {
  VELK_TRY(LoginGate());
  Json body = {{"rating", rating}, {"review", review}};
  auto decode = [](const Json& data) -> utils::Result<void> {
    // The answer's content is not used, so no data at all is accepted as well as an object. Any
    // other kind of value is reported as a failure. The rating is sent as given, with no range
    // check here.
    if (!data.is_object() && !data.is_null()) return utils::Fail(utils::TypeMismatch("data", data, "an object"));
    return {};
  };
  if (auto r = api_client_->Post(utils::Format("/requirements/%d/review", requirement_id), body, decode); !r)
    return Wrap("submit review failed: %w", r.error());
  return {};
}

utils::Result<int64_t> RequirementService::GetUnreadCount() {
  VELK_TRY(LoginGate());
  int64_t count = 0;
  auto decode = [&count](const Json& data) -> utils::Result<void> {
    utils::JsonReader r(data, "unread count");
    r.Field("count", count);
    return r.Done();
  };
  if (auto r = api_client_->Get("/requirements/unread-count", decode); !r)
    return Wrap<int64_t>("get unread count failed: %w", r.error());
  return count;
}

utils::Result<RequirementListResponse> RequirementService::GetAssignedRequirements() {
  VELK_TRY(LoginGate());
  RequirementListResponse out;
  // This answer is read for its list alone, unlike the paged one, so a decoder of its own is used
  // and the total is worked out below from the list's length. Without a list the total is 0.
  auto decode = [&out](const Json& data) -> utils::Result<void> {
    utils::JsonReader r(data, "a list of requirements");
    r.Field("data", out.data);
    return r.Done();
  };
  if (auto r = api_client_->Get("/developer/requirements", decode); !r) {
    utils::Logf("[RequirementService] GetAssignedRequirements failed: %v", r.error().error);
    return Wrap<RequirementListResponse>("get assigned requirements failed: %w", r.error());
  }
  out.total = out.data ? static_cast<int64_t>(out.data->size()) : 0;
  return out;
}

// Gives every caller with the same requirement id the same mutex while at least one of them holds
// it. The map keeps only weak references and drops the dead ones on each call, so it does not grow
// with every requirement ever imported. The caller must keep the returned pointer for as long as
// it holds the lock.
std::shared_ptr<std::mutex> RequirementService::ImportLock(uint64_t requirement_id) {
  std::lock_guard lock(imports_mu_);
  std::erase_if(imports_, [](const auto& e) { return e.second.expired(); });
  auto& slot = imports_[requirement_id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// Streams the package to a temporary file and then, by content type, treats it as a bare task
// definition or as a zip. Returns the id of the new local task. The import lock is held to the
// end, the extraction and move included.
utils::Result<std::string> RequirementService::DownloadRequirementTask(uint64_t requirement_id) {
  VELK_TRY(LoginGate());
  // Two imports of one requirement would share its extraction folder.
  auto import_lock = ImportLock(requirement_id);
  // Declared after import_lock, so it unlocks before the pointer that keeps the mutex alive is
  // released.
  std::lock_guard serial(*import_lock);

  auto tmp = CreateTempFile("req_task_*.zip");
  if (!tmp) return utils::Fail(utils::Errorf("create temp file failed: %w", tmp.error()));
  RemoveOnExit remove_tmp{*tmp};
  std::ofstream out(*tmp, std::ios::binary | std::ios::trunc);
  std::uint64_t received = 0;
  bool write_failed = false;
  // The same limit is handed to ExtractZipTo later; here it bounds the bytes downloaded.
  const std::uint64_t cap = options_.zip_limits.max_bytes;

  utils::HttpRequest req;
  req.method = "GET";
  req.url = api_client_->URL(utils::Format("/developer/requirements/%d/attachment", requirement_id));
  req.connect_timeout = api_client_->options().connect_timeout;
  req.timeout = api_client_->options().upload_timeout;
  // The package goes straight to the temporary file, never whole into memory.
  long status = 0;
  std::string refusal;  // the start of an answer that is not the package
  // on_data branches on this value, so it relies on the status being known before the first chunk
  // arrives. While it is still 0, chunks count as part of a refusal and not of the package.
  req.on_response = [&status](long s) { status = s; };
  req.on_data = [&](std::string_view chunk) {
    if (status != 200) {
      // Only a snippet of it is logged: one byte past the snippet tells
      // that it was cut, and nothing more is read.
      refusal.append(chunk.substr(0, kLogBodyLimit + 1 - refusal.size()));
      return refusal.size() <= kLogBodyLimit;
    }
    // Counted before writing, so the file never grows past the cap. With a cap of 100 bytes and 90
    // received, a chunk of 20 makes 110 and ends the transfer unwritten.
    received += chunk.size();
    if (received > cap) return false;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) write_failed = true;
    return !write_failed;
  };
  auto resp = api_client_->Do(std::move(req));
  // The handlers open the file by its path, so the buffered tail has to be written out first.
  out.close();
  // The reasons found by the callbacks are tested before the transfer's own error. A callback that
  // ended the transfer would otherwise be reported as a failed request, hiding the bad status, the
  // size or the write error. A status of 0 means no answer came, which is left to the resp check.
  if (status != 0 && status != 200) {
    utils::Logf("[RequirementService] Download failed body: %s", LogBodySnippet(refusal));
    return utils::Fail(utils::Format("download failed with status: %d", status));
  }
  if (received > cap) return utils::Fail(utils::Format("save zip failed: download larger than %d bytes", cap));
  if (write_failed) return utils::Fail(utils::Error("save zip failed: write " + tmp->string()));
  if (!resp) return utils::Fail(utils::Errorf("download request failed: %w", resp.error()));

  if (resp->status != 200) return utils::Fail(utils::Format("download failed with status: %d", resp->status));
  // A substring match, so "application/json; charset=utf-8" counts too. Any other type, or none,
  // is taken to be a zip.
  if (resp->Header("content-type").find("application/json") != std::string::npos)
    return HandleJSONResponse(*tmp, requirement_id);
  return HandleZipResponse(*tmp, requirement_id);
}

utils::Result<void> RequirementService::StoreTask(const std::string& json) {
  store::DBService* store = Store();
  // Without a store the import still succeeds, with the task present as files only.
  if (!store) return {};
  if (auto r = store->SaveTask(json); !r) return utils::Fail(utils::Errorf("save task to db failed: %w", r.error()));
  return {};
}

// The answer is the task definition itself, so the new data folder holds nothing but task.json.
// The retitled text goes both to that file and to the store, which keeps the two the same.
utils::Result<std::string> RequirementService::HandleJSONResponse(const fs::path& body_file, uint64_t requirement_id) {
  auto body = utils::ReadFile(body_file);
  if (!body) return utils::Fail(utils::Errorf("read response body failed: %w", body.error()));
  auto doc = ParseObject(*body);
  if (!doc) return utils::Fail(utils::Errorf("parse task definition failed: %w", doc.error()));
  VELK_ASSIGN_OR_RETURN(std::string json, Retitle(*doc, requirement_id));
  const std::string task_id = (*doc)["taskId"].get<std::string>();
  VELK_ASSIGN_OR_RETURN(fs::path cfg, ConfigDir());
  const fs::path dir = TaskDataDir(cfg, task_id);
  if (auto r = utils::MakeDirs(dir, 0755); !r)
    return utils::Fail(utils::Errorf("create task data dir failed: %w", r.error()));
  if (auto r = utils::WriteFile(dir / "task.json", json, 0644); !r)
    return utils::Fail(utils::Errorf("save task.json failed: %w", r.error()));
  VELK_TRY(StoreTask(json));
  return task_id;
}

utils::Result<std::string> RequirementService::HandleZipResponse(const fs::path& zip, uint64_t requirement_id) {
  VELK_ASSIGN_OR_RETURN(fs::path cfg, ConfigDir());
  const fs::path data = cfg / "work" / "data";
  const fs::path extract = data / utils::Format("temp_extract_%d", requirement_id);
  std::error_code ec;
  // Clears what an interrupted import of this requirement may have left, so old files can't mix
  // with the new package. The fixed folder name is the reason DownloadRequirementTask allows one
  // import per requirement at a time.
  fs::remove_all(extract, ec);
  VELK_TRY(utils::MakeDirs(extract, 0755));
  RemoveOnExit remove_extract{extract};

  if (auto r = ExtractZipTo(zip, extract, options_.zip_limits); !r)
    return utils::Fail(utils::Errorf("unzip failed: %w", r.error()));

  fs::path task_dir;
  // The folder holding the found task.json becomes the task folder, however deep it lies. What
  // sits outside it in the package is not moved and goes away with the extraction folder.
  if (auto found = FindTaskJSON(extract)) {
    task_dir = found->parent_path();
  } else {
    // The package has no task.json, so the definition is fetched from the requirement's detail.
    // This takes no import lock, so calling it while holding one can't block on itself.
    auto detail = GetRequirementDetail(requirement_id);
    if (!detail) {
      utils::Logf("[RequirementService] Failed to get requirement detail: %v", detail.error());
      return utils::Fail(utils::Errorf("invalid task package and failed to fetch detail: %w", detail.error()));
    }
    if (detail->task_definition.empty())
      return utils::Fail("invalid task package: task.json not found and no definition in API");
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(extract, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
    if (ec) return utils::Fail(utils::Errorf("read temp dir failed: %w", utils::Error(ec.message())));
    // A single top folder is taken as the wrapper around the task's files, so the definition goes
    // inside it. With a folder "a" and a loose readme, task.json lands in "a" and the readme is
    // left behind; with none or two folders the whole extraction folder becomes the task.
    task_dir = folders.size() == 1 ? folders.front() : extract;
    if (auto r = utils::WriteFile(task_dir / "task.json", detail->task_definition, 0644); !r)
      return utils::Fail(utils::Errorf("restore task.json failed: %w", r.error()));
  }

  auto text = utils::ReadFile(task_dir / "task.json");
  if (!text) return utils::Fail(utils::Errorf("read task.json failed: %w", text.error()));
  auto doc = ParseObject(*text);
  if (!doc) return utils::Fail(utils::Errorf("parse task.json failed: %w", doc.error()));
  VELK_ASSIGN_OR_RETURN(std::string json, Retitle(*doc, requirement_id));
  // Written before the move, so the folder already carries its new id when it appears under its
  // final name.
  if (auto r = utils::WriteFile(task_dir / "task.json", json, 0644); !r)
    return utils::Fail(utils::Errorf("update task.json failed: %w", r.error()));

  const std::string task_id = (*doc)["taskId"].get<std::string>();
  const fs::path dest = data / task_id;
  // Renaming onto a folder that has content would fail, so the target is cleared first. The
  // outcome is not looked at here: the rename sets ec anew, and a target that could not be cleared
  // shows up there.
  fs::remove_all(dest, ec);
  (void)utils::MakeDirs(data, 0755);
  // Moves within the data folder, where the extraction folder was also made, so the files are not
  // copied. If creating the data folder failed, this step reports it.
  fs::rename(task_dir, dest, ec);
  if (ec)
    return utils::Fail(utils::Errorf("move task data failed: %w", utils::Error("rename " + task_dir.string() + " " +
                                                                               dest.string() + ": " + ec.message())));
  // The extraction folder itself may have been the task folder.
  if (task_dir == extract) remove_extract.path.clear();
  VELK_TRY(StoreTask(json));
  return task_id;
}

// Reads a task from the store and keeps the few texts a list needs. A title or description that is
// missing or not text stays empty instead of failing the call, and the id is the one asked for,
// not one read from the document.
utils::Result<LocalTaskInfo> RequirementService::GetLocalTaskInfo(const std::string& task_id) {
  store::DBService* store = Store();
  if (!store) return utils::Fail("dbService not initialized");
  auto task = store->GetTask(task_id);
  if (!task) return utils::Fail(utils::Format("cannot read task: %v", task.error()));
  Json doc = model::ToJson(*task);
  if (!doc.is_object()) return utils::Fail("parse task data failed: not an object");
  LocalTaskInfo info;
  info.task_id = task_id;
  if (doc.contains("title") && doc["title"].is_string()) info.title = doc["title"].get<std::string>();
  if (doc.contains("description") && doc["description"].is_string())
    info.description = doc["description"].get<std::string>();
  return info;
}

void RequirementService::Start() {
  {
    // The flag is set before the thread starts, so of two calls at once only one starts a watcher.
    // The lock is let go before that, since the watcher takes mu_ itself when it records a count.
    // After a successful start the flag stays set, and later calls do nothing.
    std::lock_guard lock(mu_);
    if (is_watcher_run_) return;
    is_watcher_run_ = true;
  }
  auto watcher = utils::StartStoppable("unread-watch", [this](std::stop_token stop) { StartUnreadCountWatcher(stop); });
  if (!watcher) {
    utils::Logf("[RequirementService] Unread count watcher not started: %v", watcher.error());
    std::lock_guard lock(mu_);
    is_watcher_run_ = false;  // a later Start tries again
    return;
  }
  watcher_ = std::move(*watcher);
}

void RequirementService::StartUnreadCountWatcher(std::stop_token stop) {
  utils::Logf("[RequirementService] Unread count watcher started");
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + options_.first_check;
  while (true) {
    {
      std::unique_lock lock(m);
      // The condition is always false and nobody notifies cv, so the wait ends only at the
      // deadline or on a stop. It returns false in both cases, and stop_requested tells them
      // apart.
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) break;
    }
    CheckAndBroadcastUnreadCount();
    // The interval runs from the end of a check, so checks never overlap or pile up behind a slow
    // cloud. With an interval of 60 s and a check that takes 2 s, checks start 62 s apart.
    next = std::chrono::steady_clock::now() + options_.check_interval;
  }
  utils::Logf("[RequirementService] Unread count watcher stopped");
}

// Stays silent when logged out or when the request fails, and keeps the last known count then.
// After 3, a failure and 3 again nothing is published; after 3, a failure and 5, the 5 is.
void RequirementService::CheckAndBroadcastUnreadCount() {
  if (!auth_service_ || auth_service_->GetToken().empty()) return;
  auto count = GetUnreadCount();
  if (!count) return;
  int64_t previous = 0;
  {
    // Reads the old count and stores the new one in one step. Publishing happens after the lock is
    // released, so a receiver that calls back into the service does not wait on mu_.
    std::lock_guard lock(mu_);
    previous = last_unread_count_;
    last_unread_count_ = *count;
  }
  if (previous == *count) return;
  utils::Logf("[RequirementService] Unread count changed to %d, broadcasting...", *count);
  if (options_.publish_unread)
    options_.publish_unread(*count);
  else
    eventbus::Publish("requirement:unread_count_updated", Json(*count));
}

}  // namespace cloud
