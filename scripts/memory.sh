#!/bin/sh
# Peak resident size (VmHWM) of the program's UI process against a minimal
# wxWebView program (app/main/tools/MinimalWebView.cpp), both started the same
# way under Xvfb, in a fresh home and platform root, and read after the same
# wait, before SIGTERM ends them. Prints the medians and their ratio, the
# resident size by kind at that moment (anonymous, mapped files, shared
# memory, and all of it), and the resident size of each file mapped by the
# program beyond the minimal one.
#   scripts/memory.sh [build dir] [runs] [seconds to wait]
# Needs the targets jexulvent and jexulvent-minimal-webview, and xvfb-run.
set -eu
BUILD=${1:-build}
RUNS=${2:-5}
WAIT=${3:-10}
PROG="$BUILD/app/main/jexulvent"
FLOOR="$BUILD/app/main/jexulvent-minimal-webview"
for p in "$PROG" "$FLOOR"; do
    [ -x "$p" ] || { echo "no $p: build the targets jexulvent and jexulvent-minimal-webview first" >&2; exit 1; }
done
if [ -z "${JEX_MEMORY_DISPLAY:-}" ]; then
    JEX_MEMORY_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" "$BUILD" "$RUNS" "$WAIT"
fi
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# One run: the peak in kB on stdout, the resident size per mapped file in $2.
run() {
    home=$(mktemp -d)
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
        JEX_PLATFORM_ROOT="$home/root" WEBKIT_DISABLE_COMPOSITING_MODE=1 "$1" >/dev/null 2>&1 &
    pid=$!
    sleep "$WAIT"
    awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"
    # The resident size by kind: heap and other anonymous memory, mapped
    # files (program and libraries), shared memory (the display's images);
    # and all of it at that moment, which tells a peak passed during the
    # start from the size the program settled at.
    awk '/^(Rss(Anon|File|Shmem)|VmRSS):/ { printf "%s %s\n", $1, $2 }' "/proc/$pid/status" >>"$2.kinds"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { file = $6 } /^Rss:/ { if (file != "") rss[file] += $2 }
         END { for (f in rss) print rss[f], f }' "/proc/$pid/smaps" >"$2"
    kill -TERM "$pid"
    # A program that does not end within five seconds is killed.
    n=0
    while kill -0 "$pid" 2>/dev/null && [ "$n" -lt 10 ]; do
        sleep 0.5
        n=$((n + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
}

i=0
while [ "$i" -lt "$RUNS" ]; do
    run "$PROG" "$OUT/prog.maps" >>"$OUT/prog"
    run "$FLOOR" "$OUT/floor.maps" >>"$OUT/floor"
    i=$((i + 1))
done
python3 - "$OUT" <<'PY'
import statistics, sys
out = sys.argv[1]
def peaks(name):
    return [int(x) for x in open(f"{out}/{name}").read().split()]
def maps(name):
    m = {}
    for line in open(f"{out}/{name}.maps"):
        kb, path = line.split(" ", 1)
        m[path.strip()] = int(kb)
    return m
prog, floor = statistics.median(peaks("prog")), statistics.median(peaks("floor"))
print(f"{'peak RSS (VmHWM, median)':40} {'kB':>10}")
print(f"{'program':40} {prog:10.0f}")
print(f"{'minimal wxWebView program':40} {floor:10.0f}")
print(f"{'ratio':40} {prog / floor:10.3f}")
def kinds(name):
    k = {}
    for line in open(f"{out}/{name}.maps.kinds"):
        key, kb = line.split()
        k.setdefault(key.rstrip(":"), []).append(int(kb))
    return {key: statistics.median(v) for key, v in k.items()}
pk, fk = kinds("prog"), kinds("floor")
print(f"\n{'resident by kind (median, kB)':40} {'program':>10} {'minimal':>10}")
for key, label in (("RssAnon", "anonymous"), ("RssFile", "mapped files"), ("RssShmem", "shared memory"),
                   ("VmRSS", "all, at the end of the wait")):
    print(f"{label:40} {pk.get(key, 0):10.0f} {fk.get(key, 0):10.0f}")
pm, fm = maps("prog"), maps("floor")
extra = sorted(((kb - fm.get(p, 0), p) for p, kb in pm.items() if kb - fm.get(p, 0) >= 256), reverse=True)
if extra:
    print("\nresident beyond the minimal program, by mapped file (last run, kB):")
    for kb, p in extra[:15]:
        print(f"{kb:10} {p}")
PY
