#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libnotify-dev libavahi-client-dev avahi-daemon avahi-utils dbus
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  # The close notice's keyboard and screen-reader test: the accessibility bus and registry, the
  # AT-SPI client library, and XTest for typing.
  at-spi2-core libatspi2.0-dev libxtst-dev
  xvfb xauth nodejs chromium fonts-dejavu-core fontconfig
  # The page's focus test in the window's engine: WebKitWebDriver (MiniBrowser comes with
  # libwebkit2gtk-4.1-0) and xdotool to type the keys.
  webkit2gtk-driver xdotool
  iproute2 util-linux procps curl ca-certificates locales
  # At run time: gtk-launch starts the installed applications of the command library; the install
  # test validates the desktop entry.
  libgtk-3-bin desktop-file-utils
)

missing=()
# Some machines ship npm inside their nodejs package; Debian's own npm is only needed where it is not.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
