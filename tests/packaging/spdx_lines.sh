#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of the tree names its licence in its first line, or in
# its second after a shebang line: the sources, headers, CMake files, shell
# and Python scripts, everything in scripts/ that git tracks and the
# launcher.
# Usage: spdx_lines.sh <source folder>
set -euo pipefail
cd "$1"
command -v git > /dev/null && git rev-parse --is-inside-work-tree > /dev/null 2>&1 || {
  echo "spdx_lines: $1 is not a git work tree"
  exit 77
}
# REUSE-IgnoreStart
line="SPDX-License-Identifier: GPL-3.0-or-later"
# REUSE-IgnoreEnd
lacking=()
while IFS= read -r -d '' file; do
  [[ -f "$file" ]] || continue
  if ! head -n 2 "$file" | grep -qF "$line"; then lacking+=("$file"); fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py' 'scripts/*' \
  packaging/vestrel-pkexec)
checked="$(git ls-files -- '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py' 'scripts/*' packaging/vestrel-pkexec | wc -l)"
((checked > 0)) || { echo "spdx_lines: no source file found"; exit 1; }
if ((${#lacking[@]} > 0)); then
  echo "spdx_lines: ${#lacking[@]} of $checked files lack \"$line\" in their first lines, among them:"
  printf '  %s\n' "${lacking[@]:0:20}"
  exit 1
fi
echo "spdx_lines: all $checked files carry their licence line"
