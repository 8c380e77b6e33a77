#!/usr/bin/env bash
# Builds and starts the demo: the demo messaging service (HTTPS on localhost:14430, with a
# development CA that only the demo build trusts), the demo web interface's development server
# (http://localhost:1420/) and the app's window on it. Without a DISPLAY it starts Xvfb on :99
# and says so; look at the window with a screenshot (`DISPLAY=:99 import -window root shot.png`).
# The app writes its standard output and error to the system log (/dev/log). Ctrl-C stops all.
# Console host instead: scripts/run.sh --console (then see `zuno-bridge --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
if [[ "${1:-}" == "--console" ]]; then
  shift
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target zuno-bridge >&2
  exec build/release/shell/zuno-bridge "$@"
fi

bash scripts/demo-build.sh build/demo >&2
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [[ -z "${DISPLAY:-}" ]]; then
  echo "run: no DISPLAY; starting Xvfb on :99 (screenshot: DISPLAY=:99 import -window root shot.png)" >&2
  Xvfb :99 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:99
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X99 ]] && break; sleep 0.1; done
fi

ready=$(mktemp -u)
python3 demo/server.py serve --state build/demo/demo-state --ready-file "$ready" --verbose &
pids+=($!)
for _ in $(seq 100); do [[ -e "$ready" ]] && break; sleep 0.1; done
rm -f "$ready"
echo "run: starting the app (build/demo/app/zuno-messenger)" >&2
# Outside a desktop session the app gets a session bus of its own that ends with it.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  dbus-run-session -- build/demo/app/zuno-messenger &
else
  build/demo/app/zuno-messenger &
fi
pids+=($!)
wait "${pids[-1]}"
