#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The language chosen at start as a user chooses it: "-chooselang" opens the
# language window before the main window, German is picked with the keys
# by its own name ("Deutsch"), the window turns German, Return takes it; the main window comes up in German, and the next start
# takes the stored choice without asking. Both windows are kept as
# screenshots.
# Usage: language_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xdotool import -- "$@"
make_scratch
export LANG=C.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES=
as_new_user

launch first "$program" -chooselang -constantflush
first=$launched
chooser="$(wait_window "$first" "^Language selection" 60)" || fail "no language window"
log="$(program_log)"
[[ -n "$log" ]] || fail "no log"
# The list has the focus once the window has the keys; a letter picks the
# language whose own name begins with it. A key a loaded machine lost
# is given again until the choice shows in the log, as a user presses
# again a key that did nothing.
take_keys "$chooser" || fail "the language window does not take the keys"
shot_settled vestrel_language_en.png
for _ in 1 2 3; do
  take_keys "$chooser" || true
  key_logged "TLanguage.setLocale: locale file found" D
  if last_logged_has "TLanguage.setLocale: locale file found" ": de"; then break; fi
done
last_logged_has "TLanguage.setLocale: locale file found" ": de" || fail "D did not pick German"
wait_window "$first" "^Sprachauswahl" 10 > /dev/null || fail "the language window did not turn German"
shot_settled vestrel_language.png
# Return is given again only after a wait long enough for a loaded machine
# to close the window: a Return more would reach the welcome page and
# continue past it.
for _ in 1 2 3; do
  take_keys "$chooser" || true
  xdotool key Return
  if wait_no_window "$first" "^(Language selection|Sprachauswahl)" 10; then break; fi
done
wait_window "$first" "^vestrel data recovery" 60 > /dev/null || fail "no main window after the choice"
shot_settled vestrel_welcome_de.png
last_logged_has "activepage=" "activepage=TabSheetWizardWelcome" ||
  fail "the main window does not show the welcome page: $(last_logged "activepage=")"
grep -q "Setting locale by user selection" "$log" || fail "the language window was not asked"
grep -q "user selected/writing to cfg: de" "$log" || fail "German was not chosen: $(grep -i "locale\|user selected" "$log" | head -n 5)"
stop "$first"

launch second "$program" -constantflush
second=$launched
wait_window "$second" "^vestrel data recovery" 60 > /dev/null || fail "no main window on the next start"
# The start logs one of its two ways: the stored choice, or the asking.
wait_for 10 logged "Setting locale by cfg value: de" || fail "the next start did not take the stored choice"
stop "$second"
echo "language_x11: passed (screenshots in $shots)"
