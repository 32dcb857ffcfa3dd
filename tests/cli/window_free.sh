#!/usr/bin/env bash
# The command line loads no window library: `quorella` links no GTK, GDK, WebKit, JavaScriptCore
# or libsoup (ldd), and none is loaded while the subcommands run (the dynamic loader's own trace,
# which also sees libraries opened at run time). The sound server's library comes only with the
# PulseAudio module, which only the subcommands that record or list microphones open (and the
# window program links no libpulse either). Without the
# window program beside it, `quorella` alone says so instead of starting nothing; without the
# module, the sound subcommands say so and the others work.
# Usage: window_free.sh <build>/src/quorella
set -uo pipefail
quorella=${1:?}
window_libraries='lib(gtk|gdk|webkit2gtk|javascriptcoregtk|soup)-'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME=$tmp/data
# No sound server can answer: devices and record fail at once instead of waiting for one.
export PULSE_SERVER=unix:$tmp/no-server PULSE_RUNTIME_PATH=$tmp/pulse
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

linked=$(ldd "$quorella") || fail "ldd $quorella"
if grep -E "$window_libraries" <<<"$linked"; then fail "quorella links a window library"; fi
if grep -E 'libpulse' <<<"$linked"; then fail "quorella links libpulse"; fi
# Nor does the window program beside it: it opens the module when the page first needs sound.
window_program=$(dirname "$quorella")/quorella-window
if [ -x "$window_program" ]; then
  linked=$(ldd "$window_program") || fail "ldd $window_program"
  if grep -E 'libpulse' <<<"$linked"; then fail "quorella-window links libpulse"; fi
fi

# subcommand | expected exit status | opens the PulseAudio module
cases=(
  "recordings|0|no"
  "recordings --json|0|no"
  "devices|5|yes"
  "apps|0|yes"
  "record --app pid:1 --seconds 1|3|yes"
  "grabar|2|no"
  "export 1-1 $tmp/out.mp3|3|no"
  "discard zz|2|no"
  "record --seconds 1|5|yes"
  "help|0|no"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r args want sound <<<"$entry"
  # shellcheck disable=SC2086
  LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/trace timeout 60 "$quorella" $args >/dev/null 2>"$tmp/err"
  got=$?
  [ "$got" = "$want" ] || fail "quorella $args: exit $got, expected $want ($(head -c 300 "$tmp/err"))"
  trace=$(cat "$tmp"/trace.* 2>/dev/null)
  rm -f "$tmp"/trace.*
  grep -q 'file=libc\.so' <<<"$trace" || fail "quorella $args: no trace of the loader"
  loaded=$(grep -E -o 'file=[^ ]+' <<<"$trace" | sort -u)
  if grep -E "$window_libraries" <<<"$loaded"; then fail "quorella $args loaded a window library"; fi
  if [ "$sound" = yes ]; then
    grep -q 'quorella-pulse\.so' <<<"$loaded" || fail "quorella $args did not open the PulseAudio module"
  elif grep -E 'libpulse|quorella-pulse' <<<"$loaded"; then
    fail "quorella $args loaded the sound server's library"
  fi
done

# The command alone, without its window program, says what is missing.
cp "$quorella" "$tmp/quorella"
"$tmp/quorella" >/dev/null 2>"$tmp/err"
got=$?
[ "$got" = 1 ] || fail "quorella without the window program: exit $got, expected 1"
grep -q '^error while running quorella desktop application: falta el programa de la ventana' "$tmp/err" ||
  fail "quorella without the window program: $(cat "$tmp/err")"

# Alone, without its PulseAudio module: the sound subcommands fail as a missing device, the rest work.
"$tmp/quorella" devices >/dev/null 2>"$tmp/err"
got=$?
[ "$got" = 5 ] || fail "quorella devices without the module: exit $got, expected 5"
grep -q '^No pudimos leer los micrófonos del equipo: no se pudo cargar el módulo de sonido (quorella-pulse.so): ' "$tmp/err" ||
  fail "quorella devices without the module: $(cat "$tmp/err")"
"$tmp/quorella" record --seconds 1 >/dev/null 2>"$tmp/err"
got=$?
[ "$got" = 5 ] || fail "quorella record without the module: exit $got, expected 5"
grep -q '^No se pudo cargar el módulo de sonido (quorella-pulse.so): ' "$tmp/err" ||
  fail "quorella record without the module: $(cat "$tmp/err")"
"$tmp/quorella" recordings >/dev/null 2>"$tmp/err" || fail "quorella recordings without the module: $(cat "$tmp/err")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "window_free: every subcommand ran without a window library"
