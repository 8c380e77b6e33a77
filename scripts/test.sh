#!/usr/bin/env bash
# The whole test suite from nothing: installs what is missing, then builds and tests the release
# build, the address/undefined-behaviour sanitizer build and the thread sanitizer build (the core
# and the console host; the window host's GTK and WebKit libraries are not built for it), the
# app's end-to-end tests, the Debian package and the fuzzers.
#
# The builds need every core; the end-to-end and package tests mostly wait on a display, timers
# and a web process. So the sanitizer and fuzzer builds run during those tests, at the lowest CPU
# priority and on all cores but two: they take what the tests leave.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=$(nproc)
background_jobs=$((jobs > 2 ? jobs - 2 : 1))
fuzzers=(request_head percent_decode url json_scan byte_array http_args multipart_header console_line body_resume
  response_head)
started=$SECONDS

phase() {
  echo "== [$((SECONDS - started)) s] $*" >&2
}

build_preset() {
  local preset=$1 build_jobs=$2
  shift 2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$build_jobs" "$@"
}

unit_tests() {
  phase "$1: tests"
  ctest --preset "$1" -j "$jobs" -E '^e2e_'
}

# The app's end-to-end tests drive a real window, web process and media pipeline under Xvfb,
# whose timing the machine's load moves; one retry keeps a slow run from failing the suite.
# They run against the release build only: the sanitizer build's web process is too slow for
# the media timing, and the unit tests already run the window host's pieces under the sanitizers.
# Their first step builds the demo variant of the app, here with every core.
end_to_end_tests() {
  phase "release: end-to-end tests (demo build first)"
  ZUNO_DEMO_JOBS=$jobs ctest --preset release -R '^e2e_demo_build$'
  phase "release: end-to-end tests"
  ctest --preset release -R '^e2e_' --repeat until-pass:2
}

# The Debian package as a user builds it, then its checks (tests/packaging/package_test.py):
# lintian, the desktop entry and metainfo validators, and its files run under Xvfb. The page
# reports on the demo's web port, hence the end-to-end lock.
package_deb=
build_package() {
  phase "package: build"
  package_deb=$(bash scripts/package.sh build/package)
}
package_tests() {
  phase "package: checks"
  ZUNO_PACKAGE_DEB="$package_deb" ZUNO_E2E_ARTIFACTS=build/package/artifacts \
    flock /tmp/zuno-e2e.lock dbus-run-session -- python3 tests/packaging/package_test.py -v
}

# The sanitizer and fuzzer builds, in the background at the lowest priority; their output goes
# to a log that is shown when they fail.
background_log=build/background-builds.log
background_pid=
start_background_builds() {
  phase "asan, tsan, fuzz: builds in the background (log: $background_log)"
  mkdir -p build
  # A session of its own, so that a failure elsewhere can end the whole build with it.
  setsid nice -n 19 bash -c "set -e
    $(declare -f build_preset)
    build_preset asan $background_jobs
    build_preset tsan $background_jobs
    build_preset fuzz $background_jobs --target ${fuzzers[*]/%/_fuzz}" >"$background_log" 2>&1 &
  background_pid=$!
  trap 'kill -- -$background_pid 2>/dev/null || true' EXIT
}
wait_background_builds() {
  phase "asan, tsan, fuzz: waiting for the builds"
  if ! wait "$background_pid"; then
    tail -n 80 "$background_log" >&2
    echo "== the sanitizer or fuzzer build failed" >&2
    return 1
  fi
  trap - EXIT
}

# Each libFuzzer target for a bounded time under AddressSanitizer, side by side.
run_fuzzers() {
  phase "fuzz: run"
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

phase "release: configure and build"
build_preset release "$jobs"
unit_tests release
build_package
start_background_builds
end_to_end_tests
package_tests
wait_background_builds
unit_tests asan
unit_tests tsan
run_fuzzers
phase "all passed"
