#!/usr/bin/env bash
# The hand-off peers answer as the real servers do: the private Apache WebDAV server and the
# paperless-ngx stand-in, each started, asked with curl for its success and failure answers,
# and stopped; and ocrmypdf reads both words of the OCR sample. Loopback only; the whole run is
# bounded by `timeout`, every request by curl's.
#
#   peers_test.sh [WEBDAV_SERVER [PAPERLESS_SIM]]   (defaults: the copies in this checkout)
set -uo pipefail

if [ -z "${PEERS_TEST_BOUNDED:-}" ]; then
  PEERS_TEST_BOUNDED=1 exec timeout -k 5 150 "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
webdav=${1:-$here/webdav-server}
sim=${2:-$here/../../tools/paperless-sim/pellora-paperless-sim}
work=$(mktemp -d)
sim_pid=""
passed=0
failed=0

cleanup() {
  "$webdav" stop "$work/dav" >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 124' INT TERM

ok() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1: $2"; }
# expect NAME WANTED ACTUAL
expect() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "wanted [$2], got [$3]"; fi; }

# A payload that would trip a careless multipart parser or a text-mode transfer: CR, LF,
# CRLF followed by boundary-like dashes, NUL bytes and random binary.
payload=$work/scan.pdf
{
  printf '%%PDF-1.4\r\n--\r\n------------------------boundary\r\n\0\0\n\r'
  head -c 70000 /dev/urandom
  printf '\r\n--\r\n'
} >"$payload"
payload_size=$(stat -c %s "$payload")
payload_sha=$(sha256sum "$payload" | cut -d' ' -f1)

# ---------------------------------------------------------------- WebDAV over HTTPS (Apache)
if ! line=$("$webdav" start "$work/dav" scanner 'pa ss:wörd'); then
  fail "webdav server starts" "start failed"
  echo "$passed passed, $failed failed"
  exit 1
fi
field() { tr ' ' '\n' <<<"$line" | sed -n "s/^$1=//p"; }
port=$(field port) cert=$(field cert) root=$(field root)
dav=https://127.0.0.1:$port
auth=(-u 'scanner:pa ss:wörd')
dcurl() { curl -sS --max-time 10 --cacert "$cert" -o /dev/null -w '%{http_code}' "$@" 2>/dev/null; }

# name ^ expected status ^ curl arguments (word-split; the auth options are added per row)
while IFS='^' read -r name want args; do
  name=${name%"${name##*[![:space:]]}"}; want=${want// /}
  case $args in *NOAUTH*) extra=() args=${args/NOAUTH/} ;; *BADAUTH*) extra=(-u 'scanner:wrong')
    args=${args/BADAUTH/} ;; *) extra=("${auth[@]}") ;; esac
  # shellcheck disable=SC2086
  expect "webdav: $name" "$want" "$(eval dcurl "${extra[@]@Q}" $args)"
done <<EOF
put a new file is created                    ^201^ -T "$payload" $dav/scan.pdf
put over an existing file replaces it        ^204^ -T "$payload" $dav/scan.pdf
put into a missing folder is a conflict      ^409^ -T "$payload" $dav/missing/scan.pdf
mkcol makes a folder                         ^201^ -X MKCOL $dav/2026-12/
mkcol of an existing folder is refused       ^405^ -X MKCOL $dav/2026-12/
put into the new folder                      ^201^ -T "$payload" $dav/2026-12/scan%20%ED%95%9C.pdf
propfind of a file is multi-status           ^207^ -X PROPFIND -H Depth:0 $dav/2026-12/scan%20%ED%95%9C.pdf
propfind of a missing file is not found      ^404^ -X PROPFIND -H Depth:0 $dav/nothing.pdf
a wrong password is refused                  ^401^ BADAUTH -T "$payload" $dav/bad.pdf
no credentials are refused                   ^401^ NOAUTH -T "$payload" $dav/anon.pdf
EOF

size=$(curl -sS --max-time 10 --cacert "$cert" "${auth[@]}" -X PROPFIND -H 'Depth: 0' \
  "$dav/2026-12/scan%20%ED%95%9C.pdf" | sed -n 's/.*<lp1:getcontentlength>\([0-9]*\)<.*/\1/p')
expect "webdav: propfind reports the stored size" "$payload_size" "$size"
expect "webdav: the bytes land unchanged in the served folder" "$payload_sha" \
  "$(sha256sum "$root/2026-12/scan 한.pdf" 2>/dev/null | cut -d' ' -f1)"
expect "webdav: a refused upload leaves no file" "absent" \
  "$([ -e "$root/bad.pdf" ] || [ -e "$root/anon.pdf" ] && echo present || echo absent)"
curl -sS --max-time 10 -o /dev/null "$dav/" 2>/dev/null
expect "webdav: a client without the certificate fails verification (curl 60)" 60 "$?"
# The certificate names both loopback names a client may use.
expect "webdav: the certificate is valid for localhost" 401 \
  "$(curl -sS --max-time 10 --cacert "$cert" -o /dev/null -w '%{http_code}' \
      "https://localhost:$port/" 2>/dev/null)"

# ---------------------------------------------------------------- paperless-ngx stand-in
token=0123456789abcdef0123456789abcdef01234567
# HTTPS with the same certificate: the stand-in's TLS path is what a real setup uses.
"$sim" --port 0 --token "$token" --tls "$cert" "$work/dav/key.pem" \
  --ready-file "$work/sim.ready" --max-seconds 120 >/dev/null 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/sim.ready" ] && break; sleep 0.1; done
sport=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$work/sim.ready" 2>/dev/null)
if [ -z "$sport" ]; then
  fail "paperless stand-in starts" "$(cat "$work/sim.log")"
  echo "$passed passed, $failed failed"
  exit 1
fi
api=https://127.0.0.1:$sport
up=$api/api/documents/post_document/
# pcurl ARGS...: prints "STATUS BODY"
pcurl() { curl -sS --max-time 10 --cacert "$cert" -w ' %{http_code}' "$@" 2>/dev/null; }
tok=(-H "Authorization: Token $token")

# name ^ expected "BODY STATUS" (a * matches the UUID) ^ curl arguments
while IFS='^' read -r name want args; do
  name=${name%"${name##*[![:space:]]}"}; want=${want# }; want=${want% }
  got=$(eval pcurl "$args")
  if [[ $want == *'*'* ]]; then
    re=${want//\*/[0-9a-f]{8\}-[0-9a-f]{4\}-4[0-9a-f]{3\}-[89ab][0-9a-f]{3\}-[0-9a-f]{12\}}
    if [[ $got =~ ^$re$ ]]; then ok "paperless: $name"; else fail "paperless: $name" "got [$got]"; fi
  else
    expect "paperless: $name" "$want" "$got"
  fi
done <<EOF
an upload with every field answers the task  ^"*" 200^ "\${tok[@]}" -F "document=@$payload;filename=scan 한.pdf" -F title=Invoice -F created=2026-12-16T10:00:00+09:00 -F correspondent=2 -F document_type=5 -F storage_path=1 -F tags=3 -F tags=4 -F archive_serial_number=77 $up
the file alone is enough                     ^"*" 200^ "\${tok[@]}" -F "document=@$payload" $up
no Authorization header                      ^{"detail":"Authentication credentials were not provided."} 401^ -F "document=@$payload" $up
a wrong token                                ^{"detail":"Invalid token."} 401^ -H "Authorization: Token nope" -F "document=@$payload" $up
a bearer token is not paperless's scheme     ^{"detail":"Authentication credentials were not provided."} 401^ -H "Authorization: Bearer $token" -F "document=@$payload" $up
no document field                            ^{"document":["No file was submitted."]} 400^ "\${tok[@]}" -F title=Invoice $up
document sent as text, not a file            ^{"document":["The submitted data was not a file. Check the encoding type on the form."]} 400^ "\${tok[@]}" -F document=hello $up
an empty file                                ^{"document":["The submitted file is empty."]} 400^ "\${tok[@]}" -F "document=@/dev/null;filename=empty.pdf" $up
a tag that is not an id                      ^{"tags":["Incorrect type. Expected pk value, received str."]} 400^ "\${tok[@]}" -F "document=@$payload" -F tags=invoices $up
a created date in another format             ^{"created":["Datetime has wrong format. Use one of these formats instead: YYYY-MM-DDThh:mm[:ss[.uuuuuu]][+HH:MM|-HH:MM|Z]."]} 400^ "\${tok[@]}" -F "document=@$payload" -F created=16.12.2026 $up
a form cut off before its end                ^{"detail":"Multipart form parse error - closing boundary missing"} 400^ "\${tok[@]}" -H "Content-Type: multipart/form-data; boundary=XyZ" --data-binary \$'--XyZ\r\nContent-Disposition: form-data; name="document"; filename="a.pdf"\r\n\r\nabc' $up
a form without a boundary                    ^{"detail":"Multipart form parse error - Invalid boundary in multipart: None"} 400^ "\${tok[@]}" -H "Content-Type: multipart/form-data" --data-binary x $up
the path without its final slash             ^{"detail":"Not found."} 404^ "\${tok[@]}" -F "document=@$payload" $api/api/documents/post_document
EOF

# What arrived: the first upload's bytes and fields, exactly.
uploads=$(curl -sS --max-time 10 --cacert "$cert" "$api/_admin/uploads")
first=$(python3 -c '
import json, sys, uuid
u = json.loads(sys.argv[1])
task = u[0].pop("task_id")
print(len(u), uuid.UUID(task).version, json.dumps(u[0], ensure_ascii=False, sort_keys=True))
' "$uploads" 2>&1)
expect "paperless: only the accepted uploads are recorded, fields as sent" \
  "2 4 {\"archive_serial_number\": 77, \"content_type\": \"application/pdf\", \"correspondent\": 2, \"created\": \"2026-12-16T10:00:00+09:00\", \"document_type\": 5, \"filename\": \"scan 한.pdf\", \"sha256\": \"$payload_sha\", \"size\": $payload_size, \"storage_path\": 1, \"tags\": [3, 4], \"title\": \"Invoice\"}" \
  "$first"

# Injected faults: the next two uploads fail with 503, the third is accepted again.
curl -sS --max-time 10 --cacert "$cert" -o /dev/null -X POST "$api/_admin/fault?count=2&status=503"
codes=""
for _ in 1 2 3; do
  codes+="$(curl -sS --max-time 10 --cacert "$cert" -o /dev/null -w '%{http_code} ' "${tok[@]}" \
    -F "document=@$payload" "$up")"
done
expect "paperless: two injected 503s, then success" "503 503 200 " "$codes"
# A dropped connection: curl sees an empty reply (52).
curl -sS --max-time 10 --cacert "$cert" -o /dev/null -X POST "$api/_admin/fault?count=1&status=0"
curl -sS --max-time 10 --cacert "$cert" -o /dev/null "${tok[@]}" -F "document=@$payload" "$up" \
  2>/dev/null
expect "paperless: an injected drop closes the connection unanswered (curl 52)" 52 "$?"
# A held answer outlasts a client's time limit (curl 28), and the peer still serves afterwards.
curl -sS --max-time 10 --cacert "$cert" -o /dev/null -X POST "$api/_admin/fault?count=1&delay=3"
curl -sS --max-time 1 --cacert "$cert" -o /dev/null "${tok[@]}" -F "document=@$payload" "$up" \
  2>/dev/null
expect "paperless: an injected delay times a 1 s client out (curl 28)" 28 "$?"
expect "paperless: answers again after the faults" 200 \
  "$(curl -sS --max-time 10 --cacert "$cert" -o /dev/null -w '%{http_code}' "${tok[@]}" \
      -F "document=@$payload" "$up")"

kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=""
"$webdav" stop "$work/dav"
expect "webdav: stop ends the server" "000" \
  "$(curl -sS --max-time 3 --cacert "$cert" -o /dev/null -w '%{http_code}' "$dav/" 2>/dev/null)"

# ---------------------------------------------------------------- OCR with ocrmypdf
# The sample has no text layer; ocrmypdf gives it one with both words. Tesseract spaces Korean
# syllables apart, so the text is compared without white space.
timeout 60 "$here/make-ocr-sample" "$work/sample.pdf" >/dev/null \
  || fail "ocr: make-ocr-sample writes the sample" "exit $?"
expect "ocr: the sample has no text layer" "" \
  "$(timeout 30 pdftotext "$work/sample.pdf" - 2>&1 | tr -d '[:space:]')"
if timeout 90 nice ocrmypdf -q -l eng+kor --skip-text "$work/sample.pdf" "$work/ocr.pdf" \
    2>"$work/ocr.log"; then
  text=$(timeout 30 pdftotext "$work/ocr.pdf" - | tr -d '[:space:]')
  expect "ocr: ocrmypdf reads the English and the Korean word" "PELLORA 스캔" \
    "$([[ $text == *PELLORA* ]] && echo -n PELLORA) $([[ $text == *스캔* ]] && echo -n 스캔)"
else
  fail "ocr: ocrmypdf -l eng+kor runs" "$(cat "$work/ocr.log")"
fi

echo "$passed passed, $failed failed"
if [ "$failed" -eq 0 ]; then echo PASS; exit 0; fi
exit 1
