#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two builds of one commit in two folders give the same bytes: the program,
# its scrambled settings and what the package ships beside them (the
# changelog, the manual page, the metainfo and the icons). A build stamp of
# the build's own time or folder shows here as a difference; diffoscope,
# where installed, says where in the program it lies.
# Usage: reproducible.sh <build folder> <another build folder of the same sources>
set -euo pipefail
first="$1"
second="$2"
shipped=(bin/vestrel bin/vestrel.ini packaging/changelog.gz packaging/vestrel.1.gz
  packaging/org.vestrel.vestrel.metainfo.xml)
while IFS= read -r icon; do shipped+=("${icon#"$first/"}"); done < <(find "$first/packaging/icons" -name '*.png' | sort)
differing=()
for file in "${shipped[@]}"; do
  [[ -f "$first/$file" && -f "$second/$file" ]] || { echo "reproducible: $file is missing from a build" >&2; exit 1; }
  cmp -s "$first/$file" "$second/$file" || differing+=("$file")
done
if ((${#differing[@]} > 0)); then
  echo "reproducible: two builds of one commit differ in: ${differing[*]}" >&2
  if command -v diffoscope > /dev/null; then
    for file in "${differing[@]}"; do diffoscope "$first/$file" "$second/$file" 2>&1 | head -n 60 >&2 || true; done
  fi
  exit 1
fi
echo "reproducible: ${#shipped[@]} shipped files alike in both builds ($(sha256sum "$first/bin/vestrel" | cut -c1-16) the program)"
