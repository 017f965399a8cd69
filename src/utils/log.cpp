#include "utils/log.h"
#include "utils/line_budget.h"
#include "utils/secret_shapes.h"
#include "utils/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace utils {

void WriteAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

namespace {

void WriteStderr(std::string_view line) { WriteAll(STDERR_FILENO, line); }

// "2006/01/02 15:04:05 file.cpp:12: message\n", local time. Lines logged
// through spdlog's plain functions have no source and leave that part out.
std::string FormatLine(const spdlog::details::log_msg& msg) {
  std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  if (!msg.source.empty()) {
    std::string_view file = msg.source.filename;
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file);
    line += ':';
    line += std::to_string(msg.source.line);
    line += ": ";
  }
  line.append(msg.payload.data(), msg.payload.size());
  if (line.back() != '\n') line += '\n';
  return line;
}

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetOutputs(std::vector<LogOutput> outputs) {
    std::lock_guard lock(mutex_);
    outputs_ = std::move(outputs);
  }

 protected:
  // Runs under the sink's mutex, which keeps lines whole and in order.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = FormatLine(msg);
    if (outputs_.empty()) {
      // Before the host's outputs, which mask on their own.
      WriteStderr(MaskSecrets(line));
      return;
    }
    for (const auto& out : outputs_) out(line);
  }
  void flush_() override {}

 private:
  std::vector<LogOutput> outputs_;
};

struct ProcessLogger {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("velk", sink);
  ProcessLogger() {
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
};

// Never destroyed: threads may still log while the process exits.
ProcessLogger& Process() {
  static ProcessLogger* p = new ProcessLogger;
  return *p;
}

// A flood from one route writes at most a few hundred bytes a second.
constexpr int kBudgetBurst = 30;
constexpr auto kBudgetPerLine = std::chrono::seconds(5);
// Sources are fixed names, but a bound keeps a mistake from growing the
// table without end; sources past it share one budget.
constexpr size_t kMaxBudgetSources = 64;

thread_local const std::string* current_source = nullptr;

utils::LineBudget::Grant TakeBudget(const std::string& source) {
  static std::mutex mu;
  static auto* budgets = new std::map<std::string, std::unique_ptr<LineBudget>, std::less<>>;
  LineBudget* budget;
  {
    std::lock_guard lock(mu);
    auto it = budgets->find(source);
    if (it == budgets->end()) {
      const std::string key = budgets->size() < kMaxBudgetSources ? source : "other sources";
      it = budgets->find(key);
      if (it == budgets->end())
        it = budgets->emplace(key, std::make_unique<LineBudget>(kBudgetBurst, kBudgetPerLine)).first;
    }
    budget = it->second.get();
  }
  return budget->Take();
}

void Emit(const std::source_location& where, std::string_view message) {
  Process().logger->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                        spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace

LogBudgetScope::LogBudgetScope(std::string source) : source_(std::move(source)), outer_(current_source) {
  current_source = &source_;
}

LogBudgetScope::~LogBudgetScope() { current_source = outer_; }

void LogAt(const std::source_location& where, std::string_view message) {
  if (current_source) {
    auto grant = TakeBudget(*current_source);
    if (!grant.allowed) return;
    if (grant.dropped_before > 0)
      Emit(where, Format("%d lines from %s dropped", grant.dropped_before, *current_source));
  }
  Emit(where, message);
}

void SetLogOutputs(std::vector<LogOutput> outputs) { Process().sink->SetOutputs(std::move(outputs)); }

void Print(std::string_view text) {
  // Standard output is a log too when a service manager keeps it.
  std::string masked;
  if (FindSecret(text).found()) {
    masked = MaskSecrets(text);
    text = masked;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace utils
