#!/bin/sh
# Writes the seeds of the provider reply fuzz target into provider_reply_corpus/: the Retry-After
# header on the first line (empty for none), then a reply body as each provider sends it.
set -eu
out=$(dirname "$0")/provider_reply_corpus
mkdir -p "$out"
{ echo '7'; echo '{"data":{"translations":[{"translatedText":"Bonjour &amp; merci &#39;x&#39;"}]}}'; } >"$out/google_official"
{ echo 'Thu, 01 Jan 2026 00:00:20 GMT'; echo '[[["Hallo ","Hello ",null],["Welt","world",null]],null,"en"]'; } >"$out/google_free"
{ echo 'Thursday, 01-Jan-26 00:00:10 GMT'; echo '[{"translations":[{"text":"你好","to":"zh-Hans"}]}]'; } >"$out/microsoft"
{ echo 'Thu Jan  1 00:00:45 2026'; echo '{"choices":[{"message":{"role":"assistant","content":"Polished text."}}]}'; } >"$out/openai"
{ echo '+120'; echo '{"error":{"message":"Rate limit reached","type":"requests"}}'; } >"$out/rate_limited"
{ echo 'Wed, 31 Dec 2025 23:59:60 GMT'; echo '<html>503</html>'; } >"$out/past_leap_second"
