# Sourced by the PipeWire suite: a private PipeWire with its session manager and pulse server,
# on a session bus of its own, with virtual devices made through the pulse server.
#
#   pw_start DIR        start dbus-daemon, pipewire, wireplumber, pipewire-pulse (exports
#                       PULSE_SERVER and friends); refuses when a server answers there already
#   pw_feed SINK RAW    start pacat playing a raw mono float32le 48 kHz file into SINK
#   pw_stop_feeders     stop the feeders
#   pw_stop             stop the feeders and the four daemons, by PID
#
# Devices: sinks "meeting" (default, the system audio) and "headphones"; microphone "mic1"
# ("USB Microphone", fed through the sink "mic1_feed") and "mic2" ("Webcam Microphone", fed
# through "mic2_feed"); pw_plug_mic NAME DESCRIPTION plugs one back after
# `pactl unload-module $(pw_mic_module NAME)`. Nothing is read from or written to the
# caller's own configuration: runtime, configuration and state folders are all under DIR, so
# the session manager remembers nothing between runs.

PW_PIDS=()
PW_FEEDERS=()

pw_start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
  export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
  export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native PULSE_STATE_PATH=$dir/pulse-state
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  unset PIPEWIRE_REMOTE
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$PULSE_STATE_PATH"
  if pactl info >/dev/null 2>&1; then
    echo "pw_start: a server already answers on $PULSE_SERVER" >&2
    return 1
  fi
  # The session manager needs a session bus: a private one.
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
  PW_PIDS+=($!)
  pw_wait_for "the session bus" test -S "$XDG_RUNTIME_DIR/bus" || return 1
  pipewire >"$dir/pipewire.log" 2>&1 &
  PW_PIDS+=($!)
  pw_wait_for "pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0" || return 1
  wireplumber >"$dir/wireplumber.log" 2>&1 &
  PW_PIDS+=($!)
  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  PW_PIDS+=($!)
  pw_wait_for "pipewire-pulse" pactl info || return 1
  # Properties with spaces: the pulse server of PipeWire takes them in double quotes around
  # single-quoted values (PulseAudio takes this form too).
  pactl load-module module-null-sink sink_name=meeting rate=48000 channels=2 format=float32le \
    "sink_properties=\"device.description='Meeting Speakers'\"" >/dev/null &&
    pactl load-module module-null-sink sink_name=headphones rate=44100 channels=2 format=s16le \
      "sink_properties=\"device.description='USB Headphones'\"" >/dev/null &&
    pactl load-module module-null-sink sink_name=mic1_feed rate=44100 channels=1 format=s16le >/dev/null &&
    pw_plug_mic mic1 "USB Microphone" &&
    pactl load-module module-null-sink sink_name=mic2_feed rate=48000 channels=1 format=float32le >/dev/null &&
    pw_plug_mic mic2 "Webcam Microphone" || { pw_log "$dir"; return 1; }
  # The session manager settles the new nodes before the defaults can point at them.
  pw_wait_for "the virtual devices" pw_has_devices || { pw_log "$dir"; return 1; }
  pactl set-default-sink meeting && pactl set-default-source mic1 &&
    pw_wait_for "the defaults" pw_defaults_are meeting mic1 || { pw_log "$dir"; return 1; }
}

pw_plug_mic() {  # NAME DESCRIPTION: a microphone made of the monitor of the sink NAME_feed
  pactl load-module module-remap-source source_name="$1" master="$1_feed.monitor" channels=1 channel_map=mono \
    master_channel_map=mono "source_properties=\"device.description='$2' device.class=sound\"" >/dev/null
}

pw_mic_module() { pactl list short modules | awk -v n="source_name=$1" '$0 ~ n" " {print $1}'; }

pw_has_devices() {
  pactl list short sinks | grep -q "	meeting	" && pactl list short sinks | grep -q "	headphones	" &&
    pactl list short sources | grep -q "	mic1	" &&
    pactl list short sources | grep -q "	mic2	"
}

pw_defaults_are() {  # SINK SOURCE
  local info
  info=$(pactl info) || return 1
  grep -qx "Default Sink: $1" <<<"$info" && grep -qx "Default Source: $2" <<<"$info"
}

pw_wait_for() {  # WHAT COMMAND...: up to 10 s, while every daemon still runs
  local what=$1 i p
  shift
  for i in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    for p in "${PW_PIDS[@]}"; do kill -0 "$p" 2>/dev/null || { echo "pw_start: a daemon ended while waiting for $what" >&2; return 1; }; done
    sleep 0.1
  done
  echo "pw_start: $what did not come up" >&2
  return 1
}

pw_log() {
  local f
  for f in "$1"/*.log; do echo "--- $f"; tail -n 20 "$f"; done >&2
}

pw_feed() {
  pacat -p --device="$1" --latency-msec=80 --raw --format=float32le --rate=48000 --channels=1 "$2" &
  PW_FEEDERS+=($!)
}

pw_stop_feeders() {
  local p
  for p in "${PW_FEEDERS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  PW_FEEDERS=()
}

pw_stop() {
  pw_stop_feeders
  local i
  # The pulse server and the session manager first, the bus last.
  for ((i = ${#PW_PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PW_PIDS[$i]}" 2>/dev/null || true
    wait "${PW_PIDS[$i]}" 2>/dev/null || true
  done
  PW_PIDS=()
}
