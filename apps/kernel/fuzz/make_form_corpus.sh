#!/bin/sh
# Writes the media form seed corpus: the uploads the desktop application and its front end send to
# the transcription, precise timeline and voice sample routes, each as its Content-Type value, a
# line break, then the multipart body (CRLF line ends, as on the wire; values read with printf %b).
# No randomness.
#   make_form_corpus.sh <folder>
set -eu
out=$1
mkdir -p "$out"

# upload <file> <boundary> <parts...>: each part is "name" "value", or "name=filename" "bytes" for a file.
upload() {
    file=$1 boundary=$2
    shift 2
    {
        printf 'multipart/form-data; boundary=%s\n' "$boundary"
        while [ $# -gt 1 ]; do
            printf -- '--%s\r\n' "$boundary"
            case $1 in
                *=*) printf 'Content-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: audio/wav\r\n\r\n' "${1%%=*}" "${1#*=}" ;;
                *) printf 'Content-Disposition: form-data; name="%s"\r\n\r\n' "$1" ;;
            esac
            printf '%b\r\n' "$2"
            shift 2
        done
        printf -- '--%s--\r\n' "$boundary"
    } > "$out/$file"
}

wav='RIFF$\000\000\000WAVEfmt '
upload transcription.txt vestral7f3a file=clip.wav "$wav" model whisper-tiny response_format verbose_json \
    language en timestamp_granularities[] word timestamp_granularities[] segment hotword Vestral hotword kernel \
    hotword_boost 1.5 inference_threads 4 execution_target cpu diarize false timeline_precision auto \
    transcription_id clip_0042 prompt "" temperature 0
upload transcription_openai.txt ----WebKitFormBoundary7MA4YWxkTrZu0gW file=../Users/me/notes.m4a "$wav" \
    model whisper-1 response_format srt include[] logprobs chunking_strategy auto stream false
upload precise_timeline.txt timeline-b file='C:\Users\me\talk.wav' "$wav" \
    transcript_json '{"text":"hello","segments":[{"start":0.0,"end":1.0,"text":"hello"}]}' \
    language fr execution_target auto word_timestamps true response_format verbose_json
upload voice_sample.txt voice-b source_audio=sample.wav "$wav" intervals '[{"start":0.5,"end":2.25},[3,4.5]]' \
    sample_label "morning read" notice_version v2 capture_method microphone device_class laptop \
    input_route built_in display_name "Ana Lúcia" color_preference "#3366ff" environment_hint quiet
upload voice_wav.txt wav-b wav=recording.wav "$wav" notice_version v2 display_name Ana sample_label first
# An empty notice, which the recorded-sample form leaves to the route's consent check.
upload voice_wav_empty_notice.txt wav-b wav=recording.wav "$wav" notice_version "" sample_label first

# A preamble before the first delimiter, transport padding after one, a quoted boundary with a
# parameter after it, lower-case header names and a file name with an escaped quote.
{
    printf 'Multipart/Form-Data; charset=utf-8; boundary="quoted b:1"; x=y\n'
    printf 'preamble text\r\n--quoted b:1  \t\r\n'
    printf 'content-disposition: form-data; name=file; filename="say \\"hi\\".wav"\r\ncontent-type: audio/wav\r\n\r\n'
    printf '%b\r\n--quoted b:1\r\n' "$wav"
    printf 'content-disposition: form-data; name="model"\r\n\r\nparakeet\r\n--quoted b:1--'
} > "$out/padding_and_quotes.txt"
