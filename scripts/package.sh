#!/usr/bin/env bash
# Builds the app's Debian package, zuno-messenger_VERSION_ARCH.deb, from a packaged build (the
# web interface compiled in) in BUILD_DIR (default build/package), with Debian's hardening build
# flags. The web interface is demo/web unless ZUNO_FRONTEND_DIR names another directory: the web
# interface's built files, with index.html at its root. Further arguments go to CMake, e.g.
# -DZUNO_SERVICE_ORIGIN=https://chat.example.org (the application identifier, and so the names
# of the desktop entry, icon and metainfo, follow from its host).
#   package.sh [BUILD_DIR] [cmake arguments...]
# Build output goes to standard error; standard output gets the package's path only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$root/build/package}")
shift || true

bash "$root/scripts/bootstrap.sh" >&2
frontend=$(realpath -m "${ZUNO_FRONTEND_DIR:-$root/demo/web}")
if [[ ! -f "$frontend/index.html" ]]; then
  echo "package: $frontend has no index.html; set ZUNO_FRONTEND_DIR to the web interface's built files" >&2
  exit 1
fi

# CMake takes these from the environment when it first configures the build directory.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUNO_PACKAGED=ON -DZUNO_FRONTEND_DIR="$frontend" \
  -DBUILD_TESTING=OFF -DZUNO_BUILD_BENCH=OFF "$@" >&2
cmake --build "$build_dir" -j "${ZUNO_PACKAGE_JOBS:-$(nproc)}" >&2
rm -f "$build_dir"/zuno-messenger_*.deb
(cd "$build_dir" && cpack -G DEB >&2)
deb=("$build_dir"/zuno-messenger_*.deb)
[[ -f "${deb[0]}" ]] || { echo "package: cpack made no package" >&2; exit 1; }
echo "${deb[0]}"
