#!/usr/bin/env bash
# The options dialog on a virtual X display: its general page and its
# file-type page, kept as screenshots beside the program's.
# Usage: tools_x11.sh <tool-window test program> <screenshot folder>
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
export QT_QPA_PLATFORM=xcb VESTREL_OPTIONS_SCREENSHOTS="$shots"
rm -f "$shots/options_general.png" "$shots/options_filetypes.png"
xvfb-run -a -s "-screen 0 1280x1024x24" "$tests" --gtest_filter='OptionsFormTest.ScreenshotsOfTheGeneralAndTheFileTypePages'
for shot in options_general.png options_filetypes.png; do
  [[ -s "$shots/$shot" ]] || { echo "FAIL: no $shot"; exit 1; }
  echo "kept $shots/$shot"
done
