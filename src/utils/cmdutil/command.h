// Starting child processes from an argument vector, never through a shell.
// Every part of the program that runs another program (the supervisor, the
// crash restart, the agent runners, the installers) builds a Command and
// calls Start; the child gets its own process group and, by default, dies
// with the thread that started it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace cmdutil {

// Where the child sits among our sessions and process groups.
enum class Grouping {
  kNewProcessGroup,  // its own group, still in our session
  kNewSession,       // its own session and group, no controlling terminal
};

// What happens to the child when its parent goes away. The kernel sends the
// signal when the *thread* that called Start ends, so kKill suits children
// started from the main thread or from a thread that outlives the child.
enum class ParentDeath {
  kKill,     // SIGKILL
  kSurvive,  // detached copies that must outlive us
};

// Whose the child is once the program ends, however it ends.
enum class Owner {
  kProgram,  // ours: the supervisor ends what is left of it after our child
  kUser,     // the user's (their browser): no exit of ours ends it
};

// Set in a user's process's environment, which everything it starts
// inherits: the supervisor, adopting such a process when our child ends,
// leaves it running.
inline constexpr const char* kUserProcessEnvVar = "VELK_AGENT_USER_PROCESS";

// Our environment with `set` ("KEY=value") in place of inherited entries
// of the same name.
std::vector<std::string> EnvironWith(const std::vector<std::string>& set);

struct Command {
  // The program; a name without "/" is looked up on PATH.
  std::string path;
  // Arguments after the program name (argv[0] is `path`).
  std::vector<std::string> args;
  // "KEY=value" entries; unset inherits our environment.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps ours.
  std::string dir;
  // Descriptors the child gets as 0, 1 and 2; -1 gives it /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Descriptors the child gets as 3, 4, ... in this order; here they stay
  // close-on-exec, so no other program started meanwhile inherits them.
  std::vector<int> pass_fds;
  Grouping grouping = Grouping::kNewProcessGroup;
  ParentDeath parent_death = ParentDeath::kKill;
  Owner owner = Owner::kProgram;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the ending signal, 0 when it exited
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;
};

// The signal's description in lower case first: "killed", "terminated".
std::string SignalName(int sig);

// A started child. It must be waited for (Wait) to be reaped.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Blocks until the child ends and reaps it.
  utils::Result<ExitStatus> Wait();
  // Blocks until the child has ended but leaves it unreaped, so its pid
  // (and group id) cannot be reused before a later Wait.
  utils::Result<void> AwaitExit();
  // Whether the child has ended, without waiting; it stays unreaped.
  bool Exited() const;
  // Reaps the child whenever it ends, on a thread of its own, for a caller
  // that doesn't wait for it. Fails when no thread can be had: the child
  // then stays a zombie once it ends.
  utils::Result<void> ReapInBackground() const;

 private:
  pid_t pid_ = -1;
};

// The program's full path: `name` itself when it contains "/", else the
// first executable match on PATH.
utils::Result<std::string> LookPath(const std::string& name);

// Starts the command and returns once the program has been executed (or
// failed to be, which is then the error: "fork/exec <path>: ...").
utils::Result<Process> Start(const Command& cmd);

// In a freshly forked child: no signal blocked, every handler the default,
// as a new program starts. Async-signal-safe.
void ResetSignals();

// Puts the child out of reach of our terminal: its own session, hence no
// controlling terminal. Streams and other options stay as they are.
void ConfigureCommand(Command& cmd);

// The same, for a program started for the user (their browser, what the
// desktop's opener runs): it outlives every exit of ours, and the
// supervisor leaves it and what it starts running.
void ConfigureUserCommand(Command& cmd);

}  // namespace cmdutil
