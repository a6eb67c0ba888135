# Helpers of the display tests that drive the real program from outside,
# sourced by them. They read the globals `pid` (the program), `log` (its
# standard error with DRAVIK_TRACE_BRIDGE=1) and `window` (its main window),
# and call the script's own `fail`.

alive() { kill -0 "$pid" 2>/dev/null || fail "dravik ended early"; }

# wait_until <tries of 0.2 s> <command...>: true once the command succeeds.
wait_until() {
  local tries=$1; shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    [ -n "${pid:-}" ] && alive
    sleep 0.2
  done
  return 1
}

# What the page asked for and what it was answered, from the bridge's trace.
traced() { grep -q "page called $1\$" "$log"; }
traced_count() { grep -c "page called $1\$" "$log"; }
answered() { grep -q "answered $1\$" "$log"; }

# The main window: the largest viewable window titled "dravik" (the small
# ones are the tray icon's and the application's own).
find_window() {
  xwininfo -root -children 2>/dev/null | awk '/"dravik"/ {print $1}' | while read -r id; do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    echo "$info" | grep -q 'Map State: IsViewable' || continue
    w=$(echo "$info" | awk '/Width:/ {print $2}'); h=$(echo "$info" | awk '/Height:/ {print $2}')
    [ "$w" -ge 64 ] && [ "$h" -ge 64 ] && echo "$((w * h)) $id"
  done | sort -n | tail -1 | awk '{print $2}'
}

# True once the window shows more than a plain background: the page has
# drawn its screen (the answer to its call may come well before that on a
# busy machine, and keys sent before it are lost).
painted() {
  local colours
  colours=$(import -window "$window" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null)
  [ "${colours:-0}" -gt 16 ]
}

# Keyboard focus into the page: a click on the header, which holds no control.
focus_page() {
  xdotool mousemove --window "$window" 220 30 click 1 2>/dev/null
  sleep 0.3
}

# press_until <command> <tries>: Tab then Space until the page calls the
# command; used on screens whose only visible control is that button.
press_until() {
  local command=$1 tries=$2 before
  before=$(traced_count "$command")
  for _ in $(seq 1 "$tries"); do
    focus_page
    xdotool key --window "$window" Tab; sleep 0.3
    xdotool key --window "$window" space
    for _ in $(seq 1 15); do
      [ "$(traced_count "$command")" -gt "$before" ] && return 0
      alive; sleep 0.2
    done
  done
  return 1
}
