# shellcheck shell=bash
# Sourced by the scripts that run simulated pedals on a JACK server of their
# own (the demo, the package test, the interrupted updates, the install loss
# benchmark) and by the test script.

# start_jack_server NAME LOG PERIOD [OPTION...]
# Starts jackd under NAME with the dummy driver (48 kHz, PERIOD frames per
# cycle) and the server options given (-S, -t ...), its output in LOG; makes
# it the server of every JACK client this script starts, MIDI included; sets
# jack_pid and returns once the server answers. Ends the script with the
# server's log when it does not start.
start_jack_server() {
  local name="$1" log="$2" period="$3"
  shift 3
  export VELORIN_MIDI_API=jack
  export JACK_NO_START_SERVER=1
  export JACK_DEFAULT_SERVER="$name"
  JACK_NO_AUDIO_RESERVATION=1 jackd -r "$@" -n "$name" -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
  jack_pid=$!
  local _
  for _ in $(seq 1 200); do
    if jack_lsp >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$jack_pid" 2>/dev/null; then
      echo "jackd did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "jackd did not answer within 20 s:" >&2
  cat "$log" >&2
  exit 1
}

# stop_quietly [PID]: ends a process this script started in the background,
# if any, and waits for it.
stop_quietly() {
  [ -n "${1:-}" ] || return 0
  kill "$1" 2>/dev/null || true
  # A JACK server busy with clients that died with their process can take
  # minutes to end; ten seconds is enough for anything that is not stuck.
  local state
  for _ in $(seq 1 100); do
    state="$(ps -o stat= -p "$1" 2>/dev/null || true)"
    case "$state" in "" | Z*) break ;; esac
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# clear_stale_jack_state
# JACK keeps its servers in a shared-memory registry with room for eight.
# A server that was killed leaves its entry behind, and entries under other
# names are never reclaimed, so after enough interrupted runs no server can
# start ("Too many servers already active"). With no JACK server running at
# all, every entry is stale and the registry can go; so can the folders of
# our own test and demo servers, and the metadata database all servers of a
# user share: clients killed with their server leave it full ("BDB2034
# unable to allocate memory for mutex"), and libjack then prints that to
# standard error and leaks.
clear_stale_jack_state() {
  if pgrep -x jackd >/dev/null 2>&1 || pgrep -x jackdbus >/dev/null 2>&1; then return 0; fi
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_sem.* 2>/dev/null || true
  rm -rf /dev/shm/jack_velorin-* /dev/shm/jack_db-* 2>/dev/null || true
}
