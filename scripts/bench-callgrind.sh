#!/bin/sh
# Instruction counts (callgrind) of the two paths of benchmark cases: what
# the machine's timing noise hides. Each case runs REPS times outside the

#   scripts/bench-callgrind.sh [build dir] [benchmark filter] [repetitions]
# Prints per case: project instructions, OpenSSL instructions, ratio.
set -eu
BUILD=${1:-build}
FILTER=${2:-.}
REPS=${3:-5}
PROG="$BUILD/bench/jex_bench"
[ -x "$PROG" ] || { echo "no $PROG: build the target jex_bench first" >&2; exit 1; }
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
"$PROG" --benchmark_list_tests=true --benchmark_filter="$FILTER" >"$DIR/cases"
printf '%-44s %14s %14s %7s\n' case project OpenSSL ratio
while read -r name; do
    out="$DIR/cg.out"
    # Exact case name: a filter anchored at both ends.
    esc=$(python3 -c 'import re, sys; print(re.escape(sys.argv[1]))' "$name")
    valgrind -q --tool=callgrind --callgrind-out-file="$out" \
        --toggle-collect='jexbench::Project*' --toggle-collect='jexbench::Bare*' \
        "$PROG" --benchmark_filter="^${esc}\$" --benchmark_min_time=0 \
        --benchmark_repetitions="$REPS" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null | python3 -c '
import re, sys
name = sys.argv[1]
project = bare = 0
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s+\(.*?\)\s+\S*:(jexbench::(Project|Bare)\w*)", line) or \
        re.match(r"\s*([\d,]+)\s+\S*:(jexbench::(Project|Bare)\w*)", line)
    if not m:
        continue
    n = int(m.group(1).replace(",", ""))
    if m.group(3) == "Project":
        project = max(project, n)
    else:
        bare = max(bare, n)
ratio = project / bare if bare else 0
print(f"{name:44} {project:14,} {bare:14,} {ratio:7.3f}")
' "$name"
done <"$DIR/cases"
