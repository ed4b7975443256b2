#!/usr/bin/env bash
# The properties window and the file viewer in hex mode on a virtual X
# display, over a file of the item windows' FAT32 image; the screenshots
# are kept beside the program's.
# Usage: itemwindows_x11.sh <wizard test program> <screenshot folder>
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
export QT_QPA_PLATFORM=xcb VESTREL_ITEMWINDOWS_SCREENSHOTS="$shots"
rm -f "$shots/item_properties.png" "$shots/item_viewer_hex.png"
xvfb-run -a -s "-screen 0 1280x1024x24" "$tests" --gtest_filter='ItemWindowsTest.ScreenshotsOfThePropertiesAndTheHexViewer'
for shot in item_properties.png item_viewer_hex.png; do
  [[ -s "$shots/$shot" ]] || { echo "FAIL: no $shot"; exit 1; }
  echo "kept $shots/$shot"
done
