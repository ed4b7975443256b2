#!/usr/bin/env bash
# The result browser on a virtual X display after a deleted-files scan of
# the road's FAT image, and the thumbnails of the pictures' FAT image; the
# screenshots are kept beside the program's.
# Usage: results_x11.sh <wizard test program> <screenshot folder>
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
export QT_QPA_PLATFORM=xcb VESTREL_RESULTS_SCREENSHOT="$shots/results_browser.png"
export VESTREL_THUMBNAILS_SCREENSHOT="$shots/results_thumbnails.png"
rm -f "$VESTREL_RESULTS_SCREENSHOT" "$VESTREL_THUMBNAILS_SCREENSHOT"
xvfb-run -a -s "-screen 0 1280x1024x24" "$tests" \
  --gtest_filter='ResultsTest.ScreenshotOfTheBrowserAfterADeletedFilesScan:ThumbnailResults.ScreenshotOfTheThumbnailsAfterADeletedFilesScan'
for shot in "$VESTREL_RESULTS_SCREENSHOT" "$VESTREL_THUMBNAILS_SCREENSHOT"; do
  [[ -s "$shot" ]] || { echo "FAIL: no screenshot $shot"; exit 1; }
  echo "kept $shot"
done
