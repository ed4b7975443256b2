#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package of a build folder as a user gets it. cpack packs the
# build (no build step: it packs what the build made); lintian shows no
# error; the package declares its libraries, recommends what a desktop user
# meets at once and suggests the rest; its copyright file is machine-readable
# and names the licence, as the metainfo does; desktop-file-validate,
# appstreamcli and the polkit schema (or pkaction, where polkit knows the
# action) accept its desktop files, which speak German too; the
# administrator's settings are a conffile. Unpacked with dpkg -x into a
# scratch root, the program answers --help, --version, an unknown option
# and a missing display with their exit codes; it starts on a virtual
# display on the sample disks with its settings, texts and pictures from the
# installed share/vestrel, the administrator's settings from its etc/, one
# version in its caption, no resource missing in its log, and, started as
# root for a user as pkexec does, the log it was asked for belongs to that
# user. Then the launcher's ways with pkexec, on stand-ins of pkexec and of
# the program, and the installed launcher without pkexec, as a user without
# rights: the program says why and shows the disks it can read.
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
launch lintian lintian --pedantic --tag-display-limit 0 "$deb"
lintian_pid=$launched

# ---- what the package declares ----------------------------------------------
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in 'libqt6widgets6' 'libqt6gui6' 'libfmt[0-9]' 'zlib1g' 'libjpeg62-turbo' 'libmagic1' 'libsystemd0' \
  'adwaita-icon-theme'; do
  grep -Eq "(^|, )$needed" <<< "$depends" || fail "Depends lacks $needed: $depends"
done
# What a desktop user meets at once is recommended; the helpers of video
# previews and remote assistance, which pull in many packages, are suggested.
sorted_field() { dpkg-deb -f "$deb" "$1" | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' '; }
[[ "$(sorted_field Recommends)" == "pkexec qt6-translations-l10n xdg-utils " ]] ||
  fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[[ "$(sorted_field Suggests)" == "ffmpeg tigervnc-viewer x11vnc " ]] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"
[[ "$(dpkg-deb -f "$deb" Section)" == admin ]] || fail "Section: $(dpkg-deb -f "$deb" Section)"
version="$(dpkg-deb -f "$deb" Version)"
# No made-up address ships: the Maintainer is the build's (README).
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ && "$maintainer" != *example.* ]] ||
  fail "the Maintainer is \"$maintainer\""
[[ "$maintainer" == "$(sed -n 's/^VESTREL_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")" ]] ||
  fail "the Maintainer \"$maintainer\" is not the build's VESTREL_PACKAGE_MAINTAINER"
# The administrator's settings survive upgrades and changes as dpkg keeps them.
dpkg-deb -e "$deb" "$work/control"
[[ "$(cat "$work/control/conffiles")" == /etc/vestrel/setup.ini ]] ||
  fail "conffiles: $(cat "$work/control/conffiles" 2> /dev/null)"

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
appstreamcli validate --pedantic --no-net "$usr/share/metainfo/$app_id.metainfo.xml" > "$work/appstream.out" 2>&1 ||
  fail "appstreamcli refuses the metainfo: $(cat "$work/appstream.out")"
# Pedantic as it is, it has nothing to say of it.
grep -qE '^(E|W|I|P): ' "$work/appstream.out" && fail "appstreamcli says: $(cat "$work/appstream.out")"
zcat "$usr/share/man/man1/vestrel.1.gz" | grep -q '^\.SH NAME' || fail "no manual page"

# ---- the licence, where a packager and a user look -------------------------
metainfo="$usr/share/metainfo/$app_id.metainfo.xml"
[[ "$(xmllint --xpath 'string(/component/project_license)' "$metainfo")" == GPL-3.0-or-later ]] ||
  fail "the metainfo names no licence GPL-3.0-or-later"
[[ "$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")" == "$version" ]] ||
  fail "the metainfo's release is not the package's version $version"
copyright="$usr/share/doc/vestrel/copyright"
# Its paragraphs name files of the sources, as Debian's copyright format
# asks, each pattern at least one.
sources="$(cd "$(dirname "$0")/../.." && pwd)"
/usr/bin/python3 - "$copyright" "$sources" << 'PY' ||
import glob, os, sys
from debian.copyright import Copyright
with open(sys.argv[1], encoding="utf-8") as f:
    parsed = Copyright(f, strict=True)
program = parsed.find_files_paragraph("wizard/app/vestrel.cpp")
assert program is not None and program.license.synopsis == "GPL-3+", program
for paragraph in parsed.all_files_paragraphs():
    for pattern in paragraph.files:
        assert glob.glob(os.path.join(sys.argv[2], pattern)), "no source file is " + pattern
texts = [p.license.text for p in parsed.all_license_paragraphs() if p.license.synopsis == "GPL-3+"]
assert any("/usr/share/common-licenses/GPL-3" in t for t in texts), texts
PY
  fail "the copyright file is not machine-readable, names no source file or not the licence GPL-3+"

# ---- German beside English: the menu entry, the metainfo, the password question
for key in Name Comment Keywords; do
  grep -q "^$key\[de\]=." "$desktop" || fail "the menu entry has no $key[de]"
done
[[ "$(xmllint --xpath 'string(/component/summary[@xml:lang="de"])' "$metainfo")" == *Dateien* ]] ||
  fail "the metainfo has no German summary"
[[ "$(xmllint --xpath 'count(/component/description/p[@xml:lang="de"])' "$metainfo")" == \
  "$(xmllint --xpath 'count(/component/description/p[not(@xml:lang)])' "$metainfo")" ]] ||
  fail "the metainfo's description is not in German paragraph for paragraph"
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
[[ -n "$(xmllint --xpath "string(//action[@id='$action']/message[@xml:lang='de'])" "$policy")" ]] ||
  fail "the password question has no German text"
exec_path="$(xmllint --xpath "string(//action[@id='$action']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")"
[[ "$exec_path" == /usr/bin/vestrel-pkexec ]] || fail "the action runs \"$exec_path\", not the installed launcher"

# ---- the command line, before any window ----------------------------------
program="$usr/bin/vestrel"
status=0
"$program" --help > "$work/help.out" 2>&1 || status=$?
((status == 0)) || fail "--help ended with $status"
# -h is --help, as of most programs.
status=0
"$program" -h > "$work/h.out" 2>&1 || status=$?
((status == 0)) && cmp -s "$work/h.out" "$work/help.out" || fail "-h ended with $status: $(cat "$work/h.out")"
manual="$(zcat "$usr/share/man/man1/vestrel.1.gz")"
grep -q '^\.SH EXIT STATUS' <<< "$manual" || fail "the manual page has no EXIT STATUS"
# Every option the program names is in the manual page, as troff writes it.
options="$(sed -n 's/^  \(--*[A-Za-z]*\).*/\1/p' "$work/help.out")"
(($(wc -l <<< "$options") >= 13)) || fail "--help names too few options: $(cat "$work/help.out")"
manual_options="$(sed -n 's/^\.B[IR]* \(\\-[^ ]*\).*/\1/p' <<< "$manual" | sed 's/\\-/-/g')"
for option in $options; do
  grep -qx -- "$option" <<< "$manual_options" || fail "the manual page lacks $option: $manual_options"
done
status=0
[[ "$("$program" --version)" == "vestrel $version" ]] || fail "--version: $("$program" --version)"
"$program" -nosuchoption > "$work/unknown.out" 2> "$work/unknown.err" || status=$?
((status == 2)) && [[ ! -s "$work/unknown.out" ]] && grep -q "^Usage: vestrel" "$work/unknown.err" ||
  fail "an unknown option ended with $status: $(cat "$work/unknown.err")"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" -nologfile > "$work/nodisplay.out" 2>&1 || status=$?
((status == 1)) && (($(wc -l < "$work/nodisplay.out") == 1)) ||
  fail "without a display the program ended with $status: $(cat "$work/nodisplay.out")"

# ---- the installed program on the sample disks ------------------------------
as_new_user
# The administrator's settings lie in the root's etc/, as /etc of a real root.
setup="$root/etc/vestrel/setup.ini"
[[ -s "$setup" ]] || fail "no administrator's settings at $setup"
printf '[appname]\nlong=vestrel data recovery of this site\n' >> "$setup"
# Started as root for a user, as pkexec starts it: the log that user asked
# for in their home is theirs; root's own settings stay root's.
chown nobody:nogroup "$HOME"
start_program env PKEXEC_UID="$(id -u nobody)" "$program" -constantflush -logfile "$HOME/vestrel_log.txt"
[[ "$log" == "$HOME/vestrel_log.txt" ]] || fail "the log asked for is not at $HOME/vestrel_log.txt but $log"
[[ "$(stat -c %U:%G "$log")" == nobody:nogroup ]] || fail "the log asked for belongs to $(stat -c %U:%G "$log")"
[[ "$(stat -c %U "$XDG_CONFIG_HOME/vestrel/vestrel.ini")" == root ]] || fail "root's own settings were handed over"
# The caption shows the administrator's name of the program and the
# package's version (the desktop's title of the program follows).
title="$(xdotool getwindowname "$main")"
[[ "$title" == "vestrel data recovery of this site ($version)"* ]] || fail "the caption is \"$title\""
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
echo "uid=$(id -u) args=$* wayland=${WAYLAND_DISPLAY:-} session=${XDG_SESSION_TYPE:-} xauthority=${XAUTHORITY:-} why=${VESTREL_WITHOUT_RIGHTS:-}"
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
[[ "$out" == "uid=0 args=-lang de wayland=/run/user/77/wayland-1 session=wayland xauthority= why=" ]] ||
  fail "as root the launcher started: $out"
# Password not given, no authentication possible, no pkexec: the program
# starts with the user's rights and arguments.
# Without pkexec the program's own X libraries find the key in the home.
# The program is told why, to tell the user.
for case in "$stand/tools 126 notgiven $stand/home/.Xauthority" "$stand/tools 127 noagent $stand/home/.Xauthority" \
  "/nonexistent 0 nopkexec"; do
  read -r tools status why xauthority <<< "$case"
  out="$(as_nobody "$tools" "$status" 2> /dev/null)" || fail "the launcher failed ($case): $out"
  [[ "$out" == "uid=$(id -u nobody) args=-lang de wayland=wayland-1 session=wayland xauthority=${xauthority:-} why=$why" ]] ||
    fail "without rights ($case) the launcher started: $out"
done
# The help and the version print without pkexec, with the user's rights.
for switch in --help --version; do
  rm -f "$record"
  out="$(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH="$stand/tools:$stand/path" \
    PKEXEC_RECORD="$record" PKEXEC_STATUS=0 "$stand/bin/vestrel-pkexec" "$switch")" || fail "$switch failed: $out"
  [[ ! -e "$record" && "$out" == "uid=$(id -u nobody) args=$switch "* ]] || fail "$switch went through pkexec: $out"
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
warning="$(wait_window "$pid" "^Information" 90)" || fail "started without rights, the program gave no warning"
sleep 1
shot_window package_norights.png "$warning"
log="$(find "$stand/home" -name '*_log.txt' | head -n 1)"
[[ -n "$log" ]] || fail "the program started without rights wrote no log"
logged "IsAdmin result=0" && logged "not running as administrator!" || fail "the log shows no warning"
logged "telling the user why: other_noadmin_nopkexec" || fail "the warning does not say that pkexec is missing"
answer_with_return "$warning" "$pid" "^Information" 30 || fail "the warning stays"
main="$(wait_window "$pid" "^vestrel data recovery" 10)" || fail "no main window after the warning"
xdotool windowfocus --sync "$main" > /dev/null 2>&1 || true
continue_to TabSheetWizardSelectVolume || fail "without rights the disk list did not open"
logged "sample_fat16.img" || fail "without rights the sample disks are not listed"
stop "$pid"

# lintian ends with 2 when it found errors, with 1 when it could not look.
status=0
wait "$lintian_pid" || status=$?
((status == 0)) && ! grep -qE '^(E|W): ' "$work/lintian.out" ||
  fail "lintian ended with $status: $(cat "$work/lintian.out")"
echo "lintian said:"
sed 's/^/  /' "$work/lintian.out"
echo "package_x11: passed ($(basename "$deb"), screenshots in $shots)"
