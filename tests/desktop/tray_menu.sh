#!/usr/bin/env bash
# The tray menu on a panel that embeds icons (tint2, XEmbed), used as a person
# does: the program is set up and started against the stand-in, so its window
# stays hidden; a click on its icon opens the menu, and "Settings…" (chosen
# with the keyboard) shows the window on its settings screen, not on the
# status screen.
#
#   tray_menu.sh <dravik program> <artifact folder> <smoke service program>
set -u
program=$1 artifacts=$2 service=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_TRAY_MENU_INSIDE:-}" != 1 ]; then
  for tool in tint2 xdotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed (scripts/deps installs it)"; exit 77; }
  done
  export DRAVIK_TRAY_MENU_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$artifacts" "$service"
fi

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

synced=$TMPDIR/synced
"$service" "$synced/state" "$synced/dravik" "$artifacts/service-files.txt" > "$artifacts/service.txt" \
  2> "$artifacts/service.stderr.txt" &
service_pid=$!
for _ in $(seq 1 150); do grep -q '^ready' "$artifacts/service.txt" && break; sleep 0.2; done
grep -q '^ready' "$artifacts/service.txt" || fail "the stand-in did not start: $(cat "$artifacts/service.stderr.txt")"

# A light panel along the bottom whose tray starts at its left end.
rc=$TMPDIR/tint2.rc
cat > "$rc" <<EOF
rounded = 0
border_width = 0
background_color = #f1f3f4 100
border_color = #f1f3f4 0
panel_items = S
panel_size = 100% 40
panel_position = bottom center horizontal
panel_background_id = 1
systray_background_id = 1
systray_padding = 8 8 8
systray_icon_size = 24
EOF
tint2 -c "$rc" > "$artifacts/tint2.txt" 2>&1 &
tint2_pid=$!
panel_window() { xwininfo -root -children 2>/dev/null | awk '/"tint2"/ {print $1; exit}'; }
panel_up() { [ -n "$(panel_window)" ]; }
wait_until 300 panel_up || fail "tint2 showed no panel"
bar=$(panel_window)

log=$artifacts/dravik.stderr.txt
DRAVIK_STATE=$synced/state DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!
embedded() {
  import -window "$bar" "$artifacts/panel.png" 2>/dev/null || return 1
  [ "$(convert "$artifacts/panel.png" -alpha off -format '%k' info: 2>/dev/null)" -gt 1 ]
}
wait_until 300 embedded || fail "the tray icon never showed in the panel"
[ -z "$(find_window)" ] || fail "the window is shown although syncing was started"

# The icon's middle: the panel's left end, past the tray's padding.
read -r px py <<< "$(xwininfo -id "$bar" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}')"
menu_open() { window_shown; }
opened=
for _ in 1 2 3 4 5; do
  xdotool mousemove $((px + 20)) $((py + 20)) click 1
  if wait_until 25 menu_open; then opened=1; break; fi
done
[ -n "$opened" ] || fail "a click on the tray icon opened no menu"
sleep 0.5
import -window root "$artifacts/menu.png" 2>/dev/null
echo "a click on the tray icon opened its menu"

# From the bottom of the menu: Quit, then Settings….
xdotool key Up Up Return
wait_until 300 traced settings || fail "Settings… in the tray did not open the settings screen"
main_shown() { window_shown && [ "$(window_size "$window")" = "440 620" ]; }
wait_until 300 main_shown || fail "Settings… in the tray did not show the window"
sleep 1
import -window root "$artifacts/settings.png" 2>/dev/null
echo "Settings… in the tray showed the window on its settings screen"

stop_program_and_service
kill "$tint2_pid" 2>/dev/null; wait "$tint2_pid" 2>/dev/null
echo "tray menu test passed"
