#include "host/process/supervisor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "host/http/loopback_sockets.h"
#include "host/process/fake_instance.h"
#include "host/process/helper_process.h"
#include "host/process/startup_failure.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "support/scoped_env.h"

namespace host {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

TEST(ProcessRoleTest, ChildOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool child;
  } cases[] = {{"1", true},   {nullptr, false}, {"", false},   {"0", false},
               {"01", false}, {"1 ", false},    {"11", false}, {"true", false}};
  for (const auto& c : cases) {
    ScopedEnv env(kChildEnvVar, c.value);
    EXPECT_EQ(IsChildRole(), c.child) << (c.value ? c.value : "unset");
  }
}

TEST(ProcessRoleTest, DeepLinkIsTheFirstArgumentWithTheScheme) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(DeepLinkArg(Args{"--x", "velkhub://token/abc", "velkhub://other"}), "velkhub://token/abc");
  EXPECT_EQ(DeepLinkArg(Args{"open velkhub://a"}), "open velkhub://a");
  EXPECT_EQ(DeepLinkArg(Args{"--x", "velkhub:/a", "https://velkhub.com"}), "");
  EXPECT_EQ(DeepLinkArg(Args{}), "");
}

TEST(StartupFailureTest, MessageNamesTheFixedPortsOnAConflict) {
  const std::string port_text =
      "客户端启动失败，固定端口 9345、6868、6869 中至少一个已被占用。\n\n"
      "这通常表示旧版本或残留进程仍在运行。请先完全退出旧实例后再重试。\n\n错误详情：";
  struct Case {
    std::string error;
    bool conflict;
  } cases[] = {
      {"listen on :6868: bind: Address already in use", true},
      {"Failed to create listener: x", true},
      {"start assets: LISTEN ON :9345: denied", true},
      {"listen on :6869: x", true},
      {"listen on :6870: x", false},
      {"open rpa.db: permission denied", false},
  };
  for (const auto& c : cases) {
    utils::Error err(c.error);
    EXPECT_EQ(IsFixedPortConflict(err), c.conflict) << c.error;
    EXPECT_EQ(BuildStartupFailureMessage(err), (c.conflict ? port_text : "客户端启动失败。\n\n错误详情：") + c.error);
  }
  EXPECT_EQ(BuildStartupFailureMessage(std::nullopt), "客户端启动失败。");

  std::vector<std::string> shown;
  ShowMessageFn show = [&](const std::string& title, const std::string& text) { shown = {title, text}; };
  ShowStartupFailure(std::nullopt, show);
  EXPECT_TRUE(shown.empty());
  ShowStartupFailure(utils::Error("boom"), show);
  EXPECT_EQ(shown, (std::vector<std::string>{"客户端启动失败", "客户端启动失败。\n\n错误详情：boom"}));
}

SupervisorOptions FastLoop() {
  SupervisorOptions o;
  o.restart_delay = 10ms;
  o.retry_delay = 10ms;
  o.heartbeat_interval = 30ms;
  o.handle_signals = false;
  return o;
}

struct Loop {
  testsupport::TempDir dir;
  std::unique_ptr<InstanceGuard> guard = std::move(*TryAcquireInstanceGuard(dir.path(), "/x", ::getpid()));
  std::filesystem::path runs = dir / "runs";

  // Each run appends "<run> <MORVANE_CHILD> <args...>" to `runs` and then
  // does what `script` says with the run number in $n. Only shell builtins,
  // so a run costs one process.
  int Run(const std::string& script, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-c",
                                     "n=1; while [ -e \"$1.$n\" ]; do n=$((n+1)); done; : > \"$1.$n\"; "
                                     "echo \"$n $MORVANE_CHILD $*\" >> \"$1\"; " +
                                         script,
                                     "sh", runs.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Supervisor("/bin/sh", args, *guard, FastLoop());
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(utils::ReadFile(runs).value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(SupervisorTest, RestartsUntilTheChildEndsForGood) {
  ScopedEnv inherited(kChildEnvVar, "0");
  struct Case {
    std::string name, script;
    size_t runs;
    int exit_code;  // the program's
  } cases[] = {
      {"normal exit", "exit 0", 1, 0},
      {"startup failure is not retried", "exit 78", 1, 78},
      {"crashes are restarted", "[ $n -lt 3 ] && exit 2; exit 0", 3, 0},
      {"killed from outside", "[ $n -lt 2 ] && kill -KILL $$; exit 78", 2, 78},
  };
  for (const auto& c : cases) {
    Loop loop;
    EXPECT_EQ(loop.Run(c.script, {"velkhub://token/abc"}), c.exit_code) << c.name;
    auto lines = loop.Lines();
    ASSERT_EQ(lines.size(), c.runs) << c.name;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], std::to_string(i + 1) + " 1 " + loop.runs.string() + " velkhub://token/abc") << c.name;
    auto m = ReadInstanceMetadata(loop.dir.path());
    EXPECT_EQ(m->status, "stopping") << c.name;
    EXPECT_GT(m->child_pid, 0) << c.name;
  }
}

// The first child is the copy parked before the supervisor opened anything,
// run as a start of the executable would be: MORVANE_CHILD=1, a session of
// its own, none of the supervisor's later descriptors (the instance lock),
// with what its warm-up readied.
// A restart after its crash starts the executable; a copy never released
// runs nothing and is gone once its owner is.
TEST(SupervisorTest, FirstChildIsTheParkedCopy) {
  ScopedEnv inherited(kChildEnvVar, "0");
  testsupport::TempDir out;
  const auto runs = out / "runs";
  // Set by the copy's warm-up, in the copy's own memory.
  static bool warmed = false;
  auto work = [runs](const std::string& name) {
    return [runs, name] {
      int open_fds = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::stoi(e.path().filename().string()) > 2) ++open_fds;
      const char* role = std::getenv(kChildEnvVar);
      // One descriptor is the listing's own.
      (void)utils::AppendFile(runs, utils::Format("%s %s %d %d %s\n", name, role ? role : "-", open_fds - 1,
                                                  ::getsid(0) == ::getpid() ? 1 : 0, warmed ? "warm" : "cold"));
      return 2;
    };
  };
  {
    auto unused = ParkedChild::Park(work("unused"));
    ASSERT_TRUE(unused) << "the test process has other threads";
  }
  auto parked = ParkedChild::Park(work("copy"), [] { warmed = true; });
  ASSERT_TRUE(parked) << "the test process has other threads";
  Loop loop;
  std::vector<std::string> args = {"-c", "echo \"sh $MORVANE_CHILD\" >> \"$1\"", "sh", runs.string()};
  Supervisor("/bin/sh", args, *loop.guard, FastLoop(), std::move(parked));
  std::vector<std::string> lines;
  std::istringstream in(utils::ReadFile(runs).value_or(""));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"copy 1 0 1 warm", "sh 1"}));
  EXPECT_EQ(ReadInstanceMetadata(loop.dir.path())->status, "stopping");
}

// Every child, the parked copy and each restart, gets the listening
// sockets the supervisor holds (what an inherited VELK_LISTEN_FDS said is
// replaced), and nothing else of the supervisor's.
TEST(SupervisorTest, EveryChildGetsTheListeningSockets) {
  ScopedEnv inherited(kChildEnvVar, "0");
  ScopedEnv stale(kListenFdsEnvVar, "99");
  testsupport::TempDir out;
  const auto runs = out / "runs";
  auto sockets = OpenLoopbackSockets(0);
  ASSERT_TRUE(sockets) << sockets.error().What();
  std::vector<int> fds = {sockets->v4.Get()};
  if (sockets->v6) fds.push_back(sockets->v6.Get());
  std::string want;
  for (const int fd : fds) want += " " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
  auto parked = ParkedChild::Park([runs] {
    const char* named = std::getenv(kListenFdsEnvVar);
    std::string line = "copy";
    std::istringstream list(named ? named : "");
    for (std::string fd; std::getline(list, fd, ',');)
      line += " " + std::filesystem::read_symlink("/proc/self/fd/" + fd).string();
    (void)utils::AppendFile(runs, line + "\n");
    return 2;
  });
  ASSERT_TRUE(parked) << "the test process has other threads";
  Loop loop;
  const std::vector<std::string> args = {
      "-c",
      "l=$VELK_LISTEN_FDS; o=\"sh $l\"; IFS=,; for fd in $l; do o=\"$o $(readlink /proc/self/fd/$fd)\"; done; "
      "echo \"$o\" >> \"$1\"",
      "sh", runs.string()};
  Supervisor("/bin/sh", args, *loop.guard, FastLoop(), std::move(parked), fds);
  std::string at = "3";
  for (size_t i = 1; i < fds.size(); ++i) at += "," + std::to_string(3 + i);
  EXPECT_EQ(utils::ReadFile(runs).value_or(""), "copy" + want + "\nsh " + at + want + "\n");
}

// A parked copy that died before its release (killed, out of memory)
// costs only itself: the release fails instead of ending the supervisor,
// and the executable is started in its place.
TEST(SupervisorTest, AParkedCopyThatDiedGivesWayToTheExecutable) {
  ScopedEnv inherited(kChildEnvVar, "0");
  testsupport::TempDir out;
  const auto runs = out / "runs";
  auto parked = ParkedChild::Park([runs] {
    (void)utils::AppendFile(runs, "copy\n");
    return 0;
  });
  ASSERT_TRUE(parked) << "the test process has other threads";
  ASSERT_EQ(::kill(parked->pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, parked->pid(), &info, WEXITED | WNOWAIT), 0);  // dead, still unreaped
  Loop loop;
  std::vector<std::string> args = {"-c", "echo \"sh $MORVANE_CHILD\" >> \"$1\"", "sh", runs.string()};
  Supervisor("/bin/sh", args, *loop.guard, FastLoop(), std::move(parked));
  EXPECT_EQ(utils::ReadFile(runs).value_or(""), "sh 1\n");
  EXPECT_EQ(ReadInstanceMetadata(loop.dir.path())->status, "stopping");
}

TEST(SupervisorTest, ProgramThatCannotStartIsRetried) {
  Loop loop;
  auto prog = loop.dir / "prog";
  std::thread later([&] {
    std::this_thread::sleep_for(60ms);
    utils::WriteFileAtomic(prog, "#!/bin/sh\nexit 0\n", 0755);
  });
  Supervisor(prog.string(), {}, *loop.guard, FastLoop());
  later.join();
  EXPECT_EQ(ReadInstanceMetadata(loop.dir.path())->status, "stopping");
}

TEST(SupervisorTest, HeartbeatRunsWhileTheChildStarts) {
  Loop loop;
  std::thread run([&] { loop.Run("trap 'exit 0' TERM; sleep 5 & wait"); });
  auto beat_time = [&] {
    auto b = ReadInstanceHeartbeat(loop.dir.path());
    return b ? b->timestamp : utils::Time();
  };
  // A child start and the beats' thread are both late on a loaded machine.
  int64_t child = 0;
  testsupport::Eventually([&] { return (child = ReadInstanceMetadata(loop.dir.path())->child_pid) > 0; }, 10s);
  ASSERT_GT(child, 0);
  auto first = beat_time();
  EXPECT_TRUE(testsupport::Eventually([&] { return beat_time() > first; })) << "no beat while the child starts";
  EXPECT_EQ(ReadInstanceHeartbeat(loop.dir.path())->child_pid, child);

  ASSERT_TRUE(MarkInstanceReady(loop.dir.path(), child));
  std::this_thread::sleep_for(80ms);
  auto after_ready = beat_time();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(beat_time(), after_ready);
  ::kill(static_cast<pid_t>(child), SIGTERM);
  run.join();
}

const std::string kLaunchToken(32, 'c');

// The supervisor as a real process of the helper program, whose child
// role starts a grandchild and reports ready.
struct SupervisorProcess {
  struct Launch {
    int port = 0;
    std::vector<std::string> args;
    std::string child = "tree";
    std::vector<std::string> env;      // more "KEY=value"
    std::vector<std::string> wrapper;  // a program that runs the helper, with its arguments
  };

  testsupport::TempDir home;
  std::filesystem::path config = home / "velk-agent";
  std::filesystem::path stderr_file = home / "stderr";
  cmdutil::Process proc;

  void Start(int port, std::vector<std::string> args, const std::string& child = "tree") {
    Start(Launch{port, std::move(args), child, {}, {}});
  }
  void Start(const Launch& l) {
    // The local token a running instance must prove it holds; a test that
    // put a file where the folder goes keeps it.
    if (!std::filesystem::exists(config / "config.json") && !std::filesystem::is_regular_file(config)) {
      EXPECT_TRUE(utils::MakeDirs(config));
      EXPECT_TRUE(utils::WriteFile(config / "config.json", R"({"plugin_token":")" + kLaunchToken + "\"}", 0600));
    }
    cmdutil::Command c;
    c.path = testsupport::HelperPath();
    c.args = l.args;
    if (!l.wrapper.empty()) {
      c.args.insert(c.args.begin(), c.path);
      c.args.insert(c.args.begin(), l.wrapper.begin() + 1, l.wrapper.end());
      c.path = l.wrapper.front();
    }
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + home.path().string(),      "MORVANE_CHILD=",
        "VELK_HELPER_PORT=" + std::to_string(l.port),   "VELK_HELPER_CHILD=" + l.child,
        "VELK_HELPER_PIDS=" + (home / "pids").string(), "VELK_HELPER_MESSAGES=" + (home / "messages").string()};
    env.insert(env.end(), l.env.begin(), l.env.end());
    c.env = testsupport::EnvWith(env);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    c.stderr_fd = err;
    proc = cmdutil::Start(c).value();
    ::close(err);
  }
  cmdutil::ExitStatus Wait() { return proc.Wait().value_or(cmdutil::ExitStatus{}); }
  std::string Stderr() const { return utils::ReadFile(stderr_file).value_or(""); }
};

// A port nobody listens on.
int ClosedPort() {
  testsupport::FakeInstance gone({});
  return gone.port();
}

bool Ended(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    auto stat = utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Running(pid_t pid) {
  auto stat = utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

// A quit signal goes on to the child, which may end in its own order; its
// whole tree ends either way: the child itself after the grace when it
// stays, and what it leaves running when it goes. What the child started
// as the user's own stays.
TEST(SupervisorProcessTest, AQuitSignalReachesTheChildAndEndsItsWholeTree) {
  struct Case {
    std::string name, child;
    int sig;
    std::string taken;  // the signal the child saw, as it wrote it
    int grace_ms;
  } cases[] = {
      {"the child dies of the signal", "tree", SIGINT, "", 20000},
      {"the child ends in order", "tree-takes-signal", SIGTERM, "15", 20000},
      {"the child stays past the grace", "tree-ignores-signal", SIGTERM, "15", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorProcess sup;
    sup.Start({ClosedPort(), {"--flag"}, c.child, {"VELK_HELPER_GRACE_MS=" + std::to_string(c.grace_ms)}, {}});
    std::istringstream pids(testsupport::WaitForFile(sup.home / "pids"));
    pid_t child = 0, grandchild = 0, users = 0;
    int recorded = 0;
    pids >> child >> grandchild >> recorded >> users;
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(users, 0);
    // The child marks itself ready at once: its start must be on record
    // before it runs, or the supervisor's late record overwrites "ready".
    EXPECT_EQ(recorded, 1) << "the child ran before the supervisor recorded it";
    for (int i = 0; i < 2000 && ReadInstanceMetadata(sup.config)->status != "ready"; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // two heartbeats: nothing moves it back
    ASSERT_EQ(ReadInstanceMetadata(sup.config)->status, "ready");

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(sup.proc.pid(), c.sig);
    auto st = sup.Wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(st.code, 0) << st.Text() << "\n" << sup.Stderr();
    EXPECT_TRUE(Ended(child));
    EXPECT_TRUE(Ended(grandchild));
    EXPECT_TRUE(Running(users)) << "the user's process ended with the program";
    ::kill(users, SIGKILL);
    EXPECT_EQ(utils::ReadFile(sup.home / "pids.signal").value_or(""), c.taken);
    if (c.grace_ms < 20000)
      EXPECT_GE(took, std::chrono::milliseconds(c.grace_ms)) << "killed before the grace";
    else
      EXPECT_LT(took, std::chrono::milliseconds(c.grace_ms)) << "waited the grace for a child that ended";
    auto m = ReadInstanceMetadata(sup.config);
    EXPECT_EQ(m->status, "stopping");
    EXPECT_EQ(m->supervisor_pid, sup.proc.pid());
    EXPECT_EQ(m->child_pid, child);
  }
}

// In a container the program is pid 1 at every start, so the temporary
// name of a start killed while it wrote its instance file comes round
// again: it must not stop a later start, and it goes.
TEST(SupervisorProcessTest, AStartAsPidOneIsNotBlockedByAKilledStartsTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  SupervisorProcess sup;
  ASSERT_TRUE(utils::MakeDirs(sup.config));
  const auto leftover = sup.config / "instance-meta.json.tmp-1-0";
  ASSERT_TRUE(utils::WriteFile(leftover, R"({"supervisor_pid": 1, "sta)"));
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  sup.Start({ClosedPort(), {}, "exit:0", {}, {"unshare", "--pid", "--fork", "--mount-proc"}});
  auto st = sup.Wait();
  EXPECT_EQ(st.code, 0) << st.Text() << "\n" << sup.Stderr();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  auto m = ReadInstanceMetadata(sup.config);
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->supervisor_pid, 1);
  EXPECT_EQ(m->status, "stopping");
}

// The file the dynamic loader finds for `name`; empty when none.
std::string LibraryPath(const char* name) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) return "";
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  ::dlclose(h);
  return path;
}

// Without libcurl a second launch can't ask the running instance to take
// over, nor learn whether it is hung: it says so and ends, and leaves the
// instance running.
TEST(SupervisorProcessTest, WithoutTheHTTPLibraryASecondLaunchLeavesTheRunningInstanceAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a library in a mount namespace needs root";
  const std::string curl = LibraryPath("libcurl.so.4");
  ASSERT_FALSE(curl.empty());
  testsupport::FakeInstance running({{"POST /api/activate", 200}});
  SupervisorProcess sup;
  ASSERT_TRUE(utils::MakeDirs(sup.config));
  testsupport::LockHolder holder(sup.config, sup.home / "held");
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(UpdateMetadataFile(sup.config, [](InstanceMetadata& m) { m.status = kStatusReady; }));

  sup.Start({running.port(),
             {},
             "exit:0",
             {},
             {"unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount --bind /dev/null \"$0\" && exec \"$@\"", curl}});
  auto st = sup.Wait();
  const std::string err = sup.Stderr();
  EXPECT_EQ(st.code, kExitStartupFailure) << st.Text() << "\n" << err;
  EXPECT_TRUE(Running(holder.pid())) << "the running instance was ended\n" << err;
  EXPECT_TRUE(running.routes().empty());
  // One line at the first load names the library and the loader's text.
  size_t lines = 0;
  for (size_t at = err.find("Failed to load libcurl.so.4 ("); at != std::string::npos;
       at = err.find("Failed to load libcurl.so.4 (", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find(curl), std::string::npos) << "the loader's text names the file\n" << err;
  EXPECT_EQ(utils::ReadFile(sup.home / "messages").value_or(""), "客户端启动失败\n");
}

// A start that can't have its configuration folder ends as every refused
// start does: 78, the box shown once, no child started.
TEST(SupervisorProcessTest, AStartWithoutItsConfigurationFolderIsRefusedWith78) {
  SupervisorProcess sup;
  ASSERT_TRUE(utils::WriteFile(sup.config, "not a folder"));
  sup.Start(ClosedPort(), {});
  auto st = sup.Wait();
  EXPECT_EQ(st.code, 78) << st.Text() << "\n" << sup.Stderr();
  EXPECT_EQ(utils::ReadFile(sup.home / "messages").value_or(""), "客户端启动失败\n");
  EXPECT_FALSE(std::filesystem::exists(sup.home / "pids"));
}

TEST(SupervisorProcessTest, SecondLaunchHandsOverAndExits) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, int> statuses;
    std::vector<std::string> routes;
    std::string messages;
  } cases[] = {
      {"plain launch", {}, {{"POST /api/activate", 200}}, {"POST /api/prove", "POST /api/activate"}, ""},
      {"deep link",
       {"velkhub://token/abc"},
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 200}},
       {"POST /api/prove", "POST /api/deeplink", "POST /api/activate"},
       ""},
      {"older instance",
       {},
       {{"POST /api/activate", 404}, {"GET /api/ping", 200}},
       {"POST /api/prove", "POST /api/activate", "GET /api/ping"},
       std::string(kOlderInstanceTitle) + "\n"},
  };
  for (const auto& c : cases) {
    testsupport::FakeInstance fake(c.statuses, kLaunchToken);
    SupervisorProcess sup;
    // Its parked copy must end unrun: run, it would leave its pids.
    sup.Start(fake.port(), c.args, "tree");
    auto st = sup.Wait();
    EXPECT_EQ(st.code, 0) << c.name << ": " << st.Text();
    EXPECT_EQ(fake.routes(), c.routes) << c.name;
    EXPECT_EQ(utils::ReadFile(sup.home / "messages").value_or(""), c.messages) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sup.home / "pids")) << c.name;
  }
}

// Another program of the user's answering 200 to anything on the port:
// it gets the challenge alone, nothing starts, and the launch says why
// once and ends with the status of a refused start.
TEST(SupervisorProcessTest, ALaunchHandsNothingToAListenerThatDoesNotProveItself) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"velkhub://token/abc"}}) {
    testsupport::FakeInstance stranger(
        {{"POST /api/prove", 200}, {"POST /api/activate", 200}, {"POST /api/deeplink", 200}});
    SupervisorProcess sup;
    sup.Start(stranger.port(), args, "tree");
    auto st = sup.Wait();
    const std::string err = sup.Stderr();
    EXPECT_EQ(st.code, kExitStartupFailure) << st.Text() << "\n" << err;
    EXPECT_EQ(stranger.routes(), std::vector<std::string>{"POST /api/prove"});
    EXPECT_EQ(utils::ReadFile(sup.home / "messages").value_or(""), "客户端启动失败\n");
    EXPECT_FALSE(std::filesystem::exists(sup.home / "pids")) << "a child started";
  }
}

}  // namespace
}  // namespace host
