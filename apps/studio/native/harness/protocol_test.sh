#!/bin/sh
# Checks the harness's line protocol end to end: request lines in, answer lines out.
set -eu
harness="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

printf '%s\n' \
  '{"cmd":"core_info"}' \
  '{"cmd":"Core_info","args":{}}' \
  '{"cmd":"verify_package","args":{},"dialog":null}' \
  '{"cmd":"verify_package","dialog":{"url":"https://example.invalid/x"}}' \
  '{"cmd":"save_verification_card","args":{"soulId":"soul_XYZ"},"dialog":{"path":"/tmp/x.json"}}' \
  '' \
  'not json' \
  '{"cmd":"author_soul","args":{}}' \
  '{"cmd":"verify_package","dialog":{"path":"/tmp/soul_0123456789ab\u0000/x"}}' \
  '{"cmd":"verify_package","dialog":{"url":"file:///tmp/x/..%2Fsoul_0123456789ab"}}' \
  > "$dir/in"
# A request far over the size limit is refused unread, and the next one is served.
{
  printf '{"cmd":"core_info","args":"'
  head -c 2097152 /dev/zero | tr '\0' x
  printf '"}\n{"cmd":"core_info"}\n'
} >> "$dir/in"

"$harness" --data-dir "$dir/data" < "$dir/in" > "$dir/out"

cat > "$dir/expected" <<'EXPECTED'
{"answer":{"name":"kvr-core","version":"0.1.0","schema":"quorvane.soul.v0","buildLabel":"desktop","trustedInstaller":false,"coreReal":true,"claim":"KVR-sealed / hash-sealed — not a private-key signature"},"dialogs":[]}
{"rejected":"Command Core_info not found","dialogs":[]}
{"answer":{"ok":false,"cancelled":true,"verdict":"MISSING","message":"No folder selected; nothing was verified.","issues":[],"soulId":null,"bedrockHash":null,"genesisSha":null,"sealKind":null,"chainCount":0,"packageDir":null,"coreReal":true},"dialogs":[{"kind":"folder","title":"Choose a sealed soul folder","canCreateFolders":false}]}
{"rejected":"URL is not a valid path","dialogs":[{"kind":"folder","title":"Choose a sealed soul folder","canCreateFolders":false}]}
{"answer":{"ok":false,"refused":true,"cancelled":false,"message":"REFUSED: soul_id must match soul_[0-9a-f]{12}","savedPath":null,"coreReal":true},"dialogs":[]}
EXPECTED
# The bad line's reader text is the JSON reader's own; only its shape is fixed here.
sed -n 1,5p "$dir/out" | diff "$dir/expected" -
sed -n 6p "$dir/out" | grep -q '^{"error":"bad request line: '
sed -n 7p "$dir/out" | grep -qF '{"rejected":"invalid args `draft` for command `author_soul`: command author_soul missing required key draft","dialogs":[]}'
cat > "$dir/expected" <<'EXPECTED'
{"rejected":"selected path holds a NUL byte","dialogs":[{"kind":"folder","title":"Choose a sealed soul folder","canCreateFolders":false}]}
{"rejected":"URL is not a valid path","dialogs":[{"kind":"folder","title":"Choose a sealed soul folder","canCreateFolders":false}]}
{"rejected":"IPC request refused: the request is larger than 528384 bytes","dialogs":[]}
EXPECTED
sed -n 8,10p "$dir/out" | diff "$dir/expected" -
sed -n 11p "$dir/out" | grep -q '^{"answer":{"name":"kvr-core"'
test "$(wc -l < "$dir/out")" -eq 11

# Input that cannot be read (a folder) ends the harness with its reason and status 1,
# not an abort.
status=0
"$harness" --data-dir "$dir/data" < "$dir" > "$dir/out" 2> "$dir/err" || status=$?
test "$status" -eq 1
grep -qF 'kvr_studio_harness: cannot read the requests: Is a directory (os error 21)' "$dir/err"
