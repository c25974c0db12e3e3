#!/usr/bin/env bash
# A private PulseAudio daemon with a virtual microphone, virtual speakers and a room between
# them, and a conversation played through them: the far end comes out of the speakers (which
# a recorder captures through their monitor), the near end is played into the microphone, and
# the room carries whatever the speakers actually play back into the microphone, 150 ms later
# at -6 dB. The echo is made in the server from the speakers' output, so it stays tied to
# what a recorder hears on the monitor however the players start. Used by scripts/demo,
# scripts/bench-recipe and the end-to-end tests (ConversationTopology).
#
# Use it in one of two ways:
#   source Tests/Support/conversation-topology.bash; topology_start_server "$dir"; ...
#   Tests/Support/conversation-topology.bash topology_create --echo-cancel   # one function,
#       against the server that PULSE_SERVER names (for example a test's PulseAudioServer,
#       whose environment() gives exactly the variables needed)
#
# Functions:
#   topology_start_server DIR
#       Starts a private daemon whose runtime, state, home, cookie, socket and log all live in
#       DIR (created): no default configuration (-n), no autospawn, no session bus, never
#       idle-exits, real-time threads where the machine grants them (as a desktop's daemon
#       has them through RealtimeKit). Exports PULSE_SERVER, PULSE_RUNTIME_PATH,
#       PULSE_CLIENTCONFIG and PULSE_COOKIE, so every client started from this shell reaches
#       this daemon and nothing else; sets TOPOLOGY_DAEMON_PID and TOPOLOGY_SERVER_DIR.
#       Fails (with the daemon's log) when it does not answer within 20 s.
#   topology_create [--echo-cancel]
#       On the server in the environment: null sink "speakers" (Virtual Speakers, the
#       default sink), null sink "mic-feed", and source "virtual-mic" (Virtual Microphone,
#       the default source; module-remap-source over mic-feed's monitor): whatever is played
#       into mic-feed is what the microphone hears. The room is a module-loopback from the
#       speakers' monitor into mic-feed with a fixed latency of TOPOLOGY_ECHO_LATENCY_MSEC
#       (adjust_time=0: the delay does not wander) at a volume of TOPOLOGY_ECHO_GAIN (linear).
#       Null sinks run with norewinds=1, which the echo canceller needs. With --echo-cancel, module-echo-cancel (aec_method=webrtc)
#       sits in front of the microphone: its source "virtual-mic-aec" and its sink
#       "speakers-aec" (playing into "speakers") become the defaults. Its gain controls are
#       off: they would move the microphone's volume and hide the echo's level.
#       Sets TOPOLOGY_MICROPHONE (the source a recorder records), TOPOLOGY_PLAYBACK_SINK
#       (where the far end is played) and TOPOLOGY_MONITOR (the default sink's monitor).
#   topology_play PROGRAM_DIR
#       Plays PROGRAM_DIR/far-end.f32 into TOPOLOGY_PLAYBACK_SINK and
#       PROGRAM_DIR/microphone.f32 (the near end alone; the room adds the echo) into mic-feed
#       (48 kHz mono float32, as written by `talmeric-conversation synthesize`), in the
#       background. The two players start independently, a few milliseconds apart: the near
#       end's timing against the far end is not exact, the echo's is. Sets TOPOLOGY_PLAYERS (their
#       PIDs) and TOPOLOGY_PLAY_STARTED ($EPOCHREALTIME just before they were launched).
#   topology_play_and_wait PROGRAM_DIR   the same, returning when both have finished (the
#       form to use when running this file as a program); SIGTERM or SIGINT ends the players
#   topology_wait_playback     waits until both players have finished
#   topology_stop_playback     ends the players at once
#   topology_kill_server       SIGKILL to the daemon (a sound server that dies)
#   topology_stop_server       SIGTERM (SIGKILL after 5 s) to the daemon and its players
#
# Each function returns non-zero on failure; callers normally run under `set -e`.
# shellcheck disable=SC2034  # the TOPOLOGY_ variables are the caller's

# The room between speakers and microphone (ConversationProgram's echoDelaySeconds and
# echoGain say the same).
TOPOLOGY_ECHO_LATENCY_MSEC=150
TOPOLOGY_ECHO_GAIN=0.5

topology_start_server() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local folder
  for folder in runtime state home config; do
    mkdir -p "$dir/$folder"
    chmod 700 "$dir/$folder"
  done
  echo "autospawn = no" >"$dir/client.conf"
  head -c 256 /dev/urandom >"$dir/cookie"
  chmod 600 "$dir/cookie"
  echo "load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    >"$dir/daemon.pa"

  env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
    XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    PULSE_COOKIE="$dir/cookie" PULSE_CLIENTCONFIG="$dir/client.conf" \
    DBUS_SESSION_BUS_ADDRESS="disabled:" DISPLAY="" \
    pulseaudio -n --file="$dir/daemon.pa" \
    --daemonize=no --use-pid-file=no --system=no --exit-idle-time=-1 --disallow-exit=no \
    --realtime=yes --high-priority=yes --log-target=file:"$dir/daemon.log" --log-level=info \
    </dev/null >"$dir/daemon.out" 2>&1 &
  TOPOLOGY_DAEMON_PID=$!
  TOPOLOGY_SERVER_DIR=$dir
  export PULSE_SERVER="unix:$dir/native" PULSE_RUNTIME_PATH="$dir/runtime"
  export PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie"

  for _ in $(seq 1 400); do
    if ! kill -0 "$TOPOLOGY_DAEMON_PID" 2>/dev/null; then
      echo "topology: pulseaudio ended while starting:" >&2
      cat "$dir/daemon.out" "$dir/daemon.log" >&2 2>/dev/null || true
      return 1
    fi
    if [ -S "$dir/native" ] && pactl info >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "topology: pulseaudio did not answer within 20 s:" >&2
  cat "$dir/daemon.log" >&2 2>/dev/null || true
  return 1
}

topology_create() {
  local echo_cancel=0
  if [ "${1:-}" = "--echo-cancel" ]; then echo_cancel=1; fi
  pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le norewinds=1 \
    "sink_properties='device.description=\"Virtual Speakers\"'" >/dev/null
  pactl load-module module-null-sink sink_name=mic-feed rate=48000 channels=1 format=float32le norewinds=1 \
    "sink_properties='device.description=\"Microphone Feed\"'" >/dev/null
  # The room: what the speakers play reaches the microphone again, later and quieter. A fixed
  # latency (no adjustment) keeps the delay constant over a recording.
  local loopback
  loopback=$(pactl load-module module-loopback source=speakers.monitor sink=mic-feed \
    latency_msec="$TOPOLOGY_ECHO_LATENCY_MSEC" adjust_time=0 channels=1 \
    source_dont_move=true sink_dont_move=true \
    "sink_input_properties='media.name=\"Room echo\"'")
  local input
  input=$(pactl list sink-inputs | awk -v module="$loopback" '
    /^Sink Input #/ { sub(/^Sink Input #/, ""); index_ = $0 }
    /Owner Module:/ && $3 == module { print index_; exit }')
  if [ -z "$input" ]; then
    echo "topology: the room's loopback has no sink input" >&2
    return 1
  fi
  pactl set-sink-input-volume "$input" "$TOPOLOGY_ECHO_GAIN"
  pactl load-module module-remap-source source_name=virtual-mic master=mic-feed.monitor \
    channels=1 "source_properties='device.description=\"Virtual Microphone\"'" >/dev/null
  TOPOLOGY_MICROPHONE=virtual-mic
  TOPOLOGY_PLAYBACK_SINK=speakers
  if [ "$echo_cancel" = 1 ]; then
    pactl load-module module-echo-cancel aec_method=webrtc source_master=virtual-mic \
      sink_master=speakers source_name=virtual-mic-aec sink_name=speakers-aec \
      "aec_args='analog_gain_control=0 digital_gain_control=0'" >/dev/null
    TOPOLOGY_MICROPHONE=virtual-mic-aec
    TOPOLOGY_PLAYBACK_SINK=speakers-aec
  fi
  pactl set-default-sink "$TOPOLOGY_PLAYBACK_SINK"
  pactl set-default-source "$TOPOLOGY_MICROPHONE"
  TOPOLOGY_MONITOR="$(pactl get-default-sink).monitor"
}

topology_play() {
  local program=$1
  local sink=${TOPOLOGY_PLAYBACK_SINK:-speakers}
  local format=(--playback --raw --format=float32le --rate=48000 --channels=1 --latency-msec=250)
  TOPOLOGY_PLAY_STARTED=$EPOCHREALTIME
  # Their complaints (a server that was killed on purpose) go to the server's folder.
  local log=${TOPOLOGY_SERVER_DIR:-${TMPDIR:-/tmp}}/players.log
  pacat "${format[@]}" --device="$sink" "$program/far-end.f32" >>"$log" 2>&1 &
  local far=$!
  pacat "${format[@]}" --device=mic-feed "$program/microphone.f32" >>"$log" 2>&1 &
  TOPOLOGY_PLAYERS="$far $!"
}

topology_play_and_wait() {
  trap 'topology_stop_playback; exit 143' TERM INT
  topology_play "$1"
  topology_wait_playback
  trap - TERM INT
}

topology_wait_playback() {
  local pid
  for pid in ${TOPOLOGY_PLAYERS:-}; do wait "$pid" 2>/dev/null || true; done
  TOPOLOGY_PLAYERS=""
}

topology_stop_playback() {
  local pid
  for pid in ${TOPOLOGY_PLAYERS:-}; do kill "$pid" 2>/dev/null || true; done
  topology_wait_playback
}

topology_kill_server() {
  if [ -n "${TOPOLOGY_DAEMON_PID:-}" ]; then
    kill -KILL "$TOPOLOGY_DAEMON_PID" 2>/dev/null || true
    wait "$TOPOLOGY_DAEMON_PID" 2>/dev/null || true
    TOPOLOGY_DAEMON_PID=""
  fi
}

topology_stop_server() {
  topology_stop_playback
  if [ -z "${TOPOLOGY_DAEMON_PID:-}" ]; then return 0; fi
  kill -TERM "$TOPOLOGY_DAEMON_PID" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$TOPOLOGY_DAEMON_PID" 2>/dev/null || break
    sleep 0.05
  done
  topology_kill_server
}

# Run as a program: the first argument names the function.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ $# -eq 0 ] || ! declare -F "$1" >/dev/null; then
    sed -n '2,/^$/p' "$0" >&2
    exit 64
  fi
  "$@"
fi
