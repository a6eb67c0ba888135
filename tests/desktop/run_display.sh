#!/usr/bin/env bash
# Runs a program of the desktop shell on a private X display and session bus,
# with a fresh home and state folder, and fails on any GTK or GLib critical or
# warning in the program's own standard error. What the bus and the services
# it starts (a notification server, the accessibility bus) write goes to a
# file of its own and is not judged: their complaints are not the program's.
#
#   run_display.sh <artifact folder> <program> [arguments...]
#
# With DRAVIK_DISPLAY_DESKTOP=1 the session also has a notification server
# (dunst) and a panel with a tray (tint2), as a person's desktop does; the
# run fails when either is missing.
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
export NO_AT_BRIDGE=1
# A critical ends the program at once, so its stack shows where it came from;
# beside a tray host too (the tray icon for panels that only embed icons is
# the program's own and is never renamed once shown).
export G_DEBUG=fatal-criticals
# Xvfb chooses a free display itself and says which once it takes
# connections (-displayfd): tests started side by side cannot end up on one
# display, as they can when each picks a number first (xvfb-run -a).
# -noreset: the server does not reset each time its last client leaves, so a
# program connecting in that moment is not turned away.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3> "$scratch/display" 2> "$artifacts/xvfb.txt" &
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
# A client is served before the program starts.
for _ in $(seq 300); do
  xwininfo -root >/dev/null 2>&1 && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb ended:"; cat "$artifacts/xvfb.txt"; exit 1; }
  sleep 0.1
done
xwininfo -root >/dev/null 2>&1 || { echo "Xvfb takes no connection on $DISPLAY"; exit 1; }

# Inside the session: the desktop's own programs when asked for, then the
# program with its standard error in a file of its own.
inside=$scratch/inside.sh
cat > "$inside" <<'INSIDE'
#!/usr/bin/env bash
program_stderr=$1; desktop_log=$2; shift 2
if [ "${DRAVIK_DISPLAY_DESKTOP:-}" = 1 ]; then
  for tool in dunst tint2; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed (scripts/deps installs it)"; exit 1; }
  done
  dunst > "$desktop_log.dunst" 2>&1 &
  tint2 > "$desktop_log.tint2" 2>&1 &
  # Both are up once the bus knows the notification server and the screen a tray.
  for _ in $(seq 300); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' &&
      xwininfo -root -children 2>/dev/null | grep -q '"tint2"' && break
    sleep 0.1
  done
  echo "desktop: dunst and tint2 are running"
fi
"$@" 2> "$program_stderr"
INSIDE
chmod +x "$inside"
# Standard output goes to a file, not through a pipe: a service the session
# started (the accessibility bus, a WebKit helper) may outlive the program with
# the pipe still open, and a reader of the pipe would then wait for it for ever.
dbus-run-session -- "$inside" "$artifacts/stderr.txt" "$artifacts/desktop" "$@" 2> "$artifacts/bus.stderr.txt" \
  > "$artifacts/stdout.txt"
status=$?
cat "$artifacts/stdout.txt"
if grep -E "CRITICAL|WARNING \*\*" "$artifacts/stderr.txt"; then
  echo "criticals or warnings on the program's stderr (see $artifacts/stderr.txt)"
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "exit status $status; stderr:"; cat "$artifacts/stderr.txt"
fi
exit "$status"
