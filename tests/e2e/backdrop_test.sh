#!/usr/bin/env bash
# The backdrop that root_colour sets is the one a compositing manager shows, every time it changes:
# the contrast test measures the windows over it and waits for each change to show.
#   backdrop_test.sh ROOT_COLOUR xcompmgr|picom
set -euo pipefail
tool=$1
case $2 in
  xcompmgr) compositor=(xcompmgr) ;;
  picom) compositor=(picom --backend xrender --config /dev/null) ;;
  *) echo "backdrop_test.sh: unknown compositor $2" >&2; exit 2 ;;
esac

pixel() { import -window root -crop 1x1+5+5 -depth 8 rgb:- | od -An -tu1 | tr -s ' ' | sed 's/^ //'; }
# Waits for the colour to show (it shows at once, or never until another event wakes the
# compositor), with a limit far above a busy machine's repaint.
shows() {
  local want=$1 seen=""
  for _ in $(seq 100); do
    seen=$(pixel)
    [ "$seen" = "$want" ] && return 0
    sleep 0.1
  done
  echo "saw $seen, not $want" >&2
  return 1
}

"$tool" white
"${compositor[@]}" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
# The compositor names its selection window after itself once it has taken the screen.
for _ in $(seq 100); do
  xdotool search --name "^$2\$" >/dev/null 2>&1 && break
  sleep 0.1
done
shows "255 255 255"

for round in $(seq 10); do
  for colour in black white; do
    "$tool" "$colour"
    want="0 0 0"
    [ "$colour" = white ] && want="255 255 255"
    shows "$want" || { echo "change $round to $colour did not show under $2" >&2; exit 1; }
  done
done
echo "20 changes shown under $2"
