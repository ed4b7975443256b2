#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The RAID dialog on small screens in both languages, walked with xdotool on
# the program in the test-image mode on the sample disks: on screens of
# 800 x 600 and 1024 x 768, in English and in German, the RAID medium
# (chosen by keys), the RAID button of the list's tool bar, two members
# (striped by the fixtures' script from a FAT volume of its six text files
# made by mkfs.fat and mcopy, loaded with File > Open image file) and a probe. The dialog must lie
# whole on the screen, OK and Cancel with it, and the layout used must rank
# first among the probed layouts. Each screenshot is kept.
# Usage: raidwindow_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

# Each screen and language on a display of its own.
if [[ -z "${RAIDWINDOW_LANGUAGE:-}" ]]; then
  for screen in 800x600 1024x768; do
    for language in en de; do
      status=0
      X11WALK_SCREEN="$screen" RAIDWINDOW_LANGUAGE="$language" bash "$0" "$@" || status=$?
      ((status == 0)) || exit "$status"
    done
  done
  exit 0
fi

source "$here/../support/x11walk.sh"
on_display xdotool import convert python3 mkfs.fat mcopy -- "$@"
make_scratch
as_new_user
mkdir -p "$work/mine"
mkdir -p "$work/mine/files"
python3 "$here/../fixtures/raid_sets.py" sparsefiles "$work/mine/files"
mkfs.fat -C -n WALKRAID "$work/mine/volume.img" 16384 > /dev/null
mcopy -i "$work/mine/volume.img" "$work/mine/files"/* ::/
python3 - "$here/../fixtures" "$work/mine" << 'PYTHON'
import sys
sys.path.insert(0, sys.argv[1])
import raid_sets
with open(sys.argv[2] + '/volume.img', 'rb') as f:
    raid_sets.write_set(f.read(), sys.argv[2], 'member', 'RAID0', 2, 128, 'none', 0)
PYTHON
case="${X11WALK_SCREEN}_${RAIDWINDOW_LANGUAGE}"
screen_width="${X11WALK_SCREEN%x*}"
screen_height="${X11WALK_SCREEN#*x}"

start_program "$program" -constantflush -lang "$RAIDWINDOW_LANGUAGE"
continue_to TabSheetWizardChooseMediaType || fail "$case: the medium page did not open"
# The media from "Hard drive" on: the fifth is the RAID medium.
for _ in 1 2 3 4; do key Right; done
wait_for 5 last_logged_has "ChooseMediaTypeChange tag=" "tag=4" || fail "$case: the RAID medium cannot be chosen by keys"
continue_to TabSheetWizardSelectVolume || fail "$case: the disk list did not open"
# File > Open image file, in the language shown: the menu's key and the
# file dialog's title are the language's own.
if [[ "$RAIDWINDOW_LANGUAGE" == de ]]; then file_menu=alt+d file_title="^Abbilddatei w"; else file_menu=alt+f file_title="^Choose image file"; fi
# A loaded machine may lose a key of the menu's: it is walked again. The
# dialog's window in dialog.
open_file_dialog() {
  for _ in 1 2 3; do
    take_keys "$main" || true
    key Escape
    key "$file_menu"
    key Up
    key Up
    key Return
    if dialog="$(wait_window "$pid" "$file_title" 10)"; then return 0; fi
  done
  shot "raidwindow_${case}_nodialog.png"
  fail "$case: no file dialog"
}
for slot in 0 1; do
  open_file_dialog
  take_keys "$dialog" || fail "$case: the file dialog does not take the keys"
  xdotool type --delay 20 "$work/mine/member_$slot.img"
  key Return
  # A Return the path's completion list took is given again.
  wait_no_window "$pid" "$file_title" 3 || key Return
  wait_no_window "$pid" "$file_title" 10 || fail "$case: the file dialog stays"
  wait_for 10 logged "image disk added: Image file (member_$slot.img)" || fail "$case: member_$slot.img was not added"
done
shot_window_settled "raidwindow_${case}_volumes.png" "$main"
at="$(python3 "$here/toolbutton_at.py" "$shots/raidwindow_${case}_volumes.png" 4)" || fail "$case: no tool buttons: $at"
read -r x y <<< "$at"
click "$x" "$y"
raid="$(wait_window "$pid" "^(Reassemble RAID|RAID wiederherstellen)" 20)" || fail "$case: no RAID dialog"
take_keys "$raid" || fail "$case: the RAID dialog does not take the keys"
# The product, the member count, then each member's row: the loaded
# images are the rows' last two disks. Past the second member's start
# sector, the order, the stripe size and the parity: Start probing.
# choose_member row image: Down in the row's list until the image is chosen.
choose_member() {
  for _ in $(seq 1 40); do
    key_logged "UpdateRAIDParams: member $1" Down
    if last_logged_has "UpdateRAIDParams: member $1" "$2"; then return 0; fi
  done
  fail "$case: $2 cannot be chosen as member $1: $(last_logged "UpdateRAIDParams: member $1")"
}
key Tab
key Tab
choose_member 1 member_0.img
key Tab
key Tab
choose_member 2 member_1.img
for _ in 1 2 3 4 5 6; do key Tab; done
key space
wait_for 10 logged "TRAIDForm.ButtonStartScanClick" || { shot_window "raidwindow_${case}_nostart.png" "$raid"; fail "$case: Start probing was not pressed"; }
wait_for 120 logged "TRAIDForm.probeEnded" || fail "$case: the probe did not end"
shot_window_settled "raidwindow_${case}.png" "$raid"
grep -q "TRAIDForm.probeEnded: [1-9]" "$log" || fail "$case: no layout was listed: $(last_logged "TRAIDForm.probeEnded")"
# The layout the members were striped with ranks first.
last_logged_has "TRAIDForm.probeEnded: the best" "order 1-2, first sector 0, stripe 128, none" ||
  fail "$case: the best layout is not the one used: $(last_logged "TRAIDForm.probeEnded: the best")"

# Whole on the screen, frame and all.
info="$(xwininfo -id "$raid")"
x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
width="$(awk '/Width:/ {print $2}' <<< "$info")"
height="$(awk '/Height:/ {print $2}' <<< "$info")"
echo "raidwindow_x11: $case: the dialog is ${width}x${height} at $x,$y"
((x >= 0 && y >= 0 && x + width <= screen_width && y + height <= screen_height)) ||
  fail "$case: the dialog (${width}x${height} at $x,$y) reaches past the screen"
key Escape
wait_no_window "$pid" "^(Reassemble RAID|RAID wiederherstellen)" 10 || fail "$case: Escape does not close the RAID dialog"
kept "$shots/raidwindow_${case}.png"
echo "raidwindow_x11: $case passed"
