#!/usr/bin/env bash
# Starts or stops the PipeWire sound server that the audio integration tests use beside
# PulseAudio: pipewire, wireplumber and pipewire-pulse of the calling user (root included),
# in a runtime folder of their own with a private session bus (WirePlumber needs one), with
# one null sink "test_sink" as the default sink, so that its monitor "test_sink.monitor" is
# the default source, as on the PulseAudio test daemon.
#
#   eval "$(tests/integration/pipewire-daemon.sh start)"   # exports the variables below
#   tests/integration/pipewire-daemon.sh stop               # stops what start started
#
# start prints
#   export VORN_TEST_PIPEWIRE_PULSE_SERVER=unix:...   a PULSE_SERVER value for pipewire-pulse
#   export VORN_TEST_PIPEWIRE_RUNTIME_DIR=...         the folder: PIPEWIRE_RUNTIME_DIR for pw-record
#                                                     and pw-cli, and what stop stops
# It never touches PULSE_SERVER: PulseAudio stays where it is. `start DIR` uses DIR (made if
# missing) instead of a new folder under /tmp; `stop DIR` stops the server of DIR, and plain
# stop the one VORN_TEST_PIPEWIRE_RUNTIME_DIR names. Only processes this script started (their
# ids are kept in the folder) are ended.
set -euo pipefail

sink=test_sink

die() {
  echo "pipewire-daemon: $*" >&2
  exit 1
}

# The ids this script wrote in DIR, each ended when it still runs the program it started.
stop_dir() {
  local dir=$1 name pid
  [[ -d $dir ]] || return 0
  # pipewire-pulse and wireplumber first: they are pipewire's clients.
  for name in pipewire-pulse wireplumber pipewire dbus-daemon; do
    [[ -f $dir/$name.pid ]] || continue
    pid=$(<"$dir/$name.pid")
    [[ $pid =~ ^[0-9]+$ ]] || continue
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "${name:0:15}" ]]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        [[ -e /proc/$pid ]] || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
  # Only a folder this script made is removed.
  if [[ -f $dir/.vorn-pipewire ]]; then rm -rf "$dir"; fi
}

start() {
  local dir=${1:-}
  for tool in pipewire wireplumber pipewire-pulse pactl dbus-daemon; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
  done
  if [[ -z $dir ]]; then
    dir=$(mktemp -d /tmp/vorn-pipewire.XXXXXX)
    touch "$dir/.vorn-pipewire"
  else
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
  fi
  chmod 700 "$dir"
  mkdir -p "$dir/config" "$dir/state" "$dir/home"
  # A failed start (a command that fails, or die) leaves nothing running.
  trap 'stop_dir "$dir"' EXIT

  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$dir/dbus-daemon.pid" </dev/null) ||
    die "the session bus did not start"
  bus=${bus%%$'\n'*}

  # Everything of the servers lives in the folder: their sockets, the defaults WirePlumber
  # keeps, the configuration they would read from a home.
  local env=(
    "XDG_RUNTIME_DIR=$dir" "PIPEWIRE_RUNTIME_DIR=$dir" "PULSE_RUNTIME_PATH=$dir/pulse"
    "XDG_CONFIG_HOME=$dir/config" "XDG_STATE_HOME=$dir/state" "HOME=$dir/home"
    "DBUS_SESSION_BUS_ADDRESS=$bus" "DISPLAY="
  )
  launch() {
    local name=$1
    env -u PULSE_SERVER -u PIPEWIRE_REMOTE "${env[@]}" setsid "$name" </dev/null >>"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
  }
  launch pipewire
  for _ in $(seq 100); do
    [[ -S $dir/pipewire-0 ]] && break
    sleep 0.1
  done
  [[ -S $dir/pipewire-0 ]] || die "pipewire does not answer: $(tail -5 "$dir/pipewire.log")"
  launch wireplumber
  launch pipewire-pulse

  local server="unix:$dir/pulse/native"
  local pactl=(env -u PULSE_SERVER "${env[@]}" pactl -s "$server")
  for _ in $(seq 100); do
    "${pactl[@]}" info >/dev/null 2>&1 && break
    sleep 0.1
  done
  "${pactl[@]}" info >/dev/null 2>&1 || die "pipewire-pulse does not answer: $(tail -5 "$dir/pipewire-pulse.log")"
  if ! "${pactl[@]}" list short sinks | cut -f2 | grep -qx "$sink"; then
    "${pactl[@]}" load-module module-null-sink sink_name="$sink" >/dev/null
  fi
  # WirePlumber sets the defaults it is told once it sees the node: wait until it has.
  local ready=0
  for _ in $(seq 100); do
    "${pactl[@]}" set-default-sink "$sink" 2>/dev/null || true
    "${pactl[@]}" set-default-source "$sink.monitor" 2>/dev/null || true
    if [[ $("${pactl[@]}" get-default-sink 2>/dev/null) == "$sink" &&
      $("${pactl[@]}" get-default-source 2>/dev/null) == "$sink.monitor" ]]; then
      ready=1
      break
    fi
    sleep 0.1
  done
  ((ready)) || die "test_sink did not become the default sink: $(tail -5 "$dir/wireplumber.log")"
  trap - EXIT
  echo "export VORN_TEST_PIPEWIRE_PULSE_SERVER=$server"
  echo "export VORN_TEST_PIPEWIRE_RUNTIME_DIR=$dir"
}

case ${1:-} in
  start) start "${2:-}" ;;
  stop)
    dir=${2:-${VORN_TEST_PIPEWIRE_RUNTIME_DIR:-}}
    [[ -n $dir ]] || die "stop: no folder given and VORN_TEST_PIPEWIRE_RUNTIME_DIR is not set"
    stop_dir "$dir"
    ;;
  *)
    echo "usage: $0 start [DIR] | stop [DIR]" >&2
    exit 2
    ;;
esac
