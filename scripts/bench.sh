#!/bin/sh
# Runs the side-by-side benchmarks (bench/) and prints, for every case, the
# project's figure, bare OpenSSL's figure and their ratio (thread CPU time,
# median over the repetitions).
#   scripts/bench.sh [build dir] [repetitions] [benchmark filter]
# Instruction counts of one path: run the program under
#   valgrind --tool=callgrind --toggle-collect='jexbench::ProjectRequest*' ...
# (and the same with Bare...) with a filter and --benchmark_min_time=0 (scripts/bench-callgrind.sh does it).
set -eu
BUILD=${1:-build}
REPS=${2:-10}
FILTER=${3:-.}
PROG="$BUILD/bench/jex_bench"
if [ ! -x "$PROG" ]; then
    echo "no $PROG: build the target jex_bench first (needs libbenchmark-dev)" >&2
    exit 1
fi
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
"$PROG" --benchmark_filter="$FILTER" --benchmark_repetitions="$REPS" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$OUT"
python3 - "$OUT" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rows = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
print(f"{'case':44} {'project us':>12} {'OpenSSL us':>12} {'ratio':>7}")
for b in rows:
    name = b["run_name"]
    print(f"{name:44} {b.get('project_us', 0):12.2f} {b.get('openssl_us', 0):12.2f} {b.get('ratio', 0):7.3f}")
PY
