#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format says; lists the ones
# that are not and fails. Fix them with: clang-format -i <file>...
#
#   scripts/check-format.sh            all C++ files (tracked, and new ones not ignored)
#   scripts/check-format.sh FILE...    only these
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "check-format: $clang_format not found" >&2; exit 2; }

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h')
  else
    mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print)
  fi
fi

bad=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  "$clang_format" --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says (clang-format -i to fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
