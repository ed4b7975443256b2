#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The scan for deleted files of an NTFS image and the save of what it found,
# each in a process whose address space is limited (ulimit -v) to less than
# a whole run needs, so that an allocation fails somewhere inside them. Every
# such run must end normally (no signal), say in its log that an operation
# ended for lack of memory unless it got through, and leave no file that
# differs from the same file of a run without the limit: what a failed
# allocation cut short is removed.
#
# The limits are fractions of what this machine's run needs, found first by
# halving: the smallest limit (to 1 MiB) under which the run saves all and
# logs no lack of memory.
#
#   memlimit_test.sh DRIVER FIXTURE_DIR
set -uo pipefail
driver="$1"
fixtures="$2"
if [[ ! -x "$driver" ]]; then
  echo "skipped: $driver is missing; it comes from a build without sanitizers (scripts/run makes one)"
  exit 77
fi
image="$fixtures/ntfs_deleted/chains.img"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! "$driver" "$image" "$work/whole" > "$work/whole.log" 2>&1; then
  echo "FAIL: the run without a limit failed"
  tail -20 "$work/whole.log"
  exit 1
fi
peak="$(sed -n 's/^VmPeak:[[:space:]]*\([0-9]*\) kB$/\1/p' "$work/whole.log")"
saved="$(find "$work/whole" -type f | wc -l)"
echo "without a limit: peak address space ${peak} kB, ${saved} files saved"
if [[ -z "$peak" || "$saved" -eq 0 ]]; then
  echo "FAIL: the run without a limit saved nothing or gave no peak"
  exit 1
fi

# run LIMIT_KB OUT: the driver under the limit; its status is returned.
run() {
  rm -rf "$2"
  (ulimit -v "$1"; exec "$driver" "$image" "$2") > "$2.log" 2>&1
}
complete() { diff -rq "$work/whole" "$1" > /dev/null 2>&1 && ! grep -q "not enough memory" "$1.log"; }

low=0
high="$peak"
while ((high - low > 1024)); do
  middle=$(((low + high) / 2))
  if run "$middle" "$work/probe" && complete "$work/probe"; then high="$middle"; else low="$middle"; fi
done
need="$high"
echo "a whole run needs about ${need} kB"

failures=0
short=0
# From just below the need, where only the last allocations fail, down to
# where the engine cannot even start.
for percent in 97 95 90 85 80 70 60 50 40 30; do
  limit=$((need * percent / 100))
  out="$work/limit$percent"
  run "$limit" "$out"
  status=$?
  said=0
  grep -q "not enough memory" "$out.log" && said=1 && short=$((short + 1))
  echo "limit ${limit} kB (${percent}%): exit ${status}, lack of memory logged: ${said}"
  if [[ "$status" -eq 127 ]] && grep -q "error while loading shared libraries" "$out.log" && [[ ! -e "$out" ]]; then
    # Below what the program itself takes to load: nothing ran.
    continue
  fi
  if [[ "$status" -eq 3 ]]; then
    # The engine's own buffers at its start found no memory: it says so and
    # nothing was saved.
    if ! grep -q "the engine could not start" "$out.log" || [[ -e "$out" ]]; then
      echo "FAIL: under ${limit} kB the engine did not start, and said nothing or left files"
      failures=$((failures + 1))
    fi
    continue
  fi
  if [[ "$status" -ne 0 ]]; then
    echo "FAIL: the run under ${limit} kB ended with ${status}"
    tail -20 "$out.log"
    failures=$((failures + 1))
    continue
  fi
  # Each file left is the file a whole run saves.
  if [[ -d "$out" ]]; then
    while IFS= read -r -d '' file; do
      relative="${file#"$out"/}"
      if ! cmp -s "$file" "$work/whole/$relative"; then
        echo "FAIL: under ${limit} kB ${relative} differs from the whole run's or was left half-written"
        failures=$((failures + 1))
      fi
    done < <(find "$out" -type f -print0)
  fi
  if [[ "$said" -eq 0 ]] && ! diff -rq "$work/whole" "$out" > /dev/null 2>&1; then
    echo "FAIL: under ${limit} kB files are missing and no lack of memory is logged"
    failures=$((failures + 1))
  fi
done
if [[ "$short" -eq 0 ]]; then
  echo "FAIL: no limit made an allocation fail; the limits are too large to show anything"
  failures=$((failures + 1))
fi

# A save of every file of a FAT32 volume under a limit set before the start
# (ulimit -v) and one set by the process once started, both of 64 and of
# 256 MiB: the save fits its buffers and the cache to what the limit leaves
# and saves each of the 79 files byte for byte.
if command -v mkfs.fat > /dev/null && command -v mcopy > /dev/null; then
  mkdir "$work/files"
  for i in $(seq 1 79); do head -c $(((i * 37717) % 900000 + 1000)) /dev/urandom > "$work/files/f$i.bin"; done
  truncate -s 128M "$work/fat32.img"
  mkfs.fat -F 32 "$work/fat32.img" > /dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat32.img" "$work"/files/* ::/
  for limit in "ulimit 65536" "ulimit 262144" "after 64" "after 256"; do
    out="$work/fat ${limit}"
    rm -rf "$out"
    if [[ "$limit" == ulimit* ]]; then
      (ulimit -v "${limit#ulimit }"; exec "$driver" "$work/fat32.img" "$out") > "$out.log" 2>&1
    else
      "$driver" "$work/fat32.img" "$out" "${limit#after }" > "$out.log" 2>&1
    fi
    status=$?
    same=0
    for file in "$work"/files/*; do
      saved="$(find "$out" -name "$(basename "$file")" -print -quit 2> /dev/null)"
      [[ -n "$saved" ]] && cmp -s "$file" "$saved" && same=$((same + 1))
    done
    echo "FAT32 save, limit ${limit}: exit ${status}, ${same} of 79 files byte for byte"
    if [[ "$status" -ne 0 || "$same" -ne 79 ]]; then
      echo "FAIL: under the limit ${limit} the save did not save every file"
      grep -i "memory" "$out.log" | head -5
      failures=$((failures + 1))
    fi
  done
fi
[[ "$failures" -eq 0 ]] && echo "PASS" || exit 1
