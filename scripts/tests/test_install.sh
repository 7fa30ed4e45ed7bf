#!/usr/bin/env bash
# The installation as a user gets it: cmake --install into a temporary
# prefix (and once more with DESTDIR), the files in place, and the installed
# program started by its name from a folder of no importance: it finds its
# configuration and texts in its own folder and writes its log there where
# the certificate tool told it to.
#
#   test_install.sh BUILD_DIR
set -euo pipefail
build="$1"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
tmp="$(mktemp -d /tmp/jex_install_XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }
for f in bin/jexulvent bin/jexulvent-cert \
         lib/jexulvent/jexulvent lib/jexulvent/jexulvent-cert lib/jexulvent/libJexSorvatMinidriver.so \
         lib/jexulvent/jexulvent-help.so \
         lib/jexulvent/GUI_texts.json lib/jexulvent/GUI_deleteOld_texts.json lib/jexulvent/jexulvent.xml \
         lib/jexulvent/web-extensions/jexulvent-page-scripts.so \
         share/applications/jexulvent.desktop share/applications/jexulvent-cert.desktop \
         share/icons/hicolor/scalable/apps/jexulvent.svg; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -d "$prefix/share/jex-sorvat" ] || fail "the trusted-CA list folder is not installed"
# The commands are relative links into the program's folder.
[ "$(readlink "$prefix/bin/jexulvent")" = "../lib/jexulvent/jexulvent" ] || fail "bin/jexulvent link"
# The certificate tool handles certificate files and nothing else: signed
# documents (*.p7m, application/pkcs7-mime) are not its to open.
entry="$prefix/share/applications/jexulvent-cert.desktop"
want="application/pkix-cert;application/x-x509-ca-cert;application/x-x509-user-cert;application/x-pkcs7-certificates;"
[ "$(grep -c '^MimeType=' "$entry")" = 1 ] || fail "the certificate handler has no single MimeType line"
got="$(sed -n 's/^MimeType=//p' "$entry")"
[ "$got" = "$want" ] || fail "the certificate handler claims '$got', not '$want'"
if grep -q 'pkcs7-mime' "$entry"; then fail "the certificate handler claims application/pkcs7-mime"; fi
# Where the desktop's tools are installed, both entries are valid and the
# desktop database built as the README says maps each type to the tool.
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/jexulvent.desktop" "$entry" >"$tmp/validate.log" 2>&1 \
    || { cat "$tmp/validate.log"; fail "a desktop entry is not valid"; }
fi
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$prefix/share/applications" || fail "update-desktop-database"
  cache="$prefix/share/applications/mimeinfo.cache"
  for type in application/pkix-cert application/x-x509-ca-cert application/x-x509-user-cert \
              application/x-pkcs7-certificates; do
    grep -qxF "$type=jexulvent-cert.desktop;" "$cache" || { cat "$cache"; fail "$type is not mapped to the tool"; }
  done
  if grep -q 'pkcs7-mime' "$cache"; then cat "$cache"; fail "application/pkcs7-mime is mapped"; fi
fi
# Nothing of the build folder is left in what the installed program loads.
if ldd "$prefix/lib/jexulvent/jexulvent" | grep -q "$build"; then fail "the program loads from the build folder"; fi

# The help window's module, which the program loads from its own folder at
# the first help request, finds every library it needs.
if ldd "$prefix/lib/jexulvent/jexulvent-help.so" | grep -q "not found"; then fail "the help module's libraries"; fi

# The web process loads the toolkit's extension from the same folder as ours.
ls "$prefix"/lib/jexulvent/web-extensions/webkit2_ext*.so >/dev/null 2>&1 || fail "the toolkit's web extension is not linked"

# DESTDIR puts the same tree under a staging folder.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/jexulvent >/dev/null
[ -x "$tmp/stage/opt/jexulvent/lib/jexulvent/jexulvent" ] || fail "DESTDIR install"
[ -L "$tmp/stage/opt/jexulvent/bin/jexulvent" ] || fail "DESTDIR link"

# Started by name from elsewhere, with the log set by the tool.
export JEX_PLATFORM_ROOT="$tmp/root"
export PATH="$prefix/bin:$PATH"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
log="$tmp/jexulvent.log"
jexulvent-cert log --file "$log" --level 5 >/dev/null
mkdir "$tmp/elsewhere"
cd "$tmp/elsewhere"
jexulvent >"$tmp/program.out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  if grep -q "init done" "$log" 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/program.out"; fail "the installed program ended"; }
  sleep 0.1
done
grep -q "init done" "$log" 2>/dev/null || { cat "$log" "$tmp/program.out" 2>/dev/null; fail "no start"; }
# The configuration beside the installed program was found and read.
grep -q "load config file 1" "$log" || { cat "$log"; fail "jexulvent.xml not read"; }
echo "installed program started from $prefix"
