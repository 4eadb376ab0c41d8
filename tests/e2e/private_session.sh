#!/usr/bin/env bash
# Runs a command on a session bus of its own with its own unlocked Secret Service, so tests that
# store a refresh token or own a bus name never meet another test's. Inside scripts/with-desktop.sh
# the display stays shared. Without dbus-run-session the command runs as it is.
set -euo pipefail
# Listing a test program's cases (CTest's discovery) needs none of it.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

if [ "${QM_PRIVATE_SESSION:-}" != 1 ]; then
  command -v dbus-run-session >/dev/null || exec "$@"
  export QM_PRIVATE_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

keyring_home=$(mktemp -d /tmp/qm-keyring.XXXXXX)
trap 'rm -rf "$keyring_home"' EXIT
# Its control socket lives in the session's own folder too: in the shared runtime folder a daemon
# that finds the socket taken never takes its bus name, and the first lookup then starts one that
# prompts to create a keyring nobody answers.
eval "$(printf 'qm-test' | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home" \
  gnome-keyring-daemon --unlock --components=secrets --control-directory="$keyring_home" \
  2>"$keyring_home/daemon.log")" || true
export GNOME_KEYRING_CONTROL
# Where the daemon keeps its keyrings (under keyrings/): tests may take its disk away.
export QM_TEST_KEYRING_HOME="$keyring_home"
# The daemon claims its bus name after it returned; wait for it so the first lookup finds it.
secrets_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 200); do
  secrets_owned && break
  sleep 0.05
done
if ! secrets_owned; then
  echo "private_session.sh: the session's Secret Service did not take its bus name within 10 s" >&2
  cat "$keyring_home/daemon.log" >&2
  exit 1
fi
# The background loops of the agent live for the whole process by design; what they hold at exit
# is not a leak.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
set +e
"$@"
