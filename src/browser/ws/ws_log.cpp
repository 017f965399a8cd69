/*
 * Writes each message as one timestamped line to a log file and a console, after masking secrets
 * found in it. The process shares one logger, opened under a mutex by InitWSLogger or by the first
 * message, whichever comes first, and kept until exit. WSLogText fetches that logger and hands the
 * text to Write. When there is no configuration folder, or the file can't be opened, the console
 * alone gets the lines.
 */
#include "browser/ws/ws_log.h"

#include <openssl/evp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/config/config.h"
#include "host/logging/rotating_file.h"
#include "host/logging/setup_logging.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/secret_shapes.h"
#include "utils/text.h"

namespace browser {
namespace {

// "2006/01/02 15:04:05.000000 " in local time.
std::string LinePrefix() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

// Neither is ever destroyed: detached threads may still log while the
// process exits.
std::mutex& g_mu = *new std::mutex;
WSLogger* g_logger = nullptr;  // set once, never replaced

// The mutex is held for the whole opening, so two threads logging first at the same time still
// make a single logger.
WSLogger* OpenProcessLogger() {
  std::lock_guard lock(g_mu);
  if (g_logger) return g_logger;
  std::filesystem::path file;
  auto dir = config::GetAppConfigDir();
  if (!dir)
    utils::Logf("[WS] Unable to get configuration directory, using console logs only: %v", dir.error());
  else
    file = *dir / "ws.log";
  g_logger = new WSLogger(file, nullptr);
  return g_logger;
}

}  // namespace

WSLogger::WSLogger(const std::filesystem::path& file, Console console)
    : console_(console ? std::move(console) : Console(host::WriteStdout)) {
  if (file.empty()) return;
  auto f = host::OpenRotatingFile(file, host::kAppLogLimit);
  if (!f) {
    utils::Logf("[WS] Unable to create ws.log file, using console logs only: %v", f.error());
    return;
  }
  file_ = std::move(*f);
}

WSLogger::~WSLogger() = default;

void WSLogger::Write(std::string_view message) {
  // Masked before the console's copy is cut, which could split a secret.
  std::string masked;
  if (utils::FindSecret(message).found()) {
    masked = utils::MaskSecrets(message);
    message = masked;
  }
  const std::string prefix = LinePrefix();
  if (file_) {
    std::string line = prefix;
    line.append(message);
    line.push_back('\n');
    (void)file_->Write(line);
  }
  std::string out = "[WS] " + prefix;
  // A 300-byte message shows its first 256 bytes and "...", while one of exactly 256 bytes is
  // shown whole.
  if (message.size() > kWSConsoleLineLimit) {
    out.append(message.substr(0, kWSConsoleLineLimit));
    out.append("...");
  } else {
    out.append(message);
  }
  out.push_back('\n');
  console_(out);
}

void InitWSLogger() { OpenProcessLogger(); }

void WSLogText(std::string_view message) {
  WSLogger* logger;
  {
    std::lock_guard lock(g_mu);
    logger = g_logger;
  }
  // Done after the lock above is released, because OpenProcessLogger takes the same mutex and a
  // thread must not lock it twice.
  if (!logger) logger = OpenProcessLogger();
  logger->Write(message);
}

std::string MaskName(std::string_view name) {
  if (name == "BrowserFrontend") return std::string(name);
  if (name.empty()) return "\"\"";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The first three digest bytes give six hex digits after "***#"; if hashing fails the result is
  // a bare "***", so the name still stays out of the log.
  if (EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 3) return "***";
  return "***#" + utils::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 3));
}

}  // namespace browser
