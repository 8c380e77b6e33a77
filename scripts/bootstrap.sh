#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is present it only queries dpkg and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git
  # core libraries
  libasio-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libidn2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl curl python3 procps
  nginx-light tinyproxy ffmpeg iproute2
  # window host and its end-to-end tests
  libwebkit2gtk-4.1-dev xvfb xauth xdotool dbus-x11 xdg-utils x11-apps x11-utils imagemagick
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  dbus-bin at-spi2-core python3-gi gir1.2-atspi-2.0 tcpdump
  # what the page does with the user's files and devices: a drag source (GTK 3 from Python), the
  # clipboard, the fonts it measures and serves
  gir1.2-gtk-3.0 xclip fonts-dejavu-core
  # WebKit's sandbox for web content (libwebkit2gtk-4.1-0 pulls both in; named for what runs them)
  bubblewrap xdg-dbus-proxy
  # the Debian package: its build (icons, dependencies) and its checks
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream dbus-daemon
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
