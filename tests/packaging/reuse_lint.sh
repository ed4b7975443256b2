#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every file of the tree carries its licence and copyright as the REUSE
# rules ask (its first lines, or .reuse/dep5), and every licence named has
# its text in LICENSES/: `reuse lint` finds nothing.
# Usage: reuse_lint.sh <source folder>
set -euo pipefail
command -v reuse > /dev/null || { echo "SKIP: reuse is not installed"; exit 77; }
cd "$1"
git rev-parse --is-inside-work-tree > /dev/null 2>&1 || { echo "SKIP: $1 is not a git work tree"; exit 77; }
if ! out="$(reuse lint 2>&1)"; then
  echo "reuse_lint: $(grep -cE '^\* ' <<< "$out") findings:"
  grep -vE '^$' <<< "$out" | head -n 40
  exit 1
fi
echo "reuse_lint: $(grep "Files with license information" <<< "$out" | sed "s/^\* //")"
