#!/usr/bin/env bash
# Builds the demo variant of the app into BUILD_DIR (default build/demo): the development CA and
# the demo media are made first (BUILD_DIR/demo-state), then the app is configured to call the
# demo service on https://localhost:14430 and to trust that CA beside the public roots.
#   demo-build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$root/build/demo}")
shift || true
state="$build_dir/demo-state"

python3 "$root/demo/server.py" prepare --state "$state"
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${ZUNO_DEMO_BUILD_TYPE:-RelWithDebInfo}" \
  -DZUNO_SERVICE_ORIGIN=https://localhost:14430 \
  -DZUNO_EXTRA_ROOTS_PEM="$state/ca.pem" \
  -DZUNO_FRONTEND_DIR="$root/demo/web" \
  -DBUILD_TESTING=OFF -DZUNO_BUILD_BENCH=OFF "$@" >/dev/null
jobs=${ZUNO_DEMO_JOBS:-${ZUNO_DEMO_DEFAULT_JOBS:-$(nproc)}}
cmake --build "$build_dir" -j "$jobs" --target zuno-messenger zuno-messenger-packaged
