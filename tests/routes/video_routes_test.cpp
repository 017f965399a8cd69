// Listing and deleting recordings in the work folder's data folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;
namespace fs = std::filesystem;

// Checks how recordings are listed and deleted, using real files under the work folder that the
// routes read. Put writes a file and sets its age, so the order of a listing is known beforehand,
// and Names cuts the paths in an answer down to file names. The listing tests show where the older
// and newer routes differ in what they accept and in how they answer when there is nothing. The
// deletion test tries paths that lead out of the data folder and then looks at the disk to see
// what is left.
class VideoRoutes : public RouteTest {
 protected:
  fs::path Data() const { return home_.AppDir() / "work" / "data"; }

  // A file with a modification time `age` seconds in the past.
  fs::path Put(const std::string& id, const std::string& name, int age) {
    fs::path dir = Data() / id / "videos";
    // Makes the subfolder x along with the video folder, so a name such as "x/d.mp4" can be
    // written too.
    fs::create_directories(dir / "x");
    fs::path p = dir / name;
    std::ofstream(p) << "video";
    struct utimbuf t {};
    // The age is set by hand because files written in quick succession could share a time and
    // leave the order open. It follows the write, which would otherwise set the time anew.
    t.actime = t.modtime = ::time(nullptr) - age;
    ::utime(p.c_str(), &t);
    return p;
  }

  std::vector<std::string> Names(const Json& list, const std::string& key) {
    std::vector<std::string> out;
    // A listing may answer null; that gives an empty list of names here.
    if (list.is_array())
      for (const auto& v : list) out.push_back(fs::path(v[key].get<std::string>()).filename().string());
    return out;
  }
};

TEST_F(VideoRoutes, TaskListingsDifferInCaseAndEmptyAnswer) {
  Json env = Post("/api/v1/task/GetTaskVideos", {{"taskId", "AbC123"}});
  // With no folder yet, this route answers an empty array and ListVideos below answers null.
  EXPECT_EQ(env, Json({{"success", true}, {"data", Json::array()}}));
  env = Post("/api/v1/video/ListVideos", {{"type", "task"}, {"id", "AbC123"}});
  EXPECT_EQ(env, Json({{"success", true}, {"data", nullptr}}));

  Put("AbC123", "my clip.mp4", 30);
  Put("AbC123", "b.MP4", 10);
  Put("AbC123", "c.webm", 5);
  Put("AbC123", "x/d.mp4", 1);

  env = Post("/api/v1/task/GetTaskVideos", {{"taskId", "AbC123"}});
  ASSERT_EQ(env["success"], true) << env;
  // Newest first: b.MP4 is 10 seconds old, my clip.mp4 is 30. The extension matches in either
  // case, while the webm file and the one in the subfolder are left out.
  EXPECT_EQ(Names(env["data"], "absolutePath"), (std::vector<std::string>{"b.MP4", "my clip.mp4"}));
  // The space in the name stays as it is in the url.
  EXPECT_EQ(env["data"][1]["httpUrl"], "http://127.0.0.1:6868/data/AbC123/videos/my clip.mp4");
  // 19 characters is the length of a date and time to the second, as in 2024-05-01 08:00:00.
  EXPECT_EQ(env["data"][1]["createdAt"].get<std::string>().size(), 19u);

  env = Post("/api/v1/video/ListVideos", {{"type", "task"}, {"id", "AbC123"}});
  // ListVideos matches the extension exactly, so b.MP4 is missing.
  EXPECT_EQ(Names(env["data"], "filePath"), (std::vector<std::string>{"my clip.mp4"}));
  EXPECT_EQ(env["data"][0]["fileName"], "my clip.mp4");
  EXPECT_EQ(env["data"][0]["url"], "http://127.0.0.1:6868/data/AbC123/videos/my clip.mp4");

  struct Case {
    Json body;
    std::string error;
  };
  // The type is case-sensitive, so "Task" is refused. An empty error means that just the failure
  // is checked, not its text.
  const Case cases[] = {
      {{{"type", "Task"}, {"id", "AbC123"}}, "type must be 'task' or 'workflow'"},
      {{{"type", "task"}}, "type and id are required"},
      {{{"type", "workflow"}, {"id", "none"}}, ""},  // the store's not-found text
  };
  for (const auto& c : cases) {
    env = Post("/api/v1/video/ListVideos", c.body);
    EXPECT_EQ(env["success"], false) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(env["error"], c.error);
    }
  }
  EXPECT_EQ(Post("/api/v1/task/GetTaskVideos", {{"taskId", ""}})["error"], "taskId is required");
  // ".." would name the parent of the task's folder; it gives an empty list, not an error.
  EXPECT_EQ(Post("/api/v1/task/GetTaskVideos", {{"taskId", ".."}})["data"], Json::array());
}

TEST_F(VideoRoutes, WorkflowVideosCoverItsFolderAndEachTaskOnce) {
  // Two nodes run the same task, so a walk over the nodes that did not drop repeats would list its
  // video twice.
  ASSERT_TRUE(db_service.SaveWorkflow(R"({"workflowId":"Wf1","name":"w","nodes":[
      {"id":"s","type":"start","data":{}},
      {"id":"n1","type":"task","data":{"taskId":"Tk1"}},
      {"id":"n2","type":"task","data":{"taskId":"Tk1"}},
      {"id":"f","type":"finish","data":{}}],
    "edges":[{"id":"e1","source":"s","target":"n1"},{"id":"e2","source":"n1","target":"n2"},
             {"id":"e3","source":"n2","target":"f"}]})"));
  Put("Tk1", "task.mp4", 20);
  Put("Wf1", "own.mp4", 10);

  Json env = Post("/api/v1/workflow/GetWorkflowVideos", {{"workflowId", "Wf1"}});
  ASSERT_EQ(env["success"], true) << env;
  // The workflow's own recording is 10 seconds old and the task's 20, so the newest-first order
  // runs across both folders.
  EXPECT_EQ(Names(env["data"], "absolutePath"), (std::vector<std::string>{"own.mp4", "task.mp4"}));
  EXPECT_EQ(env["data"][0]["httpUrl"], "http://127.0.0.1:6868/data/Wf1/videos/own.mp4");
  EXPECT_EQ(env["data"][1]["httpUrl"], "http://127.0.0.1:6868/data/Tk1/videos/task.mp4");

  env = Post("/api/v1/video/ListVideos", {{"type", "workflow"}, {"id", "Wf1"}});
  // This route covers the videos of the workflow's tasks but not those in its own folder.
  EXPECT_EQ(Names(env["data"], "filePath"), (std::vector<std::string>{"task.mp4"}));

  // An id that names no workflow still lists its own folder; nothing is null.
  EXPECT_EQ(Post("/api/v1/workflow/GetWorkflowVideos", {{"workflowId", "Nope"}})["data"], nullptr);
  EXPECT_EQ(Post("/api/v1/workflow/GetWorkflowVideos", {{"workflowId", ""}})["error"], "workflowId is required");
}

TEST_F(VideoRoutes, DeletionStaysInsideTheDataFolder) {
  const fs::path inside = Put("Tk1", "a.mp4", 1);
  const fs::path outside = home_.path() / "secret.mp4";
  std::ofstream(outside) << "keep";
  fs::create_directories(Data());
  // A link inside the data folder that leads out of it.
  fs::create_directory_symlink(home_.path(), Data() / "escape");

  struct Case {
    std::string path;
    std::string error;  // empty: deleted
  };
  const std::string data = Data().string();
  // The order matters: the last but one case deletes a.mp4, and the last then finds it gone. That
  // deletion goes through Tk1/x, which does not exist, so the dots are resolved without it. The
  // data folder itself is refused, with or without a closing slash. The zero byte is added as a
  // string of length one, since a literal would end before it.
  const Case cases[] = {
      {"", "videoPath is required"},
      {"Tk1/videos/a.mp4", "Deletion refused: video path is not within allowed directory"},
      {data + "/../secret.mp4", "Deletion refused: video path is not within allowed directory"},
      {data, "Deletion refused: video path is not within allowed directory"},
      {data + "/", "Deletion refused: video path is not within allowed directory"},
      {data + "/escape/secret.mp4", "Deletion refused: video path is not within allowed directory"},
      {data + "/Tk1/videos/missing.mp4", "Video file does not exist"},
      {data + "/Tk1/videos/a.mp4" + std::string(1, '\0') + "/x",
       "Deletion refused: video path is not within allowed directory"},
      {data + "/nothing/here.mp4", "Video file does not exist"},
      {data + "/Tk1/x/../videos/./a.mp4", ""},
      {inside.string(), "Video file does not exist"},
  };
  for (const auto& c : cases) {
    Json env = Post("/api/v1/task/DeleteTaskVideo", {{"videoPath", c.path}});
    const Json want = c.error.empty() ? Json({{"success", true}}) : Json({{"success", false}, {"error", c.error}});
    EXPECT_EQ(env, want) << c.path;
  }
  // The file outside was asked for both by ".." and through the link, and must have survived both.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(inside));
  // The link itself may go; what it points to stays.
  EXPECT_EQ(Post("/api/v1/task/DeleteTaskVideo", {{"videoPath", data + "/escape"}}), Json({{"success", true}}));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace routetest
