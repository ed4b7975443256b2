#!/usr/bin/env bash
# The Debian package of a build folder as a user gets it. cpack packs the
# build (no build step: it packs what the build made); lintian shows no
# error; the package declares its libraries and helpers;
# desktop-file-validate, appstreamcli and the polkit schema (or pkaction,
# where polkit knows the action) accept its desktop files. Unpacked with dpkg -x into a scratch
# root, the installed program starts on a virtual display on the sample
# disks with its settings, texts and pictures from the installed
# share/vestrel, and no resource missing in its log. Then the launcher's
# ways with pkexec, on stand-ins of pkexec and of the program, and the
# installed launcher without pkexec, as a user without rights: the program
# warns and shows the disks it can read.
# Usage: package_x11.sh <build folder> <screenshot folder>
set -euo pipefail
build="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display xwininfo xdotool import identify cpack dpkg-deb lintian desktop-file-validate appstreamcli xmllint setpriv -- "$@"
make_scratch
app_id=org.vestrel.vestrel

# ---- packed, and what lintian says -------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pack" > "$work/cpack.out" 2>&1 ||
  fail "cpack failed: $(tail -n 20 "$work/cpack.out")"
deb="$(find "$work/pack" -maxdepth 1 -name 'vestrel_*.deb' | head -n 1)"
[[ -n "$deb" ]] || fail "cpack made no package: $(tail -n 20 "$work/cpack.out")"

# lintian takes a while: it looks at the package while the rest is checked.
launch lintian lintian --tag-display-limit 0 "$deb"
lintian_pid=$launched

# ---- what the package declares ----------------------------------------------
depends="$(dpkg-deb -f "$deb" Depends)"
recommends="$(dpkg-deb -f "$deb" Recommends)"
for needed in 'libqt6widgets6' 'libqt6gui6' 'libfmt[0-9]' 'zlib1g' 'libjpeg62-turbo' 'libmagic1' 'libsystemd0' \
  'adwaita-icon-theme'; do
  grep -Eq "(^|, )$needed" <<< "$depends" || fail "Depends lacks $needed: $depends"
done
for helper in ffmpeg x11vnc tigervnc-viewer xdg-utils pkexec; do
  grep -Eq "(^|, )$helper(,|$| )" <<< "$recommends" || fail "Recommends lacks $helper: $recommends"
done

# ---- unpacked into a scratch root, its desktop files -----------------------
root="$work/root"
dpkg -x "$deb" "$root"
usr="$root/usr"
[[ "$(ls "$usr/bin")" == "$(printf 'vestrel\nvestrel-pkexec')" ]] || fail "bin/ holds: $(ls "$usr/bin")"
for shipped in vestrel.ini raidproducts.ini lang/en.lif help/index.html smart/smart.db images/mainicon.ico \
  images/README; do
  [[ -s "$usr/share/vestrel/$shipped" ]] || fail "share/vestrel/$shipped is not installed"
done
desktop="$usr/share/applications/$app_id.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate refuses $desktop"
grep -qx "Exec=vestrel-pkexec" "$desktop" || fail "the menu entry does not start the launcher"
grep -qx "Icon=$app_id" "$desktop" || fail "the menu entry names another icon"
for size in 48 64 128; do
  icon="$usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"
  [[ "$(identify -format '%wx%h' "$icon" 2> /dev/null)" == "${size}x$size" ]] || fail "no ${size}x$size icon at $icon"
done
appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml" > "$work/appstream.out" 2>&1 ||
  fail "appstreamcli refuses the metainfo: $(cat "$work/appstream.out")"
zcat "$usr/share/man/man1/vestrel.1.gz" | grep -q '^\.SH NAME' || fail "no manual page"
[[ "$(readlink "$usr/share/man/man1/vestrel-pkexec.1.gz")" == vestrel.1.gz ]] || fail "the launcher has no manual page"

# ---- the polkit action: the administrator's password, always ---------------
policy="$usr/share/polkit-1/actions/$app_id.policy"
action="$app_id.pkexec"
if pkaction --action-id "$action" --verbose > "$work/pkaction.out" 2> /dev/null; then
  for kind in any inactive active; do
    grep -Eq "implicit $kind: +auth_admin$" "$work/pkaction.out" || fail "pkaction: $kind is not auth_admin: $(cat "$work/pkaction.out")"
  done
  echo "pkaction knows $action"
else
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" ||
    fail "the polkit action does not follow its schema"
  for kind in any inactive active; do
    value="$(xmllint --xpath "string(//action[@id='$action']/defaults/allow_$kind)" "$policy")"
    [[ "$value" == auth_admin ]] || fail "allow_$kind of $action is \"$value\", not auth_admin"
  done
  echo "polkit knows no $action here: its file was checked against the schema"
fi
exec_path="$(xmllint --xpath "string(//action[@id='$action']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")"
[[ "$exec_path" == /usr/bin/vestrel-pkexec ]] || fail "the action runs \"$exec_path\", not the installed launcher"

# ---- the installed program on the sample disks ------------------------------
as_new_user
start_program "$usr/bin/vestrel" -constantflush
shot package_welcome.png
continue_to TabSheetWizardSelectVolume || fail "the disk list did not open"
sleep 2
shot package_disks.png
logged "sample_fat16.img" || fail "the sample disks are not listed"
# The caption the window was found by comes from the installed default
# configuration (without it the program calls itself otherwise).
for read in "TLanguage.setLocale: filename=$usr/share/vestrel/lang/en.lif" \
  "Setting mainicon.ico from $usr/share/vestrel/images/mainicon.ico" \
  "TRAIDProductsFile.parse: filename=$usr/share/vestrel/raidproducts.ini"; do
  logged "$read" || fail "not in the log: $read"
done
# The external signature file is optional, and no build makes one.
missing="$(grep -e "Cannot find resource" -e "does not exist" -e "ReadsmartAttrsListFromFile" "$log" |
  grep -v "Cannot find resource (dvsig, dat, )" || true)"
[[ -z "$missing" ]] || fail "missing: $(head -n 3 <<< "$missing")"
stop "$pid"

# ---- the launcher, on stand-ins of pkexec and of the program -----------------
# The stand-in program prints who runs it, with what, on which display; the
# stand-in pkexec records its arguments and ends as the test asks.
stand="$work/launcher"
mkdir -p "$stand/bin" "$stand/tools" "$stand/home" "$stand/path"
# The launcher's search path holds the tools it uses, but never the real pkexec.
for tool in readlink dirname id sh; do ln -s "$(command -v "$tool")" "$stand/path/$tool"; done
cp "$usr/bin/vestrel-pkexec" "$stand/bin/"
cat > "$stand/bin/vestrel" << 'PROGRAM'
#!/bin/sh
echo "uid=$(id -u) args=$* wayland=${WAYLAND_DISPLAY:-} session=${XDG_SESSION_TYPE:-} xauthority=${XAUTHORITY:-}"
PROGRAM
cat > "$stand/tools/pkexec" << 'PKEXEC'
#!/bin/sh
printf '%s\n' "$@" > "$PKEXEC_RECORD"
exit "$PKEXEC_STATUS"
PKEXEC
chmod -R a+rX "$work"
chmod a+x "$stand/bin/vestrel" "$stand/tools/pkexec"
touch "$stand/home/.Xauthority"
chown -R nobody "$stand/home"
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH="$1:$stand/path" HOME="$stand/home" DISPLAY=:5 WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=/run/user/77 \
    XDG_SESSION_TYPE=wayland PKEXEC_RECORD="$stand/home/pkexec.args" PKEXEC_STATUS="$2" "$stand/bin/vestrel-pkexec" -lang de
}
record="$stand/home/pkexec.args"
# Password given: pkexec gets the launcher with the session pkexec drops.
out="$(as_nobody "$stand/tools" 0)" || fail "the launcher failed: $out"
[[ -z "$out" ]] || fail "the program ran without pkexec: $out"
expected="$stand/bin/vestrel-pkexec --session WAYLAND_DISPLAY=/run/user/77/wayland-1 XDG_SESSION_TYPE=wayland -- -lang de"
[[ "$(tr '\n' ' ' < "$record")" == "$expected " ]] || fail "pkexec got: $(tr '\n' ' ' < "$record")"
# ... and as root, the launcher starts the program there.
out="$(env -i PATH="$stand/path" "$stand/bin/vestrel-pkexec" $(tail -n +2 "$record"))"
[[ "$out" == "uid=0 args=-lang de wayland=/run/user/77/wayland-1 session=wayland xauthority=" ]] ||
  fail "as root the launcher started: $out"
# Password not given, no authentication possible, no pkexec: the program
# starts with the user's rights and arguments.
# Without pkexec the program's own X libraries find the key in the home.
for case in "$stand/tools 126 $stand/home/.Xauthority" "$stand/tools 127 $stand/home/.Xauthority" "/nonexistent 0"; do
  read -r tools status xauthority <<< "$case"
  out="$(as_nobody "$tools" "$status" 2> /dev/null)" || fail "the launcher failed ($case): $out"
  [[ "$out" == "uid=$(id -u nobody) args=-lang de wayland=wayland-1 session=wayland xauthority=${xauthority:-}" ]] ||
    fail "without rights ($case) the launcher started: $out"
done
# As root it takes nothing but the session from its arguments.
if out="$(env -i PATH="$stand/path" "$stand/bin/vestrel-pkexec" --session LD_PRELOAD=/tmp/x.so -- -lang de 2>&1)"; then
  fail "the launcher took LD_PRELOAD: $out"
fi
# ---- started without rights, through the installed launcher ----------------
# Without pkexec the launcher starts the installed program with the user's
# rights: it warns, and shows the sample disks, which the user may read.
if [[ -n "${XAUTHORITY:-}" ]]; then cp "$XAUTHORITY" "$stand/home/.Xauthority"; fi
chown nobody "$stand/home/.Xauthority"
chmod -R a+rX "$DVTESTROOT"
mkdir -m 700 "$stand/runtime"
chown nobody "$stand/runtime"
launch unprivileged setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH="$stand/path" HOME="$stand/home" XDG_RUNTIME_DIR="$stand/runtime" DISPLAY="$DISPLAY" \
  XAUTHORITY="$stand/home/.Xauthority" \
  DVTESTROOT="$DVTESTROOT" ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$usr/bin/vestrel-pkexec"
pid=$launched
warning="$(wait_window "$pid" "^Error" 90)" || fail "started without rights, the program gave no warning"
sleep 1
shot_window package_norights.png "$warning"
log="$(find "$stand/home" -name '*_log.txt' | head -n 1)"
[[ -n "$log" ]] || fail "the program started without rights wrote no log"
logged "IsAdmin result=0" && logged "not running as administrator!" || fail "the log shows no warning"
xdotool windowactivate --sync "$warning" 2> /dev/null || xdotool windowfocus --sync "$warning"
retry xdotool key --window "$warning" Return 2> /dev/null || retry xdotool key Return
wait_no_window "$pid" "^Error" 10 || fail "the warning stays"
main="$(wait_window "$pid" "^vestrel data recovery" 10)" || fail "no main window after the warning"
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
continue_to TabSheetWizardSelectVolume || fail "without rights the disk list did not open"
logged "sample_fat16.img" || fail "without rights the sample disks are not listed"
stop "$pid"

# lintian ends with 2 when it found errors, with 1 when it could not look.
status=0
wait "$lintian_pid" || status=$?
((status == 0)) && ! grep -q '^E: ' "$work/lintian.out" || fail "lintian ended with $status: $(cat "$work/lintian.out")"
echo "lintian said:"
sed 's/^/  /' "$work/lintian.out"
echo "package_x11: passed ($(basename "$deb"), screenshots in $shots)"
