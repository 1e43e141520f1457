#!/usr/bin/env bash
# The main job: the recorder service `quorl record` records two instrumented control loops for
# a few seconds, one in normal mode and one in blackbox mode with a threshold it overruns now
# and then; then every recorded file is summarised and the folder is opened in quorl_gui: in a
# window on the user's display, or, without one, on a virtual display (Xvfb) that it draws once
# into a PNG next to the recordings. Expects a release build (make demo does it).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
SECONDS_TO_RUN=${DEMO_SECONDS:-10}
PYTHON=${PYTHON:-/usr/bin/python3}
export PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"

folder="${RECORDINGS:-$ROOT/recordings}/$(date -u +%Y%m%dT%H%M%SZ)"
# A socket of its own, so that the demo never meets a recorder that is already running.
socket=$(mktemp -u /tmp/quorl_demo_XXXXXX)

"$BUILD/cli/quorl" record --folder "$folder" --socket "$socket" --pre 2 --post 2 &
recorder=$!
trap 'kill "$recorder" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.05
done
[[ -S $socket ]] || { echo "demo: the recorder did not start" >&2; exit 1; }

echo "demo: two control loops run for ${SECONDS_TO_RUN} s"
"$PYTHON" "$ROOT/examples/control_loop.py" --task normal --period-ms 2 \
    --seconds "$SECONDS_TO_RUN" --socket "$socket" &
normal=$!
"$PYTHON" "$ROOT/examples/control_loop.py" --task blackbox --period-ms 2 --threshold-ms 6 \
    --overrun-every 1500 --seconds "$SECONDS_TO_RUN" --socket "$socket" &
blackbox=$!
wait "$normal" "$blackbox"

# SIGTERM makes the recorder finish every open file with its end-of-stream mark.
kill -TERM "$recorder"
status=0
wait "$recorder" || status=$?
trap - EXIT
if ((status != 0)); then
    echo "demo: the recorder did not stop cleanly (status $status)" >&2
    exit 1
fi

echo "demo: recorded in $folder"
shopt -s nullglob
files=("$folder"/*.tick)
if ((${#files[@]} == 0)); then
    echo "demo: no tick file was recorded" >&2
    exit 1
fi
"$PYTHON" "$ROOT/examples/summarize.py" "${files[@]}"

gui="$BUILD/viewer/app/quorl_gui"
if [[ -n ${DISPLAY:-} ]] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "demo: opening $folder in quorl_gui (close the window to end)"
    "$gui" "$folder"
else
    picture="$folder/quorl_gui.png"
    echo "demo: no display; quorl_gui draws $folder on a virtual one"
    # A screen larger than the window keeps the pointer, which starts at its centre, off the
    # window, so that no hover tooltip covers the curves.
    xvfb-run -a -s "-screen 0 2560x1600x24" "$gui" "$folder" --screenshot "$picture"
    echo "demo: quorl_gui's window: $picture"
fi
