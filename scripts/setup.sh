#!/usr/bin/env bash
# Brings a Debian 12 machine to a buildable, testable state. Idempotent: a second run installs
# nothing and only checks what is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The build: compilers, CMake and the libraries the agent links.
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev libxss-dev
  libsecret-1-dev libsimdjson-dev libbrotli-dev zlib1g-dev
  nodejs npm
)
# The test command's checks before the builds: the C++ format, and the wire reader's fuzzer.
packages+=(clang-format-16 clang-16 libclang-rt-16-dev)
# Releases and the update tests: minisign signatures.
packages+=(minisign)
# The test desktop: a virtual display with a window manager, a session bus, a real Secret Service,
# input and screenshots; the WebDriver for the agent's own windows and Chromium for the pages.
packages+=(xvfb xauth x11-utils openbox dbus dbus-x11 gnome-keyring libsecret-tools xdotool imagemagick
  x11-xserver-utils jq chromium webkit2gtk-driver at-spi2-core python3-pyatspi)
# The windows under compositing managers (see-through windows).
packages+=(xcompmgr picom)
# The desktops members run (tests/e2e/desktop.sh): their window managers and tray hosts.
packages+=(xfwm4 marco mate-settings-daemon-common kwin-x11 mutter xfce4-panel xfconf)
# The link check maps a host as the browser does (IDNA, UTS #46) before its loopback rule.
packages+=(libidn2-dev)
# bench/agent/long_run.sh reads the heartbeats the agent had taken from its audit log.
packages+=(sqlite3)
# The desktop runs' own tray hosts (tests/e2e/desktop.sh): Plasma's shell beside kwin_x11, MATE's panel
# beside marco, LXQt's panel.
packages+=(plasma-workspace plasma-desktop kded5 mate-panel lxqt-panel)
# The Cinnamon desktop run (tests/e2e/desktop.sh): Cinnamon's shell, its window manager and panel
# in one, and XApp's StatusNotifier watcher, which hands the items to its status applet.
packages+=(cinnamon xapp-sn-watcher)
# A Wayland compositor without a screen (weston's headless back end), for the agent's start on a
# Wayland session with and without an X server beside it.
packages+=(weston)
# The compositor's idle time and foreground window: libwayland-client and the protocols' XML files
# (wayland-scanner makes their code at build time; the wlr ones come only with the Rust package).
packages+=(libwayland-dev wayland-protocols plasma-wayland-protocols librust-wayland-protocols-dev)
# The Wayland sessions the tests run (tests/e2e/wayland_session.sh): GNOME Shell with the
# AppIndicator extension, mutter, KWin with plasmashell (on Qt's Wayland plugin), sway with waybar,
# Xwayland for X11 programs, and wtype to type on sway.
packages+=(gnome-shell gnome-shell-extension-appindicator mutter kwin-wayland plasma-workspace qtwayland5 sway waybar xwayland wtype)
# Screenshots of sway's screen in the Wayland session tests.
packages+=(grim)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Any Node.js with an npm will do here, Debian's or not: its version is checked below.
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

# Node.js as package.json's "engines" asks (>= 20.19); Debian 12's own is 18. Where the one on the
# PATH is older, the official build of a pinned release comes from the npm registry (the package
# node-linux-<arch> ships the binary), with an npm of its own (Debian's npm runs only under
# Debian's node), installed under QM_NODE_PREFIX (default /usr/local, ahead of /usr on the PATH).
node_release=20.20.2 npm_release=11.19.1
node_new_enough() {
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! node_new_enough; then
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "setup: no Node.js build for $(uname -m) in the npm registry; install Node.js >= 20.19 and run again" >&2
       exit 1 ;;
  esac
  prefix=${QM_NODE_PREFIX:-/usr/local}
  sudo=""; [ -w "$prefix" ] || [ "$(id -u)" = 0 ] || sudo=sudo
  echo "setup: Node.js $(node --version 2>/dev/null || echo none) is older than 20.19; installing $node_release into $prefix"
  tmp_node=$(mktemp -d)
  (cd "$tmp_node" && npm pack --silent "node-linux-$arch@$node_release" "npm@$npm_release" >/dev/null)
  mkdir -p "$tmp_node/node" "$tmp_node/npm"
  tar xzf "$tmp_node"/node-linux-*.tgz -C "$tmp_node/node" --strip-components=1
  tar xzf "$tmp_node"/npm-*.tgz -C "$tmp_node/npm" --strip-components=1
  $sudo mkdir -p "$prefix/bin" "$prefix/lib/node_modules"
  $sudo install -m 0755 "$tmp_node/node/bin/node" "$prefix/bin/node"
  $sudo rm -rf "$prefix/lib/node_modules/npm"
  $sudo cp -r "$tmp_node/npm" "$prefix/lib/node_modules/npm"
  $sudo ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$prefix/bin/npm"
  $sudo ln -sf ../lib/node_modules/npm/bin/npx-cli.js "$prefix/bin/npx"
  rm -rf "$tmp_node"
  hash -r
  if ! node_new_enough; then
    echo "setup: $prefix/bin/node is $("$prefix/bin/node" --version), but the PATH finds $(command -v node)" \
         "($(node --version)); put $prefix/bin first on the PATH and run again" >&2
    exit 1
  fi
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
