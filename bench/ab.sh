#!/usr/bin/env bash
# Two builds of the program side by side, run by hand. The benchmarks use
# the fixed ports, so run it in a network namespace of its own:
#   unshare -n sh -c 'ip link set lo up; bash bench/ab.sh <build-A> <build-B>'
# Builds the benchmarks in A (they measure both builds) and the program in
# both, then ROUNDS times, A and B taking turns to go first, runs pinned to
# the same cores: the step-report road (pipeline_bench: reports/s and the
# ratio to the file-work floor of the same run), the task list
# (task_list_bench: ms at 10,000 tasks and the ratio to a plain SQLite read;
# both builds on one database, their answers compared byte for byte) and
# the opening of a 500-step task (ui_open_bench.js: ms and the ratio to a
# 5-step one). Prints every run's figures, then medians with their spread.
# Environment: ROUNDS (5), CPUS (0-3: taskset's list), ONLY (road,list,ui),
# ENV_A / ENV_B (added to that build's environment on the road and the
# opening, e.g. ENV_B="MALLOC_CONF=narenas:1" against the program's four arenas),
# REPORTS (20000), SIZES (10000).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <build-A> <build-B>" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
a=$(readlink -f "$1") b=$(readlink -f "$2")
rounds=${ROUNDS:-5} cpus=${CPUS:-0-3} only=${ONLY:-road,list,ui}
env_a=${ENV_A:-} env_b=${ENV_B:-}
out=$(mktemp -d "${TMPDIR:-/tmp}/velk-ab.XXXXXX")

ninja -C "$a" -j4 pipeline_bench task_list_bench velk-agent >/dev/null
ninja -C "$b" -j4 velk-agent >/dev/null
bin_a=$a/src/app/velk-agent bin_b=$b/src/app/velk-agent
pin=(taskset -c "$cpus")

# build letter, round: one run of each chosen benchmark, its lines kept.
run_road() {
  local bin=$1 extra=$2 log=$3
  env $extra VELK_AGENT_BIN="$bin" REPORTS="${REPORTS:-20000}" "${pin[@]}" \
    "$a/bench/pipeline_bench" >"$log" 2>&1 || { echo "road failed, see $log" >&2; return 1; }
}

for ((r = 1; r <= rounds; r++)); do
  order=(A B)
  ((r % 2 == 0)) && order=(B A)
  if [[ $only == *road* ]]; then
    for x in "${order[@]}"; do
      if [ "$x" = A ]; then run_road "$bin_a" "$env_a" "$out/road.A.$r"; else run_road "$bin_b" "$env_b" "$out/road.B.$r"; fi
      echo "round $r road $x: $(grep -o '[0-9]* reports/s = [0-9.]*x the floor' "$out/road.$x.$r")"
    done
  fi
  if [[ $only == *list* ]]; then
    # One process runs both builds (ENV_A and ENV_B don't apply here); its
    # rows are A and B in the order it ran them.
    first=$bin_a second=$bin_b pair=AB
    ((r % 2 == 0)) && first=$bin_b second=$bin_a pair=BA
    log=$out/list.$r.$pair
    VELK_AGENT_BIN=$first VELK_AGENT_BIN_B=$second SIZES=${SIZES:-10000} ROUNDS=1 "${pin[@]}" \
      "$a/bench/task_list_bench" >"$log" 2>&1 || { echo "list failed, see $log" >&2; exit 1; }
    grep -E '^ +[0-9]+ +[AB] ' "$log" | sed "s/^/round $r list, $pair in that order: /"
  fi
  if [[ $only == *ui* ]]; then
    for x in "${order[@]}"; do
      bin=$bin_a extra=$env_a
      [ "$x" = B ] && bin=$bin_b extra=$env_b
      env $extra VELK_AGENT_BIN="$bin" ROUNDS=1 "${pin[@]}" node "$here/bench/ui_open_bench.js" >"$out/ui.$x.$r" 2>&1 ||
        { echo "ui failed, see $out/ui.$x.$r" >&2; exit 1; }
      echo "round $r ui $x: $(grep -E 'steps:|against' "$out/ui.$x.$r" | tr -s ' ' | tr '\n' ';')"
    done
  fi
done

python3 - "$out" "$bin_a" "$bin_b" <<'PY'
import glob, re, statistics, sys
out, bin_a, bin_b = sys.argv[1:]
def show(name, values):
    if values:
        print(f"  {name}: median {statistics.median(values):.2f} (spread {min(values):.2f}-{max(values):.2f}, {len(values)} runs)")
for x, binary in (("A", bin_a), ("B", bin_b)):
    print(f"{x}: {binary}")
    rate, ratio, floor, after = [], [], [], []
    for f in glob.glob(f"{out}/road.{x}.*"):
        t = open(f).read()
        m = re.search(r"(\d+) reports/s = ([\d.]+)x the floor", t)
        if m:
            rate.append(float(m[1])); ratio.append(float(m[2]))
        m = re.search(r"one thread\): (\d+) reports/s", t)
        if m: floor.append(float(m[1]))
        m = re.search(r"after +threads +\d+, resident ([\d.]+) MB", t)
        if m: after.append(float(m[1]))
    show("road, reports/s", rate); show("road, x the file-work floor", ratio)
    show("file-work floor, reports/s", floor); show("resident after the road, MB", after)
    lst, plain, times = [], [], []
    for f in glob.glob(f"{out}/list.*"):
        t = open(f).read()
        letter = "A" if f.endswith("." + x + ("B" if x == "A" else "A")) else "B"
        for m in re.finditer(r"^ +(\d+) +%s +[\d.]+M +([\d.]+) +\S+ +([\d.]+) +\S+ +([\d.]+)x" % letter, t, re.M):
            lst.append(float(m[2])); plain.append(float(m[3])); times.append(float(m[4]))
    show("task list, ms", lst); show("task list, x a plain SQLite read", times)
    opens, ratios, keys = [], [], []
    for f in glob.glob(f"{out}/ui.{x}.*"):
        t = open(f).read()
        m = re.search(r"500 steps: open (\d+) ms", t)
        if m: opens.append(float(m[1]))
        m = re.search(r"500 steps: open \d+ ms \([^)]*\), keystroke ([\d.]+) ms", t)
        if m: keys.append(float(m[1]))
        m = re.search(r"open ([\d.]+)x", t)
        if m: ratios.append(float(m[1]))
    show("500-step task opened, ms", opens); show("500-step opening, x a 5-step one", ratios)
    show("keystroke at 500 steps, ms", keys)
PY
echo "every run's output: $out"
