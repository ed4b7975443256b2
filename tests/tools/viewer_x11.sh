#!/usr/bin/env bash
# The road of a user who looks at a volume's boot sector, walked with
# xdotool on the program in the test-image mode on the sample disks, on a
# virtual X display: welcome, medium, the sample FAT16 volume chosen in the
# disk list, View disk from the list's pop-up menu, the cursor set to byte
# 510 in the viewer's side panel. The grid must show the bytes xxd reads
# there (55 AA), and the screenshot of the viewer is kept.
# Usage: viewer_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${3:-}" != inner ]]; then
  for tool in xvfb-run xdotool import xxd; do
    if ! command -v "$tool" > /dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$program" "$shots" inner
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  if [[ -n "${log:-}" ]]; then tail -n 30 "$log"; fi
  exit 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$shots"
chmod 700 "$XDG_RUNTIME_DIR"
# Qt and the X libraries keep memory until exit; that is not what this checks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$here/../../scripts/make-sample-images" "$work/samples"
export DVTESTROOT="$work/samples"
volume="$work/samples/images/sample_fat16.img"

# Waits until the command succeeds, up to the seconds given.
wait_for() {  # seconds command...
  local seconds="$1"
  shift
  for _ in $(seq 1 $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
logged() { grep -q -- "$1" "$log"; }
# The last line of the log that holds the text.
last_logged() { grep -- "$1" "$log" | tail -n 1; }
shot() { import -window root -crop 1024x768+0+0 "$shots/$1"; }
click() {  # x y, inside the main window
  xdotool mousemove --window "$main" "$1" "$2" click 1
  sleep 0.5
}
key() {
  xdotool key "$@"
  sleep 0.5
}

"$program" -constantflush > "$work/program.out" 2>&1 &
pid=$!
wait_for 60 xdotool search --all --onlyvisible --pid "$pid" --name "^vestrel data recovery" > /dev/null ||
  fail "no main window"
main="$(xdotool search --all --onlyvisible --pid "$pid" --name "^vestrel data recovery" | head -n 1)"
log="$(find "$XDG_STATE_HOME" "$HOME" -name '*_log.txt' | head -n 1)"
[[ -n "$log" ]] || fail "the program wrote no log"
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true

# Welcome, medium (the hard disk is preselected), then the list of disks.
key ctrl+Right
key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardSelectVolume" || fail "the disk list did not open"
click 500 500
for _ in $(seq 1 12); do
  if last_logged "selected disk:" | grep -q "sample_fat16.img"; then break; fi
  key Down
done
last_logged "selected disk:" | grep -q "sample_fat16.img" || fail "the sample FAT16 volume cannot be chosen"

# The list's pop-up menu by its key; View disk is its last item.
key Menu
key Up
key Return
wait_for 10 logged "TFormDiskViewer.ShowDisk: " || fail "the viewer did not open"
wait_for 10 xdotool search --all --onlyvisible --pid "$pid" --name "^Disk viewer" > /dev/null || fail "no viewer window"
viewer="$(xdotool search --all --onlyvisible --pid "$pid" --name "^Disk viewer" | head -n 1)"
xdotool windowfocus --sync "$viewer" > /dev/null 2>&1 || true
xdotool windowmove --sync "$viewer" 0 0 > /dev/null 2>&1 || true
sleep 1

# A click into the grid gives it the keys; Ctrl+Home takes the cursor to
# byte 0, from where it walks to byte 510: 31 rows down, 14 bytes right.
xdotool mousemove --window "$viewer" 300 200 click 1
sleep 0.5
key ctrl+Home
xdotool key --delay 40 --repeat 31 Down
xdotool key --delay 40 --repeat 14 Right
sleep 1
eval "$(xdotool getwindowgeometry --shell "$viewer")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shots/viewer_boot_sector.png"
grep -q "TFormDiskViewer.ShowDisk: .*sample_fat16" "$log" || fail "the viewer shows another disk"

# What xxd reads at 510 of the volume; the viewer's dump of the two bytes
# there, selected with Alt+1 and Alt+2 and written to the log, must show it.
expected="$(xxd -u -p -s 510 -l 2 "$volume")"
[[ "$expected" == "55AA" ]] || fail "xxd reads $expected at 510, not a boot sector"
key alt+1
key Right
key alt+2
key ctrl+l
wait_for 10 logged "selection area=510 to 511" || fail "no dump of the selection in the log"
row="$(grep -a -A4 "selection area=510 to 511" "$log" | grep -a " 1FEh " | head -n 1)"
[[ -n "$row" ]] || fail "the dump shows no row at 1FEh"
pairs="$(awk '{printf "%s%s", $3, $4}' <<< "$row")"
[[ "$pairs" == "$expected" ]] || fail "the viewer shows $pairs where xxd reads $expected"
echo "viewer_x11: passed (screenshot in $shots/viewer_boot_sector.png)"
