#!/usr/bin/env bash
# Runs a program of the desktop shell on a private X display and session bus,
# with a fresh home and state folder, and fails on any GTK or GLib critical.
#
#   run_display.sh <artifact folder> <program> [arguments...]
set -u
artifacts=$1; shift
rm -rf "$artifacts"; mkdir -p "$artifacts"
scratch=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share \
       XDG_CACHE_HOME=$scratch/home/.cache XDG_RUNTIME_DIR=$scratch/runtime DRAVIK_STATE=$scratch/state \
       TMPDIR=$scratch/tmp
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
export G_DEBUG=fatal-criticals NO_AT_BRIDGE=1
# Xvfb chooses a free display itself and says which once it takes
# connections (-displayfd): tests started side by side cannot end up on one
# display, as they can when each picks a number first (xvfb-run -a).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$scratch/display" 2> "$artifacts/xvfb.txt" &
xvfb=$!
for _ in $(seq 600); do
  grep -qx '[0-9][0-9]*' "$scratch/display" 2>/dev/null && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb ended before it took connections:"; cat "$artifacts/xvfb.txt"; exit 1
  fi
  sleep 0.1
done
grep -qx '[0-9][0-9]*' "$scratch/display" || { echo "Xvfb gave no display within 60 s"; exit 1; }
export DISPLAY=":$(cat "$scratch/display")"
dbus-run-session -- "$@" 2> "$artifacts/stderr.txt" | tee "$artifacts/stdout.txt"
status=${PIPESTATUS[0]}
if grep -E "CRITICAL|WARNING \*\*" "$artifacts/stderr.txt"; then
  echo "criticals or warnings on stderr (see $artifacts/stderr.txt)"
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "exit status $status; stderr:"; cat "$artifacts/stderr.txt"
fi
exit "$status"
