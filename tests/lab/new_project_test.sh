#!/usr/bin/env bash
# A student's own project from ./lab new, in a folder outside the course's
# tree whose path has a space: it builds, runs headless with a report, stops
# at main in gdb-multiarch, is served by the page and is checked, through
# ./lab's own commands. ./lab new refuses a folder that is not empty and an
# unknown program in one sentence.
# Arguments: the course's folder and its build folder.
set -uo pipefail

course="$1"
export LAB_BUILD_DIR="$2"
lab="$course/lab"
work="$(mktemp -d "${TMPDIR:-/tmp}/lab new test.XXXXXX")"
web_pid=""
cleanup() {
  [[ -n "$web_pid" ]] && kill "$web_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $1" >&2
  [[ $# -gt 1 ]] && printf '%s\n' "$2" | tail -n 40 >&2
  failures=$((failures + 1))
}
cd "$work" || exit 1

project="$work/my project"
out="$("$lab" new "$project" --wiring bytecopy 2>&1)" || fail "./lab new exits 0" "$out"
for f in main.cpp CMakeLists.txt checks.yaml README.md lab-project .vscode/launch.json .vscode/tasks.json; do
  [[ -f "$project/$f" ]] || fail "./lab new writes $f"
done
grep -q '^wiring=bytecopy$' "$project/lab-project" || fail "the project remembers its wiring" "$(cat "$project/lab-project")"
grep -q '"miDebuggerPath": "gdb-multiarch"' "$project/.vscode/launch.json" || fail "launch.json debugs through gdb-multiarch"
grep -q '"miDebuggerServerAddress": "127.0.0.1:3333"' "$project/.vscode/launch.json" || fail "launch.json names the remote target"
python3 -c 'import json,sys; [json.load(open(p)) for p in sys.argv[1:]]' \
  "$project/.vscode/launch.json" "$project/.vscode/tasks.json" || fail "launch.json and tasks.json are JSON"

# Refusals: one sentence on stderr, exit status 2, nothing made.
refusals=(
  "new|$project|--wiring|bytecopy::lab: the folder '$project' is not empty: a new project needs a new or an empty folder"
  "new|$work/other|--wiring|nosuch::lab: unknown program 'nosuch' for --wiring; the lab programs are: "
  "new|$work/other::lab: say whose board wiring the project takes, for example: ./lab new $work/other --wiring bytecopy"
  "run|$work::lab: the folder '$work' is no project (it has no lab-project file; ./lab new DIR --wiring PROGRAM makes one)"
)
for r in "${refusals[@]}"; do
  IFS='|' read -r -a args <<<"${r%%::*}"
  want="${r#*::}"
  err="$("$lab" "${args[@]}" 2>&1 >/dev/null)"
  rc=$?
  [[ $rc -eq 2 ]] || fail "./lab ${args[*]} exits 2, not $rc" "$err"
  [[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 && "$err" == "$want"* ]] || fail "./lab ${args[*]} says: $want" "$err"
done
[[ ! -e "$work/other" ]] || fail "a refused ./lab new makes no folder"

# A C source builds beside the C++ one (every .c and .cpp file is in the image).
cat >"$project/blink.c" <<'SRC'
#include "board/delay.h"
void blink_wait(void) { delay_micro(1); }
SRC

out="$("$lab" build "$project" 2>&1)" || fail "./lab build DIR exits 0" "$out"
image="$project/build/my_project.elf"
[[ -f "$image" ]] || fail "./lab build DIR makes $image" "$out"
obj="$(find "$project/build" -name 'blink.c.o*' | head -n 1)"
[[ -n "$obj" ]] && arm-none-eabi-nm "$obj" | grep -q ' T blink_wait$' || fail "the C source is compiled for the image"

# Headless with a report: the empty main returns.
report="$("$lab" run "$project" --headless --report json 2>/dev/null)" || fail "./lab run DIR exits 0" "$report"
[[ "$report" == *'"reason": "returned"'* ]] || fail "./lab run DIR reports that main returned" "$report"
# The wiring the project remembers: the board has bytecopy's switches and LEDs.
[[ "$report" == *'"switches":'* && "$report" == *'"leds":'* ]] || fail "./lab run DIR wires the board as for bytecopy" "$report"
[[ "$report" != *"no program"* ]] || fail "./lab run DIR gives labsim the wiring" "$report"
# An image path with --wiring.
report="$("$lab" run "$image" --wiring bytecopy --headless --report json 2>/dev/null)" || fail "./lab run IMAGE --wiring exits 0" "$report"
[[ "$report" == *'"reason": "returned"'* && "$report" == *'"leds":'* ]] || fail "./lab run IMAGE --wiring bytecopy runs it on that board" "$report"

# gdb-multiarch (stdin no terminal: labsim headless beside it) connects,
# stops at main and runs on to the end.
gdb_out="$(printf 'break main\ncontinue\ninfo registers pc\ncontinue\n' | timeout 120 "$lab" debug "$project" 2>&1)"
[[ "$gdb_out" == *"Breakpoint 1, main ()"*"main.cpp"* ]] || fail "./lab debug DIR stops at main in gdb" "$gdb_out"
[[ "$gdb_out" == *"<main"* ]] || fail "gdb reads the pc at main" "$gdb_out"
[[ "$gdb_out" == *"main returned"* ]] || fail "gdb's continue runs the program to its end" "$gdb_out"

# The page: ./lab web prints the address; the page answers there.
"$lab" web "$project" >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
url=""
for _ in $(seq 1 600); do
  url="$(sed -n 's/^open \(http:[^ ]*\)$/\1/p' "$work/web.out")"
  [[ -n "$url" ]] && break
  kill -0 "$web_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$url" ]]; then
  fail "./lab web DIR prints the page's address" "$(cat "$work/web.out" "$work/web.err")"
else
  page="$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())' "$url")" ||
    fail "the page at $url answers"
  [[ "$page" == *'data-testid="display"'* || "$page" == *"labsim"* ]] || fail "the page is labsim's" "$page"
fi
kill "$web_pid" 2>/dev/null
wait "$web_pid" 2>/dev/null
web_pid=""

# ./lab check DIR: the project's own checks.yaml.
out="$("$lab" check "$project" 2>/dev/null)"
rc=$?
[[ $rc -eq 0 && "$out" == *"passed  runs 10 ms without a fault or a warning"* ]] ||
  fail "./lab check DIR passes the project's checks (exit $rc)" "$out"
# Without one, the course's check file of its wiring, which the empty main fails.
rm "$project/checks.yaml"
out="$("$lab" check "$project" 2>/dev/null)"
rc=$?
[[ $rc -eq 1 && "$out" == *"FAILED  "*"portio/bytecopy/checks.yaml"* ]] ||
  fail "./lab check DIR without checks.yaml uses the course's (exit $rc)" "$out"

[[ $failures -eq 0 ]] || exit 1
echo "the new project builds, runs, debugs, is served and checked"
