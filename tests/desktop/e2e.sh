#!/usr/bin/env bash
# The first run, end to end, as a person does it: the real program on a
# private display against the local stand-in of the service, driven only from
# outside through the keyboard (xdotool). Choose the dravik folder, sign in
# through the "browser", look at the first plan, start, and see a file come
# from the account and one go to it. Progress is read from the state folder,
# the bridge trace, the dravik folder and the stand-in; a screenshot of each
# step is kept in the artifact folder.
#
#   e2e.sh <dravik program> <dravik-stand-in program> <artifact folder>
#
# Ends with 77 (skipped) when xdotool is missing.
set -u
program=$1 stand_in=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
skip=77

if [ "${DRAVIK_E2E_INSIDE:-}" != 1 ]; then
  if ! command -v xdotool >/dev/null 2>&1; then
    echo "SKIP: xdotool is not installed (scripts/deps installs it)"; exit $skip
  fi
  export DRAVIK_E2E_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$stand_in" "$artifacts"
fi


shot() { sleep 1; import -window root "$artifacts/$1.png" || fail "no screenshot $1"; }

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

# The "browser": follows the authorize address like a browser would, through
# the stand-in's redirect to the application's loopback callback. It follows
# addresses on 127.0.0.1 only.
browser=$TMPDIR/browser.sh
cat > "$browser" <<EOF
#!/bin/sh
echo "\$1" >> "$artifacts/browser.txt"
env | grep -E '^(WEBKIT_DISABLE_DMABUF_RENDERER|WEBKIT_WEB_RENDER_DEVICE_FILE|GDK_GL)=' >> "$artifacts/browser-environment.txt"
case "\$1" in
  http://127.0.0.1:*) exec curl -s -L --max-time 30 -o /dev/null "\$1" ;;
  *) echo "refused to open \$1" >> "$artifacts/browser.txt"; exit 1 ;;
esac
EOF
chmod +x "$browser"
# xdg-open asks the default handler of http first (Chromium on this machine),
# then $BROWSER: both lead to the script.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat > "$XDG_DATA_HOME/applications/dravik-e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=dravik e2e browser
Exec=$browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=dravik-e2e-browser.desktop
x-scheme-handler/https=dravik-e2e-browser.desktop
EOF
export BROWSER=$browser
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
# The person has set none of the drawing settings dravik makes for its own page.
unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_WEB_RENDER_DEVICE_FILE GDK_GL

# The stand-in, with one file already in the account.
seed=$TMPDIR/seed
mkdir -p "$seed"
echo "hello from the account" > "$seed/from-cloud.txt"
"$stand_in" --port 0 --data "$seed" > "$artifacts/stand-in.txt" 2> "$artifacts/stand-in.requests.txt" &
service_pid=$!
service="" account=""
for _ in $(seq 1 150); do
  service=$(awk '/^service:/ {print $2}' "$artifacts/stand-in.txt")
  account=$(awk '/^account:/ && $2 ~ /^http/ {print $2}' "$artifacts/stand-in.txt")
  [ -n "$service" ] && [ -n "$account" ] && break
  kill -0 "$service_pid" 2>/dev/null || fail "the stand-in ended: $(cat "$artifacts/stand-in.txt")"
  sleep 0.2
done
[ -n "$service" ] && [ -n "$account" ] || fail "the stand-in printed no addresses"
echo "stand-in: $service (account site $account)"

# The folder the person will choose, with a file of their own that has settled.
folder=$TMPDIR/dravik-folder
mkdir -p "$folder"
echo "from this computer" > "$folder/from-here.txt"
touch -d '1 hour ago' "$folder/from-here.txt"

# 1. First start: the window shows the folder screen.
[ ! -e "$DRAVIK_STATE" ] || fail "the state folder exists before the first start"
log=$artifacts/dravik.stderr.txt
DRAVIK_SERVER=$service DRAVIK_ACCOUNT=$account DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!
wait_until 300 window_shown || fail "no window titled dravik appeared"
wait_until 300 answered view || fail "the page never got its state (view)"
wait_until 300 painted || fail "the page never drew its first screen"
shot 1-folder
echo "step 1: the window is shown and the page asked for its state"

# 2. Set-up: the folder typed into the input, then Continue (the input, Choose
# and Continue are the screen's controls in that order). Typed again until the
# page calls setup: on a busy machine the first keys may come before the page
# has the keyboard.
set_up_folder() {
  for attempt in 1 2 3 4 5; do
    focus_page
    xdotool key --window "$window" Tab; sleep 0.3
    xdotool key --window "$window" ctrl+a; sleep 0.2
    xdotool type --window "$window" --delay 20 "$folder"; sleep 0.3
    [ "$attempt" = 1 ] && shot 2-folder-typed
    xdotool key --window "$window" Tab Tab; sleep 0.3
    xdotool key --window "$window" Return
    wait_until 50 traced setup && return 0
    # Keys that reached another control (the folder picker) end the attempts.
    traced choose_folder && return 1
  done
  return 1
}
set_up_folder || fail "the page never called setup"
wait_until 150 test -f "$DRAVIK_STATE/config.json" || fail "set-up saved no config.json"
grep -qF "\"$folder\"" "$DRAVIK_STATE/config.json" || fail "config.json names another folder: $(cat "$DRAVIK_STATE/config.json")"
grep -qF "$service" "$DRAVIK_STATE/config.json" || fail "config.json does not point at the stand-in"
shot 3-signin
echo "step 2: set-up saved config.json for $folder"

# 3. Sign-in: the one button; the browser script answers for the person.
press_until sign_in 5 || fail "the page never called sign_in"
wait_until 300 test -f "$DRAVIK_STATE/tokens.json" || fail "sign-in saved no tokens.json; browser saw: $(cat "$artifacts/browser.txt" 2>/dev/null)"
[ "$(stat -c %a "$DRAVIK_STATE/tokens.json")" = 600 ] || fail "tokens.json is readable by others"
grep -q "^$account" "$artifacts/browser.txt" || fail "the browser was not sent to the account site: $(cat "$artifacts/browser.txt")"
# The browser draws as the person's settings say, not as dravik's page does.
[ ! -s "$artifacts/browser-environment.txt" ] ||
  fail "the browser got dravik's own drawing settings: $(sort -u "$artifacts/browser-environment.txt")"
echo "step 3: signed in through the browser; tokens.json saved"

# 4. The first look plans once and changes nothing yet.
wait_until 150 traced first_plan || fail "the page never called first_plan"
wait_until 300 answered first_plan || fail "the first look never got its answer"
shot 4-first-look
[ ! -e "$folder/from-cloud.txt" ] || fail "the first look fetched a file"
echo "step 4: the first look ran"

# 5. Start: the account's file arrives, the local one is sent.
press_until start 10 || fail "the page never called start"
wait_until 450 test -f "$folder/from-cloud.txt" || fail "the account's file never arrived: $(ls -a "$folder")"
[ "$(cat "$folder/from-cloud.txt")" = "hello from the account" ] || fail "from-cloud.txt has other content"
wait_until 450 grep -q "upload/.*/finish -> 200" "$artifacts/stand-in.requests.txt" \
  || fail "no upload finished at the stand-in"
access=$(sed -n 's/.*"access":"\([^"]*\)".*/\1/p' "$DRAVIK_STATE/tokens.json")
listing=$(curl -s --max-time 10 -H "Authorization: Bearer $access" "$service/sync/list")
echo "$listing" > "$artifacts/stand-in.list.json"
echo "$listing" | grep -q '"from-here.txt"' || fail "the stand-in does not hold from-here.txt: $listing"
shot 5-status
echo "step 5: started; from-cloud.txt fetched and from-here.txt sent"

stop_program_and_service
echo "end-to-end first run passed"
