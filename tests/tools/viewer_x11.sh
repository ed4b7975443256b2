#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who looks at a volume's boot sector, walked with
# xdotool on the program in the test-image mode on the sample disks, on a
# virtual X display: welcome, medium, the sample FAT16 volume chosen in the
# disk list, View disk from the list's pop-up menu, the cursor set to byte
# 510 in the grid and the two bytes there selected. Their dump in the log
# must show the bytes xxd reads there (55 AA), and the screenshot of the
# viewer is kept. The viewer opens over the main window, its search window
# (Ctrl+F) over the viewer; the volume's label searched for is found, and
# Escape closes each. The walk is taken in English and in German.
# Usage: viewer_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
each_language "$@"
on_display xdotool import xxd xwininfo blkid -- "$@"
make_scratch
as_new_user

language="$X11WALK_LANGUAGE"
viewer_title="$(in_language "^Disk viewer" "^Datenträgerbetrachter")"
search_title="$(in_language "^Search" "^Suche")"
# Welcome, medium (the hard disk is preselected), then the list of disks.
start_on_sample_fat16 "$program" -lang "$language"

# The list's pop-up menu by its key; View disk is its last item.
key Menu
key Up
key Return
wait_for 30 logged "TFormDiskViewer.ShowDisk: " || fail "the viewer did not open"
viewer="$(wait_window "$pid" "$viewer_title" 30)" || fail "no viewer window"
grep -q "TFormDiskViewer.ShowDisk: .*sample_fat16" "$log" || fail "the viewer shows another disk"
# Placed by the window manager once it has the keys.
take_keys "$viewer" || fail "the viewer does not take the keys"
where="$(centred_over_main "$viewer")" || fail "the viewer does not open over the main window: $where"
expected="$(xxd -u -p -s 510 -l 2 "$volume")"
[[ "$expected" == "55AA" ]] || fail "xxd reads $expected at 510, not a boot sector"

# select_boot_signature: a click into the grid gives it the keys; Ctrl+Home
# takes the cursor to byte 0, from where it walks to byte 510: 31 rows down,
# 14 bytes right. Alt+1 there, Right and Alt+2 select the two bytes, and
# Ctrl+L writes their dump to the log. True when the dump is of 510 to 511.
select_boot_signature() {
  take_keys "$viewer" || return 1
  xdotool windowmove --sync "$viewer" 0 0 > /dev/null 2>&1 || true
  painted "$viewer"
  retry xdotool mousemove --window "$viewer" 300 200 click 1 || return 1
  sleep 0.5
  key ctrl+Home
  xdotool key --delay 40 --repeat 31 Down
  xdotool key --delay 40 --repeat 14 Right
  key_logged "PMenuItemSelStartClick" alt+1
  key Right
  key_logged "PMenuItemSelEndClick" alt+2
  key_logged "selection area=" ctrl+l
  last_logged_has "selection area=" "selection area=510 to 511"
}

# A loaded machine may give the keys to the main window before the viewer
# holds the focus, or drop one; the cursor is then elsewhere, and the walk to
# the bytes is taken again from the window's focus.
retry select_boot_signature ||
  fail "the viewer's dump is not of bytes 510 to 511: $(last_logged "selection area=" || true)"
shot_window "viewer_${language}_boot_sector.png" "$viewer"

# The viewer's dump of the two bytes must show what xxd reads there.
row="$(grep -a -A4 "selection area=510 to 511" "$log" | grep -a " 1FEh " | tail -n 1)"
[[ -n "$row" ]] || fail "the dump shows no row at 1FEh"
pairs="$(awk '{printf "%s%s", $3, $4}' <<< "$row")"
[[ "$pairs" == "$expected" ]] || fail "the viewer shows $pairs where xxd reads $expected"
# Ctrl+F opens the search window over the viewer. The volume's label,
# typed and searched for, is found in its boot sector: the search looks
# through the whole volume, and its bar says so.
take_keys "$viewer" || fail "the viewer does not take the keys back"
key ctrl+f
search="$(wait_window "$pid" "$search_title" 20)" || fail "Ctrl+F opened no search window"
take_keys "$search" || fail "the search window does not take the keys"
where="$(centred_over "$search" "$viewer")" || fail "the search window does not open over the viewer: $where"
label="$(blkid -p -s LABEL -o value "$volume")"
xdotool type --delay 40 "$label"
key_logged "Searching for:" Return
last_logged_has "Searching for:" "\"$label\"" || fail "the search is not for $label: $(last_logged "Searching for:")"
sleep 1
[[ -z "$(windows_of "$pid" "^Information")" ]] || fail "the label $label is not found"
shot_window "viewer_${language}_search.png" "$search"
take_keys "$search" || fail "the search window does not take the keys back"
key Escape
wait_no_window "$pid" "$search_title" 10 || fail "Escape leaves the search window open"
# Escape closes the viewer, as it closes every tool window.
take_keys "$viewer" || fail "the viewer does not take the keys back"
key Escape
wait_no_window "$pid" "$viewer_title" 10 || fail "Escape leaves the viewer open"
echo "viewer_x11: $language passed (screenshots in $shots/viewer_${language}_boot_sector.png and viewer_${language}_search.png)"
