/*
 * Runs the updater end to end against two loopback servers: the version check over plain HTTP and
 * the download over HTTPS. The swap tests use small shell scripts as programs, which write their
 * name to a file when started, so a test can tell which build ran after the files changed places.
 * In the fixture, a test sets the announcement and the reply, drives the service, then looks at
 * the published events, dialogs, exit code and files. The server threads share that state with the
 * test through one mutex.
 */
#include "desktop/update/update_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <zip.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/update/tls_test_server.h"
#include "desktop/update/update_swap.h"
#include "host/http/server_engine.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/random.h"
#include "utils/text.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A program that, when run, records its name in <dir>/started.
std::string Program(const std::filesystem::path& dir, const std::string& name) {
  // Appends instead of overwriting, so a second start would show as a second line and fail an
  // exact comparison.
  return "#!/bin/sh\necho " + name + " >> '" + (dir / "started").string() + "'\n";
}

// The starts on record once a whole line is there: the shell creates the
// file a moment before it writes the line.
std::string Starts(const std::filesystem::path& dir) {
  // On a timeout the text read so far is returned, and the caller's comparison then fails and
  // shows it. A file that does not exist yet counts as empty.
  std::string text;
  testsupport::Eventually(
      [&] {
        text = utils::ReadFile(dir / "started").value_or("");
        return text.ends_with('\n');
      },
      8s);
  return text;
}

void WriteProgram(const std::filesystem::path& path, const std::string& text) {
  // ASSERT_TRUE leaves only this helper, not the test that called it.
  ASSERT_TRUE(utils::WriteFile(path, text, 0755));
  ::chmod(path.c_str(), 0755);
}

TEST(UpdateSwap, ReplacesTheProgramKeepsTheOldOneAndStartsTheNew) {
  testsupport::TempDir dir;
  // A folder name that would break a script with spliced paths.
  auto app = dir / "my app's $(touch pwned) dir";
  ASSERT_TRUE(utils::MakeDirs(app));
  auto exe = app / "velk-agent";
  WriteProgram(exe, Program(dir.path(), "old"));
  // A backup from an earlier update is already there and must give way to the program being
  // replaced now.
  ASSERT_TRUE(utils::WriteFile(app / "velk-agent.old", "older"));
  auto fresh = dir / "rpa-update-x";
  // Written without execute permission, as a plain download would be; the new program can only
  // report its start if the swap makes it executable.
  ASSERT_TRUE(utils::WriteFile(fresh, Program(dir.path(), "new"), 0600));

  auto pid = StartSwap(fresh, exe);
  ASSERT_TRUE(pid) << pid.error().What();
  // The swap goes on in another process after StartSwap returns. The new program runs only once
  // the files are in place, so waiting for its line makes the file checks below free of races.
  EXPECT_EQ(Starts(dir.path()), "new\n");
  EXPECT_EQ(*utils::ReadFile(exe), Program(dir.path(), "new"));
  EXPECT_EQ(*utils::ReadFile(app / "velk-agent.old"), Program(dir.path(), "old"));
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(app / "pwned"));
}

TEST(UpdateSwap, PutsTheOldProgramBackWhenTheNewOneCannotMove) {
  testsupport::TempDir dir;
  auto exe = dir / "velk-agent";
  WriteProgram(exe, Program(dir.path(), "old"));
  // StartSwap succeeds although the new file is missing, because the move is tried later in the
  // started process. That process has to restore the old program and start it again.
  ASSERT_TRUE(StartSwap(dir / "missing-new-file", exe));
  EXPECT_EQ(Starts(dir.path()), "old\n");
  EXPECT_EQ(*utils::ReadFile(exe), Program(dir.path(), "old"));
}

TEST(UpdateSwap, TheNewBuildStartsAsASupervisor) {
  // The variable is set only around the call. The command must carry its own environment with the
  // variable taken out, or the new build would inherit it.
  setenv("MORVANE_CHILD", "1", 1);
  auto cmd = SwapCommand("/tmp/new", "/opt/velk/velk-agent");
  unsetenv("MORVANE_CHILD");
  ASSERT_TRUE(cmd.env);
  for (const auto& e : *cmd.env) EXPECT_FALSE(e.starts_with("MORVANE_CHILD=")) << e;
  // The paths travel as separate arguments at the end, in the order backup, program, new file.
  // This is how a folder name with quotes or $(...) stays plain text.
  EXPECT_EQ(cmd.args.back(), "/tmp/new");
  EXPECT_EQ(cmd.args[cmd.args.size() - 2], "/opt/velk/velk-agent");
  EXPECT_EQ(cmd.args[cmd.args.size() - 3], "/opt/velk/velk-agent.old");
}

// Keeps each dialog as one line, such as "error: Download Failed: reason", so tests can compare
// the kind, title and message together.
struct Dialogs : ports::DialogNotifier {
  void Error(const std::string& t, const std::string& m) override {
    std::lock_guard lock(mu);
    shown.push_back("error: " + t + ": " + m);
  }
  void Info(const std::string& t, const std::string& m) override {
    std::lock_guard lock(mu);
    shown.push_back("info: " + t + ": " + m);
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

// The cloud on loopback: the check over plain http, downloads over https.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<host::ServerEngine>(
        host::EngineOptions{},
        [this](host::ResponseWriter& w, const host::Request& r) {
          // Every request gets the announcement as it stands at that moment, so a test can change
          // it between two checks on the same server.
          std::lock_guard lock(mu_);
          checks_.push_back(r.target);
          w.Header().Set("Content-Type", "application/json");
          w.Write(announcement_);
        },
        [](const std::string&) {});
    // Port 0 picks a free port; Options reads it back from the listener, so it can be called only
    // after this.
    listener_ = *engine_->Listen("127.0.0.1", 0);
    serve_ = std::thread([this] { engine_->Serve(*listener_); });
    tls_ = std::make_unique<testsupport::TlsTestServer>(dir_.path(), [this](const std::string& path) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mu_);
        downloads_.push_back(path);
        // The gate is copied under the lock but waited for without it. Waiting with mu_ held would
        // also block the check server, Announce and Published.
        gate = download_gate_;
      }
      if (gate.valid()) gate.wait();
      // The reply is read after the gate opens, so a held download gets the reply set by then.
      std::lock_guard lock(mu_);
      return reply_;
    });
    ASSERT_TRUE(utils::MakeDirs(tmp_));
    ASSERT_TRUE(utils::MakeDirs(cfg_));
  }
  void TearDown() override {
    // Closing the listener makes Serve return; joining first would wait forever.
    listener_->Close();
    serve_.join();
    (void)engine_->Shutdown(1s);
  }

  void Announce(const std::string& version, const std::string& url, const std::string& sha256 = "") {
    UpdateInfo info{version, url, "notes", "2026-12-01", sha256};
    std::lock_guard lock(mu_);
    // Puts the update into the envelope the service expects, with success and data at the top.
    announcement_ = utils::DumpJson(utils::Json{{"success", true}, {"data", ToJson(info)}});
  }
  std::string DownloadURL(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(tls_->Port()) + path;
  }

  UpdateServiceOptions Options() {
    UpdateServiceOptions o;
    // Captures the port by value, so the function does not reach back into the fixture.
    o.server_base_url = [port = listener_->Port()] { return "http://127.0.0.1:" + std::to_string(port); };
    // Without this file the client would reject the self-signed certificate.
    o.ca_file = tls_->CertFile().string();
    o.show_delay = 0ms;
    o.temp_dir = tmp_;
    o.executable = exe_;
    o.publish = [this](const std::string& topic, const utils::Json& payload) {
      std::lock_guard lock(mu_);
      published_.emplace_back(topic, payload);
    };
    // Records the code and returns, so the test process survives the point where the real program
    // would end.
    o.exit = [this](int code) { exit_code_ = code; };
    return o;
  }
  std::vector<std::pair<std::string, utils::Json>> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  bool TempIsEmpty() { return std::filesystem::is_empty(tmp_); }

  testsupport::TempDir dir_;
  std::filesystem::path tmp_ = dir_ / "tmp";
  std::filesystem::path cfg_ = dir_ / "cfg";
  std::filesystem::path exe_ = dir_ / "velk-agent";
  std::unique_ptr<host::ServerEngine> engine_;
  std::shared_ptr<host::Listener> listener_;
  std::thread serve_;
  std::unique_ptr<testsupport::TlsTestServer> tls_;
  std::mutex mu_;
  std::string announcement_;
  testsupport::TlsReply reply_;
  std::shared_future<void> download_gate_;  // when set, downloads wait for it
  std::vector<std::string> checks_, downloads_;
  std::vector<std::pair<std::string, utils::Json>> published_;
  // -1 means that no exit was asked for; a finished install sets 0.
  std::atomic<int> exit_code_{-1};
};

TEST_F(UpdateTest, ChecksOfferOtherVersionsAndHonourADismissal) {
  UpdateService svc(Options());
  svc.SetAppConfigDir(cfg_);
  Dialogs dialogs;
  svc.SetDialog(&dialogs);

  // The same version as the running build, so there is nothing to offer.
  Announce("v3.2.6", DownloadURL("/dl/velk-agent"));
  svc.RunSilentCheck();
  svc.RunCheckAction();
  EXPECT_TRUE(Published().empty());
  // Two checks ran but there is one dialog: the silent one says nothing when there is no update.
  EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"info: Check Update: Current version is up to date (v3.2.6)."}));
  EXPECT_TRUE(checks_.at(0).starts_with("/updates/latest?os=linux&arch=")) << checks_[0];
  EXPECT_TRUE(checks_.at(0).ends_with("&version=v3.2.6")) << checks_[0];

  // Versions are not ordered: an older one is offered too.
  Announce("v3.2.5", DownloadURL("/dl/velk-agent"));
  svc.RunSilentCheck();
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(Published()[0].first, "update-available");
  ASSERT_TRUE(Published()[0].second.is_string());  // the JSON as text
  EXPECT_EQ(Published()[0].second.get<std::string>(), svc.GetPendingUpdate());
  EXPECT_NE(svc.GetPendingUpdate().find(R"("version":"v3.2.5")"), std::string::npos);

  // A dismissal 23 h ago (from the file, as after a restart) silences the
  // silent check only; after 24 h it is offered again.
  for (auto [hours, silent_offers] : {std::pair{23, false}, std::pair{25, true}}) {
    // 23 hours are 82,800 s, or 82,800,000,000,000 ns, far beyond 32 bits; the LL suffixes keep
    // the product in 64 bits.
    auto at = utils::Time::FromUnixNanos(utils::Time::Now().UnixNanos() - hours * 3600LL * 1'000'000'000LL);
    ASSERT_TRUE(utils::WriteFile(cfg_ / "update_dismiss.json",
                                 utils::DumpJson(utils::Json{{"version", "v3.2.5"}, {"dismissed_at", at.Format()}})));
    // A new service for each round, so that the dismissal comes from the file just written and not
    // from memory.
    UpdateService fresh(Options());
    fresh.SetAppConfigDir(cfg_);
    {
      std::lock_guard lock(mu_);
      published_.clear();
    }
    fresh.RunSilentCheck();
    // At 23 h the silent check adds no event and the action adds one, making 0 and then 1. At 25 h
    // both add one, making 1 and then 2.
    EXPECT_EQ(Published().size(), silent_offers ? 1u : 0u) << hours;
    fresh.RunCheckAction();
    EXPECT_EQ(Published().size(), silent_offers ? 2u : 1u) << hours;
  }

  svc.DismissUpdate("v3.2.5");
  auto saved = utils::ParseJson(*utils::ReadFile(cfg_ / "update_dismiss.json"));
  EXPECT_EQ((*saved)["version"], "v3.2.5");
  EXPECT_TRUE(utils::Time::Parse((*saved)["dismissed_at"].get<std::string>()));
  EXPECT_TRUE(svc.IsDismissed("v3.2.5"));
  // The clock is passed in, so no waiting is needed. This time is taken just after the dismissal,
  // so a full 24 hours have passed and it no longer counts.
  EXPECT_FALSE(svc.IsDismissed("v3.2.5", utils::Time::Now().AddNanos(24 * 3600LL * 1'000'000'000LL)));
}

// What the cloud or an old file holds is read with its types checked: a
// wrong type fails the check or is ignored, and never ends the program.
TEST_F(UpdateTest, WrongTypesAreFailuresNotCrashes) {
  Dialogs dialogs;
  // In the first case a null error is accepted and the message is shown. The others put a wrong
  // type in the envelope or in data, and each part has its own error text.
  struct Check {
    std::string announcement, shown;
  } checks[] = {
      {R"({"success":false,"error":null,"message":"busy"})", "busy"},
      {R"({"success":false,"error":7})", "decode standard response failed: "},
      {R"({"success":"yes"})", "decode standard response failed: "},
      {R"({"success":true,"data":{"version":7}})", "decode data failed: "},
      {R"({"success":true,"data":[1]})", "decode data failed: "},
  };
  for (const auto& c : checks) {
    {
      std::lock_guard lock(mu_);
      announcement_ = c.announcement;
    }
    UpdateService svc(Options());
    svc.SetDialog(&dialogs);
    dialogs.shown.clear();
    svc.RunSilentCheck();
    svc.RunCheckAction();
    // Both checks fail, but only the one the user asked for may show it.
    ASSERT_EQ(dialogs.shown.size(), 1u) << c.announcement;
    EXPECT_TRUE(dialogs.shown[0].starts_with("error: ")) << dialogs.shown[0];
    EXPECT_NE(dialogs.shown[0].find(c.shown), std::string::npos) << dialogs.shown[0];
  }

  Announce("v3.2.5", DownloadURL("/dl/velk-agent"));
  // In turn: a number as version, an object as time, an array, null, and text that is not JSON.
  // Each must read as no dismissal, so the update is still offered.
  const char* files[] = {R"({"version":5,"dismissed_at":"2026-01-01T00:00:00Z"})",
                         R"({"version":"v3.2.5","dismissed_at":{}})", R"([1,2])", "null", "{not json"};
  for (const char* file : files) {
    ASSERT_TRUE(utils::WriteFile(cfg_ / "update_dismiss.json", file));
    UpdateService svc(Options());
    svc.SetAppConfigDir(cfg_);
    {
      std::lock_guard lock(mu_);
      published_.clear();
    }
    EXPECT_FALSE(svc.IsDismissed("v3.2.5")) << file;
    svc.RunSilentCheck();
    EXPECT_EQ(Published().size(), 1u) << file;
  }
}

// Returns the bytes of a zip that holds the program one folder down, marked as an executable
// regular file. The file is complete only after zip_close, so it is read back last.
std::string ZipWith(const std::filesystem::path& path, const std::string& program) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_int64_t idx = zip_file_add(z, "velk/velk-agent", zip_source_buffer(z, program.data(), program.size(), 0), 0);
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  zip_close(z);
  return *utils::ReadFile(path);
}

TEST_F(UpdateTest, RefusesWhatTheCloudDidNotAnnounce) {
  UpdateService svc(Options());
  Dialogs dialogs;
  svc.SetDialog(&dialogs);
  reply_.body = "program";
  // The order matters: all cases share one service, and the first needs it to have no update on
  // record. The checksum of 64 zeros is well formed but does not match the body.
  struct Case {
    std::string what, announced_url, asked_url, sha256;
  } cases[] = {
      {"nothing announced", "", DownloadURL("/dl/a"), ""},
      {"another address than announced", DownloadURL("/dl/a"), DownloadURL("/dl/b"), ""},
      {"not https", "http://127.0.0.1:1/dl/a", "http://127.0.0.1:1/dl/a", ""},
      {"another host", "https://localhost:" + std::to_string(tls_->Port()) + "/dl/a",
       "https://localhost:" + std::to_string(tls_->Port()) + "/dl/a", ""},
      {"checksum mismatch", DownloadURL("/dl/a"), DownloadURL("/dl/a"), std::string(64, '0')},
  };
  for (const auto& c : cases) {
    dialogs.shown.clear();
    if (!c.announced_url.empty()) {
      Announce("v3.2.7", c.announced_url, c.sha256);
      // Makes the announcement known to the service, which later compares the requested address
      // with it.
      svc.RunCheckAction();
    }
    // The request carries no checksum, so the mismatch case can fail only through the one
    // announced by the cloud.
    svc.PerformUpdateFromFrontend(utils::DumpJson(ToJson(UpdateInfo{"v3.2.7", c.asked_url, "", "", ""})));
    EXPECT_EQ(exit_code_.load(), -1) << c.what;
    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_TRUE(dialogs.shown[0].starts_with("error: Download Failed: ")) << c.what << ": " << dialogs.shown[0];
    EXPECT_TRUE(TempIsEmpty()) << c.what << ": the download is removed";
  }
  // The other cases must be refused before a request reaches the handler. A connection that breaks
  // off in the TLS handshake is not counted.
  EXPECT_EQ(tls_->Requests(), 1) << "only the checksum case downloads";
}

TEST_F(UpdateTest, ASecondInstallIsRefusedWhileOneRuns) {
  std::promise<void> release;
  download_gate_ = release.get_future().share();
  reply_.status = 404;  // the held install then fails: nothing is swapped
  UpdateService svc(Options());
  Dialogs dialogs;
  svc.SetDialog(&dialogs);
  Announce("v3.2.7", DownloadURL("/dl/a"));
  svc.RunCheckAction();
  const std::string info = svc.GetPendingUpdate();

  auto first = std::async(std::launch::async, [&] { return svc.PerformUpdateFromFrontend(info); });
  // The counter rises before the handler waits at the gate, so at 1 the first install is surely in
  // its download.
  ASSERT_TRUE(testsupport::Eventually([&] { return tls_->Requests() == 1; }, 8s));
  // Runs on this thread while the first is held. It has to return at once: if it waited for the
  // first, the test would hang, as the gate opens only below.
  auto second = svc.PerformUpdateFromFrontend(info);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "an update is already being installed");
  release.set_value();
  // The 404 appears as a dialog and not as an error in the result; the refusal above is the error.
  EXPECT_TRUE(first.get());
  EXPECT_EQ(dialogs.shown.size(), 1u) << "only the first install got as far as the download";

  // Once it has ended, the update can be tried again.
  EXPECT_TRUE(svc.PerformUpdateFromFrontend(info));
  // The gate is already open, so this download does not wait; it reaches the server and gets the
  // 404 again.
  EXPECT_EQ(tls_->Requests(), 2);
  EXPECT_EQ(exit_code_.load(), -1);
}

TEST_F(UpdateTest, DownloadsUnpacksSwapsAndExits) {
  WriteProgram(exe_, Program(dir_.path(), "old"));
  const std::string new_program = Program(dir_.path(), "new");
  // Neither the address nor the content type says zip, so the service can only tell from the
  // bytes.
  reply_.body = ZipWith(dir_ / "pkg.zip", new_program);
  reply_.content_type = "application/octet-stream";

  std::vector<std::uint64_t> progress;
  auto opts = Options();
  opts.on_progress = [&](std::uint64_t got, std::uint64_t) { progress.push_back(got); };
  std::atomic<bool> chrome_marked{false};
  opts.is_chrome_running = [] { return true; };
  // Since Chrome is reported as running, the service has to call this before it exits.
  opts.create_restart_marker = [&]() -> utils::Result<void> {
    chrome_marked = true;
    return {};
  };
  UpdateService svc(opts);
  Dialogs dialogs;
  svc.SetDialog(&dialogs);

  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(reply_.body.data(), reply_.body.size(), md, &md_len, EVP_sha256(), nullptr);
  // The cloud's checksum, matched without letter case.
  std::string sha = "SHA256:" + utils::HexEncode(std::string_view(reinterpret_cast<char*>(md), md_len));
  Announce("v3.2.7", DownloadURL("/dl/velk-agent-3.2.7"), sha);
  svc.RunSilentCheck();
  ASSERT_FALSE(svc.GetPendingUpdate().empty());
  svc.PerformUpdateFromFrontend(svc.GetPendingUpdate());
  // The message is evaluated only when the check fails, so at(0) is not reached on an empty list.
  EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.at(0);
  EXPECT_EQ(exit_code_.load(), 0);
  EXPECT_TRUE(chrome_marked.load());
  ASSERT_FALSE(progress.empty());
  // The last progress report must equal the full size of the zip, not of the program inside it.
  EXPECT_EQ(progress.back(), reply_.body.size());

  // The service has already asked to exit, but the swap runs in another process. Waiting for the
  // new program's line comes before looking at the files.
  EXPECT_EQ(Starts(dir_.path()), "new\n");
  EXPECT_EQ(*utils::ReadFile(exe_), new_program);
  EXPECT_EQ(*utils::ReadFile(dir_ / "velk-agent.old"), Program(dir_.path(), "old"));
}

}  // namespace
}  // namespace desktop
