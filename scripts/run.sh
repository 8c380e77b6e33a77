#!/usr/bin/env bash
# Builds and starts the program: for now the console host, zuno-bridge, reading calls from
# standard input (see `zuno-bridge --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zuno-bridge >&2
exec build/release/shell/zuno-bridge "$@"
