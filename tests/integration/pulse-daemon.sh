#!/usr/bin/env bash
# Starts or stops the PulseAudio daemon that the audio integration tests use: a
# daemon of the calling user (root included) with one null sink "test_sink" as the
# default sink, so its monitor "test_sink.monitor" is also the default source.
#
#   eval "$(tests/integration/pulse-daemon.sh start)"   # exports PULSE_SERVER
#   tests/integration/pulse-daemon.sh stop
#
# start leaves a daemon that already answers alone (only making test_sink the
# default), and prints "export PULSE_SERVER=..." so that clients find the daemon
# even when a test gives them a runtime folder of their own; when it started the
# daemon itself it also prints "export VORN_TEST_PULSE_STARTED=1", so that a caller
# stops only a daemon of its own (another run on the machine may be using one).
set -euo pipefail

sink=test_sink

answers() { pactl info >/dev/null 2>&1; }

start() {
  local started=0
  if ! answers; then
    started=1
    # Stale pid and socket files of a daemon that died keep the next one from starting.
    pulseaudio --kill >/dev/null 2>&1 || true
    pulseaudio -D --exit-idle-time=-1 --disallow-exit -n \
      -L module-native-protocol-unix \
      -L "module-null-sink sink_name=$sink" \
      -L module-always-sink 2>/dev/null
  fi
  for _ in $(seq 100); do
    answers && break
    sleep 0.1
  done
  if ! answers; then
    echo "pulse-daemon: the daemon does not answer" >&2
    exit 1
  fi
  if ! pactl list short sinks | cut -f2 | grep -qx "$sink"; then
    pactl load-module module-null-sink sink_name="$sink" >/dev/null
  fi
  pactl set-default-sink "$sink"
  server=$(pactl info | sed -n 's/^Server String: //p')
  case $server in
    /*) server="unix:$server" ;;
  esac
  echo "export PULSE_SERVER=$server"
  if ((started)); then echo "export VORN_TEST_PULSE_STARTED=1"; fi
}

stop() {
  pulseaudio --kill >/dev/null 2>&1 || true
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
