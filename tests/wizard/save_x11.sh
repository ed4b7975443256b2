#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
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

source "$here/../support/x11walk.sh"
on_display xdotool import convert python3 fls icat -- "$@"
make_scratch
as_new_user

# Welcome, medium (the hard disk is preselected), then the list of disks.
start_on_sample_fat16 "$program"

continue_to TabSheetWizardScenario || fail "the scenario page did not open"
# "Deleted files", the second of the chooser's row of large items.
choose_deleted_files 246 190
shot_window save_road_chooser.png "$main"
scan_to_results
# The volume's folder of what the scan found, then the name mdel left
# ("_ETTER.TXT") in the table by its first letter, and Space ticks its check box.
show_deleted SAMPLE16
xdotool type "_"
wait_for 10 last_logged_has "TForm1.setCurrItem=" "_ETTER.TXT" || fail "the deleted file is not in the table"
key space

# Save on the tool bar: the fourth button the results page shows (options,
# disk list, help, save), found in the main window's screenshot.
click_tool_button 4 save_road_results.png
wait_for 30 logged "TForm1.GetCheckedItemList: items checked: 1" || fail "Save did not take the checked file"
dialog="$(wait_window "$pid" "^Choose the destination" 30)" || fail "no save dialog"
wait_for 10 has_keys "$dialog" || fail "the save dialog does not take the keys"
shot save_road_destination.png
mkdir -p "$work/saved"
xdotool type --delay 20 "$work/saved/LETTER.TXT"
key Return
wait_for 30 test -s "$work/saved/LETTER.TXT" || fail "nothing was saved"
box="$(wait_window "$pid" "^Information" 30)" || fail "no message at the end of the save"
answer_with_return "$box" "$pid" "^Information" 10 || fail "the message at the end of the save stays"

inode="$(fls -f fat -r -p -d "$volume" | sed -n 's/^r\/r \* \([0-9]*\):\t_ETTER\.TXT$/\1/p')"
[[ -n "$inode" ]] || fail "fls lists no deleted _ETTER.TXT"
icat -f fat "$volume" "$inode" | cmp - "$work/saved/LETTER.TXT" || fail "the saved file differs from icat's"
[[ "$(ls "$work/saved")" == "LETTER.TXT" ]] || fail "more than the checked file was saved: $(ls "$work/saved")"
# Save again, a folder typed for the name: the file goes into it under the
# name the dialog offered (the one the first save gave it).
click "$x" "$y"
dialog="$(wait_window "$pid" "^Choose the destination" 30)" || fail "no save dialog the second time"
wait_for 10 has_keys "$dialog" || fail "the save dialog does not take the keys the second time"
mkdir -p "$work/saved2"
xdotool type --delay 20 "$work/saved2"
sleep 0.5
shot save_road_folder_typed.png
key Return
wait_for 30 test -s "$work/saved2/LETTER.TXT" || fail "a folder typed for the name saved nothing: $(ls "$work/saved2")"
box="$(wait_window "$pid" "^Information" 30)" || fail "no message at the end of the second save"
answer_with_return "$box" "$pid" "^Information" 10 || fail "the message at the end of the second save stays"
icat -f fat "$volume" "$inode" | cmp - "$work/saved2/LETTER.TXT" || fail "the file saved into the folder differs from icat's"
echo "save_x11: passed (screenshots in $shots)"
