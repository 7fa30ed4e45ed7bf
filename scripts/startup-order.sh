#!/bin/sh
# Writes app/main/startup-order.txt: the program's own functions that run
# from its start to the first page shown, as the linker's symbol names. The
# program's link (app/main/CMakeLists.txt) puts them together at the front
# of its code, so the start touches a few pages of the program image instead
# of nearly all of them. Started as scripts/memory.sh starts the program (a
# fresh home, under Xvfb), under callgrind. A stale list costs memory only,
# never behaviour: names it no longer finds are skipped.
#   scripts/startup-order.sh [build dir] [seconds]
# Needs the target jexulvent, valgrind and xvfb-run.
set -eu
BUILD=${1:-build}
WAIT=${2:-90}
PROG="$BUILD/app/main/jexulvent"
[ -x "$PROG" ] || { echo "no $PROG: build the target jexulvent first" >&2; exit 1; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
home="$OUT/home"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    JEX_PLATFORM_ROOT="$home/root" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    timeout -s TERM "$WAIT" xvfb-run -a -s "-screen 0 1280x1024x24" \
    valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file="$OUT/cg.%p" "$PROG" \
    >"$OUT/log" 2>&1 || true
python3 - "$OUT" "$(cd "$(dirname "$0")/.." && pwd)/app/main/startup-order.txt" <<'PY'
import glob, os, re, sys
out, target = sys.argv[1], sys.argv[2]
# The program's own process: the largest profile (the others are children
# between fork and exec).
profile = max(glob.glob(f"{out}/cg.*"), key=os.path.getsize)
objects, functions, current, names = {}, {}, None, []
for line in open(profile, errors="replace"):
    m = re.match(r"(c?ob)=\((\d+)\)\s*(.*)$", line.rstrip("\n"))
    if m:
        kind, key, name = m.groups()
        if name:
            objects[key] = name
        if kind == "ob":
            current = objects.get(key)
        continue
    m = re.match(r"(c?fn)=\((\d+)\)\s*(.*)$", line.rstrip("\n"))
    if m:
        kind, key, name = m.groups()
        if name:
            functions[key] = name
        if kind == "fn" and current and current.endswith("/app/main/jexulvent"):
            name = re.sub(r"'\d+$", "", functions.get(key, ""))
            if name and not name.startswith("0x") and " " not in name and name not in names:
                names.append(name)
if not names:
    sys.exit("no function of the program in the profile")
open(target, "w").write("\n".join(names) + "\n")
print(f"{len(names)} functions -> {target}")
PY
