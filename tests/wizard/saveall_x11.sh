#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who gets a whole stick back, walked with xdotool on the
# program in the test-image mode, on a virtual X display: beside the sample
# disks lies a FAT16 stick made by tests/wizard/rescue_image.sh (45 files in
# DOCS, DOCS/OLD, PICS and MUSIC, 16 of them deleted by mdel). A deleted-files
# scan of it, the top of the results ticked by Space, Save on the tool bar,
# a folder typed into the folder chooser: every file fls lists must be saved
# with icat's bytes, and nothing else. Then Enter on a folder row whose tree
# node was never opened opens it; Ctrl+A there selects every row and a click
# on one row leaves it alone selected. The screenshots of the ticked results,
# the folder chooser, the opened folder and its two selections are kept.
# Usage: saveall_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import convert python3 fls icat mkfs.fat mcopy -- "$@"
make_scratch

# The table's rows that the screenshot shows highlighted, by a point of the
# name column to the right of the names (15 rows from y 195, 30 apart).
highlighted_rows() {
  local row colour rows=()
  for row in $(seq 0 14); do
    colour="$(convert "$shots/$1" -format "%[pixel:p{480,$((195 + 30 * row))}]" info:)"
    [[ "$colour" == white || "$colour" == "srgb(255,255,255)" ]] || rows+=("$((row + 1))")
  done
  echo "${rows[*]}"
}
# shows_rows file rows: a screenshot of the main window, taken again until
# the window has repainted after the key, highlights those rows. The log
# line comes when the command ran, not when the screen shows its result.
shows_rows() {
  shot_window "$1" "$main"
  [[ "$(highlighted_rows "$1")" == "$2" ]]
}
as_new_user
stick="$work/samples/images/rescue.img"
bash "$here/rescue_image.sh" "$stick"

start_program "$program" -constantflush
choose_disk rescue.img "the stick made by mkfs.fat"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
choose_deleted_files 246 190
scan_to_results

# The top of the results, "Deleted (n)", takes the keys by a click; Space
# ticks it. Down shows the volume's folder, whose rows show the tick.
click 97 136
wait_for 10 last_logged_has "TForm1.setCurrItem=" "setCurrItem=Deleted" || fail "the top of the results is not chosen"
# The table is made anew on the way, so the current item is nil a moment
# before it is the folder: the wait is for the folder itself.
key space
key Down
wait_for 10 last_logged_has "TForm1.setCurrItem=" "setCurrItem=RESCUE" || fail "the volume's folder is not shown"

# Save on the tool bar: the fourth button the results page shows.
click_tool_button 4 saveall_ticked.png
wait_for 30 logged "TForm1.GetCheckedItemList: items checked: 1" || fail "Save did not take the ticked top"
dialog="$(wait_window "$pid" "^Choose the destination" 30)" || fail "no folder chooser"
wait_for 10 has_keys "$dialog" || fail "the folder chooser does not take the keys"
mkdir -p "$work/saved"
key ctrl+a
xdotool type --delay 20 "$work/saved"
sleep 0.5
shot_window saveall_destination.png "$dialog"
key Return
box="$(wait_window "$pid" "^Information" 60)" || fail "no message at the end of the save"
answer_with_return "$box" "$pid" "^Information" 10 || fail "the message stays"

listed=0
while IFS=$'\t' read -r entry path; do
  [[ "$entry" =~ ^r/r\ (\*\ )?([0-9]+):$ ]] || continue
  [[ "$path" == \$* || "$path" == *"(Volume Label Entry)"* ]] && continue
  listed=$((listed + 1))
  [[ -f "$work/saved/RESCUE/$path" ]] || fail "not saved: $path"
  icat -f fat "$stick" "${BASH_REMATCH[2]}" | cmp -s - "$work/saved/RESCUE/$path" || fail "differs from icat's: $path"
done < <(fls -f fat -r -p "$stick")
((listed == 45)) || fail "fls lists $listed files, not 45"
saved="$(find "$work/saved" -type f | wc -l)"
((saved == listed)) || fail "$saved files saved for the $listed fls lists"

# The table takes the keys; the first row is DOCS, whose tree node was
# never opened, and Enter opens it.
click 600 550
key Down
wait_for 10 last_logged_has "TForm1.setCurrItem=" "setCurrItem=DOCS" || fail "the DOCS row is not chosen"
key Return
wait_for 10 last_logged_has "table model row count" "count: 15" || fail "Enter did not open DOCS"
shot_window saveall_opened.png "$main"

key_logged "TForm1.ActionSelectAllExecute" ctrl+a
logged "TForm1.ActionSelectAllExecute" || fail "Ctrl+A did not reach Select all"
wait_for 10 shows_rows saveall_selectall.png "$(seq -s ' ' 1 15)" ||
  fail "Ctrl+A highlights the rows $(highlighted_rows saveall_selectall.png), not all 15"
click 480 285
wait_for 10 last_logged_has "TForm1.setCurrItem=" "setCurrItem=D04.DAT" || fail "the click did not choose D04.DAT"
wait_for 10 shows_rows saveall_onerow.png 4 ||
  fail "after the click the rows $(highlighted_rows saveall_onerow.png) are highlighted, not the fourth alone"
echo "saveall_x11: passed, $saved files (screenshots in $shots)"
