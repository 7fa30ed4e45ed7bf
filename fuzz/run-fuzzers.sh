#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, every run on a fresh working
# corpus seeded from the generated seeds. ctest runs each target for a few
# seconds; run it by hand for longer:
#
#   bash fuzz/run-fuzzers.sh --bin-dir build/fuzz-build/fuzz \
#        --seed-dir build/fuzz/seeds --seconds 600 [target...]
#
# (make the seeds first: bash fuzz/make-seeds.sh build/fuzz/seeds). With
# --keep DIR the working corpora and any crash inputs stay in DIR. Prints one
# line per target with its run time and the number of inputs tried; exits
# non-zero when a target fails.
set -u
bin_dir="" seed_dir="" seconds=3 keep=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bin-dir) bin_dir="$2"; shift 2 ;;
    --seed-dir) seed_dir="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ -z "$bin_dir" ]; then echo "usage: $0 --bin-dir DIR [--seed-dir DIR] [--seconds N] [--keep DIR] [target...]" >&2; exit 2; fi
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin_dir"/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/jex_fuzz_run.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for name in "${targets[@]}"; do
  exe="$bin_dir/fuzz_$name"
  if [ ! -x "$exe" ]; then echo "fuzz_$name: not built ($exe)" >&2; status=1; continue; fi
  base="${keep:-$work}/$name"
  mkdir -p "$base/corpus" "$base/artifacts"
  seeds=()
  [ -n "$seed_dir" ] && [ -d "$seed_dir/$name" ] && seeds=("$seed_dir/$name")
  log="$base/fuzz.log"
  # Leaks are reported at exit of each input too (detect_leaks); an input
  # taking over 20 s or 2 GB counts as a failure.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$base/artifacts/" "$base/corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  echo "fuzz_$name: exit $rc, ${elapsed:-?} s, ${runs:-?} inputs"
  if [ $rc -ne 0 ]; then
    status=1
    tail -60 "$log"
    [ -z "$keep" ] && ls "$base/artifacts" >&2
  fi
done
exit $status
