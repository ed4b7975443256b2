#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that a shipped program carries the hardening of its build, as the
# distribution's own checks read it from the binary: a position-independent
# executable, relocations read-only and bound at start (BIND_NOW), the stack
# protector, the fortified C library calls and, on amd64, the control-flow
# protection.
# Usage: hardening_test.sh PROGRAM
set -euo pipefail

program="$1"
failed=0
fail() {
  echo "hardening: $program: $1" >&2
  failed=1
}

dynamic="$(readelf -d "$program")"
header="$(readelf -h "$program")"
segments="$(readelf -lW "$program")"
symbols="$(nm -D "$program")"

grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "not a position-independent executable"
grep -Eq 'BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "no BIND_NOW (-z now)"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no read-only relocations (-z relro)"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
fortified="$(grep -cE ' U __[a-z_]+_chk(@|$)' <<<"$symbols" || true)"
[ "$fortified" -gt 0 ] || fail "no fortified library calls (*_chk)"
# On amd64 the code is built with control-flow protection: the program's
# note claims IBT and SHSTK when every object linked in does; where the
# toolchain's own start files lack the claim (Debian 12's crtbeginS.o), the
# linker drops it, and the protected code shows in the entry of main.
cet=""
if grep -Eq 'Machine:[[:space:]]+Advanced Micro Devices X86-64' <<<"$header"; then
  if readelf -nW "$program" | grep -Eq 'x86 feature:.*IBT, SHSTK'; then
    cet=", IBT and SHSTK"
  elif objdump -d --disassemble=main "$program" | grep -A1 '<main>:' | grep -q endbr64; then
    cet=", indirect branch targets marked (endbr64)"
  else
    fail "no control-flow protection (-fcf-protection)"
  fi
fi

[ "$failed" -eq 0 ] || exit 1
echo "hardening: $program: PIE, relro, BIND_NOW, stack protector, $fortified fortified calls$cet"
