#!/usr/bin/env bash
# Times the exports of librecordbridge.so against the same cases on the
# recorder itself: bench/exports_bench and bench/recorder_bench (its Core
# cases) run alternately, ROUNDS times (default 5); prints the medians and
# export - core (for the merge: export - (core + parse)).
# Usage: scripts/bench_exports.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
rounds="${ROUNDS:-5}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${RB_JOBS:-6}" --target exports_bench recorder_bench >/dev/null
bin="build/$preset/bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 "$rounds"); do
  # The exports' batches go to standard output (debug transport): the
  # figures come from the file.
  "$bin/exports_bench" --benchmark_out="$work/export.$i.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/export.$i.err"
  "$bin/recorder_bench" --benchmark_filter='Core' --benchmark_format=json \
    >"$work/core.$i.json" 2>/dev/null
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def load(prefix):
    runs = {}
    for i in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{prefix}.{i}.json"))["benchmarks"]:
            name = b["name"].split("/")[0]
            threads = b.get("threads", 1)
            runs.setdefault((name, threads), []).append(b["real_time"])
    return {k: statistics.median(v) for k, v in runs.items()}
export, core = load("export"), load("core")
parse = core.get(("BM_CoreParseMergeDetails", 1), 0.0)
print(f"{'case':34} {'threads':>7} {'export ns':>10} {'core ns':>10} {'diff ns':>9}")
for (name, threads), e in sorted(export.items()):
    case = name.replace("BM_Export", "")
    c = core.get(("BM_Core" + case, threads))
    if c is None:
        continue
    base = c + parse if case == "MergeSummarized" else c
    note = " (core + parse)" if case == "MergeSummarized" else ""
    print(f"{case:34} {threads:>7} {e:>10.1f} {base:>10.1f} {e - base:>9.1f}{note}")
print(f"parse of the merge details: {parse:.1f} ns")
PY
