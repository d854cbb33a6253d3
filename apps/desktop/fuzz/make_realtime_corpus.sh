#!/bin/sh
# Writes the seeds of the realtime server fuzz target into realtime_server_corpus/: what a paired
# server sends after the upgrade, behind one byte that picks the size of the pieces it arrives in.
set -eu
out=$(dirname "$0")/realtime_server_corpus
mkdir -p "$out"
# A frame: fin and opcode byte (octal), then the payload, shorter than 126 bytes, unmasked.
frame() {
  len=$(printf '%s' "$2" | wc -c)
  printf "\\$1\\$(printf '%03o' "$len")%s" "$2"
}
delta='{"type":"transcript.text.delta","delta":"hello"}'
done_msg='{"type":"transcript.text.done","text":"hello world"}'
{ printf '\003'; frame 201 "$delta"; frame 201 "$done_msg"; } >"$out/text_messages"
{ printf '\007'; frame 001 '{"type":"transcript.text.delta",'; frame 200 '"delta":"你好"}'; } >"$out/fragmented"
{ printf '\001'; frame 211 'are you there'; frame 201 "$delta"; frame 212 ''; } >"$out/ping_pong"
{ printf '\000'; frame 202 'PCM0'; frame 210 "$(printf '\003\350bye')"; } >"$out/binary_then_close"
{ printf '\005'; frame 210 ''; } >"$out/bare_close"
# A masked text frame, which a server may not send, and one with a 16-bit length.
{ printf '\002\201\205\001\002\003\004'; printf 'iguhn' ; } >"$out/masked"
{ printf '\011\201\176\000\310'; head -c 200 /dev/zero | tr '\0' 'a'; } >"$out/long_text"
