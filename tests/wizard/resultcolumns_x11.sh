#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The results of a deleted-files scan of the sample FAT16 volume as a user
# meets them, walked with xdotool on the program in the test-image mode on
# the sample disks, at 800 x 600 and at 1280 x 1024, in English and in
# German: the main window fits the screen, and the table of the folder of
# deleted files is kept as a screenshot, in which its type, size, date, ID
# and file system columns read whole beside the folder tree (and the names
# too, on the larger screen): no text of theirs is shortened to "...".
# Usage: resultcolumns_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
each_language "$@"
if [[ -z "${X11WALK_SCREEN:-}" ]]; then
  for screen in 800x600 1280x1024; do
    X11WALK_SCREEN="$screen" bash "$0" "$@" || exit $?
  done
  exit 0
fi
on_display xdotool import xwininfo -- "$@"
make_scratch
as_new_user

language="$X11WALK_LANGUAGE"
screen_width="${X11WALK_SCREEN%x*}"
screen_height="${X11WALK_SCREEN#*x}"
start_on_sample_fat16 "$program" -lang "$language"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
choose_deleted_files 246 190
scan_to_results
show_deleted SAMPLE16
info="$(xwininfo -id "$main")"
x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
width="$(awk '/Width:/ {print $2}' <<< "$info")"
height="$(awk '/Height:/ {print $2}' <<< "$info")"
((x >= 0 && y >= 0 && x + width <= screen_width && y + height <= screen_height)) ||
  fail "the main window ${width}x$height at $x,$y is not whole on the $X11WALK_SCREEN screen"
name="resultcolumns_${X11WALK_SCREEN}_${language}.png"
shot_window_settled "$name" "$main"
kept "$shots/$name"
# The table's columns as the screenshot shows them: each holds its title
# and the folder's cells, and no text of the type, size, date, ID and file
# system columns is shortened to "..."; the names may be (their tips show
# them whole), but not on a screen with room for them.
read_columns() { python3 "$x11walk_root/tests/wizard/cut_cells.py" "$shots/$name"; }
columns="$(read_columns)" || fail "the table is not found in $name: $columns"
echo "$X11WALK_SCREEN $language: the columns' widths, texts and cut texts:" $columns
# The shipped settings show check boxes: the check column comes first.
(($(wc -l <<< "$columns") == 7)) || fail "the table shows not 7 columns in $name"
column=0
while read -r start texts cut; do
  column=$((column + 1))
  ((texts >= 2)) || fail "column $column (at $start) shows no cells in $name"
  if ((column != 2 || screen_width > 800)); then
    ((cut == 0)) || fail "$cut texts of column $column (at $start) are cut in $name"
  fi
done <<< "$columns"
# The tree dragged wider leaves the table some 390 pixels: there the cut
# texts are found, as they would be above.
xdotool mousemove --window "$main" 225 300 mousedown 1 mousemove --window "$main" $((width - 400)) 300 mouseup 1
name="resultcolumns_${X11WALK_SCREEN}_${language}_narrow.png"
shot_window_settled "$name" "$main"
kept "$shots/$name"
columns="$(read_columns)" || fail "the table is not found in $name: $columns"
echo "$X11WALK_SCREEN $language, the table narrowed:" $columns
(($(awk '{cut += $3} END {print cut + 0}' <<< "$columns") > 0)) || fail "no cut text is found in the narrowed table"
echo "resultcolumns_x11: $X11WALK_SCREEN $language passed (screenshots in $shots)"
