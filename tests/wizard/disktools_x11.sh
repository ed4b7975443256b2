#!/usr/bin/env bash
# On a virtual X display: the diagnostics page after a surface scan and the
# source tree with an image file loaded from the File menu, each kept as a
# screenshot beside the program's.
# Usage: disktools_x11.sh <wizard test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"
for tool in xvfb-run import; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
mkdir -p "$shots"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export QT_QPA_PLATFORM=xcb
export VESTREL_DIAGS_SCREENSHOT="$shots/disk_diagnostics.png" VESTREL_LOADED_SCREENSHOT="$shots/loaded_image.png"
rm -f "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"
xvfb-run -a -s "-screen 0 1280x1024x24" "$tests" \
  --gtest_filter='DiskDiagsTest.ScreenshotOfThePageAfterAScan:DiskToolsTest.ScreenshotOfTheSourceTreeWithALoadedImage'
for shot in "$VESTREL_DIAGS_SCREENSHOT" "$VESTREL_LOADED_SCREENSHOT"; do
  [[ -s "$shot" ]] || { echo "FAIL: no screenshot $shot"; exit 1; }
  echo "kept $shot"
done
