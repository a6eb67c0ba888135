#!/usr/bin/env bash
# The program installed like any desktop application: `cmake --install` into
# a fresh prefix (with a blank in its name) puts the program, a launcher and
# an AppStream description that the freedesktop validators accept (where they
# are installed), and the icons where the icon theme looks. The installed
# program, started from there with a state folder that is signed in, shows
# the first look; "Start syncing" then writes an autostart entry that names
# the installed program.
#
#   install.sh <build folder> <artifact folder> <smoke service program> <identifier>
set -u
build=$1 artifacts=$2 service=$3 identifier=$4
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_INSTALL_INSIDE:-}" != 1 ]; then
  if ! command -v xdotool >/dev/null 2>&1; then
    echo "SKIP: xdotool is not installed (scripts/deps installs it)"; exit 77
  fi
  export DRAVIK_INSTALL_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$build" "$artifacts" "$service" "$identifier"
fi

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

prefix="$TMPDIR/the prefix"
cmake --install "$build" --prefix "$prefix" > "$artifacts/install.txt" 2>&1 || fail "cmake --install failed: $(cat "$artifacts/install.txt")"
share=$prefix/share
[ -x "$prefix/bin/dravik" ] || fail "no program in $prefix/bin"

launcher=$share/applications/$identifier.desktop
[ -f "$launcher" ] || fail "no launcher $launcher"
grep -qxF "Exec=\"$prefix/bin/dravik\"" "$launcher" || fail "the launcher does not start the installed program: $(grep Exec "$launcher")"
grep -qxF "Icon=$identifier" "$launcher" || fail "the launcher names another icon"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$launcher" || fail "desktop-file-validate refuses the launcher"
  echo "the launcher validates"
else
  echo "desktop-file-validate is not installed: the launcher is not validated"
fi
metainfo=$share/metainfo/$identifier.metainfo.xml
[ -f "$metainfo" ] || fail "no AppStream description $metainfo"
if command -v appstreamcli >/dev/null 2>&1; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refuses the description"
  echo "the AppStream description validates"
else
  echo "appstreamcli is not installed: the description is not validated"
fi

# The icons in the hicolor theme at the usual sizes, the scalable one and
# the tray's symbolic one.
for size in 16 22 24 32 48 64 128 256; do
  icon=$share/icons/hicolor/${size}x${size}/apps/$identifier.png
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "no $size px icon: $(file "$icon")"
done
for icon in "scalable/apps/$identifier.svg" "symbolic/apps/$identifier-symbolic.svg"; do
  grep -q "<svg" "$share/icons/hicolor/$icon" 2>/dev/null || fail "no icon $icon"
done
echo "the icons are in the hicolor theme"

# The installed program, found through the prefix's data folder as a
# session would: signed in against the stand-in, the first look is next.
export XDG_DATA_DIRS="$share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
state=$TMPDIR/state-installed
files=$artifacts/service-files.txt
start_stand_in "$state" "$TMPDIR/dravik" "$files" signed-in
log=$artifacts/dravik.stderr.txt
(cd / && DRAVIK_STATE=$state DRAVIK_TRACE_BRIDGE=1 exec "$prefix/bin/dravik") 2> "$log" &
pid=$!
wait_until 300 window_shown || fail "the installed program showed no window"
xprop -id "$window" _NET_WM_ICON 2>/dev/null | grep -q "_NET_WM_ICON(CARDINAL) = " || fail "the window has no icon"
wait_until 300 answered first_plan || fail "the first look never got its answer"
wait_until 300 painted || fail "the page never drew the first look"
entry=$XDG_CONFIG_HOME/autostart/dravik.desktop
[ ! -e "$entry" ] || fail "an autostart entry exists before Start syncing"
press_until start 10 || fail "the page never called start"
wait_until 150 test -f "$entry" || fail "Start syncing wrote no autostart entry"
grep -qxF "Exec=\"$prefix/bin/dravik\"" "$entry" || fail "the autostart entry names another program: $(grep Exec "$entry")"
echo "Start syncing wrote an autostart entry that names the installed program"

stop_program_and_service
echo "install test passed"
