#!/bin/sh
# Writes the seeds of the remote reply fuzz target into remote_reply_corpus/: replies a paired
# server sends to the model list, a transcription, a pairing step and the realtime upgrade.
set -eu
out=$(dirname "$0")/remote_reply_corpus
mkdir -p "$out"
# A reply with a Content-Length: status line, header lines, body.
sized() {
  printf '%s\r\n' "$1"
  [ -n "$2" ] && printf '%s\r\n' "$2"
  printf 'Content-Length: %s\r\n\r\n%s' "$(printf '%s' "$3" | wc -c)" "$3"
}
sized 'HTTP/1.1 200 OK' 'Content-Type: application/json' '{"data":[{"id":"whisper-base","object":"model"}]}' >"$out/models"
sized 'HTTP/1.1 200 OK' 'Content-Type: text/plain; charset=utf-8' '你好，世界' >"$out/plain_text"
sized 'HTTP/1.1 202 Accepted' 'Content-Type: application/json' \
  '{"request_id":"0123456789abcdef0123456789abcdef","status":"pending","safety_code":"ABCD-1234"}' >"$out/pairing_pending"
sized 'HTTP/1.1 200 OK' 'Content-Type: application/json' \
  '{"device_id":"d1","issued_at_unix_secs":1767225600,"bearer_token":"vstr_abcdef"}' >"$out/credential"
sized 'HTTP/1.1 401 Unauthorized' 'Content-Type: application/json' \
  '{"error":{"message":"The device credential was revoked.","type":"unauthorized"}}' >"$out/json_error"
sized 'HTTP/1.1 429 Too Many Requests' 'Retry-After: 7' '{"error":{"message":"busy"}}' >"$out/busy"
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n' >"$out/chunked"
printf '9\r\n{"text":"\r\n8;ext=1\r\nhello wo\r\n3\r\nrld\r\n2\r\n"}\r\n0\r\nX-Trailer: t\r\n\r\n' >>"$out/chunked"
printf 'HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\n<html>busy</html>' >"$out/to_the_end"
printf 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n' >"$out/upgrade"
printf 'HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{"text":"cut' >"$out/short_body"
