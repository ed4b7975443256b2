#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The road of a user who searches the sample disk for lost volumes, walked
# with xdotool on the program in the test-image mode on the sample disks, in
# English and in German: the sample disk chosen, the lost-volume scenario, the
# scan, and the message at its end, which stands over the list of disks. The
# volume the scan found joins the list while the scan runs, when it cannot be
# read for its label; the list reads every label again before the message
# shows, so that none is gone behind it. The screenshots with the message
# open are kept.
# Usage: lostvolumes_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xdotool import -- "$@"
make_scratch
as_new_user

label_read_at_the_end() {
  sed -n '/: TForm1.RecoveryThreadFinished/,$p' "$log" | grep -q 'volumeFactsOf: SAMPLE32 holds "SAMPLE32 (FAT32)"'
}

# walk language: one start of the program in the language, to the message.
walk() {
  local language="$1" box WINDOW X Y WIDTH HEIGHT SCREEN
  export LANGUAGE="$language" LANG=C.UTF-8 LC_ALL= LC_MESSAGES=
  export XDG_CONFIG_HOME="$work/config-$language" XDG_STATE_HOME="$work/state-$language"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
  start_program "$program" -constantflush
  choose_disk sample_disk.img "the sample disk"
  continue_to TabSheetWizardScenario || fail "the scenario page did not open"
  # "Lost partitions" is the third of the row of large items.
  click 350 200
  wait_for 5 last_logged_has "ChooserScenarioSelChange tag=" "tag=3" || fail "the lost-volume search cannot be chosen"
  continue_to TabSheetWizardCheck || fail "the check page did not open"
  key ctrl+Right
  box="$(wait_window "$pid" "^Information" 120)" || fail "no message at the end of the scan"
  # The scan found the volume, and the list read its label for the message
  # to stand over: after the scan's end, while the message is open.
  last_logged_has -i "RecoveryThreadFinished message:" "1 volume" ||
    fail "the scan found no volume: $(last_logged "RecoveryThreadFinished message:")"
  wait_for 10 label_read_at_the_end ||
    fail "the found volume's label was not read: $(grep -E "volumeFactsOf|RecoveryThreadFinished" "$log" | tail -n 8)"
  # Placed and framed, as it has the keys: then its OK is where it is clicked.
  take_keys "$box" || fail "the message does not take the keys"
  shot_settled "lostvolumes_${language}_message.png"
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove --window "$box" $((WIDTH - 51)) $((HEIGHT - 22)) click 1
  wait_no_window "$pid" "^Information" 10 || fail "the message stays"
  stop "$pid"
}

walk en
walk de
kept "$shots"/lostvolumes_{en,de}_message.png
echo "lostvolumes_x11: passed (screenshots in $shots)"
