#!/bin/sh
# Writes the seeds of the update check fuzz target into update_corpus/: release manifests as the
# release host serves them, each followed by a NUL, the artifact, a NUL and the trusted comment
# that the target signs the artifact with wherever the manifest says @SIG@.
set -eu
out=$(dirname "$0")/update_corpus
mkdir -p "$out"
artifact='\177ELF\002\001\001 AppImage payload'
manifest() {  # version url [extra keys] [platform]
  printf '{%s"version": "%s", "notes": "Faster start-up", "pub_date": "2026-12-01T09:05:03Z", "platforms": {"%s": {"signature": "@SIG@", "url": "%s"}}}' \
    "${3:-}" "$1" "${4:-linux-x86_64}" "$2"
}
seed() {  # name manifest comment
  { printf '%s' "$2"; printf '\000'; printf "$artifact"; printf '\000'; printf '%s' "$3"; } >"$out/$1"
}
url=https://download.vestral.invalid/desktop/0.3.0/vestral.AppImage
seed release "$(manifest 0.3.0 $url)" "$(printf 'timestamp:1767225600\tfile:vestral.AppImage\tversion:0.3.0')"
seed extras "$(manifest 0.3.0 $url '"notes_zh": "启动更快", "notes_en": "Faster start-up", "core_version": "0.9.1", ')" \
  "timestamp:1767225600 version:0.3.0"
seed pre_release "$(manifest 0.2.0-rc.1+build.7 $url)" "version:0.2.0-rc.1+build.7"
seed older "$(manifest 0.1.0 $url)" "version:0.1.0"
seed signed_older "$(manifest 0.3.0 $url)" "version:0.1.0"
seed two_versions "$(manifest 0.3.0 $url)" "version:0.3.0 version:0.3.0"
seed plain_http "$(manifest 0.3.0 http://download.vestral.invalid/vestral.AppImage)" "version:0.3.0"
seed other_platform "$(manifest 0.3.0 $url '' linux-aarch64)" "version:0.3.0"
seed bad_signature "$(manifest 0.3.0 $url | sed 's/@SIG@/dW50cnVzdGVkIGNvbW1lbnQ6IHgK/')" "version:0.3.0"
