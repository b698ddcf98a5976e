#!/usr/bin/env bash
# The terminal-UI tests as `./lab test` runs them inside a student's tmux
# pane: TMUX and TMUX_PANE name a tmux server of this check's own (the
# "student's"), which must still be there when the tests end, and no
# program that the tests started may be left running.
#
#   tmux_guard_check.sh TEST_BINARY GTEST_FILTER
set -u
binary="$1" filter="$2"
dir="$(mktemp -d "${TMPDIR:-/tmp}/labsim-tmux-guard.XXXXXX")"
student="$dir/student.sock"
student_tmux() { env -u TMUX -u TMUX_PANE tmux -S "$student" "$@"; }
cleanup() {
  student_tmux kill-server >/dev/null 2>&1
  rm -rf -- "$dir"
}
trap cleanup EXIT

student_tmux new-session -d -s student "sleep 3600" || { echo "cannot start the student's tmux server"; exit 1; }
server_pid="$(student_tmux display-message -p -t student '#{pid}')"
pane_id="$(student_tmux display-message -p -t student '#{pane_id}')"

# The tests run in a folder of their own: every program they start (tmux
# servers, the shells in their panes, labsim, gdb) has it as its working
# folder, which tells what is left behind afterwards.
run="$dir/run"
mkdir -- "$run"
status=0
(cd -- "$run" && TMUX="$student,$server_pid,0" TMUX_PANE="$pane_id" TMPDIR="$run" "$binary" --gtest_filter="$filter") ||
  status=$?

failed=0
if [[ $status -ne 0 ]]; then
  echo "FAIL: the terminal-UI tests failed inside a tmux pane (exit status $status)"
  failed=1
fi
if ! student_tmux has-session -t student 2>/dev/null; then
  echo "FAIL: the tests ended the tmux server of the pane they ran in"
  failed=1
fi

leftovers() {
  local p cwd
  for p in /proc/[0-9]*; do
    cwd="$(readlink "$p/cwd" 2>/dev/null)" || continue
    [[ "$cwd" == "$run" || "$cwd" == "$run"/* ]] && echo "${p#/proc/}"
  done
}
# Programs told to end by a closing terminal take a moment to go.
left=""
for _ in $(seq 100); do
  left="$(leftovers)"
  [[ -n "$left" ]] || break
  sleep 0.1
done
if [[ -n "$left" ]]; then
  echo "FAIL: the tests left programs running:"
  for p in $left; do echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"; done
  for p in $left; do kill -KILL "$p" 2>/dev/null; done
  failed=1
fi
[[ $failed -ne 0 ]] || echo "the student's tmux server is alive and nothing was left running"
exit "$failed"
