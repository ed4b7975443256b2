#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window driven by the keyboard alone, as a user drives it, in English
# and in German (the user's preferred language, LANGUAGE, as a desktop sets
# it), on the sample disks with the shipped settings: the medium chooser has
# the keys as its page opens and every arrow key moves its choice, the first
# one too; Tab walks the page's six controls round to the chooser and
# reaches Options and About, which open with the space bar; Return on
# Continue reached by Tab and Return on the chooser continue; F12 opens the
# options and the menu opens the scan report, the language window and the
# disk information; Escape closes each
# window. No window's caption and no line of the log holds a raw text key.
# Every window is kept as a screenshot.
# Usage: keyboard_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xdotool import -- "$@"
make_scratch
as_new_user

raw_key='core_|class_|gui_|other_'

# The captions of the windows the program shows, one a line.
window_names() {
  local id
  for id in $(xdotool search --all --onlyvisible --pid "$pid" --name . 2> /dev/null); do
    xdotool getwindowname "$id" 2> /dev/null || true
  done
}

# The captions of every window the program shows hold no raw key.
captions_plain() {
  local raw
  raw="$(window_names | grep -E "$raw_key" || true)"
  [[ -z "$raw" ]] || fail "a window is captioned with a raw key: $raw"
}

# choice key tag: the key, then the log names the medium of that tag as the
# choice.
choice() {
  key_logged "ChooseMediaTypeChange tag=" "$1"
  last_logged_has "ChooseMediaTypeChange tag=" "tag=$2" ||
    fail "$1 did not choose the medium $2: $(last_logged "ChooseMediaTypeChange tag=")"
}

# tabs count: Tab, that many times.
tabs() {
  for _ in $(seq 1 "$1"); do key Tab; done
}

# window_by_keys shot title command key...: the keys open the window of the
# title, whose command the log names; its screenshot is kept, its caption
# is checked, and Escape closes it and gives the keys back to the main window.
window_by_keys() {
  local name="$1" title="$2" command="$3" before window
  shift 3
  before="$(count_logged "$command")"
  take_keys "$main" || fail "the main window does not take the keys for $*"
  key "$@"
  wait_for 10 logged_more_than "$command" "$before" || fail "$* did not run $command"
  window="$(wait_window "$pid" "^$title" 20)" || fail "$* opened no window \"$title\": $(window_names)"
  take_keys "$window" || fail "the window \"$title\" does not take the keys"
  captions_plain
  shot_window_settled "$name" "$window"
  key Escape
  wait_no_window "$pid" "^$title" 10 || fail "Escape does not close \"$title\""
}

# continues_by what action...: on the disk list with the sample disk chosen,
# the action (a key or a click) takes the user to the scenario page; Back
# leads to the disk list again. The action is given once; only when a
# device event came while it was given, whose wait greys the navigation
# and may make the list anew, is it given again once the devices settled.
continues_by() {
  local what="$1" events
  shift
  for _ in $(seq 1 "$page_key_tries"); do
    settle_devices
    take_keys "$main" || fail "the main window does not take the keys"
    events="$(count_logged "TForm1.DevicePlugInOutEvent")"
    "$@"
    if wait_for 10 last_logged_has "activepage=" "activepage=TabSheetWizardScenario"; then
      back_to TabSheetWizardSelectVolume || fail "Back does not lead to the disk list after $what"
      return 0
    fi
    logged_more_than "TForm1.DevicePlugInOutEvent" "$events" || break
    echo "a device event came as $what was given; given again"
  done
  fail "$what on the disk list did not continue: $(last_logged "activepage=")"
}

# choose_sample: a click on the first row, the sample disk, at 150 241.
choose_sample() {
  click 150 241
  wait_for 10 last_logged_has "selected disk:" "sample_disk.img" || fail "the click did not choose the sample disk"
}
click_and_step() { choose_sample && key ctrl+Right; }
double_click() { xdotool mousemove --window "$main" 150 241 click --repeat 2 --delay 100 1; }

# On the disk list with a disk chosen, each of Return, the first Ctrl+Right
# after a click on a disk and a double click on one takes the user on.
disk_list_continues() {
  take_keys "$main" || fail "the main window does not take the keys"
  choose_sample
  continues_by Return key Return
  continues_by "Ctrl+Right after a click" click_and_step
  continues_by "a double click" double_click
}

# walk language options about report diskinfo languagewindow: one start of the program in
# the language, the windows' captions in it given.
walk() {
  local language="$1" options="$2" about="$3" report="$4" diskinfo="$5" languagewindow="$6"
  # A user of that language, with settings of his own: the language window
  # keeps the language it shows even when it is closed by Escape.
  export LANGUAGE="$language" LANG=C.UTF-8 LC_ALL= LC_MESSAGES=
  export XDG_CONFIG_HOME="$work/config-$language" XDG_STATE_HOME="$work/state-$language"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
  start_program "$program" -constantflush
  last_logged_has "TLanguage.setLocale: locale file found" ": $language" || fail "the program did not start in $language"
  # The pointer off the window: the item under it is not what is checked.
  xdotool mousemove 2 2
  # Return on the welcome page continues.
  settle_devices
  take_keys "$main" || fail "the main window does not take the keys"
  key_logged "activepage=" Return
  last_logged_has "activepage=" "activepage=TabSheetWizardChooseMediaType" || fail "Return on the welcome page did not continue"
  shot_settled "keyboard_${language}_medium.png"

  # The chooser has the keys: the first arrow key moves the choice.
  choice Right 1
  choice Right 2
  choice Left 1
  choice Down 2
  choice Up 1
  # Six Tabs: the chooser, Back, Continue, Options, Help, About and round
  # to the chooser, which the next arrow key moves.
  tabs 6
  choice Left 0
  # Two Tabs reach Continue, which Return presses as the space bar does; Back
  # leads to the chooser again, which has the keys as its page opens.
  tabs 2
  key_logged "activepage=" Return
  last_logged_has "activepage=" "activepage=TabSheetWizardSelectVolume" || fail "Return on Continue did not continue"
  back_to TabSheetWizardChooseMediaType || fail "Back does not lead to the medium chooser"
  choice Right 1
  choice Left 0
  # Three Tabs reach Options, two more About: each opens with the space bar.
  tabs 3
  window_by_keys "keyboard_${language}_options_tab.png" "$options" "TForm1.ActionOptionsExecute" space
  tabs 2
  window_by_keys "keyboard_${language}_about.png" "$about" "TForm1.ActionAboutExecute" space
  tabs 1
  choice Right 1
  choice Left 0
  # Return on the chooser continues to the disk list.
  key_logged "activepage=" Return
  last_logged_has "activepage=" "activepage=TabSheetWizardSelectVolume" || fail "Return on the chooser did not continue"
  shot_settled "keyboard_${language}_disks.png"
  captions_plain

  window_by_keys "keyboard_${language}_options.png" "$options" "TForm1.ActionOptionsExecute" F12
  # Extras (Alt+X) opens on its first command: the scan report is the next,
  # the language window the fourth, the disk information the one above the
  # last (Up wraps round), once a disk is chosen.
  # The report is drawn from the log, which takes a while; its caption
  # names the log once it is there.
  window_by_keys "keyboard_${language}_report.png" "$report - " "TForm1.ActionViewScanReport" alt+x Down Return
  window_by_keys "keyboard_${language}_language.png" "$languagewindow" "TForm1.ActionLanguageExecute" \
    alt+x Down Down Down Return
  click 500 500
  key_logged "selected disk:" Down
  wait_for 10 logged "selected disk:" || fail "no disk is chosen"
  window_by_keys "keyboard_${language}_diskinfo.png" "$diskinfo" "TForm1.ActionDiskInfoExecute" alt+x Up Up Return
  disk_list_continues

  local undefined
  undefined="$(grep "translate: not defined" "$log" || true)"
  [[ -z "$undefined" ]] || fail "texts not defined in $language: $(head -n 3 <<< "$undefined")"
  stop "$pid"
}

walk en "Options" "About" "Scan report" "Disk information" "Language selection"
walk de "Einstellungen" "Über" "Suchbericht" "Datenträgerinformation" "Sprachauswahl"
kept "$shots"/keyboard_{en,de}_{medium,options_tab,about,disks,options,report,language,diskinfo}.png
echo "keyboard_x11: passed (screenshots in $shots)"
