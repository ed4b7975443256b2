#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The windows and media the shipped settings turn on, reached as a user
# reaches them, with xdotool on the program in the test-image mode on the
# sample disks, on a virtual X display: the RAID medium and its reassembly
# dialog; "Disk diagnostics" on a sample disk with its disk map, a surface
# scan and the SMART window; "Disk tools" with the writing tools faded for an
# image file; a VMDK file made by qemu-img, listed with the virtual size
# qemu-img reports; an ISO image loaded while the medium is "Hard drive",
# chosen under the optical medium.
# Every step keeps its screenshot.
# Usage: reach_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import convert python3 qemu-img mkfs.fat mcopy genisoimage -- "$@"
make_scratch
as_new_user

# The user's own files, made by the real tools: a FAT volume of 24.5 MiB
# with a file, turned into a sparse VMDK whose file is far smaller than the
# disk it describes, and an ISO image of a folder.
mkdir -p "$work/mine/cd"
echo "a letter kept on the virtual disk" > "$work/mine/letter.txt"
mkfs.fat -C -n VIRTUAL "$work/mine/virtual.raw" 25088 > /dev/null
mcopy -i "$work/mine/virtual.raw" "$work/mine/letter.txt" ::LETTER.TXT
vmdk="$work/mine/virtual.vmdk"
qemu-img convert -f raw -O vmdk "$work/mine/virtual.raw" "$vmdk"
rm "$work/mine/virtual.raw"
virtual_bytes="$(qemu-img info --output=json "$vmdk" | python3 -c 'import json, sys; print(json.load(sys.stdin)["virtual-size"])')"
# The size as the disk list writes it: in the largest unit of 1024 that
# leaves at least 1, with two decimals.
virtual_text="$(python3 -c '
import sys
value, units = float(sys.argv[1]), "BKMGT"
unit = 0
while value >= 1024 and unit + 1 < len(units):
    value /= 1024
    unit += 1
print(f"{value:.2f}{units[unit]}")' "$virtual_bytes")"
file_text="$(du --apparent-size -k "$vmdk" | cut -f 1)K"
echo "the VMDK file: $file_text on disk, $virtual_bytes bytes ($virtual_text) virtual"
cp "$work/mine/letter.txt" "$work/mine/cd/LETTER.TXT"
iso="$work/mine/photos.iso"
genisoimage -quiet -V PHOTOS -o "$iso" "$work/mine/cd"

start_program "$program" -constantflush

# darkest x y: the darkest grey (0 black .. 1 white) of the caption line of
# a chooser item centred at x, its first line at y, in the main window's
# last screenshot; a faded item writes its caption in light grey.
darkest() {
  convert "$shots/reach_disktools.png" -crop "100x14+$(($1 - 50))+$(($2 - 6))" +repage -colorspace gray \
    -format "%[fx:minima]" info:
}

# 1. RAID: the fifth medium, Continue, and on the list of disks the RAID
# button of the tool bar (its fourth) opens the reassembly dialog.
continue_to TabSheetWizardChooseMediaType || fail "the medium page did not open"
click 582 200
wait_for 5 last_logged_has "ChooseMediaTypeChange tag=" "tag=4" || fail "the RAID medium cannot be chosen"
windows_of "$pid" "^Information" > /dev/null && fail "the RAID medium says it is not available"
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open for the RAID medium"
click_tool_button 4 reach_raid_volumes.png
wait_for 10 logged "TForm1.ActionReconstructRAIDExecute" || fail "the RAID button did not run"
raid="$(wait_window "$pid" "^Reassemble RAID" 20)" || fail "no RAID reassembly dialog"
take_keys "$raid" || fail "the RAID dialog does not take the keys"
shot_settled reach_raid_dialog.png
# Escape is its Cancel: the dialog goes and no set is added.
key Escape
wait_no_window "$pid" "^Reassemble RAID" 10 || fail "Escape does not close the RAID dialog"
logged "adding raiddisk" && fail "a cancelled RAID dialog added a set"

# 2. Diagnostics: back to the media, "Hard drive", the sample disk, the
# fourth scenario.
back_to TabSheetWizardChooseMediaType || fail "Back does not lead to the media"
click 134 200
wait_for 5 last_logged_has "ChooseMediaTypeChange tag=" "tag=0" || fail "\"Hard drive\" cannot be chosen"
choose_disk sample_disk.img "the sample disk"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
click 470 200
wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=5" || fail "\"Disk diagnostics\" cannot be chosen"
continue_to TabSheetWizardDiskDiags || fail "the diagnostics page did not open"
wait_for 10 logged "TForm1.prepareDiskDiags" || fail "the diagnostics page was not prepared"
shot_window_settled reach_diags_map.png "$main"
# Start scan, at the right of the page's row of buttons; a 64 MiB image is
# read in a few seconds.
click 802 502
wait_for 10 logged "iagnostics scan on" || fail "Start scan did not start the surface scan"
wait_for 120 logged "Status: scan finished" || fail "the surface scan did not finish"
shot_window_settled reach_diags_scanned.png "$main"
# SMART, the last of the row: an image file has no drive to ask.
click 974 502
wait_for 10 logged "TForm1.ButtonSMARTClick" || fail "SMART did not run"
smart="$(wait_window "$pid" "^SMART report" 20)" || fail "no SMART window"
wait_for 10 last_logged_has "TFormSMART.SetDisk" "sample_disk.img" || fail "the SMART window was not given the sample disk: $(last_logged "TFormSMART.SetDisk")"
wait_for 10 logged "has no drive of this machine behind it" || fail "the SMART window does not say that an image file has no SMART data"
take_keys "$smart" || fail "the SMART window does not take the keys"
shot_settled reach_smart.png
# The window manager's Alt+F4 closes it, as a user closes a window.
key alt+F4
wait_no_window "$pid" "^SMART report" 10 || fail "the SMART window does not close"
take_keys "$main" || fail "the main window does not take the keys back"

# 3. Disk tools: Back past the check page to the scenarios, the fifth one.
back_to TabSheetWizardScenario || fail "Back does not lead from the diagnostics to the scenarios"
click 582 200
wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=6" || fail "\"Disk tools\" cannot be chosen"
continue_to TabSheetWizardDiskTools || fail "the disk-tools page did not open"
# The pointer off the tools, so that none shows as hovered.
xdotool mousemove --window "$main" 500 600
shot_window_settled reach_disktools.png "$main"
# Create image, restore, copy, clean-up, wipe, view, refresh, 112 pixels
# apart: the tools that write the disk are faded for an image file, and the
# line below them is the reason (looked at in the screenshot).
tools=(create restore copy cleanup wipe view refresh)
for i in 0 1 2 3 4 5 6; do
  shade="$(darkest $((134 + 112 * i)) 232)"
  case "${tools[$i]}" in
    restore | cleanup | wipe | refresh)
      python3 -c "import sys; sys.exit(float(sys.argv[1]) < 0.5)" "$shade" || fail "${tools[$i]} is not faded ($shade)" ;;
    *) python3 -c "import sys; sys.exit(float(sys.argv[1]) > 0.3)" "$shade" || fail "${tools[$i]} is faded ($shade)" ;;
  esac
done
[[ "$(convert "$shots/reach_disktools.png" -crop 600x16+8+270 +repage -colorspace gray -format "%[fx:minima]" info:)" == 0* ]] ||
  fail "the disk-tools page has no hint below the tools"
# A faded tool cannot be chosen: a click on Wipe disk and Continue start nothing.
click 582 200
key ctrl+Right
sleep 1
logged "Wipe selectedDisk=" && fail "Wipe disk ran on an image file"
last_logged_has "activepage=" TabSheetWizardDiskTools || fail "Continue left the disk tools with a faded tool"

# 4. VMDK: Back twice to the list of disks, then File > Open image file.
back_to TabSheetWizardSelectVolume || fail "Back does not lead to the list of disks"
open_image_file "$vmdk"
wait_for 20 logged "image disk added: .*virtual.vmdk" || fail "the VMDK file was not added"
added="$(last_logged "image disk added: ")"
echo "$added"
[[ "$added" == *", $virtual_text, "* ]] || fail "the VMDK is not listed with its virtual size $virtual_text: $added"
wait_for 10 last_logged_has "selected disk:" "virtual.vmdk" || fail "the loaded VMDK is not the chosen disk"
shot_window_settled reach_vmdk.png "$main"

# 5. ISO while the medium is still "Hard drive": it is listed, chosen, and
# the medium becomes optical.
last_logged_has "ChooseMediaTypeChange tag=" "tag=0" || fail "the medium is no longer \"Hard drive\""
open_image_file "$iso"
wait_for 20 logged "image disk added: .*photos.iso" || fail "the ISO image was not added"
wait_for 10 last_logged_has "selected disk:" "photos.iso" || fail "the ISO image is not the chosen disk"
logged "photos.iso) is an optical disc image: the medium becomes optical" || fail "the medium did not become optical"
logged "photos.iso) is not offered for the chosen medium" && fail "the ISO image is not offered"
shot_window_settled reach_iso.png "$main"
# Continue takes it: the scenarios an optical disc offers, their file
# systems under Details (at the left below the hint).
continue_to TabSheetWizardScenario || fail "Continue does not take the ISO image"
click 40 299
wait_for 10 logged "TForm1.ImageScenarioDetailsClick" || fail "Details do not open"
shot_window_settled reach_iso_scenario.png "$main"

kept "$shots"/reach_{raid_volumes,raid_dialog,diags_map,diags_scanned,smart,disktools,vmdk,iso,iso_scenario}.png
echo "reach_x11: passed (screenshots in $shots)"
