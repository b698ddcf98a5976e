#!/usr/bin/env bash
# `./lab debug` on a terminal: labsim's terminal UI and gdb-multiarch in one
# terminal, in two tmux panes. A full-screen UI and gdb cannot share one
# terminal (both read every key), and a second terminal window is not there
# over ssh or on a console; tmux (installed by the set-up) splits the one
# terminal instead. Inside tmux the current window is split; otherwise a tmux
# session of its own opens and ends with gdb.
#
#   debug_in_tmux.sh LABSIM IMAGE [labsim run options]
#
# Layout: UI above gdb where the terminal has 40 rows or more, beside it
# where it has 130 columns or more, else each in a window of its own
# (Ctrl-b n switches). Quitting gdb closes the UI; q in the UI leaves gdb
# at its prompt.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# The debugger's port from labsim's line "labsim: waiting for gdb on
# HOST:PORT (target remote HOST:PORT)" in file $1, or nothing yet. labsim
# binds the port itself (port 0: the system's choice) and prints the line
# once it listens, so no other program can take the port in between.
announced_port() {
  sed -n 's/^labsim: waiting for gdb on .*:\([0-9][0-9]*\) (target remote .*/\1/p' -- "$1" 2>/dev/null | head -n 1
}

# The UI's pane: labsim's terminal UI with its debugger port, on port 0, or
# on the first of twenty from LAB_DEBUG_PORT that labsim can bind. labsim's
# messages go to a file that the gdb pane reads (the port) and shows if
# labsim stops before the debugger could start (the UI itself draws on the
# terminal and writes no messages); then this pane stays, asleep, until
# the gdb pane has told why.
ui_pane() {
  local run_dir="$1" labsim="$2" image="$3" first_port="$4" rc=0 p
  shift 4
  local ports=(0)
  [[ -z "$first_port" ]] || mapfile -t ports < <(seq "$first_port" $((first_port + 19)))
  for p in "${ports[@]}"; do
    rc=0
    "$labsim" run "$image" --gdb "127.0.0.1:$p" "$@" 2>"$run_dir/labsim.err" || rc=$?
    # A port another program holds: the next one (labsim stopped at once).
    [[ $rc -ne 0 && ${#ports[@]} -gt 1 ]] || break
    grep -q "Address already in use" -- "$run_dir/labsim.err" && [[ -z "$(announced_port "$run_dir/labsim.err")" ]] || break
    [[ "$p" != "${ports[-1]}" ]] ||
      echo "lab: no free port between $first_port and $((first_port + 19)) for the debugger" >>"$run_dir/labsim.err"
  done
  echo "$rc" >"$run_dir/status"
  [[ $rc -eq 0 ]] || exec sleep infinity
}

# The gdb pane: waits for labsim's debugger port, runs gdb on it, and
# closes the UI's pane when gdb ends. `run_dir` holds labsim's messages and,
# once it has ended, its exit status: a labsim that stops at once (a bad
# option) is told here, where the keyboard is.
gdb_pane() {
  local image="$1" ui_pane="$2" run_dir="$3" waited=0 port=""
  # shellcheck disable=SC2064  # the folder's name now: the local is gone at exit
  trap "rm -rf -- $(printf '%q' "$run_dir")" EXIT
  echo "lab: labsim's terminal UI is in the other pane; Ctrl-b o (or a click) moves between them"
  while true; do
    if [[ -f "$run_dir/status" ]]; then
      cat -- "$run_dir/labsim.err" >&2 2>/dev/null || true
      echo "lab: labsim stopped (exit status $(cat -- "$run_dir/status")); press Enter" >&2
      read -r _ || true
      tmux kill-pane -t "$ui_pane" 2>/dev/null || true
      return 1
    fi
    port="$(announced_port "$run_dir/labsim.err")"
    [[ -z "$port" ]] || break
    sleep 0.1
    waited=$((waited + 1))
    if [[ $waited -ge 300 ]]; then
      echo "lab: labsim's debugger did not start listening within 30 s; press Enter" >&2
      read -r _ || true
      tmux kill-pane -t "$ui_pane" 2>/dev/null || true
      return 1
    fi
  done
  gdb-multiarch -q -ex "target remote 127.0.0.1:$port" "$image" || true
  tmux kill-pane -t "$ui_pane" 2>/dev/null || true
}

if [[ "${1:-}" == "--ui-pane" ]]; then
  shift
  ui_pane "$@"
  exit $?
fi
if [[ "${1:-}" == "--gdb-pane" ]]; then
  shift
  gdb_pane "$@"
  exit $?
fi

if [[ $# -lt 2 ]]; then
  echo "usage: debug_in_tmux.sh LABSIM IMAGE [labsim run options]" >&2
  exit 2
fi
labsim="$1" image="$2"
shift 2

# The debugger's port: the system's choice, or the first free one of
# twenty from LAB_DEBUG_PORT where that is set.
first_port="${LAB_DEBUG_PORT:-}"
if [[ -n "$first_port" ]] && { ! [[ "$first_port" =~ ^[0-9]+$ ]] || ((first_port < 1 || first_port > 65516)); }; then
  echo "lab: LAB_DEBUG_PORT must be a port number from 1 to 65516, not '$first_port'" >&2
  exit 1
fi

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/lab-debug.XXXXXX")"
ui_cmd="$(printf '%q ' "$self" --ui-pane "$run_dir" "$labsim" "$image" "$first_port" "$@")"

# Side by side, the UI's columns: what leaves gdb 80, and 80 at least.
ui_columns() {
  local ui=$(($1 - 81))
  echo $((ui < 80 ? 80 : ui))
}

if [[ -n "${TMUX:-}" ]]; then
  # Inside tmux: the UI in a new pane above or left of this one (or in a
  # window of its own), gdb here.
  cols="$(tmux display-message -p '#{pane_width}')"
  rows="$(tmux display-message -p '#{pane_height}')"
  if [[ "$rows" -ge 40 ]]; then
    ui_pane="$(tmux split-window -d -b -v -l "$((rows - rows / 3 - 1))" -P -F '#{pane_id}' "$ui_cmd")"
  elif [[ "$cols" -ge 130 ]]; then
    ui_pane="$(tmux split-window -d -b -h -l "$(ui_columns "$cols")" -P -F '#{pane_id}' "$ui_cmd")"
  else
    ui_pane="$(tmux new-window -d -n labsim -P -F '#{pane_id}' "$ui_cmd")"
    echo "lab: labsim's terminal UI is in the window 'labsim' (Ctrl-b n)"
  fi
  gdb_pane "$image" "$ui_pane" "$run_dir"
  exit 0
fi

# A tmux session of its own, as large as this terminal.
cols="$(tput cols 2>/dev/null || echo 80)"
rows="$(tput lines 2>/dev/null || echo 24)"
session="lab-debug-$$"
ui_pane="$(tmux new-session -d -s "$session" -x "$cols" -y "$((rows - 1))" -n labsim -P -F '#{pane_id}' "$ui_cmd")"
tmux set-option -t "$session" mouse on >/dev/null
tmux set-option -t "$session" status-right "Ctrl-b o: other pane  Ctrl-b n: next window " >/dev/null
tmux set-option -t "$session" status-right-length 60 >/dev/null
gdb_cmd="$(printf '%q ' "$self" --gdb-pane "$image" "$ui_pane" "$run_dir")"
if [[ "$rows" -ge 41 ]]; then
  tmux split-window -t "$ui_pane" -v -l "$((rows / 3))" "$gdb_cmd"
elif [[ "$cols" -ge 130 ]]; then
  tmux split-window -t "$ui_pane" -h -l "$((cols - $(ui_columns "$cols") - 1))" "$gdb_cmd"
else
  tmux new-window -t "$session" -n gdb "$gdb_cmd"
fi
# The session ends with gdb's pane (which closes the UI's); then the
# student is back at the shell.
exec tmux attach-session -t "$session"
