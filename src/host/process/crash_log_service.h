// Keeps the crash log ("logs/crash.log" in the configuration folder) and
// handles a panic caught on the main thread: record it, report it to the
// cloud, then end the process so a fresh copy can take over. The UI's own
// crash reports arrive through a route and are only recorded (LogCrash).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/process/cloud_poster.h"
#include "utils/error.h"
#include "utils/json.h"

namespace host {
class RotatingFile;
}  // namespace host

namespace host {

struct CrashReport {
  std::string message;
  std::string stack;
  std::string component;
  std::string url;
  std::string user_agent;
  std::string time;  // RFC 3339 with offset
};

utils::Result<void> ReadJson(const utils::Json& v, CrashReport& out);
utils::Json ToJson(const CrashReport& r);

// The program and arguments (without the program path) a restart starts.
struct ProcessImage {
  std::string executable;
  std::vector<std::string> args;
};

// This process's own program and arguments, from /proc/self.
utils::Result<ProcessImage> CurrentProcessImage();

// The panic's value in its natural text form: an exception's what().
std::string PanicValueText(std::exception_ptr panic);

class CrashLogService {
 public:
  struct Options {
    // Longest wait for the cloud report before the restart goes ahead.
    std::chrono::milliseconds report_timeout{5000};
    // What a restart starts; unset means this process's own image.
    std::function<utils::Result<ProcessImage>()> restart_image;
    // A log that would grow past this is moved to "crash.log.1" first,
    // replacing an older one.
    std::uintmax_t max_log_bytes = 10u << 20;
  };

  CrashLogService(std::filesystem::path log_file_path, std::shared_ptr<CloudPoster> poster, Options opts);
  ~CrashLogService();

  // Appends an entry with one write, control characters (line breaks
  // included) escaped in every field; failures are only logged.
  void LogCrash(const CrashReport& report);
  // Posts the report to "/crash-logs"; a failure is only logged.
  void SendToRemote(const CrashReport& report);
  // Records and reports the crash, then ends the process with code 1: a
  // supervised child leaves the restart to its supervisor, an unsupervised
  // process starts a copy of itself first. Returns only when that copy
  // could not be started.
  void HandlePanic(std::exception_ptr panic);
  void HandlePanic(const std::string& panic_text);

  const std::filesystem::path& log_file_path() const { return log_file_path_; }

 private:
  void RestartApp();

  std::filesystem::path log_file_path_;
  std::shared_ptr<CloudPoster> poster_;
  Options opts_;
  std::mutex write_mu_;  // over opening the file
  std::unique_ptr<host::RotatingFile> file_;
};

// Creates "logs" in the configuration folder (a failure is logged and the
// service made anyway). `poster` may be null: reports then stay local.
std::unique_ptr<CrashLogService> NewCrashLogService(const std::filesystem::path& config_dir,
                                                    std::shared_ptr<CloudPoster> poster,
                                                    CrashLogService::Options opts = {});

}  // namespace host
