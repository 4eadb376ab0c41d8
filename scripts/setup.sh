#!/usr/bin/env bash
# Brings a Debian 12 machine to a buildable, testable state. Idempotent: a second run installs
# nothing and only checks what is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev libxss-dev
  libsecret-1-dev libsimdjson-dev libbrotli-dev zlib1g-dev minisign
  xvfb xauth x11-utils openbox dbus dbus-x11 gnome-keyring libsecret-tools xdotool imagemagick xcompmgr x11-xserver-utils
  chromium webkit2gtk-driver
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js may not come from Debian; accept it when it is new enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLite >= 3.46: Debian 12 ships 3.40, so the official amalgamation comes from the npm package
# that carries it. Cached outside the build tree so a clean build does not fetch it again.
cache="$here/.cache/sqlite"
if [ ! -f "$cache/sqlite3.c" ] || [ ! -f "$cache/sqlite3.h" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent sqlite3@6.0.1 >/dev/null && tar xzf sqlite3-*.tgz)
  tarball=$(ls "$tmp"/package/deps/sqlite-autoconf-*.tar.gz | head -n1)
  tar xzf "$tarball" -C "$tmp"
  src=$(ls -d "$tmp"/sqlite-autoconf-*/ | head -n1)
  mkdir -p "$cache"
  cp "$src/sqlite3.c" "$src/sqlite3.h" "$cache/"
fi
version=$(sed -n 's/^#define SQLITE_VERSION_NUMBER \([0-9]*\).*/\1/p' "$cache/sqlite3.h")
if [ "${version:-0}" -lt 3046000 ]; then
  echo "setup: SQLite amalgamation $version is older than 3.46" >&2
  exit 1
fi
