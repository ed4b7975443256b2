#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who loads two image files of their own and chooses one
# while another program attaches a loop device and detaches it again, walked
# with xdotool on the program on the machine's own disks (on the sample disks
# the list shows no device of the machine, so that one arriving changes
# nothing there): the disk list, File > Open image file twice (the paths
# typed into the file dialog), the first image chosen by a key, then losetup
# and losetup -d. After
# each device event the list, read again, must still hold both images, the
# first one chosen, and the new device below them. The screenshots of the
# list before, with and after the device are kept.
# Usage: devices_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import convert losetup mkfs.fat -- "$@"
[[ "$(id -u)" == 0 ]] || { echo "devices_x11: skipped: losetup needs root"; exit 77; }
make_scratch
on_the_machines_disks

# The loop device is another program's: it goes however the walk ends.
attached=""
detach_loop() {
  if [[ -n "$attached" ]]; then losetup -d "$attached" 2> /dev/null || true; fi
  attached=""
}
# The shared clean-up reads the walk's status, which detaching must not change.
trap 'status=$?; detach_loop; x11walk_cleanup "$status"' EXIT

mkdir -p "$work/mine"
for name in first second; do
  mkfs.fat -C "$work/mine/$name.img" 4096 > /dev/null
done
# Of a size no other test's image has: the list tells a disk by its size
# too, so that the device is told apart from one that takes its number once
# it is detached.
mkfs.fat -C "$work/mine/other.img" 4133 > /dev/null

# An image loaded with File > Open image file, as the log names it.
load_image() {
  open_image_file "$1"
  wait_for 10 logged "image disk added: Image file ($(basename "$1"))" || fail "$1 was not added"
}

# The list after a rescan: both images listed, the first chosen again.
rescans=0
check_list() {
  wait_for 30 logged_more_than "TDiskManager.rescanDisks - done" "$rescans" || fail "no rescan after $1"
  rescans="$(count_logged "TDiskManager.rescanDisks - done")"
  sleep 1
  last_logged_has "selected disk:" "Image file (first.img)" || fail "the choice moved after $1: $(last_logged "selected disk:")"
  # The tree the manager logs after the rescan.
  local dump
  dump="$(sed -n '/TDiskManager.rescanDisks - done/h; //!H; ${x;p}' "$log")"
  grep -q "Image file (first.img)" <<< "$dump" || fail "first.img is gone after $1"
  grep -q "Image file (second.img)" <<< "$dump" || fail "second.img is gone after $1"
  [[ -z "$(windows_of "$pid" "^Question")" ]] || fail "a question came after $1"
}

start_program "$program" -constantflush
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
load_image "$work/mine/first.img"
load_image "$work/mine/second.img"
wait_for 10 last_logged_has "selected disk:" "Image file (second.img)" || fail "the second image is not chosen"
# The first image is above the second, with the devices other programs
# attached since it was loaded between them: a click into the list's empty
# part gives it the keys, and Up goes on until it is chosen.
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
click 500 600
shot_window devices_loaded.png "$main"
for _ in $(seq 1 12); do
  key_logged "selected disk:" Up
  last_logged_has "selected disk:" "Image file (first.img)" && break
done
last_logged_has "selected disk:" "Image file (first.img)" || fail "the first image cannot be chosen"
rescans="$(count_logged "TDiskManager.rescanDisks - done")"
shot_window devices_before.png "$main"

# Other tests' devices come and go meanwhile, and may have had this number
# before: only the lines that come after the device arrived or went count,
# and the rescan that takes it in may come after one for another device.
attached="$(losetup -f --show "$work/mine/other.img")"
loop="$(basename "$attached")"
echo "devices_x11: attached $attached"
news="$(count_logged "rescanDisks: $loop is new")"
wait_for 30 logged_more_than "rescanDisks: $loop is new" "$news" || fail "the new device $loop is not listed"
check_list "$loop arrived"
shot_window devices_arrived.png "$main"

gones="$(count_logged "rescanDisks: $loop is gone")"
detach_loop
wait_for 30 logged_more_than "rescanDisks: $loop is gone" "$gones" || fail "$loop is still listed"
check_list "$loop went"
shot_window devices_gone.png "$main"
# continue_once_settled: Continue, given once the devices' wait is over. A
# device event that comes meanwhile (other programs' loop devices) starts
# the wait anew, and the key is given again after it.
continue_once_settled() {
  local events
  for _ in $(seq 1 "$page_key_tries"); do
    settle_devices
    events="$(count_logged "TForm1.DevicePlugInOutEvent")"
    key_logged "activepage=" ctrl+Right
    logged_more_than "TForm1.DevicePlugInOutEvent" "$events" || return 0
  done
}
# Once the devices' wait is over, the chosen image is taken on by the first
# Continue, and Back leads to it again.
continue_once_settled
last_logged_has "activepage=" "TabSheetWizardScenario" ||
  fail "Continue does not take the chosen image after the devices' wait: $(last_logged "activepage=")"
back_to TabSheetWizardSelectVolume || fail "Back does not lead to the disk list"
last_logged_has "selected disk:" "Image file (first.img)" || fail "the choice moved on the way back"
# Where the machine's disk may not be read, choosing it says why, and the
# wizard does not go on. vda is above the images; other programs' loop
# devices may stand between them, so Up goes on until a disk that cannot be
# read is chosen or the list's top is reached.
if logged "may not be read without the rights to read disks"; then
  for _ in $(seq 1 12); do
    logged "cannot be read" && break
    chosen="$(count_logged "selected disk:")"
    key_logged "selected disk:" Up
    logged_more_than "selected disk:" "$chosen" || break
  done
  wait_for 10 logged "cannot be read" || fail "choosing the unreadable disk says nothing"
  shot_window devices_unreadable.png "$main"
  # Also once the device countdown has given the buttons back.
  continue_once_settled
  last_logged_has "activepage=" "TabSheetWizardSelectVolume" || fail "the wizard went on from an unreadable disk"
fi
echo "devices_x11: passed (screenshots in $shots)"
