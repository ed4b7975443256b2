#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A FAT16 volume as a user's stick may hold it, made by mkfs.fat and mtools:
# the folders DOCS (with OLD inside), PICS and MUSIC, 45 files in all, 16 of
# them removed by mdel after every file was written, so that no later file
# took their clusters. Short upper-case names only: fls then lists the same
# names the volume stores.
# Usage: rescue_image.sh <image>
set -euo pipefail
image="$1"
export MTOOLS_SKIP_CHECK=1
source="$(mktemp -d)"
trap 'rm -rf "$source"' EXIT
rm -f "$image"
mkfs.fat -C -F 16 -n RESCUE "$image" 16384 > /dev/null
add() {  # folder name size
  local file="$source/$2"
  (yes "$1/$2 holds these bytes," || true) | head -c "$3" > "$file"
  mcopy -i "$image" "$file" "::/$1/$2"
}
for folder in DOCS DOCS/OLD PICS MUSIC; do mmd -i "$image" "::/$folder"; done
for folder in DOCS PICS MUSIC; do
  letter="${folder:0:1}"
  for n in $(seq -w 1 14); do add "$folder" "$letter$n.DAT" $(((10#$n * 1733) % 9000 + 300)); done
done
for n in 1 2 3; do add DOCS/OLD "OLD$n.TXT" $((n * 2500)); done
for folder in DOCS PICS MUSIC; do
  for n in 03 06 09 12 13; do mdel -i "$image" "::/$folder/${folder:0:1}$n.DAT"; done
done
mdel -i "$image" "::/DOCS/OLD/OLD2.TXT"
