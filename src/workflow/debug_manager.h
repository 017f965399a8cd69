// Debug sessions of workflow runs. A DebugSession holds one session's
// breakpoints, status and the node runs waiting in it; DebugManager keeps
// every session of the process (one active per workflow) and gives the
// engine the check each node run passes before it starts. The workflow
// debug service, its routes and the MCP debug tools drive the sessions.
//
// Lock order: manager before session; no manager lock is taken while a
// session lock is held, and no lock is held while events are pushed or a
// paused run waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/debug_port.h"
#include "utils/json.h"

namespace workflow {

// "idle", "running", "paused" or "stopped".
using DebugStatus = std::string;
inline constexpr std::string_view kDebugIdle = "idle";
inline constexpr std::string_view kDebugRunning = "running";
inline constexpr std::string_view kDebugPaused = "paused";
inline constexpr std::string_view kDebugStopped = "stopped";

// Delivers one debug event (session id, event type, payload) to the UI.
using DebugEventPusher =
    std::function<void(std::string_view session_id, std::string_view event_type, const utils::Json& payload)>;

class DebugSession {
 public:
  DebugSession(std::string session_id, std::string workflow_id, const std::vector<std::string>& breakpoints);
  DebugSession(const DebugSession&) = delete;
  DebugSession& operator=(const DebugSession&) = delete;

  const std::string& SessionID() const { return session_id_; }
  const std::string& WorkflowID() const { return workflow_id_; }
  DebugStatus Status() const;
  // Sorted.
  std::vector<std::string> Breakpoints() const;
  bool IsBreakpoint(std::string_view node_id) const;
  void SetBreakpoints(const std::vector<std::string>& node_ids);

  // "idle" becomes "running" once a run starts under the session.
  void MarkRunning();

  // Holds the caller until the run is released (at once when stopped).
  void Pause(std::string_view run_id, std::string_view node_id, std::string_view root_run_id = {});
  // Releases `run_id`, or every paused run when it is empty. In mode
  // "step" the released run's root run pauses again at its next node.
  void Resume(std::string_view mode, std::string_view run_id);
  // Releases every paused run; later checks no longer pause.
  void Stop();
  // On a running session: the next node any run reaches pauses.
  void RequestPause();
  std::string GetRunIDForNode(std::string_view node_id) const;
  std::string GetFirstPausedNodeID() const;

 private:
  friend class DebugManager;

  // A paused run's release; opened once.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open();
    void Wait();
  };
  struct PausedRun {
    std::string node_id;
    std::string root_run_id;
    std::shared_ptr<Gate> gate;
  };

  // With mu_ held for writing: registers the run as paused and returns its
  // gate, or null on a stopped session.
  std::shared_ptr<Gate> ParkLocked(std::string_view run_id, std::string_view node_id, std::string_view root_run_id);

  const std::string session_id_;
  const std::string workflow_id_;
  mutable std::shared_mutex mu_;
  DebugStatus status_{kDebugIdle};
  std::set<std::string, std::less<>> breakpoints_;
  bool stop_at_next_ = false;
  // Root runs whose next node pauses (after a step); the run id itself
  // when the root is unknown.
  std::set<std::string, std::less<>> stop_at_next_runs_;
  std::map<std::string, PausedRun, std::less<>> paused_runs_;  // by run id
};

class DebugManager : public engine::DebugPort {
 public:
  // Sessions replaced by a newer one of their workflow are stopped; only
  // the newest this many sessions stay readable through GetSession, besides
  // each workflow's latest.
  static constexpr size_t kKeptSessions = 256;

  // Without a pusher no events go out.
  explicit DebugManager(DebugEventPusher pusher = {});
  DebugManager(const DebugManager&) = delete;
  DebugManager& operator=(const DebugManager&) = delete;

  // A new "idle" session; the workflow's previous one is stopped first.
  std::shared_ptr<DebugSession> NewSession(std::string_view workflow_id, const std::vector<std::string>& breakpoints);
  // Any status; null when no session has that id.
  std::shared_ptr<DebugSession> GetSession(std::string_view session_id) const;
  // The workflow's latest session unless it has stopped.
  std::shared_ptr<DebugSession> ActiveSession(std::string_view workflow_id) const;
  // A session id that names no session changes nothing.
  void UpdateBreakpoints(std::string_view session_id, const std::vector<std::string>& node_ids);
  // Of the workflow's latest session, whatever its status.
  std::vector<std::string> GetBreakpoints(std::string_view workflow_id) const;
  void PauseSession(std::string_view session_id);
  // True when the call paused (and has been released since).
  bool CheckAndPause(const std::shared_ptr<DebugSession>& session, std::string_view node_id, std::string_view run_id,
                     std::string_view root_run_id, const utils::Json& state);
  // Stops every session, so no run stays paused (shut-down).
  void StopAll();

  // The engine's view.
  std::string CreateSession(std::string_view workflow_id, const std::vector<std::string>& breakpoints) override;
  void SetSessionRunning(std::string_view session_id) override;
  std::string GetActiveSession(std::string_view workflow_id) override;
  bool CheckAndPause(std::string_view session_id, std::string_view node_id, std::string_view run_id,
                     std::string_view root_run_id, const utils::Json& state) override;
  bool IsBreakpoint(std::string_view workflow_id, std::string_view node_id) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DebugSession>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<DebugSession>, std::less<>> active_sessions_;  // by workflow id
  std::deque<std::string> session_order_;  // ids in `sessions_`, oldest first
  const DebugEventPusher pusher_;
};

// The composition root's pusher: wraps each event as {"type", "sessionId",
// "payload"}, hands it to `send_to_ui` (every UI WebSocket client) and
// publishes it as "workflow:debug_event" (through `publish`, or the process
// event bus when that is empty).
DebugEventPusher MakeDebugEventPusher(std::function<void(const utils::Json& message)> send_to_ui,
                                      std::function<void(std::string_view topic, utils::Json payload)> publish = {});

}  // namespace workflow
