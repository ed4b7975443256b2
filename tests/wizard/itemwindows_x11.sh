#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The properties window and the file viewer in hex mode on a virtual X
# display, over a file of the item windows' FAT32 image; the screenshots
# are kept beside the program's.
# Usage: itemwindows_x11.sh <wizard test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display import -- "$@"
make_scratch
export VESTREL_ITEMWINDOWS_SCREENSHOTS="$shots"
screenshot_tests 'ItemWindowsTest.ScreenshotsOfThePropertiesAndTheHexViewer' \
  "$shots/item_properties.png" "$shots/item_viewer_hex.png"
