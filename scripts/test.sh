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

# Each libFuzzer target for a bounded time under AddressSanitizer, side by side.
run_fuzzers() {
  echo "== fuzz: build and run" >&2
  cmake --preset fuzz >/dev/null
  local fuzzers=(request_head percent_decode)
  cmake --build --preset fuzz -j "$jobs" --target "${fuzzers[@]/%/_fuzz}"
  local work pids=() name status=0
  work=$(mktemp -d)
  for name in "${fuzzers[@]}"; do
    mkdir -p "$work/$name"
    build/fuzz/tests/fuzz/${name}_fuzz -max_total_time=60 -timeout=10 \
      "$work/$name" "tests/fuzz/seeds/$name" >"$work/$name.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!fuzzers[@]}"; do
    if ! wait "${pids[$i]}"; then
      status=1
      echo "== fuzz: ${fuzzers[$i]} failed" >&2
      tail -n 60 "$work/${fuzzers[$i]}.log" >&2
    fi
  done
  rm -rf "$work"
  return $status
}

run_suite release
run_suite asan
run_fuzzers
