// Workflow engine throughput, run by hand:
//   ninja -C <build> engine_bench && <build>/bench/engine_bench
// A chain of 1,000 nodes and a fan-out of 100 branches into one join, with
// a task runner that answers at once. Prints nodes per second and memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "engine/workflow_engine.h"
#include "utils/log.h"

namespace {

using utils::Json;

// Serves one workflow whatever id is asked for. Both getters return it by value, so each call
// copies the whole graph and its cost grows with the node count.
class Provider : public engine::WorkflowProvider {
 public:
  db::Workflow wf;
  utils::Result<std::vector<db::Workflow>> GetAllWorkflows() override { return std::vector<db::Workflow>{wf}; }
  utils::Result<db::Workflow> GetWorkflow(std::string_view) override { return wf; }
};

// Finishes a task inside the call that starts it: `OnTaskFinished` runs on the caller's thread
// before the run id is returned, so the engine is re-entered while it is still dispatching.
class Runner : public engine::TaskRunner {
 public:
  // Set after construction, because the engine's constructor needs the runner first; it must point
  // to the engine before a workflow starts.
  engine::WorkflowEngine* engine = nullptr;
  utils::Result<Json> GetTaskConfig(std::string_view) override { return Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const Json& state,
                                              const engine::TaskRunOptions&) override {
    // The input state is copied and passed on as the output with `result` added, so whatever a
    // node received also reaches its successors' input.
    Json out = state;
    out["result"] = 1.0;
    std::string run = state.value("runId", "");
    engine->OnTaskFinished(task_id, run, std::move(out));
    return run;
  }
  utils::Result<void> StopTask(std::string_view, std::string_view) override { return {}; }
};

model::WorkflowNode Node(std::string id, std::string type, std::string task = "") {
  model::WorkflowNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.data.task_id = std::move(task);
  return n;
}

model::WorkflowEdge Edge(const std::string& from, const std::string& to) {
  model::WorkflowEdge e;
  e.id = from + "-" + to;
  e.source = from;
  e.target = to;
  return e;
}

// `nodes` counts the start and finish nodes too: `Chain(1000)` makes 998 tasks, n1 to n998, joined
// by 999 edges. Below 2 the result is still start and finish.
db::Workflow Chain(int nodes) {
  db::Workflow wf;
  wf.workflow_id = "bench_chain";
  wf.nodes.push_back(Node("start", "start"));
  std::string prev = "start";
  for (int i = 1; i < nodes - 1; ++i) {
    std::string id = "n" + std::to_string(i);
    wf.nodes.push_back(Node(id, "task", "t" + std::to_string(i)));
    wf.edges.push_back(Edge(prev, id));
    prev = id;
  }
  wf.nodes.push_back(Node("finish", "finish"));
  wf.edges.push_back(Edge(prev, "finish"));
  return wf;
}

// `FanOut(100)` gives 103 nodes (start, join, finish and 100 branches) and 201 edges, two for each
// branch and one from join to finish.
db::Workflow FanOut(int branches) {
  db::Workflow wf;
  wf.workflow_id = "bench_fanout";
  wf.nodes.push_back(Node("start", "start"));
  wf.nodes.push_back(Node("join", "task", "tjoin"));
  for (int i = 0; i < branches; ++i) {
    std::string id = "b" + std::to_string(i);
    wf.nodes.push_back(Node(id, "task", "t" + id));
    wf.edges.push_back(Edge("start", id));
    auto e = Edge(id, "join");
    e.data.state_mapping["items"] = "items";
    wf.edges.push_back(e);
  }
  wf.nodes.push_back(Node("finish", "finish"));
  wf.edges.push_back(Edge("join", "finish"));
  return wf;
}

// The second field of statm is the resident size in pages; with 4096-byte pages, 250 pages give
// 1000 KiB. An unreadable file gives 0.
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Linux reports this in KiB. It is the peak of the whole process and never falls, so a later
// benchmark's figure includes the earlier ones.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// `mu` guards `count`, which the publish callback raises and the timing loop waits on.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

void Bench(const char* name, db::Workflow wf, int rounds, const std::filesystem::path& tmp) {
  // Taken before `wf` is moved from below.
  const size_t nodes = wf.nodes.size();
  Provider provider;
  provider.wf = std::move(wf);
  Runner runner;
  Completion done;
  engine::EngineOptions opts;
  // With both pauses at zero, the rounds time the engine's work and not its waiting.
  opts.dispatch_spacing = std::chrono::milliseconds(0);
  opts.finish_pause = std::chrono::milliseconds(0);
  opts.trace_dir = tmp / "traces";
  opts.publish = [&](std::string_view topic, Json) {
    if (topic != "workflow:execution_completed") return;
    std::lock_guard l(done.mu);
    ++done.count;
    done.cv.notify_all();
  };
  // Declared after the provider, the runner and `done`, so it is destroyed before the objects it
  // refers to.
  engine::WorkflowEngine eng(runner, provider, engine::ConditionEvaluator{}, nullptr, nullptr, opts);
  runner.engine = &eng;

  const long rss_before = RssKiB();
  double best = 1e300, total = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!eng.StartWorkflow(provider.wf.workflow_id)) {
      std::fprintf(stderr, "start failed\n");
      std::exit(1);
    }
    std::unique_lock l(done.mu);
    // The count runs on over all rounds, so round 0 waits for 1 and round 4 for 5. The predicate
    // also covers a completion published before the wait begins.
    done.cv.wait(l, [&] { return done.count == r + 1; });
    // Released first, since a publish during `WaitIdle` would need this mutex.
    l.unlock();
    // Inside the timed span, so work left after the completion event counts too.
    eng.WaitIdle();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
  }
  std::printf(
      "%-8s %5zu nodes  rounds %d  best %8.3f ms  mean %8.3f ms  %10.0f nodes/s (best)  RSS %ld KiB (+%ld)  peak %ld "
      "KiB\n",
      name, nodes, rounds, best * 1e3, total / rounds * 1e3, nodes / best, RssKiB(), RssKiB() - rss_before,
      PeakRssKiB());
}

}  // namespace

int main() {
  // Keep the run's own files (node outputs, traces) out of the user's folders.
  char tmpl[] = "/tmp/velk-engine-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path tmp = tmpl;
  setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);
  // The per-line engine log would dominate the timing.
  utils::SetLogOutputs({[](std::string_view) {}});

  if (!getenv("BENCH_FANOUT_ONLY")) {
    Bench("chain", Chain(1000), 5, tmp);
    // Each node end reads the workflow again (changes apply to later
    // nodes); for a 1,000-node graph that read is most of the cost.
    Provider p;
    p.wf = Chain(1000);
    auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    // Summing the sizes uses each copy's result: 200 reads of 1,000 nodes make 200,000, printed as
    // 1000 after the division.
    for (int i = 0; i < 200; ++i) n += p.GetAllWorkflows()->front().nodes.size();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 200;
    std::printf("re-reading the 1000-node workflow: %.3f ms per node end (%zu)\n", ms, n / 200);
  }
  Bench("fan-out", FanOut(100), 20, tmp);
  if (getenv("BENCH_LONG")) Bench("fan-out", FanOut(100), 300, tmp);

  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return 0;
}
