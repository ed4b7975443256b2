#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who makes an image of a dying disk before anything
# else, walked with xdotool on the program as scripts/run starts it, on a
# virtual X display: the failing-disk file server of the tests serves a
# 32 MiB disk whose 40 scattered sectors and one run of 3,000 fail with EIO
# and whose every read takes 2 ms; the disk list, File > Open image file,
# the notice of unreadable blocks, "Disk tools", Create image, the file typed into its dialog, the progress
# of both passes, the message at the end. The image must hold every byte of
# the disk but the bad sectors, which are zeros. The screenshots of the
# bad-block notice, the progress and the end message are kept.
# Usage: rescue_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
on_display xdotool import python3 fusermount -- "$@"
[[ "$(id -u)" -eq 0 && -e /dev/fuse ]] || { echo "skipped: the failing-disk server needs root and /dev/fuse"; exit 77; }
# The server needs the system's python with its fusepy, not a tool-local one.
/usr/bin/python3 -c "import fusepy" 2> /dev/null || { echo "skipped: python3-fusepy is missing"; exit 77; }
make_scratch
mount="$work/served"
trap 'status=$?; fusermount -u "$mount" 2> /dev/null || umount -l "$mount" 2> /dev/null || true; x11walk_cleanup "$status"' EXIT
as_new_user

# A disk of distinct sectors, so that a misplaced or lost one shows.
python3 - "$work/sound.img" << 'EOF'
import sys
with open(sys.argv[1], "wb") as out:
    for sector in range(65536):
        out.write(bytes(((sector * 31 + i % 509 + 1) & 0xFF) for i in range(512)))
EOF
bad=()
sectors=()
for n in $(seq 0 39); do
  s=$((n * 1601 + 97))
  sectors+=("$s")
  bad+=(--bad "$((s * 512))-$(((s + 1) * 512))")
done
bad+=(--bad "$((30000 * 512))-$((33000 * 512))")
mkdir -p "$mount"
launch server /usr/bin/python3 "$here/../support/failingdisk.py" "$work/sound.img" "$mount" --slow 2 "${bad[@]}"
wait_for 20 test -e "$mount/disk.img" || fail "the failing-disk server did not start"

start_program "$program" -constantflush
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
open_image_file "$mount/disk.img"
wait_for 20 logged "image disk added: Image file (disk.img)" || fail "the served disk was not added"
wait_for 10 last_logged_has "selected disk:" "disk.img" || fail "the served disk is not the chosen disk"
# Its first unreadable block brings the notice that says to make an image
# before anything else.
notice="$(wait_window "$pid" "^Information" 30)" || fail "no notice of the unreadable blocks"
shot_settled rescue_road_notice.png
# It stays on top without taking the keys: given them, Escape closes it.
take_keys "$notice" || fail "the notice does not take the keys"
key Escape
wait_no_window "$pid" "^Information" 10 || fail "the notice stays"
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true

# "Disk tools", the fifth scenario; Create image, the first tool.
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
click 582 200
wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=6" || fail "\"Disk tools\" cannot be chosen"
continue_to TabSheetWizardDiskTools || fail "the disk-tools page did not open"
click 134 232
# The check page, whose Continue runs the chosen tool.
continue_to TabSheetWizardCheck || fail "the check page did not open"
key ctrl+Right
wait_for 10 logged "TForm1.ActionCreateImageFileExecute" || fail "Create image did not run"
dialog="$(wait_window "$pid" "^Choose the image file to create" 10)" || fail "no dialog for the image file"
wait_for 10 has_keys "$dialog" || fail "the dialog for the image file does not take the keys"
# The dialog proposes the disk's name: the whole field is replaced.
key ctrl+a
xdotool type --delay 20 "$work/rescued.img"
key Return
wait_for 10 logged "destination: .*rescued.img" || fail "the image file was not taken"
wait_window "$pid" "^Progress$" 20 > /dev/null || fail "no progress dialog"
# The second pass, reading the skipped areas from their edges, shows.
wait_for 30 logged "first pass over .*failing areas skipped" || fail "the first pass did not end with the skipped areas"
sleep 1
windows_of "$pid" "^Progress$" > /dev/null && shot rescue_road_progress.png
box="$(wait_window "$pid" "^Information" 120)" || fail "no message at the end of the image creation"
shot_settled rescue_road_finished.png
answer_with_return "$box" "$pid" "^Information" 10 || fail "the message at the end of the image creation stays"

# Every sector of the image is the disk's, but the bad ones, which are zeros.
python3 - "$work/sound.img" "$work/rescued.img" "${sectors[@]}" << 'EOF' || fail "the image differs from the disk with only its bad sectors zeroed"
import sys
sound, rescued = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
bad = {int(s) for s in sys.argv[3:]} | set(range(30000, 33000))
if len(rescued) != len(sound):
    sys.exit(f"the image has {len(rescued)} bytes, the disk {len(sound)}")
wrong = [s for s in range(len(sound) // 512)
         if rescued[s * 512:(s + 1) * 512] != (bytes(512) if s in bad else sound[s * 512:(s + 1) * 512])]
if wrong:
    sys.exit(f"{len(wrong)} sectors differ, the first {wrong[:5]}")
EOF
echo "rescue_x11: passed (screenshots in $shots)"
