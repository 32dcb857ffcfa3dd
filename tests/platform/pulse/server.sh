# Sourced by the audio suite and the benchmark: a private PulseAudio server with virtual devices.
#
#   pulse_start DIR     start it (exports PULSE_SERVER and friends); refuses when one answers there
#   pulse_feed SINK RAW start pacat playing a raw mono float32le 48 kHz file into SINK
#   pulse_stop          stop the feeders and the server, by PID
#
# Devices: sinks "meeting" (default, the system audio) and "headphones"; microphone "mic1"
# ("USB Microphone", s16le 44.1 kHz mono, fed through the sink "mic1_feed") and "mic2"
# ("Webcam Microphone", float32le 48 kHz stereo, fed through "mic2_feed").

PULSE_PID=
PULSE_FEEDERS=()

pulse_mic_args() {  # NAME DESCRIPTION FORMAT RATE CHANNELS -> args of module-remap-source
  local map=""
  [ "$5" = 1 ] && map="channel_map=mono master_channel_map=mono"
  echo "source_name=$1 master=$1_feed.monitor format=$3 rate=$4 channels=$5 $map source_properties=\"device.description='${2// /\\ }' device.class=sound\""
}

pulse_start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  export XDG_RUNTIME_DIR=$dir/run
  export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
  export PULSE_STATE_PATH=$dir/state
  export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
  export PULSE_COOKIE=$PULSE_STATE_PATH/cookie
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  if pactl info >/dev/null 2>&1; then
    echo "pulse_start: a server already answers on $PULSE_SERVER" >&2
    return 1
  fi
  cat >"$dir/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=meeting rate=48000 channels=2 format=float32le sink_properties="device.description='Meeting\ Speakers'"
load-module module-null-sink sink_name=headphones rate=44100 channels=2 format=s16le sink_properties="device.description='USB\ Headphones'"
load-module module-null-sink sink_name=mic1_feed rate=44100 channels=1 format=s16le
load-module module-remap-source $(pulse_mic_args mic1 "USB Microphone" s16le 44100 1)
load-module module-null-sink sink_name=mic2_feed rate=48000 channels=2 format=float32le
load-module module-remap-source $(pulse_mic_args mic2 "Webcam Microphone" float32le 48000 2)
set-default-sink meeting
set-default-source mic1
PA
  pulseaudio --daemonize=no --system=false -n --file="$dir/ci.pa" --exit-idle-time=-1 --disallow-exit=yes \
    --use-pid-file=no --realtime=no --high-priority=no --no-cpu-limit=yes --log-target=stderr \
    >"$dir/pulseaudio.log" 2>&1 &
  PULSE_PID=$!
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$PULSE_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "pulse_start: the server did not come up; its log:" >&2
  cat "$dir/pulseaudio.log" >&2
  return 1
}

pulse_feed() {
  pacat -p --device="$1" --latency-msec=80 --raw --format=float32le --rate=48000 --channels=1 "$2" &
  PULSE_FEEDERS+=($!)
}

pulse_stop_feeders() {
  local p
  for p in "${PULSE_FEEDERS[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  PULSE_FEEDERS=()
}

pulse_stop() {
  pulse_stop_feeders
  if [ -n "$PULSE_PID" ]; then
    kill -TERM "$PULSE_PID" 2>/dev/null
    wait "$PULSE_PID" 2>/dev/null
    PULSE_PID=
  fi
}
