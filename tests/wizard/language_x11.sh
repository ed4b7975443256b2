#!/usr/bin/env bash
# The language chosen at start as a user chooses it: "-chooselang" opens the
# language window before the main window, German is picked with the keys,
# Return takes it; the main window comes up in German, and the next start
# takes the stored choice without asking. Both windows are kept as
# screenshots.
# Usage: language_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${3:-}" != inner ]]; then
  for tool in xvfb-run xdotool import; do
    if ! command -v "$tool" > /dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$program" "$shots" inner
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES=
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$here/../../scripts/make-sample-images" "$work/samples"
export DVTESTROOT="$work/samples"

wait_window() {  # pid name-pattern seconds
  local ids
  for _ in $(seq 1 $(($3 * 10))); do
    ids="$(xdotool search --all --onlyvisible --pid "$1" --name "$2" 2> /dev/null || true)"
    if [[ -n "$ids" ]]; then
      echo "$ids" | head -n 1
      return 0
    fi
    sleep 0.1
  done
  return 1
}
stop() {  # pid
  kill "$1" 2> /dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$1" 2> /dev/null || return 0
    sleep 0.1
  done
}

mkdir -p "$shots"
"$program" -chooselang -constantflush > "$work/first.out" 2>&1 &
first=$!
pids+=("$first")
chooser="$(wait_window "$first" "^Language selection" 60)" || fail "no language window"
sleep 1
xdotool windowfocus --sync "$chooser" > /dev/null 2>&1 || true
# The list has the focus; a letter picks the language that begins with it.
xdotool key G
sleep 0.5
import -window root "$shots/vestrel_language.png"
xdotool key Return
wait_window "$first" "^vestrel data recovery" 60 > /dev/null || fail "no main window after the choice"
sleep 2
import -window root "$shots/vestrel_welcome_de.png"
log="$(find "$XDG_STATE_HOME" "$HOME" -name '*_log.txt' | head -n 1)"
[[ -n "$log" ]] || fail "no log"
grep -q "Setting locale by user selection" "$log" || fail "the language window was not asked"
grep -q "user selected/writing to cfg: de" "$log" || fail "German was not chosen: $(grep -i "locale\|user selected" "$log" | head -n 5)"
stop "$first"

"$program" -constantflush > "$work/second.out" 2>&1 &
second=$!
pids+=("$second")
wait_window "$second" "^vestrel data recovery" 60 > /dev/null || fail "no main window on the next start"
sleep 1
# The start logs one of its two ways: the stored choice, or the asking.
grep -q "Setting locale by cfg value: de" "$log" || fail "the next start did not take the stored choice"
stop "$second"
echo "language_x11: passed (screenshots in $shots)"
