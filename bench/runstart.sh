#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What scripts/run costs on top of the program once its build is up to date:
# rounds that alternate "scripts/run --version" with the built program's
# "--version", the same program doing the same work, and the median of each
# side. The first call of scripts/run, which may install, configure and
# build, is not counted.
# Usage: bench/runstart.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-21}"
build="${VESTREL_RELEASE_BUILD_DIR:-$root/build/release}"
"$root/scripts/run" --version > /dev/null
program="$build/bin/vestrel"

# seconds COMMAND...: the wall time of one run, in seconds.
seconds() {
  local start end
  start="$(date +%s.%N)"
  "$@" > /dev/null
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_times=()
direct_times=()
for ((i = 0; i < rounds; i++)); do
  run_times+=("$(seconds "$root/scripts/run" --version)")
  direct_times+=("$(seconds "$program" --version)")
done
run="$(printf '%s\n' "${run_times[@]}" | median)"
direct="$(printf '%s\n' "${direct_times[@]}" | median)"
printf 'scripts/run --version   %.3f s (median of %d)\n' "$run" "$rounds"
printf 'vestrel --version       %.3f s\n' "$direct"
printf 'scripts/run costs       %.3f s more\n' "$(awk -v a="$direct" -v b="$run" 'BEGIN { print b - a }')"
