#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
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
source "$here/../support/x11walk.sh"
on_display import fls sfdisk mkfs.fat mcopy -- "$@"
make_scratch
(
  export VESTREL_DIAGS_SCREENSHOT="$shots/disk_diagnostics.png" VESTREL_LOADED_SCREENSHOT="$shots/loaded_image.png"
  screenshot_tests 'DiskDiagsTest.ScreenshotOfThePageAfterAScan:DiskToolsTest.ScreenshotOfTheSourceTreeWithALoadedImage' \
    "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"
)

# The program as scripts/run starts it on a machine without a readable disk:
# in the test-image mode on the sample disks, with a configuration of its own.
as_new_user
# The user's own image, outside the sample disks: an MBR with a FAT
# partition that holds a file mdel removed.
bash "$here/../fixtures/diags_images.sh" "$work/mine" > /dev/null
image="$work/mine/diags.img"
gone="$(fls -o 2048 -r -p "$image" | sed -n 's/^r\/r \* [0-9]*:\t\(.*\)$/\1/p')"
[[ "$gone" == _one.bin ]] || fail "fls lists no deleted _one.bin in the image: $gone"

start_program "$program" -constantflush

# Welcome, medium (the hard disk is preselected), then the list of disks.
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
open_image_file "$image"
wait_for 10 logged "image disk added: Image file (diags.img)" || fail "the image was not added"
wait_for 10 last_logged_has "selected disk:" "Image file (diags.img)" ||
  fail "the loaded image is not the chosen disk"
shot_window loaded_image_road.png "$main"

continue_to TabSheetWizardScenario || fail "the scenario page did not open"
# "Deleted files", the first of the chooser's row of large items on a disk.
choose_deleted_files 134 190
scan_to_results
# The partition's folder of what the scan found, then the deleted file in the
# table by its first letter.
show_deleted DIAGS
xdotool type "_"
wait_for 10 last_logged_has -i "TForm1.setCurrItem=" "setCurrItem=$gone" || fail "the deleted file is not in the table"
shot_window loaded_image_results.png "$main"
echo "disktools_x11: passed (screenshots in $shots)"
