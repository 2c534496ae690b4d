#!/usr/bin/env bash
# Makes the README's pictures in docs/: the edge map of the synthetic scene, the overlay on the
# camera photograph, and the tuning window on that photograph, captured under a private Xvfb.
# Needs ./setup.sh and ./test.sh's packages (Xvfb, xdotool, ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/.."
quorvale=.venv/bin/quorvale
work=$(mktemp -d)
trap 'kill "$server" "$tuner" 2>/dev/null || true; rm -rf "$work"' EXIT
server=""
tuner=""

"$quorvale" edges docs/shapes.png -o "$work" >/dev/null
cp "$work/shapes_edges.png" docs/shapes_edges.png
"$quorvale" edges samples/camera.png -o "$work" --overlay >/dev/null
cp "$work/camera_overlay.png" docs/camera_overlay.png

Xvfb :91 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
sleep 1
DISPLAY=:91 "$quorvale" tune samples/camera.png >/dev/null 2>&1 &
tuner=$!
for _ in $(seq 50); do
    window=$(DISPLAY=:91 xdotool search --onlyvisible --name "^quorvale tune: camera.png$" || true)
    [ -n "$window" ] && break
    sleep 0.2
done
sleep 1
DISPLAY=:91 xdotool windowfocus --sync "$window" key o
sleep 1
DISPLAY=:91 import -silent -window "$window" docs/tune_window.png
DISPLAY=:91 xdotool key q
wait "$tuner"
