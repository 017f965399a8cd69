/*
 * Holds workflow node runs at breakpoints, steps and pause requests until someone releases them.
 * The engine's thread enters through CheckAndPause, which decides under the session lock whether
 * to stop, parks the run behind a Gate, pushes the events and then blocks on that gate with no
 * lock held. Resume or Stop, called from another thread, takes the run out of the session's map
 * and opens its gate. DebugManager finds sessions by id or by workflow and stops a workflow's old
 * session when a new one replaces it.
 */
#include "workflow/debug_manager.h"

#include <utility>

#include "core/eventbus/bus.h"
#include "core/model/run_status.h"
#include "utils/log.h"
#include "utils/random.h"

namespace workflow {

using utils::Json;

// The flag is set under the mutex so that a waiter which has just found it false can't miss the
// notification before it sleeps. It is not reset here, so a Wait that comes after Open returns at
// once.
void DebugSession::Gate::Open() {
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
}

void DebugSession::Gate::Wait() {
  std::unique_lock lock(mu);
  // The predicate covers both a spurious wake-up and a gate opened before the wait began, as when
  // a resume answers the pause event right away.
  cv.wait(lock, [&] { return open; });
}

// The list becomes a sorted set, so duplicates collapse: {"b", "a", "b"} is kept as "a", "b".
DebugSession::DebugSession(std::string session_id, std::string workflow_id, const std::vector<std::string>& breakpoints)
    : session_id_(std::move(session_id)),
      workflow_id_(std::move(workflow_id)),
      breakpoints_(breakpoints.begin(), breakpoints.end()) {}

DebugStatus DebugSession::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

std::vector<std::string> DebugSession::Breakpoints() const {
  std::shared_lock lock(mu_);
  return {breakpoints_.begin(), breakpoints_.end()};
}

bool DebugSession::IsBreakpoint(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  return breakpoints_.contains(node_id);
}

// Replaces the whole set. A run already paused at a node that is no longer listed stays paused
// until it is released.
void DebugSession::SetBreakpoints(const std::vector<std::string>& node_ids) {
  std::unique_lock lock(mu_);
  breakpoints_ = {node_ids.begin(), node_ids.end()};
}

void DebugSession::MarkRunning() {
  std::unique_lock lock(mu_);
  // Only "idle" moves on: a run that starts late must not hide a "paused" or "stopped" status.
  if (status_ == kDebugIdle) status_ = kDebugRunning;
}

std::shared_ptr<DebugSession::Gate> DebugSession::ParkLocked(std::string_view run_id, std::string_view node_id,
                                                             std::string_view root_run_id) {
  // Checked under the same lock Stop takes: a run parked after Stop had emptied the map would have
  // nobody left to open its gate.
  if (status_ == kDebugStopped) return nullptr;
  auto gate = std::make_shared<Gate>();
  auto& paused = paused_runs_[std::string(run_id)];
  // A run parked twice under one id keeps a single entry; the older waiter
  // must not be stranded.
  if (paused.gate) paused.gate->Open();
  paused = PausedRun{std::string(node_id), std::string(root_run_id), gate};
  // The status speaks for the whole session: one parked run makes it "paused" even while other
  // runs go on.
  status_ = kDebugPaused;
  return gate;
}

void DebugSession::Pause(std::string_view run_id, std::string_view node_id, std::string_view root_run_id) {
  std::shared_ptr<Gate> gate;
  {
    std::unique_lock lock(mu_);
    gate = ParkLocked(run_id, node_id, root_run_id);
  }
  // Waiting happens outside the session lock, which Resume and Stop need in order to release this
  // run. The local shared_ptr keeps the gate alive after its map entry is erased.
  if (gate) gate->Wait();
}

// Takes the chosen runs out of the map under the lock and opens their gates after it. An unknown
// run id releases nothing. Stepping run "r7" of root "r1" leaves the mark "r1", so the next node
// checked under that root, say as run "r8", pauses. Two runs of one root stepped together leave a
// single mark, which the first node to arrive uses up.
void DebugSession::Resume(std::string_view mode, std::string_view run_id) {
  std::vector<std::shared_ptr<Gate>> released;
  {
    std::unique_lock lock(mu_);
    auto release = [&](std::map<std::string, PausedRun, std::less<>>::iterator it) {
      // The mark names the root run: the node after the released one runs
      // under a run id of its own.
      const std::string& mark = it->second.root_run_id.empty() ? it->first : it->second.root_run_id;
      if (mode == "step")
        stop_at_next_runs_.insert(mark);
      else if (auto m = stop_at_next_runs_.find(mark); m != stop_at_next_runs_.end())
        stop_at_next_runs_.erase(m);
      released.push_back(std::move(it->second.gate));
      return paused_runs_.erase(it);
    };
    if (run_id.empty()) {
      for (auto it = paused_runs_.begin(); it != paused_runs_.end();) it = release(it);
    } else if (auto it = paused_runs_.find(run_id); it != paused_runs_.end()) {
      release(it);
    }
    // With several runs parked, releasing one leaves the session "paused"; it turns "running" when
    // the last has gone.
    if (paused_runs_.empty() && status_ != kDebugStopped) status_ = kDebugRunning;
  }
  // Opened after the session lock is dropped, since a woken run soon asks for the session's status
  // under that lock.
  for (auto& gate : released) gate->Open();
}

void DebugSession::Stop() {
  std::vector<std::shared_ptr<Gate>> released;
  {
    std::unique_lock lock(mu_);
    if (status_ == kDebugStopped) return;
    status_ = kDebugStopped;
    for (auto& [run, paused] : paused_runs_) released.push_back(std::move(paused.gate));
    paused_runs_.clear();
  }
  for (auto& gate : released) gate->Open();
}

void DebugSession::RequestPause() {
  std::unique_lock lock(mu_);
  // Ignored unless "running", so a request made while some run is parked leaves no flag behind to
  // surprise a later node.
  if (status_ == kDebugRunning) stop_at_next_ = true;
}

// When the node is paused in several runs, the one with the smallest run id is returned, because
// the map is ordered by id.
std::string DebugSession::GetRunIDForNode(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [run, paused] : paused_runs_)
    if (paused.node_id == node_id) return run;
  return {};
}

// "First" is by run id order, not by the time of pausing.
std::string DebugSession::GetFirstPausedNodeID() const {
  std::shared_lock lock(mu_);
  return paused_runs_.empty() ? std::string() : paused_runs_.begin()->second.node_id;
}

DebugManager::DebugManager(DebugEventPusher pusher) : pusher_(std::move(pusher)) {}

std::shared_ptr<DebugSession> DebugManager::NewSession(std::string_view workflow_id,
                                                       const std::vector<std::string>& breakpoints) {
  auto session = std::make_shared<DebugSession>(utils::MustUUID(), std::string(workflow_id), breakpoints);
  std::unique_lock lock(mu_);
  // The old session's lock is taken under the manager's, which is the allowed order. Its parked
  // runs are released here.
  if (auto it = active_sessions_.find(workflow_id); it != active_sessions_.end()) it->second->Stop();
  sessions_[session->SessionID()] = session;
  active_sessions_[std::string(workflow_id)] = session;
  session_order_.push_back(session->SessionID());
  // Trims from the oldest id, stepping over a session that is still its workflow's latest. With
  // 257 ids and the oldest still current, the second oldest goes if it has been replaced. If all
  // are current, the loop reaches the end and more than 256 stay.
  for (auto it = session_order_.begin(); session_order_.size() > kKeptSessions && it != session_order_.end();) {
    auto found = sessions_.find(*it);
    if (found != sessions_.end()) {
      auto active = active_sessions_.find(found->second->WorkflowID());
      if (active != active_sessions_.end() && active->second == found->second) {
        ++it;
        continue;
      }
      // Only a replaced session gets here, and it was stopped when replaced, so no parked run is
      // lost with it.
      sessions_.erase(found);
    }
    it = session_order_.erase(it);
  }
  return session;
}

std::shared_ptr<DebugSession> DebugManager::GetSession(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<DebugSession> DebugManager::ActiveSession(std::string_view workflow_id) const {
  std::shared_lock lock(mu_);
  auto it = active_sessions_.find(workflow_id);
  if (it == active_sessions_.end() || it->second->Status() == kDebugStopped) return nullptr;
  return it->second;
}

void DebugManager::UpdateBreakpoints(std::string_view session_id, const std::vector<std::string>& node_ids) {
  if (auto session = GetSession(session_id)) session->SetBreakpoints(node_ids);
}

std::vector<std::string> DebugManager::GetBreakpoints(std::string_view workflow_id) const {
  std::shared_lock lock(mu_);
  auto it = active_sessions_.find(workflow_id);
  return it == active_sessions_.end() ? std::vector<std::string>{} : it->second->Breakpoints();
}

void DebugManager::PauseSession(std::string_view session_id) {
  if (auto session = GetSession(session_id)) session->RequestPause();
}

// The stop decision, the use of the mark and the parking share one lock, so a Stop falls wholly
// before or after them. Returns false without waiting for a null or stopped session, or when
// nothing asks for a pause.
bool DebugManager::CheckAndPause(const std::shared_ptr<DebugSession>& session, std::string_view node_id,
                                 std::string_view run_id, std::string_view root_run_id, const Json& state) {
  if (!session) return false;
  bool is_breakpoint = false;
  std::shared_ptr<DebugSession::Gate> gate;
  {
    std::unique_lock lock(session->mu_);
    if (session->status_ == kDebugStopped) return false;
    is_breakpoint = session->breakpoints_.contains(node_id);
    auto& marks = session->stop_at_next_runs_;
    auto mark = marks.find(root_run_id.empty() ? run_id : root_run_id);
    if (!is_breakpoint && !session->stop_at_next_ && mark == marks.end()) return false;
    // A step mark and a pause request are each good for one stop, and a breakpoint hit uses them
    // up too. Left in place, they would stop the run again at the following node.
    if (mark != marks.end()) marks.erase(mark);
    session->stop_at_next_ = false;
    // Parked before the events go out, so a resume answering them finds
    // the run paused.
    gate = session->ParkLocked(run_id, node_id, root_run_id);
  }
  utils::Logf("[Debug] ⏸ Paused at node: %s", node_id);
  const std::string& sid = session->SessionID();
  if (pusher_) {
    pusher_(sid, "workflow:node_status",
            Json{{"nodeId", node_id},
                 {"runId", run_id},
                 {"status", model::Format(model::RunStatus::kPaused)},
                 {"isBreakpoint", is_breakpoint}});
    // Sent for steps and requested pauses as well; isBreakpoint in the event before it tells them
    // apart.
    pusher_(sid, "BREAKPOINT_HIT", Json{{"nodeId", node_id}, {"runId", run_id}, {"state", state}});
  }
  gate->Wait();
  utils::Logf("[Debug] ▶ Resumed node: %s", node_id);
  // A run released by Stop reports no "running" status, but the call still counts as a pause.
  if (session->Status() == kDebugStopped || !pusher_) return true;
  pusher_(sid, "workflow:node_status",
          Json{{"nodeId", node_id},
               {"runId", run_id},
               {"status", model::Format(model::RunStatus::kRunning)},
               {"isBreakpoint", session->IsBreakpoint(node_id)}});
  pusher_(sid, "RESUMED", Json{{"nodeId", node_id}, {"runId", run_id}});
  return true;
}

// Sessions are copied out first so that the manager lock is free while each one is stopped.
void DebugManager::StopAll() {
  std::vector<std::shared_ptr<DebugSession>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  for (auto& session : all) session->Stop();
}

std::string DebugManager::CreateSession(std::string_view workflow_id, const std::vector<std::string>& breakpoints) {
  return NewSession(workflow_id, breakpoints)->SessionID();
}

void DebugManager::SetSessionRunning(std::string_view session_id) {
  if (auto session = GetSession(session_id)) session->MarkRunning();
}

std::string DebugManager::GetActiveSession(std::string_view workflow_id) {
  auto session = ActiveSession(workflow_id);
  return session ? session->SessionID() : std::string();
}

bool DebugManager::CheckAndPause(std::string_view session_id, std::string_view node_id, std::string_view run_id,
                                 std::string_view root_run_id, const Json& state) {
  return CheckAndPause(GetSession(session_id), node_id, run_id, root_run_id, state);
}

bool DebugManager::IsBreakpoint(std::string_view workflow_id, std::string_view node_id) {
  std::shared_lock lock(mu_);
  auto it = active_sessions_.find(workflow_id);
  return it != active_sessions_.end() && it->second->IsBreakpoint(node_id);
}

DebugEventPusher MakeDebugEventPusher(std::function<void(const Json& message)> send_to_ui,
                                      std::function<void(std::string_view topic, Json payload)> publish) {
  return [send_to_ui = std::move(send_to_ui), publish = std::move(publish)](
             std::string_view session_id, std::string_view event_type, const Json& payload) {
    Json message = {{"type", event_type}, {"sessionId", session_id}, {"payload", payload}};
    // The UI goes first because the message is moved into the publish call after it.
    if (send_to_ui) send_to_ui(message);
    if (publish)
      publish("workflow:debug_event", std::move(message));
    else
      eventbus::Publish("workflow:debug_event", std::move(message));
  };
}

}  // namespace workflow
