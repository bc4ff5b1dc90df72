#!/usr/bin/env bash
# Formats every C++ file of the project with the committed .clang-format.
# --check: change nothing, list the files that differ and fail if any do.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
