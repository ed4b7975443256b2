# SPDX-License-Identifier: GPL-3.0-or-later
# What the walks on a virtual X display share; each sources it after
# "set -euo pipefail", having set shots (the screenshot folder).
#
# on_display starts the calling script again under its own virtual display;
# make_scratch gives it a scratch folder that goes, with every program it
# launched, however the script ends, and starts a window manager on the
# display, as a user's desktop has one; as_new_user makes the program see a
# user's first start on the sample disks.

x11walk_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=""
pids=()
log=""
x11walk_failed=""
x11walk_stopped_at=""

# on_display tool... -- argument...: without one of the tools the walk is
# skipped; else the script runs again with its arguments on a free display
# of 1280 x 1024, or of X11WALK_SCREEN (WxH) where it is set (xvfb-run -a),
# and this copy ends with it. Walks that start
# side by side look for a free number from numbers of their own (by process
# id, above those the remote-assistance tests use): two servers started on
# one number at once could take it from each other, and the program then
# found no display.
on_display() {
  local tools=()
  while [[ "$1" != -- ]]; do
    tools+=("$1")
    shift
  done
  shift
  [[ -n "${X11WALK_DISPLAY:-}" ]] && return 0
  local tool
  for tool in xvfb-run openbox "${tools[@]}"; do
    if ! command -v "$tool" > /dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  X11WALK_DISPLAY=1 exec xvfb-run -a -n $((1000 + ($$ % 500) * 4)) -s "-screen 0 ${X11WALK_SCREEN:-1280x1024}x24" bash "$0" "$@"
}

# x11walk_cleanup [status]: a walk's own EXIT trap that does its part first
# passes the status it took (a "(exit ...)" there would end the trap under
# set -e before anything here ran).
# each_language argument...: the calling script runs again, once in English
# and once in German, with its walk's language in X11WALK_LANGUAGE (each
# copy on a display of its own), and this copy ends with them; a copy that
# fails ends the walk. in_language english german: the text of the walk's
# language, for the window titles it waits for.
each_language() {
  [[ -n "${X11WALK_LANGUAGE:-}" ]] && return 0
  local language
  for language in en de; do
    X11WALK_LANGUAGE="$language" bash "$0" "$@" || exit $?
  done
  exit 0
}
in_language() { if [[ "${X11WALK_LANGUAGE:-en}" == de ]]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }

x11walk_cleanup() {
  local status=$? pid
  if (($# > 0)); then status="$1"; fi
  # A command that failed outside fail ended the walk through set -e; the
  # line it stopped at and the program's state say why.
  if ((status != 0)) && [[ -z "$x11walk_failed" ]]; then
    echo "FAIL: stopped at line ${x11walk_stopped_at:-?} (status $status)"
    x11walk_show_state
  fi
  for pid in "${pids[@]}"; do
    if running "$pid"; then kill "$pid" 2> /dev/null || true; fi
  done
  detach_foreign_loop_devices
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}

# A user's machine has loop devices of its own programs; one of them may
# hold a file that has since been deleted. Each walk runs beside two such
# (where it may make loop devices: as root, with losetup), made before the
# program starts and gone when the walk ends, however it ends.
foreign_loops=()
attach_foreign_loop_devices() {
  [[ "$(id -u)" == 0 ]] && command -v losetup > /dev/null || return 0
  local name device
  mkdir -p "$work/foreign"
  for name in kept deleted; do
    truncate -s 8M "$work/foreign/$name.img"
    device="$(losetup -f --show "$work/foreign/$name.img" 2> /dev/null)" || continue
    foreign_loops+=("$device")
    echo "a foreign loop device: $device over $name.img"
  done
  rm -f "$work/foreign/deleted.img"
}
detach_foreign_loop_devices() {
  local device
  for device in "${foreign_loops[@]}"; do losetup -d "$device" 2> /dev/null || true; done
  foreign_loops=()
}

make_scratch() {
  work="$(mktemp -d)"
  trap x11walk_cleanup EXIT
  attach_foreign_loop_devices
  # errtrace: the trap sees a command that fails inside a helper, too.
  set -E
  trap 'x11walk_stopped_at="$LINENO: $BASH_COMMAND"' ERR
  mkdir -p "$shots" "$work/runtime"
  chmod 700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
  # Qt and the X libraries keep memory until exit; that is not what a walk checks.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  start_window_manager
}

# The window manager places, frames and focuses the windows as on a user's
# desktop: a dialog that opens takes the keys, and a closed one hands them
# back. Its settings are its own defaults, not the user's.
# On a loaded machine the new display may not take a client yet when the
# window manager first asks: it is started again then.
start_window_manager() {
  mkdir -p "$work/wm"
  for _ in 1 2 3 4 5; do
    launch openbox env XDG_CONFIG_HOME="$work/wm" openbox --sm-disable
    if wait_for 10 window_manager_runs; then return 0; fi
    stop "$launched"
    sleep 1
  done
  fail "the window manager did not start"
}
window_manager_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id'; }

# A home and settings of its own in the scratch folder, and the test-image
# mode on freshly made sample disks, as scripts/run starts the program.
as_new_user() {
  new_user_folders
  "$x11walk_root/scripts/make-sample-images" "$work/samples"
  export DVTESTROOT="$work/samples"
}
new_user_folders() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
}
# A new user's folders, as as_new_user makes them, on the machine's own
# disks, the mode the program starts in where they may be read: the list
# shows the machine's devices, other programs' loop devices among them. On
# the sample disks it shows the sample images only.
on_the_machines_disks() {
  new_user_folders
  unset DVTESTROOT
}

fail() {
  x11walk_failed=1
  echo "FAIL: $*"
  x11walk_show_state
  exit 1
}

# The log's last lines and what the programs printed, which tells a crash or
# a refused start.
x11walk_show_state() {
  local out
  if [[ -n "$log" && -f "$log" ]]; then
    # The walk's landmarks first: a step that went astray shows among them
    # even when the tail is all disk probing.
    echo "== pages, keys, choices and device events:"
    grep -E "activepage=|keypress:|selected disk:|setCurrItem=|DevicePlugInOutEvent|TimerUSBUpdateStopTimer|refreshdiskTreeSelVol$" "$log" |
      tail -n 25 || true
    echo "== the log's end:"
    tail -n 30 "$log"
  fi
  for out in "$work"/*.out; do
    [[ -s "$out" ]] || continue
    echo "== $(basename "$out" .out) printed:"
    tail -n 20 "$out"
  done
}

# launch name command...: started in the background, its output in
# $work/name.out, ended with the script; its process id in launched.
launch() {
  local name="$1"
  shift
  "$@" > "$work/$name.out" 2>&1 &
  launched=$!
  pids+=("$launched")
}

# running pid: whether the program launched with that id still runs. The id
# of one that ended is soon another process's on a busy machine, as ids wrap
# around, and a kill sent to it could end another test's display or program:
# only a child of this script that has not ended counts.
running() {
  local parent state
  read -r parent state < <(ps -o ppid=,stat= -p "$1" 2> /dev/null) || return 1
  [[ "$parent" == "$$" && "$state" != Z* ]]
}

# stop pid: ended, and waited for up to ten seconds.
stop() {
  running "$1" || return 0
  kill "$1" 2> /dev/null || true
  for _ in $(seq 1 100); do
    running "$1" || return 0
    sleep 0.1
  done
}

# The log the program writes under the user's folders; empty while none.
program_log() { find "$XDG_STATE_HOME" "$HOME" -name '*_log.txt' | head -n 1; }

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

# The shown windows of the process whose name matches. --all: a window must
# be the process's and have the name, not either.
windows_of() {  # pid name-pattern
  xdotool search --all --onlyvisible --pid "$1" --name "$2" 2> /dev/null
}

# Waits for windows of the process whose name matches; prints their ids.
wait_windows() {  # pid name-pattern seconds
  local ids
  for _ in $(seq 1 $(($3 * 10))); do
    ids="$(windows_of "$1" "$2" || true)"
    if [[ -n "$ids" ]]; then
      echo "$ids"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# As wait_windows, printing the first one only.
wait_window() {  # pid name-pattern seconds
  local ids
  ids="$(wait_windows "$@")" || return 1
  head -n 1 <<< "$ids"
}

# Waits until no window of the process has the name.
wait_no_window() {  # pid name-pattern seconds
  for _ in $(seq 1 $(($3 * 10))); do
    windows_of "$1" "$2" > /dev/null || return 0
    sleep 0.1
  done
  return 1
}

# answer_with_return window pid name-pattern seconds: Return to a message
# box (its default button) until no window of the process has the name. A
# loaded machine shows a box before it takes keys, so a Return that left it
# standing is given again, and only ever to the box.
answer_with_return() {
  local window="$1" pid="$2" pattern="$3" seconds="$4"
  for _ in $(seq 1 $(((seconds + 2) / 3))); do
    windows_of "$pid" "$pattern" > /dev/null || return 0
    xdotool windowactivate --sync "$window" 2> /dev/null || xdotool windowfocus --sync "$window" 2> /dev/null || true
    # Some xdotool builds refuse to send to a window without a window
    # manager; the key then goes to the focused window, the box.
    xdotool key --window "$window" Return 2> /dev/null || xdotool key Return 2> /dev/null || true
    wait_no_window "$pid" "$pattern" 3 && return 0
  done
  return 1
}

# has_keys window: the window has the keyboard's focus, so that a key sent
# now reaches it. A loaded machine shows a new window a while before the
# window manager hands it the keys; a key sent before went elsewhere.
has_keys() { [[ "$(xdotool getwindowfocus 2> /dev/null)" == "$1" ]]; }

# take_keys window: the window given the keyboard's focus, and waited for
# until it has it (ten seconds at most), so that the keys sent next reach
# it: the window manager hands a window that was just shown the keys once
# it has framed it, which a loaded machine does a while later. No wait
# longer than that: the keys go as soon as the window has them.
take_keys() {
  local window="$1"
  for _ in $(seq 1 10); do
    has_keys "$window" && return 0
    xdotool windowactivate "$window" > /dev/null 2>&1 || xdotool windowfocus "$window" > /dev/null 2>&1 || true
    wait_for 1 has_keys "$window" && return 0
  done
  return 1
}

# Without a window manager a request can hit a window that is still being
# mapped; such a call is tried again.
retry() {
  for _ in 1 2 3 4 5; do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  return 1
}

# picture path [WxH+X+Y]: the screen, or the part given, in the file.
picture() {
  if [[ -n "${2:-}" ]]; then
    retry import -window root -crop "$2" "$1"
    # The part keeps no offset on the screen, so that a picture's points are
    # the window's own.
    convert "$1" +repage "$1"
  else
    retry import -window root "$1"
  fi
}

# window_picture path window: the part of the screen the window covers.
# xwininfo, not xdotool: once the window manager has framed the window,
# xdotool's position counts the frame's offset twice.
window_picture() {
  local info x y width height
  info="$(retry xwininfo -id "$2")"
  x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
  y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
  width="$(awk '/Width:/ {print $2}' <<< "$info")"
  height="$(awk '/Height:/ {print $2}' <<< "$info")"
  picture "$1" "${width}x${height}+${x}+${y}"
}

# settled take path argument...: the picture "take path argument..." takes,
# once what it shows has been drawn: a window that was just shown, or a
# page the log names as opened, is painted a while later on a loaded
# machine. It is taken again until two in a row are the same (a blinking
# cursor never is: then the last one after ten seconds stands).
settled() {
  local take="$1" path="$2" previous="$work/settled_previous.png"
  shift 2
  "$take" "$path" "$@"
  for _ in $(seq 1 20); do
    cp "$path" "$previous"
    sleep 0.5
    "$take" "$path" "$@"
    [[ "$(compare -metric AE "$previous" "$path" null: 2>&1 || true)" == 0 ]] && return 0
  done
  return 0
}

# shot file [WxH+X+Y]: the screen, or the part given, kept in the screenshot
# folder; shot_window file window: the part the window covers.
shot() { picture "$shots/$1" "${2:-}"; }
shot_window() { window_picture "$shots/$1" "$2"; }
# shot_settled file, shot_window_settled file window: as shot and
# shot_window, once the screen or the window has been drawn.
shot_settled() { settled picture "$shots/$1"; }
shot_window_settled() { settled window_picture "$shots/$1" "$2"; }

# painted window: the window has drawn what it shows now, as a settled
# picture of it finds, so that a click lands on what it shows.
painted() { settled window_picture "$work/painted.png" "$1"; }

# The screenshots a test program took must be there and hold something.
kept() {  # path...
  local path
  for path in "$@"; do
    [[ -s "$path" ]] || fail "no screenshot $path"
    echo "kept $path"
  done
}

logged() { grep -q -- "$1" "$log"; }
# The last line of the log that holds the text.
last_logged() { grep -- "$1" "$log" | tail -n 1; }
# last_logged_has [-i] first second: whether the last line of the log that
# holds the first text holds the second (-i: in any case).
last_logged_has() {
  local options=(-q)
  if [[ "$1" == -i ]]; then
    options+=(-i)
    shift
  fi
  last_logged "$1" | grep "${options[@]}" -- "$2"
}
# How many lines of the log hold the text.
count_logged() { grep -c -- "$1" "$log" || true; }
# Whether more lines than the count given hold the text.
logged_more_than() { (($(count_logged "$1") > $2)); }
# key_logged text key...: the key, then a wait of up to ten seconds for one
# more line that holds the text, as a loaded machine may take a while to act.
key_logged() {
  local text="$1" before
  shift
  before="$(count_logged "$text")"
  key "$@"
  wait_for 10 logged_more_than "$text" "$before" || true
}
# A click at x y inside the main window, or a key, each given time to act.
click() {
  xdotool mousemove --window "$main" "$1" "$2" click 1
  sleep 0.5
}
key() {
  xdotool key "$@"
  sleep 0.5
}

# How many times a page key is given before a walk gives up: the wizard
# holds its pages while devices come and go, and other programs beside a
# walk (tests that make loop devices among them) may keep the devices
# coming for a minute.
page_key_tries=12

# continue_to page: Continue (Ctrl+Right) until the log shows the wizard
# page opened. A key that a loaded machine lost is given again, and none is
# given once the page is there, so a slow answer does not skip a page.
continue_to() {
  local page="activepage=$1"
  for _ in $(seq 1 "$page_key_tries"); do
    if last_logged_has "activepage=" "$page"; then return 0; fi
    key_logged "activepage=" ctrl+Right
  done
  last_logged_has "activepage=" "$page"
}

# devices_settled: no device event is waited for, so the buttons are the
# page's own again (the wait after an event ends with a log line).
devices_settled() {
  local last
  last="$(grep -E "TForm1.DevicePlugInOutEvent|TForm1.TimerUSBUpdateStopTimer" "$log" | tail -n 1)"
  [[ -z "$last" || "$last" == *TimerUSBUpdateStopTimer* ]]
}
# settle_devices: waits until the devices settled, for a minute at most, as
# other programs may keep them coming; a step that gives a key once, to see
# that the first one counts, waits for this first.
settle_devices() { wait_for 60 devices_settled || fail "the devices did not settle in a minute"; }

# open_image_file path: File > Open image file, the path typed into the file
# dialog. Alt+F opens the menu, Up from its top wraps to Exit and the next
# Up reaches the command above the separator.
open_image_file() {
  local before dialog
  before="$(count_logged "TForm1.ActionLoadImageFileExecute")"
  xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
  key alt+f
  key Up
  key Up
  key Return
  wait_for 10 logged_more_than "TForm1.ActionLoadImageFileExecute" "$before" || fail "File > Open image file did not run"
  dialog="$(wait_window "$pid" "^Choose image file" 10)" || fail "no file dialog"
  wait_for 10 has_keys "$dialog" || fail "the file dialog does not take the keys"
  xdotool type --delay 20 "$1"
  key Return
  wait_no_window "$pid" "^Choose image file" 10 || fail "the file dialog stays"
}

# back_to page: Back (Ctrl+Left) until the log shows the page opened, as
# continue_to goes forward.
back_to() {
  for _ in $(seq 1 "$page_key_tries"); do
    if last_logged_has "activepage=" "activepage=$1"; then return 0; fi
    key_logged "activepage=" ctrl+Left
  done
  last_logged_has "activepage=" "activepage=$1"
}

# start_program command...: launched, with its main window (main) shown and
# focused and its log (log) written; its process id in pid.
start_program() {
  launch program "$@"
  pid=$launched
  main="$(wait_window "$pid" "^vestrel data recovery" 60)" || fail "no main window"
  log="$(program_log)"
  [[ -n "$log" ]] || fail "the program wrote no log"
  xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
}

# choose_disk image what: Continue past the welcome page and the medium
# chooser (the hard disk is preselected) to the list of disks, where a
# click gives it the keys, Home chooses the first row and Down walks the
# rows until the one of that name is chosen. The machine may list any
# number of disks before it. Each key waits for the line that names the
# disk it chose, which comes last as the list takes a row: a check before
# it would read the row before. The walk ends at the list's last row,
# where Down chooses nothing new (twice, as a loaded machine may lose a
# key), or after more rows than any list holds.
choose_disk() {
  local row before stuck=0
  continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
  click 500 500
  key_logged "selected disk:" Home
  for row in $(seq 1 500); do
    if last_logged_has "selected disk:" "$1"; then return 0; fi
    before="$(count_logged "selected disk:")"
    key_logged "selected disk:" Down
    if logged_more_than "selected disk:" "$before"; then
      stuck=0
    else
      stuck=$((stuck + 1))
      ((stuck < 2)) || break
    fi
  done
  fail "$2 cannot be chosen: not in the list after $row rows"
}

# screenshot_tests filter shot...: the tests of the test program (tests)
# that the filter names, on the display; each screenshot they write (to the
# places the caller's variables give) is removed before and kept after.
screenshot_tests() {
  local filter="$1"
  shift
  rm -f "$@"
  QT_QPA_PLATFORM=xcb "$tests" --gtest_filter="$filter"
  kept "$@"
}

# start_on_sample_fat16 program argument...: started with -constantflush
# on the sample disks as_new_user made, and the sample FAT16 volume chosen
# in the list; its image in volume.
start_on_sample_fat16() {
  volume="$work/samples/images/sample_fat16.img"
  start_program "$@" -constantflush
  choose_disk sample_fat16.img "the sample FAT16 volume"
}

# click_tool_button n shot: the main window, once settled, kept as shot, and
# the n-th button its tool bar shows there clicked; the button's place stays
# in x and y for a click again.
click_tool_button() {
  shot_window_settled "$2" "$main"
  at="$(python3 "$x11walk_root/tests/wizard/toolbutton_at.py" "$shots/$2" "$1")" || fail "no tool buttons: $at"
  read -r x y <<< "$at"
  click "$x" "$y"
}

# choose_deleted_files x y: on the scenario page, "Deleted files" at x y of
# the chooser's row of large items.
choose_deleted_files() {
  click "$1" "$2"
  wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=1" ||
    fail "\"Deleted files\" cannot be chosen"
}

# scan_to_results: on past the check page through the scan to the results,
# the message at the scan's end closed by its OK (at its lower right corner).
scan_to_results() {
  local WINDOW X Y WIDTH HEIGHT SCREEN box
  continue_to TabSheetWizardCheck || fail "the check page did not open"
  key ctrl+Right
  wait_for 120 logged "activepage=TabSheetWizardRecover" || fail "the results did not open"
  box="$(wait_window "$pid" "^Information" 60)" || fail "no message at the end of the scan"
  # Placed and framed, as it has the keys: then its OK is where it is clicked.
  take_keys "$box" || fail "the message at the end of the scan does not take the keys"
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove --window "$box" $((WIDTH - 51)) $((HEIGHT - 22)) click 1
  wait_no_window "$pid" "^Information" 10 || fail "the message stays"
}

# show_deleted name: the tree takes the keys after a click on "Deleted (n)",
# and the folder below it, of the volume the scan found them on, is name.
# Then the table's first row has the keys, for typing a file's first letter:
# a click below its rows (218 pixels above the window's lower edge, inside
# the table on a screen of 800 x 600 too) gives it the keys.
show_deleted() {
  local height
  click 97 136
  key Down
  wait_for 10 last_logged_has "TForm1.setCurrItem=" "setCurrItem=$1" || fail "the folder of deleted files $1 is not shown"
  height="$(retry xwininfo -id "$main" | awk '/Height:/ {print $2}')"
  click 600 $((height - 218))
  key_logged "TForm1.setCurrItem=" Down
}

# centred_over_main window: the window stands over the main window's centre
# (within the difference of their frames), as every tool window opens.
centred_over_main() { centred_over "$1" "$main"; }

# centred_over window other: the window stands over the other's centre
# (within the difference of their frames).
centred_over() {
  local info x y width height main_x main_y main_width main_height
  info="$(xwininfo -id "$1")"
  x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
  y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
  width="$(awk '/Width:/ {print $2}' <<< "$info")"
  height="$(awk '/Height:/ {print $2}' <<< "$info")"
  info="$(xwininfo -id "$2")"
  main_x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
  main_y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
  main_width="$(awk '/Width:/ {print $2}' <<< "$info")"
  main_height="$(awk '/Height:/ {print $2}' <<< "$info")"
  local dx=$(((x + width / 2) - (main_x + main_width / 2)))
  local dy=$(((y + height / 2) - (main_y + main_height / 2)))
  if ((dx < -24 || dx > 24 || dy < -24 || dy > 24)); then
    echo "at $x,$y ${width}x$height over the window at $main_x,$main_y ${main_width}x$main_height"
    return 1
  fi
}
