#!/bin/sh
# Writes the route body seed corpus: the requests of the desktop application to the model, pull,
# local import, history, config, Voice ID, media and status routes, each as the served model
# ("served" or "none"), a line break, the request line, its headers, an empty line and the body
# (LF line ends; multipart bodies CRLF, as on the wire). {person}, {sample}, {history}, {model}, {pull},
# {fixture}, {folder} and {home} are the shim's names for its template home. No randomness.
#   make_route_corpus.sh <folder>
set -eu
out=$1
mkdir -p "$out"

# request <file> <served|none> <request line> <headers and body...>: the last argument is the body
# (read with printf %b; may be empty).
request() {
    file=$1 mode=$2 line=$3
    shift 3
    {
        printf '%s\n%s\n' "$mode" "$line"
        while [ $# -gt 1 ]; do
            printf '%s\n' "$1"
            shift
        done
        printf '\n%b' "$1"
    } > "$out/$file"
}

# form <boundary> <parts...>: a multipart body; each part is "name" "value", or "name=filename"
# "bytes" for a file.
form() {
    boundary=$1
    shift
    while [ $# -gt 1 ]; do
        printf -- '--%s\r\n' "$boundary"
        case $1 in
            *=*) printf 'Content-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: audio/wav\r\n\r\n' "${1%%=*}" "${1#*=}" ;;
            *) printf 'Content-Disposition: form-data; name="%s"\r\n\r\n' "$1" ;;
        esac
        printf '%s\r\n' "$2"
        shift 2
    done
    printf -- '--%s--\r\n' "$boundary"
}

# A WAV file of 0.25 s of 16 kHz mono PCM16 silence, its bytes escaped for printf %b.
wav=$( (printf 'RIFF\144\037\000\000WAVEfmt \020\000\000\000\001\000\001\000\200\076\000\000\000\175\000\000\002\000\020\000data\100\037\000\000';
        head -c 8000 /dev/zero) | od -An -v -to1 | tr -s ' \n' ' ' | sed 's/ \([0-7]*\)/\\0\1/g')
json='Content-Type: application/json'

request models.txt served 'GET /v1/models' ''
request models_local.txt none 'GET /v1/models/local' ''
request default.txt served 'GET /v1/models/default' ''
request default_pull.txt none 'POST /v1/models/default' "$json" '{"pull":"{pull}"}'
request default_unloaded.txt served 'POST /v1/models/default' "$json" '{"id":"whisper-unloaded"}'
request default_missing.txt none 'POST /v1/models/default' "$json" '{"id":"whisper-large","pull":null}'
request delete_unloaded.txt served 'DELETE /v1/models/whisper-unloaded' ''
request delete_served.txt served 'DELETE /v1/models/{pull}' ''
request delete_escaped.txt none 'DELETE /v1/models/whisper%2Dunloaded%3Aq8_0' ''
request import_folder.txt none 'POST /v1/models/local/import' "$json" '{"path":"{folder}","model_id":"mine","display_name":"Mine"}'
request import_relative.txt none 'POST /v1/models/local/import' "$json" '{"path":"../folder","model_id":null}'
request import_fixture.txt none 'POST /v1/models/local/import' "$json" '{"path":"{fixture}","model_id":"tiny-two"}'
request pull.txt none 'POST /v1/models/whisper-tiny/pull' "$json" '{"accept_license":true}'
request pull_quant.txt none 'POST /v1/models/whisper-small%3Aq8_0/pull' ''
request pulls.txt none 'GET /v1/models/pulls' ''
request pull_events.txt none 'GET /v1/models/pull/0123456789abcdef/events' ''
request pull_cancel.txt none 'POST /v1/models/pull/0123456789abcdef/cancel' ''
request history_list.txt none 'GET /v1/history?search=hello+there&kind=file&limit=5&offset=0' ''
request history_escaped.txt none 'GET /v1/history?search=%E2%80%9Chi%22&kind=live&limit=18446744073709551615' ''
request history_entry.txt none 'GET /v1/history/{history}' ''
request history_transcript.txt none 'POST /v1/history/{history}/transcript' "$json" 'If-Match: "1"' \
    '{"text":"hi","segments":[{"start":0,"end":1.5,"text":"hi","speaker_label":"SPEAKER_00"}],"timeline_quality":"forced_aligned"}'
request history_speakers.txt none 'PUT /v1/history/{history}/speaker-assignments' "$json" \
    '{"assignments":[{"speaker_label":"SPEAKER_00","person_id":"{person}"},{"speaker_label":"SPEAKER_01","person_id":null}]}'
request history_delete.txt none 'DELETE /v1/history/{history}' 'If-Match: W/"0"' ''
request config.txt none 'GET /v1/config' ''
request config_put.txt none 'PUT /v1/config' "$json" '{"preferences":{"language":"de","response_format":"srt"}}'
request persons.txt none 'GET /v1/voice-id/persons' ''
request person_patch.txt none 'PATCH /v1/voice-id/persons/{person}' "$json" 'If-Match: "1"' \
    '{"display_name":"Grace","color_preference":"orange"}'
request person_delete.txt none 'DELETE /v1/voice-id/persons/{person}' 'If-Match: 1' ''
request sample_patch.txt none 'PATCH /v1/voice-id/samples/{sample}' "$json" '{"sample_label":"  second  "}'
request sample_delete.txt none 'DELETE /v1/voice-id/samples/{sample}' ''
request enrol_wav.txt served 'POST /v1/voice-id/persons' 'Content-Type: multipart/form-data; boundary=wav-b' 'Idempotency-Key: k-1' \
    "$(form wav-b wav=recording.wav "$wav" notice_version voice-id-notice-v1 display_name Ana sample_label first color_preference blue)"
request enrol_media.txt served 'POST /v1/voice-id/persons/{person}/samples/from-audio' \
    'Content-Type: multipart/form-data; boundary=voice-b' 'Idempotency-Key: k-2' 'If-Match: 1' \
    "$(form voice-b source_audio=sample.wav "$wav" intervals '[{"start":0,"end":0.25}]' notice_version voice-id-notice-v1 sample_label evening capture_method microphone device_class laptop input_route built_in)"
request transcribe.txt served 'POST /v1/audio/transcriptions' 'Content-Type: multipart/form-data; boundary=t-b' \
    'x-vestral-request-attempt: 0123456789abcdef0123456789abcdef' \
    "$(form t-b file=clip.wav "$wav" model {model} response_format verbose_json language en transcription_id clip_0042)"
request timeline.txt served 'POST /v1/audio/precise-timeline' 'Content-Type: multipart/form-data; boundary=p-b' \
    "$(form p-b file=talk.wav "$wav" transcript_json '{"text":"hello","segments":[{"start":0.0,"end":0.25,"text":"hello"}]}' language en)"
request progress.txt none 'GET /v1/audio/transcriptions/progress' ''
request job_cancel.txt none 'POST /v1/audio/transcriptions/clip_0042/cancel' ''
request health.txt served 'GET /health' ''
request capabilities.txt served 'GET /v1/capabilities' ''
request runs.txt none 'DELETE /v1/runtime/runs' ''
request realtime.txt none 'GET /v1/audio/realtime' ''
