/*
 * Asks the update server for the latest version, offers it to the page, and installs it when the
 * page agrees. A check runs on its own thread, stores the offer in `pending_` and then publishes
 * it; an install request is honoured only if it matches that stored offer. Installing is a chain
 * of steps, from address check through download, checksum and unpacking to the swap script, that
 * stops at the first failure; after success the process exits. `mu_` guards the offer and the
 * config folder, `dismiss_mu_` the dismissal; where both are held, `dismiss_mu_` is taken first.
 */
#include "desktop/update/update_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <thread>

#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "desktop/update/update_package.h"
#include "desktop/update/update_swap.h"
#include "desktop/window/window_service.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json_fields.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace desktop {

namespace {

constexpr int64_t kDismissSeconds = 24 * 60 * 60;
constexpr const char* kDismissFile = "update_dismiss.json";

// Maps the kernel's machine name to the name the server is asked for: "x86_64" becomes "amd64".
// Other names, such as "riscv64", go out unchanged, and a failed uname counts as "amd64".
std::string Arch() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

using utils::Lower;

// Scheme and host (without port or user part) of a URL; empty when it has
// none.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = Lower(std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is cut at the bracket: "[::1]:8443"
  // gives "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return {scheme, Lower(std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1)))};
  }
  return {scheme, Lower(std::string(rest.substr(0, rest.find(':'))))};
}

// Hashes the file in pieces of 64 KiB and returns the digest as hex text, so the size of the
// download does not matter for memory.
utils::Result<std::string> FileSha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Fail("open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return utils::Fail("sha256: init failed");
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read comes up short and ends the loop, yet its bytes still count: a file of 100000
    // bytes is hashed as 65536 and then 34464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// State that FetchUpdate shares with the two curl callbacks during one transfer. `last_decile`
// starts at -1 so that 0% is logged as well.
struct Download {
  int fd = -1;
  bool write_failed = false;
  int write_errno = 0;
  std::uint64_t received = 0;
  int last_decile = -1;
  const std::function<void(std::uint64_t, std::uint64_t)>* on_progress = nullptr;
};

// curl's write callback. Returning anything but the full length makes curl abort the transfer, so
// a write error returns 0 and leaves its errno in `d` for FetchUpdate to report.
size_t WriteToFile(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t len = size * n;
  for (size_t off = 0; off < len;) {
    ssize_t w = ::write(d->fd, data + off, len - off);
    if (w < 0) {
      // A signal interrupted the write before any byte went out; it is simply tried again.
      if (errno == EINTR) continue;
      d->write_failed = true;
      d->write_errno = errno;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  d->received += len;
  return len;
}

// curl's progress callback, called far more often than is worth logging, so a line is written only
// when the tenth changes: 37 of 100 bytes is decile 3 and logs 30%. Returning 0 lets the transfer
// go on.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (total > 0) {
    int decile = static_cast<int>(now * 10 / total);
    if (decile != d->last_decile) {
      d->last_decile = decile;
      utils::Logf("[UpdateService] download progress: %d%% (%d/%d bytes)", decile * 10, now, total);
    }
  }
  // A total that is not known yet is passed on as 0, so the receiver must not divide by it
  // unchecked.
  if (d->on_progress && *d->on_progress && now > 0)
    (*d->on_progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total > 0 ? total : 0));
  return 0;
}

struct DownloadResult {
  long status = 0;
  std::string content_type;
  std::string effective_url;
};

// An install step that failed: its log line and the error dialog's title.
struct InstallFailure {
  // Has one placeholder, which PerformUpdate fills with `message`; `title_key` is translated only
  // when the dialog is shown.
  const char* log_format;
  const char* title_key;
  std::string message;
};
// The result of one step of PerformUpdate: its value, or the failure that ends the chain.
template <typename T>
using InstallStep = std::expected<T, InstallFailure>;

std::unexpected<InstallFailure> DownloadFailed(std::string message) {
  return std::unexpected(InstallFailure{"download request failed: %v", "update.downloadFailed", std::move(message)});
}

std::unexpected<InstallFailure> WriteFailed(const std::filesystem::path& path, int err) {
  return std::unexpected(InstallFailure{"failed to write file: %v", "update.writeFileFailed",
                                        utils::Error::FromErrno("write " + path.string(), err).What()});
}

// Only https, and only from the update server's own host, which it returns.
InstallStep<std::string> CheckDownloadAddress(const std::string& url, const UpdateServiceOptions& o) {
  auto [scheme, host] = SchemeAndHost(url);
  // An unset server address gives an empty host, and as an empty download host is refused too,
  // nothing can be downloaded then. The hosts must be equal; a subdomain of the server is refused.
  const std::string cloud_host = SchemeAndHost(o.server_base_url ? o.server_base_url() : "").second;
  if (scheme != "https" || host.empty() || host != cloud_host)
    return DownloadFailed(
        utils::Format("refused download address %q: an https address on the update server is required", url));
  return host;
}

// The download file, private to us; `path` names it once it exists.
InstallStep<int> CreateDownloadFile(const std::filesystem::path& tmp, std::filesystem::path& path) {
  // mkostemp writes the chosen name over the X's, so it needs a buffer it can change. It creates a
  // new file that only this user can open, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  std::string tmpl = (tmp / "rpa-update-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(InstallFailure{"failed to create temporary file: %v", "update.createTempFileFailed",
                                          utils::Error::FromErrno("create temp file", errno).What()});
  // Set only on success, because PerformUpdate takes a non-empty path as a file to remove.
  path = tmpl;
  return fd;
}

// Fetches into `fd` with bounded times and closes it; only a 200 that
// stayed on `host` counts.
InstallStep<DownloadResult> FetchUpdate(const std::string& url, const std::string& host, int fd,
                                        const std::filesystem::path& path, const UpdateServiceOptions& o) {
  Download d;
  d.fd = fd;
  d.on_progress = &o.on_progress;
  DownloadResult res;
  CURLcode rc;
  char errbuf[CURL_ERROR_SIZE] = {0};
  {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Up to five redirects are followed, https only; where they ended is compared with `host`
    // after the transfer.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.download_connect_timeout.count()));
    // Limits the whole transfer, connecting included, while the low-speed pair ends one that stays
    // below 1024 bytes a second for `download_stall`.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.download_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.download_stall.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    // Progress calls are off by default in curl; without this line OnProgress would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
    char* ct = nullptr;
    // The strings behind `ct` and `eff` belong to the curl handle, so they are copied before the
    // cleanup frees them.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.content_type = ct;
    char* eff = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) res.effective_url = eff;
    curl_easy_cleanup(curl);
  }
  // Asked before `rc`, since curl reports a failed write only in general terms, while
  // `write_errno` has the cause, such as a full disk.
  if (d.write_failed) {
    ::close(fd);
    return WriteFailed(path, d.write_errno);
  }
  if (rc != CURLE_OK) {
    ::close(fd);
    // `errbuf` starts empty, so it has text only if curl gave details; otherwise the general text
    // for the code is used.
    return DownloadFailed(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  // Write errors the system has held back surface here, before the file is accepted.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return WriteFailed(path, errno);
  // curl counts a 404 as a finished transfer, and its error page is then in the file, so the
  // status has to be checked separately.
  if (res.status != 200) return DownloadFailed(utils::Format("server returned: %d", res.status));
  if (SchemeAndHost(res.effective_url).second != host)
    return DownloadFailed(
        utils::Format("refused download: redirected away from the update server to %q", res.effective_url));
  utils::Logf("[UpdateService] downloaded %d bytes", d.received);
  return res;
}

// The announced checksum, when there is one, must match.
InstallStep<void> VerifyChecksum(const std::string& sha256, const std::filesystem::path& download) {
  if (sha256.empty()) return {};
  std::string want = Lower(sha256);
  // The prefix has 7 characters: "SHA256:AB12" is lower-cased first and leaves "ab12".
  if (want.starts_with("sha256:")) want = want.substr(7);
  auto got = FileSha256(download);
  // A file that cannot be read fails the step just as a wrong sum does.
  if (!got || *got != want)
    return DownloadFailed(got ? utils::Format("checksum mismatch: expected %s, got %s", want, *got)
                              : got.error().What());
  return {};
}

// The new program: a zip package is unpacked into `unzip_dir` and its
// program taken; any other download is the program itself.
InstallStep<std::filesystem::path> ProgramFile(const std::string& url, const DownloadResult& res,
                                               const std::filesystem::path& download, const std::filesystem::path& tmp,
                                               const utils::Result<std::filesystem::path>& exe,
                                               std::filesystem::path& unzip_dir) {
  if (!IsZipUpdatePackage(url, res.content_type, download)) return download;
  std::string dir_tmpl = (tmp / "rpa-update-unzip-XXXXXX").string();
  if (!::mkdtemp(dir_tmpl.data()))
    return std::unexpected(InstallFailure{"failed to create extraction directory: %v", "update.createExtractDirFailed",
                                          utils::Error::FromErrno("mkdtemp", errno).What()});
  // Set before the extraction starts, so that PerformUpdate also removes a half-filled folder.
  unzip_dir = dir_tmpl;
  if (auto r = ExtractZip(download, unzip_dir); !r)
    return std::unexpected(InstallFailure{"extraction failed: %v", "update.extractFailed", r.error().What()});
  // When the running program's path is unknown, a fixed name is searched for; HandOver then
  // reports the path error itself.
  auto found = FindExecutable(unzip_dir, exe ? exe->filename().string() : "velk-agent");
  if (!found)
    return std::unexpected(
        InstallFailure{"failed to find executable: %v", "update.findUpdateFileFailed", found.error().What()});
  utils::Logf("found update file: %s", found->string());
  return *found;
}

// The next start asks for a Chrome restart when Chrome runs now.
void MarkChromeRestart(const UpdateServiceOptions& o) {
  // Nothing here stops the update: a marker that cannot be made is only logged.
  if (!o.is_chrome_running || !o.is_chrome_running()) return;
  utils::Log("Chrome process detected running, creating restart marker file");
  if (!o.create_restart_marker) {
    utils::Log("failed to create Chrome restart marker file: no browser service");
  } else if (auto r = o.create_restart_marker(); !r) {
    utils::Logf("failed to create Chrome restart marker file: %v", r.error());
  } else {
    utils::Log("Chrome restart marker file created successfully");
  }
}

// Starts the swap script that replaces `exe` with `program`; its pid.
InstallStep<int> HandOver(const std::filesystem::path& program, const utils::Result<std::filesystem::path>& exe) {
  // The path was resolved before the download, but its error is reported only here, where the path
  // is needed.
  if (!exe)
    return std::unexpected(InstallFailure{"failed to install update: %v", "update.installFailed", exe.error().What()});
  utils::Logf("current executable path: %s", exe->string());
  auto pid = StartSwap(program, *exe);
  if (!pid)
    return std::unexpected(InstallFailure{"failed to install update: %v", "update.installFailed", pid.error().What()});
  return *pid;
}

using namespace utils::field;

// One table serves both reading and writing, so the offer sent to the page and the request that
// comes back use the same keys.
constexpr utils::JsonFields kUpdateInfoFields{
    "UpdateInfo",
    Put("version", &UpdateInfo::version),
    Put("download_url", &UpdateInfo::download_url),
    Put("release_notes", &UpdateInfo::release_notes),
    Put("pub_date", &UpdateInfo::pub_date),
    Omit("sha256", &UpdateInfo::sha256),
};

}  // namespace

utils::Json ToJson(const UpdateInfo& u) { return kUpdateInfoFields.Write(u); }
utils::Result<void> ReadJson(const utils::Json& v, UpdateInfo& u) { return kUpdateInfoFields.Read(v, u); }

UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {}

// Belongs before the first dismissal check: the stored dismissal is looked up once, and an empty
// folder at that time means it is not read later either.
void UpdateService::SetAppConfigDir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  app_config_dir_ = std::move(dir);
}

// A publish function from the options takes the place of the event bus.
void UpdateService::Publish(const std::string& topic, const utils::Json& payload) {
  if (options_.publish)
    options_.publish(topic, payload);
  else
    eventbus::Publish(topic, payload);
}

// One request to the server, run on the calling thread. It returns whatever version the server
// names, even the current one; the callers decide whether that is an update. A transport error, a
// status other than 200, a malformed envelope and a reported failure all come back as errors.
utils::Result<UpdateInfo> UpdateService::DoCheck() {
  std::string base = options_.server_base_url ? options_.server_base_url() : "";
  utils::HttpRequest req;
  req.url = base + utils::Format("/updates/latest?os=%s&arch=%s&version=%s", "linux", Arch(), kCurrentVersion);
  req.connect_timeout = options_.check_connect_timeout;
  req.timeout = options_.check_timeout;
  // The answer is a small envelope.
  req.max_body = 1u << 20;
  std::string lang = i18n::GetLanguage();
  req.headers.emplace_back("Accept-Language", lang == "zh" ? "zh-CN" : lang);
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(utils::Errorf("request failed: %w", resp.error()));
  if (resp->status != 200) {
    utils::Logf("[UpdateService] update check answered %d: %s", resp->status, resp->body.substr(0, 2000));
    // The body is cut to 2000 characters because this text also ends up in the error dialog of
    // RunCheckAction.
    return utils::Fail(utils::Format("request failed (status: %d): %s", resp->status, resp->body.substr(0, 2000)));
  }
  auto env = utils::ParseJson(resp->body);
  if (!env || !env->is_object())
    return utils::Fail(utils::Errorf("decode standard response failed: %w",
                                     env ? utils::TypeMismatch(*env, "an object") : env.error()));
  // The cloud's fields are read with their types checked: a wrong type is a
  // failed check, never an exception on the checking thread.
  bool success = false;
  std::string error_text, message;
  utils::JsonReader envelope(*env, "StandardResponse");
  envelope.Field("success", success).Field("error", error_text).Field("message", message);
  if (auto r = envelope.Done(); !r) return utils::Fail(utils::Errorf("decode standard response failed: %w", r.error()));
  if (!success) {
    // `error` goes before `message`; if both are empty the caller still gets a text to show.
    std::string text = error_text.empty() ? message : error_text;
    return utils::Fail(text.empty() ? "unknown error" : text);
  }
  UpdateInfo info;
  const utils::Json* data = envelope.Find("data");
  if (auto r = ReadJson(data ? *data : utils::Json(), info); !r)
    return utils::Fail(utils::Errorf("decode data failed: %w", r.error()));
  return info;
}

// Blocks the checking thread for `show_delay`, then stores the offer before publishing it, so that
// a page reacting to the event finds it in GetPendingUpdate and can have it installed. A later
// offer replaces the earlier one.
void UpdateService::Offer(const UpdateInfo& info) {
  std::this_thread::sleep_for(options_.show_delay);
  {
    std::lock_guard lock(mu_);
    pending_ = info;
  }
  Publish("update-available", utils::DumpJson(ToJson(info)));
}

// Detached with `this`: the service lives in the leaked container.
void UpdateService::SilentCheckForUpdates() {
  if (auto r = utils::StartDetached("update-check", [this] { RunSilentCheck(); }); !r)
    utils::Logf("[UpdateService] Silent update check failed: %v", r.error());
}

void UpdateService::CheckForUpdatesAction() {
  if (auto r = utils::StartDetached("update-check", [this] { RunCheckAction(); }); !r)
    utils::Logf("[UpdateService] Update check failed: %v", r.error());
}

// The check nobody asked for: errors go to the log only, and a version the user has recently
// dismissed is not offered again.
void UpdateService::RunSilentCheck() {
  auto info = DoCheck();
  if (!info) {
    utils::Logf("[UpdateService] Silent update check failed: %v", info.error());
    return;
  }
  // The versions are only compared for equality; which one is newer is not worked out here.
  if (info->version.empty() || info->version == kCurrentVersion) return;
  if (IsDismissed(info->version)) {
    utils::Logf("[UpdateService] Silent check: version %s was dismissed by user, skipping reminder", info->version);
    return;
  }
  utils::Logf("[UpdateService] Silent check: Found new version %s", info->version);
  // Loaded once into a local, so the pointer tested is the pointer used.
  if (auto* w = window_.load()) {
    w->Show();
    w->Focus();
  }
  Offer(*info);
}

// The check the user asked for: it answers with a dialog on failure or when there is nothing new,
// and it offers a version even if that was dismissed before.
void UpdateService::RunCheckAction() {
  auto* dialog = dialog_.load();
  auto info = DoCheck();
  if (!info) {
    utils::Logf("[UpdateService] Check failed: %v", info.error());
    if (dialog) dialog->Error(i18n::T("update.checkFailed"), info.error().What());
    return;
  }
  if (info->version.empty() || info->version == kCurrentVersion) {
    if (dialog) dialog->Info(i18n::T("update.check"), i18n::T("update.currentIsLatest", kCurrentVersion));
    return;
  }
  if (auto* w = window_.load()) {
    w->Show();
    w->Focus();
  } else {
    utils::Log("[UpdateService] Warning: Window is nil, cannot show window.");
  }
  Offer(*info);
}

// Gives the stored offer as JSON, or an empty string when there is none. Reading does not clear
// it, so a reloaded page gets it again.
std::string UpdateService::GetPendingUpdate() const {
  std::lock_guard lock(mu_);
  return pending_ ? utils::DumpJson(ToJson(*pending_)) : "";
}

// The caller must hold `dismiss_mu_`. Takes `mu_` briefly for the folder, so code that holds `mu_`
// must not call this.
void UpdateService::LoadDismissStateLocked() {
  if (dismiss_loaded_) return;
  // Set before the file is read, so a missing or broken file is not tried again on each check.
  dismiss_loaded_ = true;
  std::filesystem::path dir;
  {
    std::lock_guard lock(mu_);
    dir = app_config_dir_;
  }
  if (dir.empty()) return;
  auto text = utils::ReadFile(dir / kDismissFile);
  if (!text) return;
  auto v = utils::ParseJson(*text);
  std::string version, at_text;
  utils::Result<void> read =
      v ? utils::JsonReader(*v, "DismissState").Field("version", version).Field("dismissed_at", at_text).Done()
        : utils::Result<void>(std::unexpected(v.error()));
  if (!read) {
    utils::Logf("[UpdateService] ignoring %s: %v", kDismissFile, read.error());
    return;
  }
  auto at = utils::Time::Parse(at_text);
  // Both parts are needed: without a version or a valid time the file counts as no dismissal.
  if (version.empty() || !at) return;
  dismiss_version_ = version;
  dismiss_at_ = *at;
}

// A dismissal covers one exact version only, so the next release is offered at once.
bool UpdateService::IsDismissed(const std::string& version, const utils::Time& now) {
  std::lock_guard lock(dismiss_mu_);
  LoadDismissStateLocked();
  if (dismiss_version_.empty() || version != dismiss_version_) return false;
  // The limit is 86400 s, or 86,400,000,000,000 ns, and is exclusive: dismissed at 10:00, the
  // version stays quiet until 09:59:59 the next day and is offered again from 10:00.
  return now.UnixNanos() - dismiss_at_.UnixNanos() < kDismissSeconds * 1'000'000'000LL;
}

void UpdateService::DismissUpdate(const std::string& version) {
  if (version.empty()) return;
  std::filesystem::path dir;
  utils::Json state;
  {
    std::lock_guard lock(dismiss_mu_);
    // Counts as loaded from now on, so that an older state in the file cannot overwrite this one.
    dismiss_loaded_ = true;
    dismiss_version_ = version;
    dismiss_at_ = utils::Time::Now();
    // The JSON is built under the lock but written after it is released, so a slow disk holds up
    // no check.
    state = utils::JsonWriter().Put("version", version).Put("dismissed_at", dismiss_at_).Take();
  }
  {
    std::lock_guard lock(mu_);
    dir = app_config_dir_;
  }
  // Without a folder, or when the write fails, the dismissal still holds in memory until the
  // program ends.
  if (dir.empty()) return;
  if (auto r = utils::WriteFileAtomic(dir / kDismissFile, utils::DumpJsonIndent(state), 0644); !r)
    utils::Logf("[UpdateService] Failed to persist dismiss state: %v", r.error());
}

void UpdateService::ShowError(const std::string& title, const std::string& message) {
  if (auto* d = dialog_.load())
    d->Error(title, message);
  else
    utils::Logf("[UpdateService] %s: %v", title, message);
}

// Installs on the calling thread and returns only when that has failed or the exit hook came back.
// Only a second install at the same time is returned as an error; unreadable input and an offer
// that does not match are logged, the latter also shown, and the call itself succeeds.
utils::Result<void> UpdateService::PerformUpdateFromFrontend(const std::string& info_json) {
  UpdateInfo asked;
  auto parsed = utils::ParseJson(info_json);
  utils::Result<void> read = parsed ? ReadJson(*parsed, asked) : utils::Result<void>(std::unexpected(parsed.error()));
  if (!read) {
    utils::Logf("failed to parse update info: %v", read.error());
    return {};
  }
  // Two installs would download twice and race to swap the program.
  if (installing_.exchange(true)) {
    utils::Logf("[UpdateService] refused update %s: another update is being installed", asked.version);
    return utils::Fail("an update is already being installed", utils::ErrorKind::kInvalid);
  }
  // Lowers the flag on every way out from here. It is declared after the refusal above, so a
  // refused second call does not clear the flag of the install that is running.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};
  // Only what the cloud itself announced is installed, whatever the page
  // asks for.
  std::optional<UpdateInfo> announced;
  {
    std::lock_guard lock(mu_);
    // Copied so that `mu_` is not held through the download, and a new offer meanwhile does not
    // change what is being installed.
    announced = pending_;
  }
  if (!announced || announced->version != asked.version || announced->download_url != asked.download_url) {
    utils::Logf("[UpdateService] refused update %s: not the update the cloud announced", asked.version);
    ShowError(i18n::T("update.downloadFailed"), "the update was not announced by the update server");
    return {};
  }
  // Has to be saved before the update, because PerformUpdate normally does not return; this way
  // the restarted program shows its window even if it was hidden. A failure does not stop the
  // update.
  if (auto* ws = window_state_.load()) {
    if (auto r = ws->ForceShowOnNextLaunch(); !r)
      utils::Logf("failed to persist visible window state before update: %v", r.error());
  }
  // Passes the stored offer, not the page's copy, so the checksum is the one the server gave.
  PerformUpdate(*announced);
  return {};
}

// Resolves links to the real file. "/proc/self/exe" itself would be of no use to the swap script,
// as there it names the script's own process.
utils::Result<std::filesystem::path> UpdateService::ExecutablePath() const {
  std::filesystem::path exe = options_.executable.empty() ? "/proc/self/exe" : options_.executable;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  if (ec)
    return utils::Fail(i18n::T("update.parseExecutablePathFailed", utils::Error::FromErrno(exe.string(), ec.value())));
  return resolved;
}

void UpdateService::PerformUpdate(const UpdateInfo& info) {
  const std::filesystem::path tmp = options_.temp_dir.empty() ? utils::TempDir() : options_.temp_dir;
  const auto exe = ExecutablePath();
  // Kept outside the lambda so that the cleanup below knows what was created, whichever step
  // failed.
  std::filesystem::path download, unzip_dir;
  auto install = [&]() -> InstallStep<int> {
    auto host = CheckDownloadAddress(info.download_url, options_);
    if (!host) return std::unexpected(host.error());
    auto fd = CreateDownloadFile(tmp, download);
    if (!fd) return std::unexpected(fd.error());
    auto res = FetchUpdate(info.download_url, *host, *fd, download, options_);
    if (!res) return std::unexpected(res.error());
    if (auto ok = VerifyChecksum(info.sha256, download); !ok) return std::unexpected(ok.error());
    auto program = ProgramFile(info.download_url, *res, download, tmp, exe, unzip_dir);
    if (!program) return std::unexpected(program.error());
    // Comes after the checks, so a refused or broken download leaves no marker behind.
    MarkChromeRestart(options_);
    return HandOver(*program, exe);
  };
  auto pid = install();
  if (!pid) {
    utils::Logf(pid.error().log_format, pid.error().message);
    ShowError(i18n::T(pid.error().title_key), pid.error().message);
    std::error_code ec;
    // Empty paths mean the step that creates them was not reached or failed, and there is nothing
    // to remove.
    if (!download.empty()) std::filesystem::remove(download, ec);
    if (!unzip_dir.empty()) std::filesystem::remove_all(unzip_dir, ec);
    return;
  }
  utils::Logf("Update script started successfully (pid=%d)", *pid);

  // The script needs the new file: nothing is cleaned up from here.
  utils::Log("preparing to restart application...");
  utils::Log("calling restartApp");
  // With an exit hook set, control can come back here, and the install flag is then lowered as
  // usual.
  if (options_.exit) {
    options_.exit(0);
    return;
  }
  // _Exit runs no destructors or exit handlers, so buffered output is written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

utils::Result<void> UpdateService::RestartChrome() {
  utils::Log("[UpdateService] Frontend requested Chrome restart");
  if (!options_.restart_chrome) return utils::Fail("browser service not initialized");
  return options_.restart_chrome();
}

}  // namespace desktop
