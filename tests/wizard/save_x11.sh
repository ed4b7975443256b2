#!/usr/bin/env bash
# The road of a user who gets a deleted file back, walked with xdotool on the
# program in the test-image mode on the sample disks, on a virtual X display:
# welcome, medium, the sample FAT16 volume, "Deleted files", the check page,
# the scan's findings, the deleted file's check box ticked by Space, Save on
# the tool bar, a folder in the save dialog; the saved file must equal what
# icat extracts. The screenshots of the scenario chooser, the results and the
# save dialog are kept.
# Usage: save_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${3:-}" != inner ]]; then
  for tool in xvfb-run xdotool import convert python3 fls icat; do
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
# A click into the list's empty part gives it the keys; Down walks the rows.
click 500 500
for _ in $(seq 1 12); do
  if last_logged "selected disk:" | grep -q "sample_fat16.img"; then break; fi
  key Down
done
last_logged "selected disk:" | grep -q "sample_fat16.img" || fail "the sample FAT16 volume cannot be chosen"

key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardScenario" || fail "the scenario page did not open"
# "Deleted files", the second of the chooser's row of large items.
click 246 190
wait_for 5 bash -c "grep 'ChooserScenarioSelChange tag=' '$log' | tail -n 1 | grep -q 'tag=1'" ||
  fail "\"Deleted files\" cannot be chosen"
shot save_road_chooser.png
key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardCheck" || fail "the check page did not open"
key ctrl+Right
wait_for 120 logged "activepage=TabSheetWizardRecover" || fail "the results did not open"
wait_for 60 xdotool search --all --onlyvisible --pid "$pid" --name "^Information" > /dev/null ||
  fail "no message at the end of the scan"
sleep 0.5
# The message box's OK sits at its lower right corner.
box="$(xdotool search --all --onlyvisible --pid "$pid" --name "^Information" | head -n 1)"
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove --window "$box" $((WIDTH - 51)) $((HEIGHT - 22)) click 1
wait_for 10 bash -c "! xdotool search --all --onlyvisible --pid $pid --name '^Information' > /dev/null" || fail "the message stays"
# The tree takes the keys after a click on "Deleted (1)"; the volume's
# folder below it holds what the scan found.
click 97 136
key Down
last_logged "TForm1.setCurrItem=" | grep -q "setCurrItem=SAMPLE16" || fail "the volume's folder of deleted files is not shown"
# Into the table: the first row, then the name mdel left ("_ETTER.TXT") by
# its first letter, and Space ticks its check box.
click 600 550
key Down
xdotool type "_"
sleep 0.5
last_logged "TForm1.setCurrItem=" | grep -q "_ETTER.TXT" || fail "the deleted file is not in the table"
key space
shot save_road_results.png

# Save on the tool bar: the fourth button the results page shows (options,
# disk list, help, save), found in the screenshot's tool bar.
at="$(python3 "$here/toolbutton_at.py" "$shots/save_road_results.png" 4)" || fail "no tool buttons: $at"
read -r x y <<< "$at"
click "$x" "$y"
wait_for 10 logged "TForm1.GetCheckedItemList: items checked: 1" || fail "Save did not take the checked file"
wait_for 10 xdotool search --all --onlyvisible --pid "$pid" --name "^Choose the destination" > /dev/null ||
  fail "no save dialog"
sleep 1
shot save_road_destination.png
mkdir -p "$work/saved"
xdotool type --delay 20 "$work/saved/LETTER.TXT"
key Return
wait_for 30 test -s "$work/saved/LETTER.TXT" || fail "nothing was saved"
wait_for 30 xdotool search --all --onlyvisible --pid "$pid" --name "^Information" > /dev/null ||
  fail "no message at the end of the save"
key Return

inode="$(fls -f fat -r -p -d "$volume" | sed -n 's/^r\/r \* \([0-9]*\):\t_ETTER\.TXT$/\1/p')"
[[ -n "$inode" ]] || fail "fls lists no deleted _ETTER.TXT"
icat -f fat "$volume" "$inode" | cmp - "$work/saved/LETTER.TXT" || fail "the saved file differs from icat's"
[[ "$(ls "$work/saved")" == "LETTER.TXT" ]] || fail "more than the checked file was saved: $(ls "$work/saved")"
echo "save_x11: passed (screenshots in $shots)"
