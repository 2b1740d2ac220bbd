#!/usr/bin/env bash
# Checks the formatting of the C++ sources: clang-format (the checked-in .clang-format)
# reports every line that would change, and clang-tidy's braces check finds a branch
# without braces. With --fix, clang-format rewrites the files instead.
# Usage: scripts/check_format.sh [--fix] [build directory with compile_commands.json]
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
build=${1:-build}

mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ "$fix" -eq 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi

status=0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "formatting: run scripts/check_format.sh --fix"
  status=1
fi

if [ -f "$build/compile_commands.json" ] && command -v clang-tidy >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files 'src/*.cpp')
  warnings=$(printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 8 clang-tidy -p "$build" --quiet \
      --checks='-*,readability-braces-around-statements' 2>/dev/null |
    grep "readability-braces-around-statements" || true)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    echo "braces: every branch takes braces"
    status=1
  fi
fi
exit "$status"
