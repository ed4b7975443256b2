#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who stops a long scan, walked with xdotool on the program
# in the test-image mode, on a virtual X display: a deleted-files scan of a
# large FAT32 image (made here, beside the sample disks, so that the scan
# runs long enough to be paused), Pause, Cancel while paused, and the message
# at the end, which must say that the scan was cancelled and give the counts.
# The dialog's last counts and the message's must be those of the image as
# fls lists it; paused, the dialog reads "Paused" and shows no speed. The
# screenshots of the running and the paused dialog and of the message are
# kept.
# Usage: progress_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import mkfs.fat mcopy mmd mdel fls -- "$@"
make_scratch
as_new_user

# 64 GiB, sparse: the scan reads it long enough to be paused. It passes
# free space at 2 GB/s and more, so 8 GiB were over before the Pause.
image="$work/samples/images/large_fat32.img"
mkfs.fat --invariant -C -F 32 -n LARGE32 "$image" $((64 * 1024 * 1024)) > /dev/null
printf 'kept\n' > "$work/kept.txt"
printf 'gone\n' > "$work/gone.txt"
mmd -i "$image" ::/Photos ::/Photos/2024
mcopy -i "$image" "$work/kept.txt" ::/Photos/2024/kept.txt
mcopy -i "$image" "$work/kept.txt" ::/notes.txt
mcopy -i "$image" "$work/gone.txt" ::/Photos/gone.txt
mdel -i "$image" ::/Photos/gone.txt
files="$(fls -f fat -r "$image" | grep -v 'Volume Label Entry' | grep -c 'r/r ')"
deleted="$(fls -f fat -r "$image" | grep -c 'r/r \* ')"
folders="$(fls -f fat -r "$image" | grep -c 'd/d ')"

start_program "$program" -constantflush
# Opened by its path: the disk list's rows depend on the machine's devices.
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
open_image_file "$image"
wait_for 20 last_logged_has "selected disk:" large_fat32 ||
  fail "the large FAT32 image is not chosen: $(last_logged "selected disk:")"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
choose_deleted_files 246 190
continue_to TabSheetWizardCheck || fail "the check page did not open"
key ctrl+Right
dialog="$(wait_window "$pid" "^Progress$" 60)" || fail "no progress dialog"
# The block loop reports: the scan reads the disk.
wait_for 60 logged "TForm1.Progress [0-9.]* percent" || fail "the scan reports no progress"
wait_for 30 logged_more_than "TForm1.Progress [0-9.]* percent" 1 || fail "the scan reports no progress"

shot_window progress_running.png "$dialog"

WINDOW="" X="" Y="" WIDTH="" HEIGHT="" SCREEN=""
eval "$(xdotool getwindowgeometry --shell "$dialog")"
# Pause and Cancel share the dialog's bottom row, Pause on the left.
xdotool mousemove --window "$dialog" $((WIDTH / 4)) $((HEIGHT - 18)) click 1
wait_for 10 logged "TForm1.OnProgressFormPaused" || fail "Pause was not taken"
# The worker holds at its next report; after that no report comes.
sleep 4
reports="$(count_logged "TForm1.Progress [0-9.]* percent")"
sleep 3
(($(count_logged "TForm1.Progress [0-9.]* percent") == reports)) || fail "the scan goes on while paused"
logged "TForm1.RecoveryThreadFinished" && fail "the scan ended before it could be cancelled"
shot_window progress_paused.png "$dialog"

xdotool mousemove --window "$dialog" $((WIDTH * 3 / 4)) $((HEIGHT - 18)) click 1
wait_for 10 logged "TForm1.OnProgressFormCancelled" || fail "Cancel is not taken while paused"
box="$(wait_window "$pid" "^Information" 30)" || fail "no message after the cancel"
shot_settled progress_cancelled.png
last_logged_has "TForm1.RecoveryThreadFinished message:" "The search was cancelled" ||
  fail "the message does not say the scan was cancelled: $(last_logged "RecoveryThreadFinished message:")"
logged "RecoveryThreadFinished message: The search for deleted files is finished" &&
  fail "a cancelled scan says it finished"
last_logged_has "TForm1.RecoveryThreadFinished message:" "Found: ${files} files (${deleted} deleted) in ${folders} folders, 1 volume\." ||
  fail "the message gives no counts, or others than fls: $(last_logged "RecoveryThreadFinished message:")"

# The last counts the dialog got, as the scan logs them and as it showed
# them, against fls.
last_logged_has "TForm1.RecoveryStatistic:" "Found ${files} files (${deleted} deleted) in ${folders} folders; Found 1 volume on 1 disk" ||
  fail "the dialog showed $(last_logged "TForm1.RecoveryStatistic:"); fls: $files files in $folders folders"
last_logged_has "TotalFilesFound=" "TotalFilesFound=${files}[^0-9]*$" || fail "files: $(last_logged TotalFilesFound=), fls: $files"
last_logged_has "TotalFoldersFound=" "TotalFoldersFound=${folders}[^0-9]*$" ||
  fail "folders: $(last_logged TotalFoldersFound=), fls: $folders"
last_logged_has "TotalVolumesFound=" "TotalVolumesFound=1[^0-9]*$" || fail "$(last_logged TotalVolumesFound=)"
last_logged_has "TotalDisksFound=" "TotalDisksFound=1[^0-9]*$" || fail "$(last_logged TotalDisksFound=)"
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove --window "$box" $((WIDTH - 51)) $((HEIGHT - 22)) click 1
wait_no_window "$pid" "^Information" 10 || fail "the message stays"
kept "$shots/progress_running.png" "$shots/progress_paused.png" "$shots/progress_cancelled.png"
echo "progress_x11: passed (screenshots in $shots)"
