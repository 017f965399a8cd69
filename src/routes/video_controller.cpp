/*
 * Lists recordings by reading the data folders afresh on each request. The request's type picks
 * the lookup: a task leads straight to its folder, while a workflow is first expanded through the
 * database into the distinct task ids of its nodes. Both ways share one folder scan and end in a
 * list sorted newest first, which becomes JSON only at the end.
 */
#include "routes/video_controller.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/store/db_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "routes/video_files.h"

namespace routes {

using utils::Json;

namespace {

struct ListVideosRequest {
  static constexpr const char* kName = "ListVideosRequest";
  std::string type;
  std::string id;
  void Read(utils::JsonReader& r) { r.Field("type", type).Field("id", id); }
};

struct VideoInfo {
  std::string url;
  std::string created_at;
  std::string file_name;
  std::string file_path;
};

// Newest first. Comparing text works because the timestamps are zero-padded from year to second:
// "2024-10-02 09:00:00" ranks above "2024-09-30 23:00:00". Files of the same second keep their
// scan order.
void SortByCreatedAt(std::vector<VideoInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const VideoInfo& a, const VideoInfo& b) { return a.created_at > b.created_at; });
}

Json ListJson(const std::vector<VideoInfo>& list) {
  // No recordings are answered as null, not as an empty array.
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& v : list)
    out.push_back(
        Json{{"url", v.url}, {"createdAt", v.created_at}, {"fileName", v.file_name}, {"filePath", v.file_path}});
  return out;
}

utils::Result<std::vector<VideoInfo>> ScanVideosDir(const std::filesystem::path& dir, const std::string& id) {
  auto found = ScanVideoFiles(dir, ExtensionMatch::kExact);
  if (!found) return std::unexpected(found.error());
  std::vector<VideoInfo> list;
  for (const auto& v : *found) list.push_back({VideoURL(id, v.name), v.created_at, v.name, v.path.string()});
  SortByCreatedAt(list);
  return list;
}

utils::Result<std::vector<VideoInfo>> VideosForTask(const std::string& task_id) {
  auto data = DataDir();
  if (!data) return std::unexpected(data.error());
  // An id that is not a plain path element gives an empty path here, which the scan answers with
  // an empty list, not an error.
  return ScanVideosDir(VideosDir(*data, task_id), task_id);
}

utils::Result<std::vector<VideoInfo>> VideosForWorkflow(store::DBService* db, const std::string& workflow_id) {
  if (!db) return utils::Fail("dbService not initialized");
  auto workflow = db->GetWorkflow(workflow_id);
  if (!workflow) return std::unexpected(workflow.error());
  // A set, so a task used by several nodes is scanned and listed once.
  std::set<std::string> task_ids;
  if (workflow->nodes)
    for (const auto& node : *workflow->nodes)
      if (!node.data.task_id.empty()) task_ids.insert(node.data.task_id);
  std::vector<VideoInfo> all;
  for (const auto& id : task_ids) {
    auto videos = VideosForTask(id);
    // One task's unreadable folder is passed over so that the other tasks' videos are still
    // listed.
    if (!videos) continue;
    all.insert(all.end(), videos->begin(), videos->end());
  }
  // Each task's list is already sorted, but they were joined in task id order, so the whole needs
  // sorting again.
  SortByCreatedAt(all);
  return all;
}

// A task's videos need no database, so a missing one fails only a workflow's.
base::Response ListVideos(const ListVideosRequest& req, store::DBService* db) {
  if (req.type.empty() || req.id.empty()) return base::Error("type and id are required");
  utils::Result<std::vector<VideoInfo>> list;
  if (req.type == "task")
    list = VideosForTask(req.id);
  else if (req.type == "workflow")
    list = VideosForWorkflow(db, req.id);
  else
    return base::Error("type must be 'task' or 'workflow'");
  if (!list) return base::Error(list.error().What());
  return base::Ok(ListJson(*list));
}

}  // namespace

void VideoController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table db(db_service_, "dbService");
  base::Mount(mux, "/api/v1/video/",
              {
                  db.Route<ListVideosRequest>("ListVideos").Call(ListVideos),
              });
}

}  // namespace routes
