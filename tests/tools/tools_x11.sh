#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The options dialog on a virtual X display: its general page and its
# file-type page, kept as screenshots beside the program's.
# Usage: tools_x11.sh <tool-window test program> <screenshot folder>
set -euo pipefail
tests="$1"
shots="$2"
source "$(dirname "$0")/../support/x11walk.sh"
on_display import -- "$@"
make_scratch
export VESTREL_OPTIONS_SCREENSHOTS="$shots"
screenshot_tests 'OptionsFormTest.ScreenshotsOfTheGeneralAndTheFileTypePages' \
  "$shots/options_general.png" "$shots/options_filetypes.png"
