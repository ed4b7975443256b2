#!/usr/bin/env bash
# On a virtual X display: the diagnostics page after a surface scan and the
# source tree with an image file loaded from the File menu, each kept as a
# screenshot beside the program's; then the road of a user who gets a file
# back from an image of their own, walked with xdotool on the program: the
# disk list, File > Open image file, the path typed into the file dialog,
# "Deleted files" with the file systems proposed, the check page, the scan,
# and the file mdel removed from the image's FAT partition in the results.
# Usage: disktools_x11.sh <wizard test program> <screenshot folder> <vestrel>
set -euo pipefail
tests="$1"
shots="$2"
program="$3"
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${4:-}" != inner ]]; then
  for tool in xvfb-run xdotool import fls sfdisk mkfs.fat mcopy; do
    if ! command -v "$tool" > /dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$tests" "$shots" "$program" inner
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
  if [[ -s "$work/program.out" ]]; then tail -n 30 "$work/program.out"; fi
  exit 1
}
mkdir -p "$shots"
# Qt and the X libraries keep memory until exit; that is not what this checks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

(
  export XDG_RUNTIME_DIR="$work/tests-runtime" QT_QPA_PLATFORM=xcb
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export VESTREL_DIAGS_SCREENSHOT="$shots/disk_diagnostics.png" VESTREL_LOADED_SCREENSHOT="$shots/loaded_image.png"
  rm -f "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"
  "$tests" --gtest_filter='DiskDiagsTest.ScreenshotOfThePageAfterAScan:DiskToolsTest.ScreenshotOfTheSourceTreeWithALoadedImage'
  for shot in "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"; do
    [[ -s "$shot" ]] || { echo "FAIL: no screenshot $shot"; exit 1; }
    echo "kept $shot"
  done
)

# The program as scripts/run starts it on a machine without a readable disk:
# in the test-image mode on the sample disks, with a configuration of its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$here/../../scripts/make-sample-images" "$work/samples"
export DVTESTROOT="$work/samples"
# The user's own image, outside the sample disks: an MBR with a FAT
# partition that holds a file mdel removed.
bash "$here/../fixtures/diags_images.sh" "$work/mine" > /dev/null
image="$work/mine/diags.img"
gone="$(fls -o 2048 -r -p "$image" | sed -n 's/^r\/r \* [0-9]*:\t\(.*\)$/\1/p')"
[[ "$gone" == _one.bin ]] || fail "fls lists no deleted _one.bin in the image: $gone"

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
visible() { xdotool search --all --onlyvisible --pid "$pid" --name "$1" > /dev/null 2>&1; }

"$program" -constantflush > "$work/program.out" 2>&1 &
pid=$!
wait_for 60 visible "^vestrel data recovery" || fail "no main window"
main="$(xdotool search --all --onlyvisible --pid "$pid" --name "^vestrel data recovery" | head -n 1)"
log="$(find "$XDG_STATE_HOME" "$HOME" -name '*_log.txt' | head -n 1)"
[[ -n "$log" ]] || fail "the program wrote no log"
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true

# Welcome, medium (the hard disk is preselected), then the list of disks.
key ctrl+Right
key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardSelectVolume" || fail "the disk list did not open"
# File > Open image file: Alt+F opens the menu, Up from its top wraps to
# Exit and the next Up reaches the command above the separator.
key alt+f
key Up
key Up
key Return
wait_for 10 logged "TForm1.ActionLoadImageFileExecute" || fail "File > Open image file did not run"
wait_for 10 visible "^Choose image file" || fail "no file dialog"
sleep 1
xdotool type --delay 20 "$image"
key Return
wait_for 10 logged "image disk added: Image file (diags.img)" || fail "the image was not added"
wait_for 10 bash -c "grep 'selected disk:' '$log' | tail -n 1 | grep -q 'Image file (diags.img)'" ||
  fail "the loaded image is not the chosen disk"
shot loaded_image_road.png

# Without a window manager the closed dialog hands the focus back to no one.
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardScenario" || fail "the scenario page did not open"
# "Deleted files", the first of the chooser's row of large items on a disk.
click 134 190
wait_for 5 bash -c "grep 'ChooserScenarioSelChange tag=' '$log' | tail -n 1 | grep -q 'tag=1'" ||
  fail "\"Deleted files\" cannot be chosen"
key ctrl+Right
wait_for 10 logged "activepage=TabSheetWizardCheck" || fail "the check page did not open"
key ctrl+Right
wait_for 120 logged "activepage=TabSheetWizardRecover" || fail "the results did not open"
wait_for 60 visible "^Information" || fail "no message at the end of the scan"
sleep 0.5
# The message box's OK sits at its lower right corner.
box="$(xdotool search --all --onlyvisible --pid "$pid" --name "^Information" | head -n 1)"
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove --window "$box" $((WIDTH - 51)) $((HEIGHT - 22)) click 1
wait_for 10 bash -c "! xdotool search --all --onlyvisible --pid $pid --name '^Information' > /dev/null" ||
  fail "the message stays"
# The tree takes the keys after a click on "Deleted (1)"; the partition's
# folder below it holds what the scan found.
click 97 136
key Down
last_logged "TForm1.setCurrItem=" | grep -q "setCurrItem=DIAGS" || fail "the partition's folder of deleted files is not shown"
# Into the table: the first row, then the deleted file by its first letter.
click 600 550
key Down
xdotool type "_"
sleep 0.5
last_logged "TForm1.setCurrItem=" | grep -qi "setCurrItem=$gone" || fail "the deleted file is not in the table"
shot loaded_image_results.png
echo "disktools_x11: passed (screenshots in $shots)"
