#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program on a virtual 1280 x 1024 X display, in the test-image mode on
# the sample disks: the window is found by its caption at 1024 x 768, the
# welcome page, the medium chooser and the disk list are kept as screenshots
# (the last shows the header gradient), the log names no missing picture, and
# a second copy shows its error once, ends when Return is pressed, and leaves
# the first copy and its log alone. The disk list names each volume by its
# label and file system, as blkid reads them. File > Exit ends the first
# copy; a copy started with -nologfile then writes no log file (its log
# lines go to the terminal with -console), and takes keys to the disk list.
# Usage: program_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xwininfo xdotool import convert -- "$@"
make_scratch
as_new_user

launch first "$program" -constantflush
first=$launched
main="$(wait_window "$first" "^vestrel data recovery" 60)" || fail "no main window"
geometry="$(retry xwininfo -id "$main")"
width="$(awk '/Width:/ {print $2}' <<< "$geometry")"
height="$(awk '/Height:/ {print $2}' <<< "$geometry")"
[[ "$width" == 1024 && "$height" == 768 ]] || fail "window is ${width}x${height}, not 1024x768"
# The caption carries the version the program gives on its command line.
version="$("$program" --version)"
grep -qF "vestrel data recovery (${version#vestrel })" <<< "$geometry" || fail "caption: $(grep 'xwininfo' <<< "$geometry")"

log="$(program_log)"
[[ -n "$log" ]] || fail "the first copy wrote no log"
grep -q "activepage=TabSheetWizardWelcome" "$log" || fail "the window did not open on the welcome page"

# The welcome page, then Continue twice (Ctrl+Right): the medium chooser,
# then the list of disks; each is kept as a screenshot once the log shows
# the page opened (a key that a loaded machine lost is given again).
sleep 1
shot vestrel_welcome.png
for step in "vestrel_medium TabSheetWizardChooseMediaType" "vestrel_main TabSheetWizardSelectVolume"; do
  read -r shot_name page <<< "$step"
  xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
  continue_to "$page" || fail "Continue did not open $page"
  sleep 1
  [[ "$shot_name" == vestrel_main ]] && sleep 2
  shot "$shot_name.png"
done
grep -q "sample_fat16.img" "$log" || fail "the sample disks are not listed"
# The list holds the sample images only, though the machine has devices
# (its disk, and other programs' loop devices where the walk could make
# them): Home chooses the first row, Down each next one to the last.
click 500 500
key_logged "selected disk:" Home
rows=1
while ((rows < 100)); do
  before="$(count_logged "selected disk:")"
  key_logged "selected disk:" Down
  logged_more_than "selected disk:" "$before" || break
  rows=$((rows + 1))
done
chosen="$(grep "selected disk:" "$log" | sed 's/.*selected disk: *//' | sort -u)"
echo "program_x11: $rows rows: $(tr '\n' ';' <<< "$chosen")"
grep -q "sample_disk.img" <<< "$chosen" || fail "the rows were not walked: $chosen"
# A sample image's row, or one of its partitions'.
foreign="$(grep -Ev '^Image file \(sample_|^Part[0-9]+ \(' <<< "$chosen" || true)"
[[ -z "$foreign" ]] || fail "the sample disks' list shows a device of the machine: $foreign"
# The rows name the volumes by the labels and FAT types that blkid reads.
images="$DVTESTROOT/images"
for volume in "sample_fat16.img 0" "sample_disk.img $((2048 * 512))"; do
  read -r file offset <<< "$volume"
  label="$(blkid -p -O "$offset" -s LABEL -o value "$images/$file")"
  version="$(blkid -p -O "$offset" -s VERSION -o value "$images/$file")"
  [[ -n "$label" && -n "$version" ]] || fail "blkid reads no volume in $file at $offset"
  grep -qF "holds \"$label ($version)\"" "$log" ||
    fail "the disk list does not name $file's volume $label ($version): $(grep volumeFactsOf "$log" | head -n 5)"
done
# Every picture of these pages ships beside the program.
if grep -q "does not exist" "$log"; then fail "pictures are missing: $(grep "does not exist" "$log" | head -n 3)"; fi
# The header's gradient runs from RGB 251,251,240 down to 221,221,211: its
# shades of warm grey, red equal to green and blue about 10 below, must be
# there in many steps, near both ends. A loaded machine may paint the page
# the log already names a while later: the screen is taken again until then.
gradient_shades() {
  convert "$shots/vestrel_main.png" -format %c histogram:info:- |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p' |
    awk '$1 == $2 && $1 >= 219 && $1 <= 251 && $1 - $3 >= 8 && $1 - $3 <= 12 {print $1}' | sort -n
}
for _ in $(seq 1 20); do
  shades="$(gradient_shades)"
  [[ "$(wc -l <<< "$shades")" -ge 8 ]] && break
  sleep 1
  shot vestrel_main.png
done
[[ "$(wc -l <<< "$shades")" -ge 8 ]] || fail "no header gradient in the screenshot: $(echo $shades)"
[[ "$(head -n 1 <<< "$shades")" -le 224 && "$(tail -n 1 <<< "$shades")" -ge 248 ]] ||
  fail "the header gradient does not span its colours: $(echo $shades)"
head -n 5 "$log" > "$work/log_head"
started="$(grep -c "logger started" "$log")"

launch second "$program"
second=$launched
dialog="$(wait_windows "$second" "^Error" 60)" || fail "the second copy showed no error"
[[ "$(wc -l <<< "$dialog")" == 1 ]] || fail "the error shows more than once"
shot vestrel_second_copy.png
answer_with_return "$dialog" "$second" "^Error" 30 || fail "the error of the second copy stays"
for _ in $(seq 1 100); do
  running "$second" || break
  sleep 0.1
done
if running "$second"; then fail "the second copy did not end"; fi
wait "$second" || fail "the second copy ended with an error: $(cat "$work/second.out")"

running "$first" || fail "the first copy ended"
head -n 5 "$log" | cmp -s - "$work/log_head" || fail "the first copy's log was rewritten"
[[ "$(grep -c "logger started" "$log")" == "$started" ]] || fail "the second copy wrote into the first copy's log"

# exit_by_menu pid: File > Exit (Alt+F, Up from the menu's top wraps to
# Exit), given again where a loaded machine lost a key; the copy ends well.
ended() { ! running "$1"; }
exit_by_menu() {
  for _ in 1 2 3; do
    xdotool windowactivate --sync "$main" > /dev/null 2>&1 || xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
    key alt+f
    key Up
    key Return
    wait_for 10 ended "$1" && break
  done
  if running "$1"; then fail "File > Exit leaves the program running"; fi
  wait "$1" || fail "the program ended with an error after File > Exit"
}
exit_by_menu "$first"

# A copy started with -nologfile writes no log file; with -console its log
# lines go to the terminal (here its output, which the walk reads as its
# log), and the window takes keys as usual.
logs_before="$(find "$work" -name '*_log.txt' | sort)"
log_sum="$(md5sum < "$log")"
launch nolog "$program" -nologfile -console
pid=$launched
main="$(wait_window "$pid" "^vestrel data recovery" 60)" || fail "no main window with -nologfile"
log="$work/nolog.out"
wait_for 20 logged "activepage=TabSheetWizardWelcome" || fail "with -nologfile and -console the terminal shows no log"
choose_disk sample_fat16.img "the sample FAT16 volume"
shot vestrel_nologfile.png
exit_by_menu "$pid"
logs_after="$(find "$work" -name '*_log.txt' | sort)"
[[ "$logs_after" == "$logs_before" ]] || fail "with -nologfile a log file was written: $logs_after"
[[ "$(md5sum < "$(program_log)")" == "$log_sum" ]] || fail "with -nologfile the log of the last copy was rewritten"
echo "program_x11: passed (screenshots in $shots)"
