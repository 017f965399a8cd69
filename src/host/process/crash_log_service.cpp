#include "host/process/crash_log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "host/logging/rotating_file.h"
#include "host/process/process_identity.h"
#include "host/process/supervisor.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/cmdutil/stdio.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_fields.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/text.h"
#include "utils/stack_trace.h"
#include "utils/thread_start.h"
#include "utils/time.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// Local time to the second with its offset ("2025-03-01T16:15:30+08:00").
std::string NowText() {
  utils::Time now = utils::Time::Now();
  return utils::Time::FromUnix(now.UnixSeconds(), 0, now.OffsetSeconds()).Format();
}

// What the crash log keeps of a report: enough for any real stack, while
// a burst of large reports can't rotate the earlier entries away.
constexpr size_t kMaxCrashFieldBytes = 4096;
constexpr size_t kMaxCrashStackBytes = 32 * 1024;

}  // namespace

namespace {

using namespace utils::field;

constexpr utils::JsonFields kCrashReportFields{
    "CrashReport",
    Put("message", &CrashReport::message),
    Put("stack", &CrashReport::stack),
    Put("component", &CrashReport::component),
    Put("url", &CrashReport::url),
    Put("userAgent", &CrashReport::user_agent),
    Put("time", &CrashReport::time),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, CrashReport& o) { return kCrashReportFields.Read(v, o); }

utils::Json ToJson(const CrashReport& x) { return kCrashReportFields.Write(x); }

utils::Result<ProcessImage> CurrentProcessImage() {
  ProcessImage image;
  VELK_ASSIGN_OR_RETURN(image.executable, host::ProcessExecutablePath(::getpid()));
  VELK_ASSIGN_OR_RETURN(image.args, cmdutil::ProcStrings(::getpid(), "cmdline"));
  if (!image.args.empty()) image.args.erase(image.args.begin());
  return image;
}

std::string PanicValueText(std::exception_ptr panic) {
  if (!panic) return "<nil>";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown panic";
  }
}

CrashLogService::CrashLogService(fs::path log_file_path, std::shared_ptr<CloudPoster> poster, Options opts)
    : log_file_path_(std::move(log_file_path)), poster_(std::move(poster)), opts_(std::move(opts)) {}

CrashLogService::~CrashLogService() = default;

std::unique_ptr<CrashLogService> NewCrashLogService(const fs::path& config_dir, std::shared_ptr<CloudPoster> poster,
                                                    CrashLogService::Options opts) {
  fs::path logs = config_dir / "logs";
  if (auto r = utils::MakeDirs(logs, 0700); !r)
    utils::Logf("[CrashLogService] Failed to create log directory: %v", r.error());
  return std::make_unique<CrashLogService>(logs / "crash.log", std::move(poster), std::move(opts));
}

void CrashLogService::LogCrash(const CrashReport& report) {
  // app.log shows what any caller sent as it shows all outside text: cut
  // short, quoted and escaped, so a report can't start lines of its own.
  utils::Logf("[CrashLogService] ❌ Frontend Crash: %s\nStack: %s", utils::QuoteCut(report.message),
              utils::QuoteCut(report.stack));
  // Reports come from any local caller: written escaped, as app.log writes
  // outside text, no field (the stack included) can forge an entry or send
  // terminal sequences: one report, one entry.
  auto field = [](std::string_view s) { return utils::Escape(utils::CutUTF8(s, kMaxCrashFieldBytes)); };
  const std::string stack = utils::Escape(utils::CutUTF8(report.stack, kMaxCrashStackBytes));
  std::string entry =
      utils::Format("[%s] %s\nURL: %s\nUserAgent: %s\nStack:\n%s\n%s\n", NowText(), field(report.message),
                    field(report.url), field(report.user_agent), stack, std::string(32, '-'));
  std::lock_guard lock(write_mu_);
  if (!file_) {
    auto opened = host::OpenRotatingFile(log_file_path_, opts_.max_log_bytes);
    if (!opened) {
      utils::Logf("[CrashLogService] Failed to open crash log file: %v", opened.error());
      return;
    }
    file_ = std::move(*opened);
  }
  // One write, so entries from concurrent reports never interleave.
  if (auto r = file_->Write(entry); !r)
    utils::Logf("[CrashLogService] Failed to write to crash log file: %v", r.error());
}

void CrashLogService::SendToRemote(const CrashReport& report) {
  if (!poster_) return;
  if (auto r = poster_->Post("/crash-logs", ToJson(report)); !r)
    utils::Logf("[CrashLogService] Failed to send crash report to server: %v", r.error());
}

void CrashLogService::HandlePanic(std::exception_ptr panic) { HandlePanic(PanicValueText(panic)); }

void CrashLogService::HandlePanic(const std::string& panic_text) {
  std::string stack = utils::CurrentStackTrace();
  utils::Logf("[CrashLogService] 🚨 PANIC DETECTED: %s", panic_text);
  CrashReport report{panic_text, stack, "client-main", "app-panic", "desktop-client", NowText()};
  LogCrash(report);

  // The cloud client has no time-out of its own; an unanswered report must
  // not hold up the restart. A late sender dies with the process.
  auto sent = std::make_shared<std::promise<void>>();
  auto done = sent->get_future();
  auto started = utils::StartDetached("crash-report", [this, report, sent] {
    SendToRemote(report);
    sent->set_value();
  });
  if (!started)
    utils::Logf("[CrashLogService] Failed to send crash report to server: %v", started.error());
  else if (done.wait_for(opts_.report_timeout) != std::future_status::ready)
    utils::Logf(
        "[CrashLogService] Failed to send crash report to server: %v",
        utils::Error("no answer within " + utils::DurationText(opts_.report_timeout), utils::ErrorKind::kTimeout));

  RestartApp();
}

void CrashLogService::RestartApp() {
  // A supervised child must not start a copy of itself: the supervisor
  // restarts it on exit code 1, and two copies would fight for the ports.
  if (host::IsChildRole()) {
    utils::Log("[CrashLogService] Exiting so the supervisor restarts the application.");
    ::_exit(1);
  }

  utils::Log("[CrashLogService] Attempting to restart application...");
  auto image = opts_.restart_image ? opts_.restart_image() : CurrentProcessImage();
  if (!image) {
    utils::Logf("[CrashLogService] Failed to get executable path: %v", image.error());
    return;
  }
  cmdutil::Command cmd;
  cmd.path = image->executable;
  cmd.args = image->args;
  cmd.parent_death = cmdutil::ParentDeath::kSurvive;
  cmdutil::ConfigureCommand(cmd);
  cmdutil::InheritStdio(cmd);
  auto proc = cmdutil::Start(cmd);
  if (!proc) {
    utils::Logf("[CrashLogService] Failed to restart application: %v", proc.error());
    return;
  }
  utils::Log("[CrashLogService] Application restarted, exiting current process.");
  ::_exit(1);
}

}  // namespace host
