#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every window of the program on virtual X displays of 800 x 600 and
# 1024 x 768 with a window manager, in English and in German
# (WindowWalkTest): each must lie whole on the screen and read whole; the
# screenshots of each are kept beside the program's.
# Usage: windows_x11.sh <wizard test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"

# Each screen on a display of its own.
if [[ -z "${X11WALK_SCREEN:-}" ]]; then
  for screen in 800x600 1024x768; do
    X11WALK_SCREEN="$screen" bash "$0" "$@"
  done
  exit 0
fi

source "$(dirname "$0")/../support/x11walk.sh"
on_display -- "$@"
make_scratch
rm -f "$shots/windows_${X11WALK_SCREEN}_"*.png
export QT_QPA_PLATFORM=xcb VESTREL_WINDOWS_SCREENSHOTS="$shots"
"$tests" --gtest_filter='Languages/WindowWalkTest.*'
ls "$shots/windows_${X11WALK_SCREEN}_"*.png > /dev/null || fail "no screenshots were kept"
echo "windows_x11: $X11WALK_SCREEN passed"
