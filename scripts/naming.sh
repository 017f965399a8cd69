#!/usr/bin/env bash
# Checks the naming rule in .clang-tidy on the program's C++ files (src/)
# changed since a base commit, or on the files given as arguments; exits
# non-zero on a finding. Test fixtures keep their plain protected members,
# which the tests' bodies share.
# Needs build/compile_commands.json (scripts/build.sh writes it).
#
# The base: VELK_NAMING_BASE when set ("all": the whole tree), else the
# last landed commit that .ci/naming-base records, so every file changed
# since then is checked, whatever the last commit touched. A record git
# can't resolve (a shallow clone) means the whole tree. Each unity batch
# holding a changed file costs about 10 s of CPU; the whole tree (about 50
# batches) took 7 to 10 minutes of CPU, 2.5 to 3.5 minutes of wall time
# with 4 jobs on a busy 8-core machine.
# VELK_NAMING_JOBS compile units are checked at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=${CLANG_TIDY:-clang-tidy-19}
jobs=${VELK_NAMING_JOBS:-$(nproc)}
[ -f build/compile_commands.json ] || {
  echo "naming: build/compile_commands.json is missing; build first" >&2
  exit 1
}

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  base=${VELK_NAMING_BASE:-}
  if [ -z "$base" ]; then
    base=$(grep -v '^#' .ci/naming-base 2>/dev/null | grep -m 1 . || true)
    if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then base=all; fi
  fi
  if [ "$base" = all ]; then
    mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h')
  else
    mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.h')
  fi
  echo "naming: base $base, ${#files[@]} C++ files to check"
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "naming: no C++ file to check"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build compiles sources in unity batches behind GCC's precompiled
# header, which clang can't read. Each batch that holds a file asked for
# is checked whole, as the build compiles it (the headers a batch shares
# are parsed once for all its sources), with clang's own precompiled
# header. A header is checked through a source that includes it. Only
# findings in the files asked for count.
python3 - "$work" "${files[@]}" <<'EOF'
import json, os, re, shutil, sys

work, asked = sys.argv[1], [os.path.abspath(f) for f in sys.argv[2:]]
root = os.getcwd()
entries = json.load(open("build/compile_commands.json"))
# Each precompiled header again for clang, with the flags GCC's was made
# with (clang finds X.pch beside an included X), but without the
# command-line macros: a source may add macros to a header, not drop them.
pchs, script = {}, []
for entry in entries:
    if entry["file"].endswith("cmake_pch.hxx.cxx"):
        header = entry["file"][: -len(".cxx")]
        copy = os.path.join(work, "pch%d.hxx" % len(pchs))
        shutil.copy(header, copy)
        flags = [f for f in entry["command"].split()[1:] if re.match(r"-(O|std=|I.|f)", f)]
        script.append(" ".join(["clang++-19", *flags, "-Wno-pragma-system-header-outside-header",
                                "-x c++-header", copy, "-o", copy + ".pch"]))
        pchs[header] = copy
batch_of, db = {}, []
for entry in entries:
    command, unit = entry["command"], entry["file"]
    if unit.endswith("cmake_pch.hxx.cxx"):
        continue
    pch = re.search(r"-include (\S*cmake_pch\.hxx)", command)
    if pch:
        command = command.replace(pch.group(0), "-include " + pchs[pch.group(1)]).replace("-Winvalid-pch", "")
    db.append({"directory": entry["directory"], "command": re.sub(r" -o \S+", " -o /dev/null", command),
               "file": unit})
    sources = [unit]
    if "/Unity/unity_" in unit:
        sources = re.findall(r'#include "([^"]+)"', open(unit).read())
    for s in sources:
        batch_of[s] = unit

ours = [os.path.join(d, f) for top in ("src", "tests") for d, _, fs in os.walk(os.path.join(root, top))
        for f in fs if f.endswith((".cpp", ".h"))]

def includer(header, depth=0):
    same = os.path.splitext(header)[0] + ".cpp"
    if same in batch_of:
        return same
    rel = [os.path.relpath(header, os.path.join(root, d)) for d in ("src", "tests")]
    users = [s for s in sorted(ours) if any('"%s"' % r in open(s).read()
                                             for r in rel + [os.path.relpath(header, os.path.dirname(s))])]
    for s in users:
        if s in batch_of:
            return s
    # Included by headers only: through one of them.
    for s in users if depth < 3 else []:
        if s.endswith(".h") and (found := includer(s, depth + 1)):
            return found
    return None

units = set()
for f in asked:
    source = includer(f) if f.endswith(".h") else f
    if source not in batch_of:
        print("naming: no build command reaches %s; not checked" % os.path.relpath(f, root))
    else:
        units.add(batch_of[source])
json.dump(db, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "pch.sh"), "w").write("".join(line + "\n" for line in script))
open(os.path.join(work, "units"), "w").write("".join(u + "\0" for u in sorted(units)))
open(os.path.join(work, "filter"), "w").write("|".join(re.escape(f) for f in asked))
open(os.path.join(work, "asked"), "w").write("".join(f + ":\n" for f in asked))
EOF

[ -s "$work/units" ] || exit 0
xargs -P "$jobs" -I{} sh -c {} <"$work/pch.sh"
log=$work/log
# A finding counts in a file asked for; a compile error anywhere, as it
# leaves names unchecked.
xargs -0 -P "$jobs" -n 1 "$tidy" --quiet -p "$work" --header-filter="$(cat "$work/filter")" \
  --config-file=.clang-tidy <"$work/units" >"$log" 2>/dev/null || true
if grep -F -f "$work/asked" "$log" | grep -q 'readability-identifier-naming' || grep -q ' error: ' "$log"; then
  { grep -F -f "$work/asked" "$log" | grep 'readability-identifier-naming' || true; grep -A2 ' error: ' "$log" || true; } >&2
  echo "naming: findings above; the rule is in .clang-tidy" >&2
  exit 1
fi
echo "naming: ${#files[@]} files in $(tr -cd '\0' <"$work/units" | wc -c) compile units as the rule names them"
