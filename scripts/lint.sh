#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says, and
# that the library's code (Core/) passes the checks of .clang-tidy, which runs
# with the default build's compile_commands.json. Exits non-zero on a
# formatting difference or a finding, naming the command that fixes it.
#
#   bash scripts/lint.sh        check both
#   bash scripts/lint.sh --fix  reformat every tracked C++ source in place
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${LINT_PACKAGES[@]}"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${sources[@]}"
  echo "Formatted ${#sources[@]} files."
  exit 0
fi

echo "=== lint: clang-format, ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "These files are not formatted as .clang-format says. Fix: bash scripts/lint.sh --fix" >&2
  exit 1
fi

# clang-tidy needs only the configured build: the generated headers and the
# compile commands, not the objects.
mapfile -t core < <(git ls-files 'Core/*.cpp')
echo "=== lint: clang-tidy, ${#core[@]} files of Core/"
cmake --preset default > /dev/null
if ! printf '%s\0' "${core[@]}" |
  xargs -0 -n 1 -P 6 clang-tidy -p build/default --quiet --header-filter="^$PWD/Core/" 2> /dev/null; then
  echo "clang-tidy found the above in Core/. Fix the code; for the mechanical fixes that it offers:" >&2
  echo "  clang-tidy -p build/default --fix --header-filter=\"^\$PWD/Core/\" <file.cpp>" >&2
  exit 1
fi
echo "Lint passed."
