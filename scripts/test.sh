#!/usr/bin/env bash
# The whole test suite from nothing: installs what is missing, then builds and tests the release
# build and the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=$(nproc)

run_suite() {
  local preset=$1
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests" >&2
  ctest --preset "$preset" -j "$jobs"
}

run_suite release
run_suite asan
