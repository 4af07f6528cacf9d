#!/usr/bin/env bash
# Runs the desktop journeys on a virtual desktop of their own and leaves their screenshots in a
# folder: desktop-journeys.sh [FOLDER] (default: journey-screenshots). The test starts everything it
# needs as its own children (Xvfb, openbox, a compositor, trayer, a session bus with an
# accessibility bus and an unlocked keyring, a sound server with a virtual microphone, the stand-in
# service, the test application and xterm) and ends them by their ids; the display, sound server
# and session bus of whoever runs it are never touched. Each journey prints the time from letting
# go of the keys to the last character's arrival ("release-to-typed").
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-journey-screenshots}

bash scripts/build.sh --target test_desktop_journeys
rm -f build/screenshots/desktop-journey-*.png
status=0
build/tests/test_desktop_journeys || status=$?

mkdir -p "$folder"
cp build/screenshots/desktop-journey-*.png "$folder"/ 2>/dev/null || true
echo "screenshots: $(ls "$folder" | wc -l) in $folder"
exit "$status"
