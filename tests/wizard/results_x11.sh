#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The result browser on a virtual X display after a deleted-files scan of
# the road's FAT image, and the thumbnails of the pictures' FAT image; the
# screenshots are kept beside the program's.
# Usage: results_x11.sh <wizard test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display import -- "$@"
make_scratch
export VESTREL_RESULTS_SCREENSHOT="$shots/results_browser.png"
export VESTREL_THUMBNAILS_SCREENSHOT="$shots/results_thumbnails.png"
screenshot_tests \
  'ResultsTest.ScreenshotOfTheBrowserAfterADeletedFilesScan:ThumbnailResults.ScreenshotOfTheThumbnailsAfterADeletedFilesScan' \
  "$VESTREL_RESULTS_SCREENSHOT" "$VESTREL_THUMBNAILS_SCREENSHOT"
