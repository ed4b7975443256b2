#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who keeps the tool windows open while another program
# attaches loop devices and detaches them, again and again, walked with
# xdotool on the program in the test-image mode on the sample disks, whose
# list shows no device of the machine but is made anew at each event (the
# machine's mounted volumes stay the places found files are saved to): the
# SMART window from the diagnostics page, then on the list of disks of the
# RAID medium the disk information and the disk viewer of the sample disk
# (from the list's pop-up menu) and the RAID dialog with two members
# chosen. After each device event the program still runs, the RAID dialog's
# members are the disks of the same IDs and may be chosen again (where the
# program fell over), and every window shows the sample disk of the new
# list. The screenshots of the windows before and after are kept.
# Usage: toolwindows_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import convert python3 losetup mkfs.fat -- "$@"
[[ "$(id -u)" == 0 ]] || { echo "toolwindows_x11: skipped: losetup needs root"; exit 77; }
make_scratch
as_new_user

attached=""
detach_loop() {
  if [[ -n "$attached" ]]; then losetup -d "$attached" 2> /dev/null || true; fi
  attached=""
}
trap 'status=$?; detach_loop; x11walk_cleanup "$status"' EXIT
mkfs.fat -C "$work/other.img" 4096 > /dev/null

# The members the RAID dialog last wrote into its set, "1=ID 2=ID".
members_chosen() {
  local line one two
  one="$(last_logged "TRAIDForm.UpdateRAIDParams: member 1 is" | sed 's/.* is //')"
  two="$(last_logged "TRAIDForm.UpdateRAIDParams: member 2 is" | sed 's/.* is //')"
  echo "1=$one 2=$two"
}
# framed window: the window manager framed the window, and placed it; a
# move before it could be undone by the placing.
framed() { xprop -id "$1" _NET_FRAME_EXTENTS 2> /dev/null | grep -q '='; }
aside() {  # window x y
  wait_for 10 framed "$1" || fail "the window manager did not frame the window $1"
  xdotool windowmove --sync "$1" "$2" "$3" > /dev/null 2>&1 || xdotool windowmove "$1" "$2" "$3"
}
# shot_back file window: the window moved back onto the screen for its picture.
shot_back() {
  aside "$2" 60 60
  xdotool windowraise "$2" > /dev/null 2>&1 || true
  shot_window_settled "$1" "$2"
}
# wait_rescan what: the list made anew after the event, and the RAID dialog
# given its disks back from the new list, which it is once the list is made.
rescans=0
takebacks=0
wait_rescan() {
  wait_for 60 logged_more_than "TDiskManager.rescanDisks - done" "$rescans" || fail "no rescan after $1"
  rescans="$(count_logged "TDiskManager.rescanDisks - done")"
  wait_for 10 logged_more_than "TRAIDForm.TakeDisksBack" "$takebacks" ||
    fail "the RAID dialog did not take its disks back after $1"
  takebacks="$(count_logged "TRAIDForm.TakeDisksBack")"
  running "$pid" || fail "the program ended after $1"
}

start_program "$program" -constantflush

# SMART: the sample disk's diagnostics page, its last button.
choose_disk sample_disk.img "the sample disk"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
click 470 200
wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=5" || fail "\"Disk diagnostics\" cannot be chosen"
continue_to TabSheetWizardDiskDiags || fail "the diagnostics page did not open"
wait_for 10 logged "TForm1.prepareDiskDiags" || fail "the diagnostics page was not prepared"
painted "$main"
click 974 502
smart="$(wait_window "$pid" "^SMART report" 20)" || fail "no SMART window"
# Each tool window is moved aside, below and right of the main window, as
# a user moves a window that hides what they click next.
aside "$smart" 1040 800
take_keys "$main" || fail "the main window does not take the keys back"
back_to TabSheetWizardChooseMediaType || fail "Back does not lead to the media"

# The RAID medium and its list; the sample disk's pop-up menu: View disk is
# its last item, Disk information the one above it.
click 582 200
wait_for 5 last_logged_has "ChooseMediaTypeChange tag=" "tag=4" || fail "the RAID medium cannot be chosen"
choose_disk sample_disk.img "the sample disk under the RAID medium"
key Menu
key Up
key Up
key Return
info="$(wait_window "$pid" "^Disk information" 20)" || fail "no disk information window"
aside "$info" 1040 100
take_keys "$main" || fail "the main window does not take the keys back"
key Menu
key Up
key Return
viewer="$(wait_window "$pid" "^Disk viewer" 20)" || fail "no disk viewer"
aside "$viewer" 600 800
take_keys "$main" || fail "the main window does not take the keys back"
click_tool_button 4 toolwindows_volumes.png
raid="$(wait_window "$pid" "^Reassemble RAID" 20)" || fail "no RAID reassembly dialog"
# The product, the member count, then the first member's row: its first
# disk; the second member's row (past the first start sector): past the
# first disk and its partition, which read the same blocks and are refused
# as a second member, to the other sample image.
take_keys "$raid" || fail "the RAID dialog does not take the keys"
key Tab
key Tab
key_logged "UpdateRAIDParams: member 1" Down
key Tab
key Tab
for _ in 1 2 3 4 5 6; do
  key_logged "UpdateRAIDParams" Down
  [[ "$(members_chosen)" == *"2=none"* ]] || break
done
chosen="$(members_chosen)"
echo "toolwindows_x11: chosen $chosen"
[[ "$chosen" != *none* && "$chosen" =~ 1=(.+)\ 2=(.+) && "${BASH_REMATCH[1]}" != "${BASH_REMATCH[2]}" ]] ||
  fail "two members are not chosen: $chosen"
shot_window toolwindows_raid_before.png "$raid"

rescans="$(count_logged "TDiskManager.rescanDisks - done")"
takebacks="$(count_logged "TRAIDForm.TakeDisksBack")"
for round in 1 2 3; do
  attached="$(losetup -f --show "$work/other.img")"
  echo "toolwindows_x11: round $round, attached $attached"
  wait_rescan "$attached arrived"
  detach_loop
  wait_rescan "the loop device went"
  # The member chosen again: Up to the entry before it (a partition of the
  # first member, refused), Down back to the second.
  take_keys "$raid" || fail "the RAID dialog does not take the keys again in round $round"
  key_logged "UpdateRAIDParams" Up
  key_logged "UpdateRAIDParams" Down
  running "$pid" || fail "the program ended when a member was chosen again in round $round"
  [[ "$(members_chosen)" == "$chosen" ]] || fail "the members moved in round $round: $(members_chosen), not $chosen"
done
shot_window toolwindows_raid_after.png "$raid"

# Every window is open on the sample disk of the new list.
for name in "^SMART report" "^Disk information" "^Disk viewer" "^Reassemble RAID"; do
  windows_of "$pid" "$name" > /dev/null || fail "the window \"$name\" closed"
done
last_logged_has "TFormSMART.SetDisk" "sample_disk.img" || fail "SMART shows another disk: $(last_logged "TFormSMART.SetDisk")"
last_logged_has "TFormDiskInfo.SetDisk:" "sample_disk.img" || fail "the disk information shows another disk: $(last_logged "TFormDiskInfo.SetDisk:")"
last_logged_has "TFormDiskViewer.TakeDiskBack" "sample_disk.img" || fail "the viewer shows another disk: $(last_logged "TFormDiskViewer.TakeDiskBack")"
# OK would add the set: Escape leaves the walk without one.
key Escape
wait_no_window "$pid" "^Reassemble RAID" 10 || fail "Escape does not close the RAID dialog"
shot_back toolwindows_info_after.png "$info"
shot_back toolwindows_viewer_after.png "$viewer"
shot_back toolwindows_smart_after.png "$smart"
running "$pid" || fail "the program ended"
echo "toolwindows_x11: passed (screenshots in $shots)"
