#!/usr/bin/env bash
# The Debian packages (scripts/package, from the suite's build): their desktop file, AppStream
# metadata and icons validated, lintian without errors, then, as root, installed with apt-get
# (the program answers --version and lists the microphones of a private PulseAudio server, its
# window paints under Xvfb, the installed quorella-local serves its mailbox page on loopback, the
# link scheme's handler is registered) and purged, leaving none of their files behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}
work=$(mktemp -d /tmp/quorella-package.XXXXXX)
installed=
server_pid=
source "$root/tests/platform/pulse/server.sh"
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  pulse_stop
  if [ -n "$installed" ]; then
    apt-get purge -y -q -o DPkg::Lock::Timeout=600 quorella quorella-local >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

echo "--- building the packages"
bash "$root/scripts/package" >/dev/null
version=$(sed -n 's/^project(quorella VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
app_deb=$(ls "$build"/packages/quorella_"$version"_*.deb)
local_deb=$(ls "$build"/packages/quorella-local_"$version"_*.deb)
for deb in "$app_deb" "$local_deb"; do
  echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
  dpkg-deb -f "$deb" Package Version Architecture Depends Recommends | sed 's/^/  /'
  dpkg-deb -c "$deb" | awk '{print "  " $1 " " $6}'
done

echo "--- desktop file, AppStream metadata, icons"
tree=$work/tree
dpkg-deb -x "$app_deb" "$tree"
desktop=$tree/usr/share/applications/com.quorella.desktop.desktop
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] && pass "desktop-file-validate" || fail "desktop-file-validate: $out"
grep -qx 'Exec=quorella %u' "$desktop" && grep -qx 'MimeType=x-scheme-handler/quorella-desktop;' "$desktop" \
  && pass "the desktop file opens quorella-desktop: links with quorella %u" || fail "desktop file: $(cat "$desktop")"
if appstreamcli validate-tree --no-net "$tree" >"$work/appstream.log" 2>&1; then
  pass "appstreamcli validate-tree"
else
  fail "appstreamcli: $(cat "$work/appstream.log")"
fi
for size in 16 24 32 48 64 128 256; do
  icon=$tree/usr/share/icons/hicolor/${size}x${size}/apps/com.quorella.desktop.png
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "icon ${size}x${size}"
done

echo "--- lintian"
lintian --tag-display-limit 0 "$app_deb" "$local_deb" >"$work/lintian.log" 2>&1 || true
sed 's/^/  /' "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; else pass "lintian: no errors"; fi

echo "--- installing as root"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the install test runs as root (CI)"
elif dpkg-query -W -f='${Status}' quorella quorella-local 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: a quorella package is already installed on this machine; it is left alone"
else
  installed=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "$app_deb" "$local_deb" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
  [ "$(command -v quorella)" = /usr/bin/quorella ] && [ "$(/usr/bin/quorella --version)" = "quorella $version" ] \
    && pass "quorella --version: $(/usr/bin/quorella --version)" || fail "quorella --version: $(/usr/bin/quorella --version 2>&1)"

  pulse_start "$work/pulse"
  if /usr/bin/quorella devices --json >"$work/devices.json" 2>&1 && grep -q '"id":"pulse:mic1"' "$work/devices.json"; then
    pass "quorella devices lists the private server's microphones"
  else
    fail "quorella devices: $(cat "$work/devices.json")"
  fi
  pulse_stop

  # The installed window starts and paints its page (files from the package only).
  mkdir -p "$work/home"
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_CACHE_HOME="$work/home/cache" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 QUORELLA_REPORT_PAINT=1 \
    timeout 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
      /usr/bin/quorella >"$0/window.out" 2>"$0/window.err" & app=$!
      for _ in $(seq 1 900); do grep -q "^quorella-paint " "$0/window.out" && break; kill -0 $app || break; sleep 0.1; done
      kill $app 2>/dev/null; wait $app 2>/dev/null; true' "$work" >/dev/null 2>&1 || true
  grep -q "^quorella-paint " "$work/window.out" 2>/dev/null && pass "the installed window paints its page" \
    || fail "the installed window did not paint: $(tail -n 5 "$work/window.err" 2>/dev/null)"

  /usr/bin/quorella-local --data-dir "$work/local" --auth-port 0 --api-port 0 --ready-file "$work/ready.json" \
    2>"$work/local.log" &
  server_pid=$!
  for _ in $(seq 1 100); do [ -f "$work/ready.json" ] && break; sleep 0.1; done
  api_port=$(sed -n 's/.*"apiPort":\([0-9]*\).*/\1/p' "$work/ready.json" 2>/dev/null)
  if [ -n "$api_port" ] && curl -fsS "http://127.0.0.1:$api_port/buzon" | grep -q "Buzón local"; then
    pass "the installed quorella-local serves its mailbox"
  else
    fail "quorella-local: $(cat "$work/local.log")"
  fi
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
  [ -f /usr/lib/systemd/user/quorella-local.service ] && pass "systemd user unit installed" || fail "no user unit"

  handler=$(env -i PATH="$PATH" HOME="$work/home" XDG_DATA_DIRS=/usr/local/share:/usr/share \
    xdg-mime query default x-scheme-handler/quorella-desktop 2>&1 || true)
  [ "$handler" = com.quorella.desktop.desktop ] && pass "xdg-mime: quorella-desktop: opens $handler" \
    || fail "xdg-mime query default x-scheme-handler/quorella-desktop: '$handler'"

  mapfile -t files < <(dpkg -L quorella quorella-local | sort -u)
  apt-get purge -y -q -o DPkg::Lock::Timeout=600 quorella quorella-local >"$work/purge.log" 2>&1 \
    || { cat "$work/purge.log"; fail "apt-get purge"; }
  installed=
  left=()
  for f in "${files[@]}"; do
    # Folders the system shares (/usr, /usr/share/icons/...) stay; the packages' own must go.
    if [ -d "$f" ] && [ ! -L "$f" ]; then
      case "$f" in /usr/lib/quorella*|/usr/share/doc/quorella*) left+=("$f") ;; esac
    elif [ -e "$f" ] || [ -L "$f" ]; then
      left+=("$f")
    fi
  done
  grep -rqs quorella /usr/share/applications/mimeinfo.cache && left+=(/usr/share/applications/mimeinfo.cache)
  [ ${#left[@]} -eq 0 ] && pass "purge left nothing behind (${#files[@]} paths checked)" || fail "left after purge: ${left[*]}"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all package checks passed"
