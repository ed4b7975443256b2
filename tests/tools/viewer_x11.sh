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

source "$here/../support/x11walk.sh"
on_display xdotool import xxd -- "$@"
make_scratch
as_new_user
volume="$work/samples/images/sample_fat16.img"

start_program "$program" -constantflush
# Welcome, medium (the hard disk is preselected), then the list of disks.
choose_disk sample_fat16.img "the sample FAT16 volume"

# The list's pop-up menu by its key; View disk is its last item.
key Menu
key Up
key Return
wait_for 10 logged "TFormDiskViewer.ShowDisk: " || fail "the viewer did not open"
viewer="$(wait_window "$pid" "^Disk viewer" 10)" || fail "no viewer window"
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
shot_window viewer_boot_sector.png "$viewer"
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
