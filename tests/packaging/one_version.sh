#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program, the AppStream release and the Debian changelog entry of a
# build say one version, and the release and the changelog entry one date.
# Usage: one_version.sh <build folder>
set -euo pipefail
build="$1"
fail() { echo "one_version: $*" >&2; exit 1; }
program="$(QT_QPA_PLATFORM=offscreen "$build/bin/vestrel" --version)" || fail "vestrel --version failed"
[[ "$program" =~ ^vestrel\ ([^ ]+)$ ]] || fail "vestrel --version says \"$program\""
version="${BASH_REMATCH[1]}"

metainfo="$build/packaging/org.vestrel.vestrel.metainfo.xml"
release_version="$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")"
release_date="$(xmllint --xpath 'string(/component/releases/release[1]/@date)' "$metainfo")"
[[ "$release_version" == "$version" ]] || fail "the AppStream release is $release_version, the program $version"

changelog="$(zcat "$build/packaging/changelog.gz")"
[[ "$(head -n 1 <<< "$changelog")" =~ ^vestrel\ \(([^\)]+)\)\  ]] || fail "the changelog begins \"$(head -n 1 <<< "$changelog")\""
[[ "${BASH_REMATCH[1]}" == "$version" ]] || fail "the changelog entry is ${BASH_REMATCH[1]}, the program $version"
trailer="$(grep -m 1 '^ -- ' <<< "$changelog")" || fail "the changelog entry has no trailer line"
entry_date="${trailer##*>  }"
# The trailer's date reads back as the release's day, and is written as
# date -R writes that day (its weekday too).
[[ "$(date -u -d "$entry_date" +%F 2> /dev/null)" == "$release_date" ]] ||
  fail "the changelog entry is dated \"$entry_date\", the AppStream release $release_date"
[[ "$(date -u -d "$release_date" +'%a, %d %b %Y')" == "${entry_date%% 00:*}" ]] ||
  fail "the changelog's date \"$entry_date\" is not in Debian's form for $release_date"
echo "one_version: vestrel $version of $release_date in the program, the AppStream release and the changelog"
