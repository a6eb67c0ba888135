#!/usr/bin/env bash
# The page packer takes every file of the page folder: each script gets its
# hash, and a folder holding anything else, or no script, stops the build.
#
#   embed_page_test.sh <embed_page program> <tray icon png>
set -u
embed=$1 icon=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# page <name> <file>...: a page folder holding the named small files.
page() {
  local dir=$scratch/$1; shift
  mkdir -p "$dir"
  for file in "$@"; do echo "/* $file */" > "$dir/$file"; done
  echo "$dir"
}

# case | expected exit | a text the output (or on failure the error) holds | files
while IFS='|' read -r name want text files; do
  dir=$(page "$name" $files)
  out=$scratch/$name.cpp
  "$embed" "$dir" "$icon" "$out" > "$scratch/$name.err" 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, not $want: $(cat "$scratch/$name.err")"; failures=$((failures + 1)); continue
  fi
  if [ "$want" = 0 ]; then
    seen=$(cat "$out")
  else
    seen=$(cat "$scratch/$name.err")
    [ ! -e "$out" ] || { echo "FAIL $name: an output was written"; failures=$((failures + 1)); }
  fi
  grep -qF -- "$text" <<< "$seen" || { echo "FAIL $name: no \"$text\" in: $seen"; failures=$((failures + 1)); }
done <<'CASES'
two-scripts|0|{"/texts.js", "text/javascript; charset=utf-8"|index.html app.css app.js texts.js
foreign-file|1|notes.txt is not a page file|index.html app.css app.js notes.txt
no-script|1|holds no script|index.html app.css
CASES

# Every file in name order, one hash a script in the same order.
two=$scratch/two-scripts.cpp
keys=$(grep -o '{"/[a-z.]*"' "$two" | tr -d '{"' | tr '\n' ' ')
[ "$keys" = "/app.css /app.js /index.html /texts.js " ] || { echo "FAIL: the files are $keys"; failures=$((failures + 1)); }
for script in app.js texts.js; do
  hash="sha256-$(printf '/* %s */\n' "$script" | openssl dgst -sha256 -binary | openssl base64 -A)"
  grep -qF "\"$hash\"," "$two" || { echo "FAIL: no hash $hash of $script"; failures=$((failures + 1)); }
done
[ "$(grep -c '"sha256-' "$two")" = 2 ] || { echo "FAIL: not two hashes"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "embed_page: every case passed"
[ "$failures" = 0 ]
