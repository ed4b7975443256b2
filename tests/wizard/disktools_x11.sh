#!/usr/bin/env bash
# On a virtual X display: the diagnostics page after a surface scan and the
# source tree with an image file loaded from the File menu, each kept as a
# screenshot beside the program's.
# Usage: disktools_x11.sh <wizard test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display import -- "$@"
make_scratch
export QT_QPA_PLATFORM=xcb
export VESTREL_DIAGS_SCREENSHOT="$shots/disk_diagnostics.png" VESTREL_LOADED_SCREENSHOT="$shots/loaded_image.png"
rm -f "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"
"$tests" \
  --gtest_filter='DiskDiagsTest.ScreenshotOfThePageAfterAScan:DiskToolsTest.ScreenshotOfTheSourceTreeWithALoadedImage'
for shot in "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"; do
  [[ -s "$shot" ]] || { echo "FAIL: no screenshot $shot"; exit 1; }
  echo "kept $shot"
done
