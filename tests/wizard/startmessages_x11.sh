#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the program tells a user who started it without the rights to read
# disks, in English and German, for each way the launcher has to say why
# (VESTREL_WITHOUT_RIGHTS): started directly, pkexec missing, the password
# not given, no authentication agent (a system bus whose polkit service
# answers), and the polkit service out of reach (no system bus). Each is an
# information, not an error, each screen is kept, and OK leaves the main
# window.
# Usage: startmessages_x11.sh <vestrel> <screenshot folder>
set -euo pipefail
program="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xdotool xwininfo import setpriv dbus-daemon -- "$@"
make_scratch
as_new_user
# A key the loaded machine holds down between xdotool's press and release
# must not repeat into the next start's box.
if command -v xset > /dev/null; then xset r off; fi

# The user is nobody, with folders of their own and the display's key.
user_home="$work/nobody"
mkdir -p "$user_home/runtime"
chmod 700 "$user_home/runtime"
if [[ -n "${XAUTHORITY:-}" ]]; then cp "$XAUTHORITY" "$user_home/.Xauthority"; fi
chown -R nobody "$user_home"
chmod -R a+rX "$DVTESTROOT"
chmod a+x "$work"

# A system bus of the walk's own on which the polkit service can be
# started: the program asks the bus only whether the service answers or
# can be started, so no real service is needed behind the name.
mkdir -p "$work/services"
printf '[D-BUS Service]\nName=org.freedesktop.PolicyKit1\nExec=/bin/false\n' \
  > "$work/services/org.freedesktop.PolicyKit1.service"
cat > "$work/bus.conf" << BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/system_bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
launch bus dbus-daemon --nofork --config-file="$work/bus.conf"
wait_for 10 test -S "$work/system_bus" || fail "the walk's system bus did not start: $(cat "$work/bus.out")"
chmod a+rw "$work/system_bus"

# start_as_user lang why bus: the program as nobody, told why by the launcher.
start_as_user() {
  rm -rf "$user_home/state" "$user_home/config"
  launch "user_$1_${2:-direct}" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$user_home" XDG_RUNTIME_DIR="$user_home/runtime" \
    XDG_STATE_HOME="$user_home/state" XDG_CONFIG_HOME="$user_home/config" DISPLAY="$DISPLAY" \
    XAUTHORITY="$user_home/.Xauthority" DVTESTROOT="$DVTESTROOT" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$3" \
    ${2:+VESTREL_WITHOUT_RIGHTS=$2} ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    "$program" -lang "$1" -constantflush
  pid=$launched
}

for lang in en de; do
  for case in ":other_noadmin:$work/system_bus" "nopkexec:other_noadmin_nopkexec:$work/system_bus" \
    "notgiven:other_noadmin_notgiven:$work/system_bus" "noagent:other_noadmin_noagent:$work/system_bus" \
    "noagent:other_noadmin_nopolkit:$work/no_bus"; do
    IFS=: read -r why key bus <<< "$case"
    start_as_user "$lang" "$why" "$bus"
    box="$(wait_window "$pid" "^Information" 90)" ||
      fail "$lang ${why:-direct}: no information box$(windows_of "$pid" "." > /dev/null && echo ", but a window: $(xdotool getwindowname "$(windows_of "$pid" "." | head -n 1)")")"
    log="$(find "$user_home/state" -name '*_log.txt' | head -n 1)"
    wait_for 10 logged "telling the user why: " || fail "$lang ${why:-direct}: the log says not why"
    last_logged_has "telling the user why: " ": $key" || fail "$lang ${why:-direct}: $(last_logged "telling the user why: ")"
    shot_settled "startmessage_${lang}_${key#other_}.png"
    # OK (Return) closes it, and the window is there to go on with (the
    # package test goes on to the disk list through the installed launcher).
    answer_with_return "$box" "$pid" "^Information" 30 || fail "$lang ${why:-direct}: the information stays"
    wait_window "$pid" "^vestrel data recovery" 10 > /dev/null || fail "$lang ${why:-direct}: no main window after it"
    stop "$pid"
  done
done
echo "startmessages_x11: passed (screenshots in $shots)"
