#include "routes/video_controller.h"

#include <algorithm>
#include <set>

#include "core/store/db_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using host::Request;
using host::ResponseWriter;
using utils::Json;

namespace {

struct ListVideosRequest {
  static constexpr const char* kName = "ListVideosRequest";
  std::string type;
  std::string id;
  void Read(utils::JsonReader& r) { r.Field("type", type).Field("id", id); }
};

void SortByCreatedAt(std::vector<VideoInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const VideoInfo& a, const VideoInfo& b) { return a.createdAt > b.createdAt; });
}

Json ListJson(const std::vector<VideoInfo>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& v : list)
    out.push_back(Json{{"url", v.url}, {"createdAt", v.createdAt}, {"fileName", v.fileName}, {"filePath", v.filePath}});
  return out;
}

}  // namespace

void VideoController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/video/", {
      base::Route<ListVideosRequest>("ListVideos").Call([this](ListVideosRequest& req) {
        if (req.type.empty() || req.id.empty()) return base::Error("type and id are required");
        utils::Result<std::vector<VideoInfo>> list;
        if (req.type == "task") list = getVideosForTask(req.id);
        else if (req.type == "workflow") list = getVideosForWorkflow(req.id);
        else return base::Error("type must be 'task' or 'workflow'");
        if (!list) return base::Error(list.error().What());
        return base::Ok(ListJson(*list));
      }),
  });
}

utils::Result<std::vector<VideoInfo>> VideoController::getVideosForTask(const std::string& task_id) {
  auto data = DataDir();
  if (!data) return std::unexpected(data.error());
  return scanVideosDir(VideosDir(*data, task_id), task_id);
}

utils::Result<std::vector<VideoInfo>> VideoController::getVideosForWorkflow(const std::string& workflow_id) {
  if (!dbService) return utils::Fail("dbService not initialized");
  auto workflow = dbService->GetWorkflow(workflow_id);
  if (!workflow) return std::unexpected(workflow.error());
  std::set<std::string> task_ids;
  if (workflow->nodes)
    for (const auto& node : *workflow->nodes)
      if (!node.data.task_id.empty()) task_ids.insert(node.data.task_id);
  std::vector<VideoInfo> all;
  for (const auto& id : task_ids) {
    auto videos = getVideosForTask(id);
    if (!videos) continue;
    all.insert(all.end(), videos->begin(), videos->end());
  }
  SortByCreatedAt(all);
  return all;
}

utils::Result<std::vector<VideoInfo>> VideoController::scanVideosDir(const std::filesystem::path& dir,
                                                                     const std::string& id) {
  auto found = ScanVideoFiles(dir, ExtensionMatch::kExact);
  if (!found) return std::unexpected(found.error());
  std::vector<VideoInfo> list;
  for (const auto& v : *found) list.push_back({VideoURL(id, v.name), v.created_at, v.name, v.path.string()});
  SortByCreatedAt(list);
  return list;
}

}  // namespace routes
