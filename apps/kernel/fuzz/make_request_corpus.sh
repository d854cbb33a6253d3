#!/bin/sh
# Writes the HTTP request seed corpus: requests of the desktop application (loopback kernel) and of
# an administrator or a paired client (server-mode kernel), each as the kernel's mode, a line
# break, then the connection's bytes (CRLF line ends, as on the wire). The guards admit the port
# 8765 and the administrator token below. No randomness.
#   make_request_corpus.sh <folder>
set -eu
out=$1
mkdir -p "$out"

# request <file> <mode> <lines...>: the head's lines, then the body (the last argument, read with
# printf %b; may be empty).
request() {
    file=$1 mode=$2
    shift 2
    {
        printf '%s\n' "$mode"
        while [ $# -gt 1 ]; do
            printf '%s\r\n' "$1"
            shift
        done
        printf '\r\n%b' "$1"
    } > "$out/$file"
}

host='Host: 127.0.0.1:8765'
admin='Authorization: Bearer vstr_adm_fuzz-administrator-token'
request health.txt loopback 'GET /health HTTP/1.1' "$host" ''
request app_origin.txt loopback 'GET /v1/models?limit=5&q=whisper%20small HTTP/1.1' 'Host: localhost:8765' \
    'Origin: vestral-app://localhost' ''
request test_origin_events.txt loopback 'GET /events HTTP/1.1' "$host" 'Origin: http://127.0.0.1:5173' \
    'Accept: text/event-stream' ''
request if_match.txt loopback 'PUT /v1/config HTTP/1.1' "$host" 'If-Match: W/"7"' 'Content-Type: application/json' \
    'Content-Length: 17' '{"language":"de"}'
request expect_continue.txt loopback 'PUT /v1/config HTTP/1.1' "$host" 'Expect: 100-continue' 'Content-Length: 2' '{}'
request deferred.txt loopback 'POST /deferred HTTP/1.0' "$host" 'Content-Length: 2' '{}'
request chunked_upload.txt loopback 'POST /v1/audio/transcriptions HTTP/1.1' "$host" \
    'Content-Type: multipart/form-data; boundary=b' 'Transfer-Encoding: chunked' \
    "1a\r\n--b\r\nContent-Disposition: \r\n600\r\n$(printf '%01536d' 0)\r\n0\r\n\r\n"
request sized_upload.txt loopback 'POST /v1/audio/transcriptions HTTP/1.1' "$host" \
    'Content-Type: multipart/form-data; boundary=b' 'Content-Length: 2048' "$(printf '%02048d' 0)"
request body_past_limit.txt loopback 'POST /v1/history HTTP/1.1' "$host" 'Content-Length: 8388609' 'abc'
request realtime_upgrade.txt loopback 'GET /v1/audio/realtime HTTP/1.1' "$host" 'Connection: Upgrade' \
    'Upgrade: websocket' 'Sec-WebSocket-Version: 13' 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' \
    '\0201\0214\0000\0000\0000\0000{"type":"x"}\0210\0200\0000\0000\0000\0000'
request second_origin.txt loopback 'GET /health HTTP/1.1' "$host" 'Origin: vestral-app://localhost' \
    'Origin: http://evil.example' ''
# Upgrades the WebSocket handshake refuses: answered as any other refusal.
upgrade='GET /v1/audio/realtime HTTP/1.1'
request realtime_no_key.txt loopback "$upgrade" "$host" 'Connection: Upgrade' 'Upgrade: websocket' 'Sec-WebSocket-Version: 13' ''
request realtime_old_version.txt loopback "$upgrade" "$host" 'Connection: Upgrade' 'Upgrade: websocket' 'Sec-WebSocket-Version: 8' \
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ''
# A head the parser cannot read: answered 400 all the same.
request malformed_head.txt loopback 'GET /health HTTP/1.1' "$host" 'a line without a colon' ''
request server_admin.txt server 'DELETE /v1/models/whisper%2Dsmall HTTP/1.1' 'Host: kernel.example:8765' "$admin" ''
request server_ipv6.txt server 'GET /v1/models HTTP/1.1' 'Host: [::1]:8765' 'authorization: bearer vstr_adm_fuzz-administrator-token' ''
request server_pairing.txt server 'POST /v1/pairing/requests HTTP/1.1' 'Host: kernel.example:8765' 'Content-Length: 23' \
    '{"device_name":"phone"}'
request server_paired_client.txt server 'GET /v1/capabilities HTTP/1.1' "$host" 'Authorization: Bearer vstr_cli_unknown' ''
