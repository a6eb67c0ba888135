#!/usr/bin/env bash
# The tray icon reads on a dark and on a light panel that embeds icons
# (XEmbed, as tint2, stalonetray and older panels do; such trays draw an icon
# as it is and never recolour it). For each panel colour the real program is
# started beside a tint2 panel of that colour, with its symbolic picture
# installed where every program looks, as after `cmake --install`; the panel
# is photographed once the icon is in it, and enough of the icon's pixels
# must stand out from the panel by a contrast ratio of at least 3:1 (the
# least asked of a graphical object). Pixels, not file names, are judged.
#
#   tray_contrast.sh <dravik program> <artifact folder> <symbolic picture> <identifier>
set -u
program=$1 artifacts=$2 symbolic=$3 identifier=$4
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_CONTRAST_INSIDE:-}" != 1 ]; then
  command -v tint2 >/dev/null 2>&1 || { echo "SKIP: tint2 is not installed (scripts/deps installs it)"; exit 77; }
  export DRAVIK_CONTRAST_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$artifacts" "$symbolic" "$identifier"
fi

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

# Installed as `cmake --install` does, in the person's own data folder.
icons=$XDG_DATA_HOME/icons/hicolor/symbolic/apps
mkdir -p "$icons"
cp "$symbolic" "$icons/$identifier-symbolic.svg"

# The least number of icon pixels that must stand out: a 24 px icon drawn
# so that it reads has a few hundred; a dark one on a dark panel has none.
least=40

# contrasting <picture> <panel colour as R G B>: how many pixels differ from
# the panel by a contrast ratio of at least 3:1.
contrasting() {
  convert "$1" -alpha off -depth 8 txt:- 2>/dev/null | awk -v r0="$2" -v g0="$3" -v b0="$4" '
    function lin(c) { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ^ 2.4 }
    function lum(r, g, b) { return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b) }
    BEGIN { panel = lum(r0, g0, b0) }
    /^[0-9]+,[0-9]+:/ {
      s = $0; sub(/^[^(]*\(/, "", s); split(s, c, /[,)]/)
      l = lum(c[1], c[2], c[3])
      hi = l > panel ? l : panel; lo = l > panel ? panel : l
      if ((hi + 0.05) / (lo + 0.05) >= 3) n++
    }
    END { print n + 0 }'
}

# The tint2 window, once it is on the screen.
panel_window() { xwininfo -root -children 2>/dev/null | awk '/"tint2"/ {print $1; exit}'; }
panel_up() { [ -n "$(panel_window)" ]; }
panel_gone() { [ -z "$(panel_window)" ]; }

for panel in "dark 202124 32 33 36" "light f1f3f4 241 243 244"; do
  read -r name hex r g b <<< "$panel"
  rc=$TMPDIR/tint2-$name.rc
  cat > "$rc" <<EOF
rounded = 0
border_width = 0
background_color = #$hex 100
border_color = #$hex 0
panel_items = S
panel_size = 100% 40
panel_position = bottom center horizontal
panel_background_id = 1
systray_background_id = 1
systray_padding = 8 8 8
systray_icon_size = 24
EOF
  tint2 -c "$rc" > "$artifacts/tint2-$name.txt" 2>&1 &
  tint2_pid=$!
  wait_until 300 panel_up || fail "tint2 showed no panel"
  bar=$(panel_window)

  log=$artifacts/dravik-$name.stderr.txt
  DRAVIK_STATE=$TMPDIR/state-$name "$program" 2> "$log" &
  pid=$!
  # The icon is in once the panel shows more than its own colour.
  shot=$artifacts/panel-$name.png
  embedded() {
    import -window "$bar" "$shot" 2>/dev/null || return 1
    [ "$(convert "$shot" -alpha off -format '%k' info: 2>/dev/null)" -gt 1 ]
  }
  wait_until 300 embedded || fail "the tray icon never showed in the $name panel"
  sleep 1  # drawn whole, not half-way
  import -window "$bar" "$shot" || fail "no picture of the $name panel"
  count=$(contrasting "$shot" "$r" "$g" "$b")
  echo "$name panel (#$hex): $count icon pixels stand out by 3:1 or more"
  [ "$count" -ge "$least" ] || fail "the tray icon does not read on a $name panel: $count pixels stand out, $least wanted"

  stop_program
  pid=
  kill "$tint2_pid" 2>/dev/null; wait "$tint2_pid" 2>/dev/null
  wait_until 150 panel_gone || fail "tint2 did not end"
done
echo "the tray icon reads on dark and light panels"
