// POST /api/v1/video/ListVideos: the recordings of one task, or of the task
// nodes of one workflow.
#pragma once

#include <string>
#include <vector>

#include "host/http/controller.h"
#include "routes/video_files.h"

namespace store {
class DBService;
}  // namespace store

namespace routes {

struct VideoInfo {
  std::string url;
  std::string createdAt;
  std::string fileName;
  std::string filePath;
};

class VideoController : public host::Controller {
 public:
  explicit VideoController(store::DBService* db_service) : dbService(db_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  utils::Result<std::vector<VideoInfo>> getVideosForTask(const std::string& task_id);
  utils::Result<std::vector<VideoInfo>> getVideosForWorkflow(const std::string& workflow_id);
  utils::Result<std::vector<VideoInfo>> scanVideosDir(const std::filesystem::path& dir, const std::string& id);

  store::DBService* const dbService;
};

}  // namespace routes
