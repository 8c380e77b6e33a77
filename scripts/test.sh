#!/usr/bin/env bash
# The whole test suite from nothing: installs what is missing, then builds and tests the release
# build, the address/undefined-behaviour sanitizer build and the thread sanitizer build (the core
# and the console host; the window host's GTK and WebKit libraries are not built for it).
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
  ctest --preset "$preset" -j "$jobs" -E '^e2e_'
}

# The app's end-to-end tests drive a real window, web process and media pipeline under Xvfb,
# whose timing the machine's load moves; one retry keeps a slow run from failing the suite.
# They run against the release build only: the sanitizer build's web process is too slow for
# the media timing, and the unit tests already run the window host's pieces under the sanitizers.
run_end_to_end() {
  echo "== release: end-to-end tests" >&2
  ctest --preset release -R '^e2e_' --repeat until-pass:2
}

# Each libFuzzer target for a bounded time under AddressSanitizer, side by side.
run_fuzzers() {
  echo "== fuzz: build and run" >&2
  cmake --preset fuzz >/dev/null
  local fuzzers=(request_head percent_decode url json_scan http_args multipart_header console_line)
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
    if wait "${pids[$i]}"; then
      echo "== fuzz: ${fuzzers[$i]}: $(grep -E '^Done [0-9]+ runs' "$work/${fuzzers[$i]}.log")" >&2
    else
      status=1
      echo "== fuzz: ${fuzzers[$i]} failed" >&2
      tail -n 60 "$work/${fuzzers[$i]}.log" >&2
    fi
  done
  rm -rf "$work"
  return $status
}

# The Debian package as a user builds it, then its checks (tests/packaging/package_test.py):
# lintian, the desktop entry and metainfo validators, and its files run under Xvfb. The page
# reports on the demo's web port, hence the end-to-end lock.
run_package() {
  echo "== package: build and check" >&2
  local deb
  deb=$(bash scripts/package.sh build/package)
  ZUNO_PACKAGE_DEB="$deb" ZUNO_E2E_ARTIFACTS=build/package/artifacts \
    flock /tmp/zuno-e2e.lock dbus-run-session -- python3 tests/packaging/package_test.py -v
}

run_suite release
run_end_to_end
run_package
run_suite asan
run_suite tsan
run_fuzzers
