#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The windows a user opens on what a scan found, walked with xdotool on the
# program in the test-image mode on the sample disks, on a virtual X display:
# a deleted-files scan of the sample FAT16 volume, then the deleted letter's
# properties (closed by Escape), the letter in the file viewer (a text file
# opens as text, the window on the screen, closed by Escape), the scan
# report (its summary saved with Ctrl+S and read back, the window closed by
# Return), the
# disk information (closed by Escape) and the remote assistance window
# (a side chosen, closed by Escape); where no web browser is installed,
# F1 says so. Each window opens over the main window; its screenshot is kept.
# The walk is taken in English and in German.
# Usage: reports_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../support/x11walk.sh"
each_language "$@"
on_display xdotool import convert xwininfo fls -- "$@"
make_scratch
as_new_user

language="$X11WALK_LANGUAGE"
properties_title="$(in_language "^Item properties" "^Eigenschaften des Objekts")"
viewer_title="$(in_language "^File viewer" "^Dateibetrachter")"
report_title="$(in_language "^Scan report" "^Suchbericht( |$)")"
save_title="$(in_language "^Save the scan report" "^Suchbericht speichern")"
diskinfo_title="$(in_language "^Disk information" "^Datenträgerinformation")"
remote_title="$(in_language "^Remote assistance" "^Fernunterstützung")"
warning_title="$(in_language "^Warning" "^Warnung")"
start_on_sample_fat16 "$program" -lang "$language"
continue_to TabSheetWizardScenario || fail "the scenario page did not open"
choose_deleted_files 246 190
scan_to_results
show_deleted SAMPLE16
xdotool type "_"
wait_for 10 last_logged_has "TForm1.setCurrItem=" "_ETTER.TXT" || fail "the deleted letter is not in the table"

# focus_main: the main window takes the keys again after a window closed.
focus_main() { take_keys "$main" || fail "the main window does not take the keys back"; }

# on_screen window: the whole window lies on the 1280 x 1024 screen.
on_screen() {
  local info x y width height
  info="$(xwininfo -id "$1")"
  x="$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")"
  y="$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")"
  width="$(awk '/Width:/ {print $2}' <<< "$info")"
  height="$(awk '/Height:/ {print $2}' <<< "$info")"
  ((x >= 0 && y >= 0 && x + width <= 1280 && y + height <= 1024))
}

# Properties (Alt+Return): what a user reads, none of the program's classes;
# Escape closes the window.
key_logged "TFormProperties.SetItem" alt+Return
properties="$(wait_window "$pid" "$properties_title" 20)" || fail "no properties window"
take_keys "$properties" || fail "the properties window does not take the keys"
shot_window_settled reports_${language}_properties.png "$properties"
where="$(centred_over_main "$properties")" || fail "the properties do not open over the main window: $where"
key Escape
wait_no_window "$pid" "$properties_title" 10 || fail "Escape leaves the properties window open"

# View (Ctrl+V): the letter is text, so it opens as text (mode 0).
focus_main
key_logged "TViewerForm.setStream: mode=" ctrl+v
viewer="$(wait_window "$pid" "$viewer_title" 20)" || fail "no file viewer"
last_logged_has "TViewerForm.setStream: mode=" "mode=0" || fail "the letter opens as $(last_logged "TViewerForm.setStream: mode=")"
# Placed by the window manager once it has the keys.
take_keys "$viewer" || fail "the file viewer does not take the keys"
on_screen "$viewer" || fail "the file viewer lies partly off the screen: $(xwininfo -id "$viewer" | grep -E 'Absolute|Width|Height' | tr '\n' ' ')"
where="$(centred_over_main "$viewer")" || fail "the file viewer does not open over the main window: $where"
shot_window_settled reports_${language}_viewer.png "$viewer"
key Escape
wait_no_window "$pid" "$viewer_title" 10 || fail "Escape leaves the file viewer open"

# Extras > Scan report: Alt+X opens the menu on its first item (remote
# assistance), the next is the report.
focus_main
key alt+x
key Down
key_logged "TFormReport.ShowReport" Return
report="$(wait_window "$pid" "$report_title" 20)" || fail "no scan report"
wait_for 60 logged "TFormReport.ExtractReport: done" || fail "the scan report is not read"
take_keys "$report" || fail "the scan report does not take the keys"
shot_window_settled reports_${language}_scanreport.png "$report"
where="$(centred_over_main "$report")" || fail "the scan report does not open over the main window: $where"
key ctrl+s
dialog="$(wait_window "$pid" "$save_title" 20)" || fail "no save dialog for the report"
take_keys "$dialog" || fail "the save dialog for the report does not take the keys"
xdotool type --delay 20 "$work/report.txt"
key Return
wait_for 20 test -s "$work/report.txt" || fail "the report was not saved"
wait_no_window "$pid" "$save_title" 10 || fail "the save dialog stays"
# The summary in the walk's language.
summary="$(in_language "^Summary" "^Zusammenfassung")"
scanned="$(in_language "^Scanned: " "^Durchsucht: ")"
timed="$(in_language "^Searching for deleted files: started at .*, took " "^Suche nach gelöschten Dateien: begonnen um .*, Dauer ")"
of_them="$(in_language ", of them deleted: " ", davon gelöscht: ")"
grep -q "$summary" "$work/report.txt" || fail "the report has no summary"
grep -q "$scanned.*sample_fat16.img" "$work/report.txt" || fail "the summary names no disk: $(head -n 12 "$work/report.txt")"
grep -q "$timed" "$work/report.txt" || fail "the summary gives no time"
deleted="$(fls -f fat -r -p -d "$volume" | grep -c '^r/r' || true)"
grep -q "$of_them[0-9]*;" "$work/report.txt" || fail "the summary counts no deleted files"
shown="$(sed -n "s/.*$of_them\([0-9]*\);.*/\1/p" "$work/report.txt")"
((shown >= deleted)) || fail "the summary counts $shown deleted files, fls lists $deleted"
if grep -E "REPORT  :|SVN revision|end reason|scanEngineBlock" "$work/report.txt"; then
  fail "the report shows the program's internals"
fi
take_keys "$report" || fail "the scan report does not take the keys back"
key Return
wait_no_window "$pid" "$report_title" 10 || fail "Return leaves the scan report open"

# Extras > Disk information: Up from the menu's first item wraps to its last
# (the log file), the next Up is the disk information.
focus_main
key alt+x
key Up
key Up
key_logged "TFormDiskInfo.ShowDiskInfo" Return
diskinfo="$(wait_window "$pid" "$diskinfo_title" 20)" || fail "no disk information"
wait_for 20 logged "TFormDiskInfo.ShowVolumeInfo" || true
take_keys "$diskinfo" || fail "the disk information does not take the keys"
shot_window_settled reports_${language}_diskinfo.png "$diskinfo"
where="$(centred_over_main "$diskinfo")" || fail "the disk information does not open over the main window: $where"
key Escape
wait_no_window "$pid" "$diskinfo_title" 10 || fail "Escape leaves the disk information open"
# F1 without the desktop's opener, or with one that finds no web browser:
# the user is told what is missing.
no_browser() {
  command -v xdg-open > /dev/null || return 0
  [[ -z "$(xdg-mime query default text/html 2> /dev/null)" ]] &&
    ! command -v x-www-browser > /dev/null && ! command -v www-browser > /dev/null
}
# Extras > Remote assistance, its first item: the window offers the two
# sides in plain words; a click on the supporter's side shows its steps.
# Escape closes it.
focus_main
key alt+x
key_logged "TForm1.ActionRemoteRecoveryExecute" Return
remote="$(wait_window "$pid" "$remote_title" 20)" || fail "no remote assistance window"
take_keys "$remote" || fail "the remote assistance window does not take the keys"
shot_window_settled reports_${language}_remote_choice.png "$remote"
where="$(centred_over_main "$remote")" || fail "the remote assistance window does not open over the main window: $where"
xdotool mousemove --window "$remote" 150 100 click 1
shot_window_settled reports_${language}_remote_viewer.png "$remote"
take_keys "$remote" || fail "the remote assistance window does not take the keys back"
key Escape
wait_no_window "$pid" "$remote_title" 10 || fail "Escape leaves the remote assistance window open"

if no_browser; then
  focus_main
  key F1
  warning="$(wait_window "$pid" "$warning_title" 20)" || fail "F1 without a web browser says nothing"
  take_keys "$warning" || fail "the warning does not take the keys"
  shot_window_settled reports_${language}_help_missing_opener.png "$warning"
  key Return
  wait_no_window "$pid" "$warning_title" 10 || fail "the warning stays"
fi
echo "reports_x11: $language passed (screenshots in $shots)"
