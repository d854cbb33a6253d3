#!/bin/sh
# Writes the media seed corpus: a 440 Hz tone in every container the kernel reads, and files whose
# channel layout, sample rate, sample format or codec changes mid-stream, made of pieces joined
# byte for byte (as a chained Ogg or joined ADTS, MPEG audio or transport stream is). The kernel's
# media tests read the same files. sox and ffmpeg, no randomness.
#   make_media_corpus.sh <folder>
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tone() {  # tone <name> <rate> <channels> [bits] [seconds]
    sox -n -r "$2" -c "$3" -b "${4:-16}" "$work/$1.wav" synth "${5:-0.4}" sine 440
}
enc() {  # enc <tone> <output> <ffmpeg options...>
    input=$1 output=$2
    shift 2
    ffmpeg -nostdin -loglevel error -y -i "$work/$input.wav" -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$@" "$output"
}
# The frames of a FLAC file, without its "fLaC" marker and metadata blocks.
flac_frames() {
    /usr/bin/python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
at = 4
while True:
    last, length = data[at] & 0x80, int.from_bytes(data[at + 1:at + 4], "big")
    at += 4 + length
    if last:
        break
sys.stdout.buffer.write(data[at:])' "$1"
}

tone mono8k 8000 1
tone mono16k 16000 1
tone stereo16k 16000 2
tone mono44k 44100 1
tone stereo44k 44100 2
tone stereo22k 22050 2
tone mono500 500 1
tone many 16000 70 16 0.1
tone short16k 16000 1 16 0.1
tone short_stereo16k 16000 2 16 0.1

# One file per container.
cp "$work/mono8k.wav" "$out/pcm_s16.wav"
enc stereo22k "$out/float_stereo.wav" -t 0.1 -c:a pcm_f32le
enc mono8k "$out/ima_adpcm.wav" -c:a adpcm_ima_wav
enc mono8k "$out/alaw.wav" -c:a pcm_alaw
enc mono16k "$out/tone.flac" -c:a flac
enc mono16k "$out/tone.mp3" -c:a libmp3lame -b:a 32k
enc mono16k "$out/tone.ogg" -c:a libvorbis -q:a 0
enc mono16k "$out/tone.opus" -c:a libopus -b:a 16k
enc mono16k "$out/tone.webm" -c:a libopus -b:a 16k
enc mono16k "$out/tone.mkv" -c:a flac
enc mono16k "$out/tone.m4a" -c:a aac -b:a 24k
enc mono16k "$out/tone.mov" -c:a alac
enc mono16k "$out/tone.aac" -c:a aac -b:a 24k -f adts
enc mono8k "$out/tone.aiff" -c:a pcm_s16be
enc mono8k "$out/tone.caf" -c:a pcm_s16le
enc mono16k "$out/tone.wma" -c:a wmav2 -b:a 32k
enc mono16k "$out/tone.ts" -c:a mp2 -b:a 32k -f mpegts
enc short16k "$out/tone.m2ts" -c:a pcm_bluray -mpegts_m2ts_mode 1 -f mpegts
ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=16x16:r=5 -i "$work/mono16k.wav" -shortest \
    -map_metadata -1 -fflags +bitexact -c:v mpeg4 -c:a aac -b:a 24k "$out/clip.mp4"
ffmpeg -nostdin -loglevel error -y -i "$work/mono8k.wav" -i "$work/stereo44k.wav" -map 0:a -map 1:a \
    -map_metadata -1 -fflags +bitexact -c:a flac "$out/two_audio_streams.mkv"
# AMR narrowband: the magic, then 20 ms frames of mode 7 (a table byte and 31 bytes of bits).
{
    printf '#!AMR\n'
    i=0
    while [ $i -lt 20 ]; do
        printf '\074'
        head -c 31 /dev/zero | tr '\0' '\125'
        i=$((i + 1))
    done
} > "$out/tone.amr"

# Changes mid-stream.
enc stereo44k "$work/stereo44k.aac" -c:a aac -b:a 48k -f adts
enc mono44k "$work/mono44k.aac" -c:a aac -b:a 24k -f adts
enc stereo22k "$work/stereo22k.aac" -c:a aac -b:a 32k -f adts
cat "$work/stereo44k.aac" "$work/mono44k.aac" "$work/stereo44k.aac" > "$out/layout_change.aac"
cat "$work/stereo44k.aac" "$work/stereo22k.aac" > "$out/rate_change.aac"

enc stereo44k "$work/stereo44k.ogg" -c:a libvorbis -q:a 0
enc mono44k "$work/mono44k.ogg" -c:a libvorbis -q:a 0
enc mono16k "$work/mono16k.ogg" -c:a libvorbis -q:a 0
enc mono16k "$work/mono16k.opus" -c:a libopus -b:a 16k
cat "$work/stereo44k.ogg" "$work/mono44k.ogg" > "$out/layout_change.ogg"
cat "$work/stereo44k.ogg" "$work/mono16k.ogg" > "$out/rate_change.ogg"
cat "$work/mono16k.ogg" "$work/mono16k.opus" > "$out/codec_change.ogg"
enc many "$out/many_channels.opus" -c:a libopus -mapping_family 255 -b:a 64k

# Bare MPEG audio frames, without tags or an info frame between the pieces.
enc stereo44k "$work/stereo44k.mp3" -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
enc mono44k "$work/mono44k.mp3" -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
enc stereo22k "$work/stereo22k.mp3" -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
cat "$work/stereo44k.mp3" "$work/mono44k.mp3" > "$out/layout_change.mp3"
cat "$work/stereo44k.mp3" "$work/stereo22k.mp3" > "$out/rate_change.mp3"

# FLAC frames carry their own layout and rate.
for t in mono16k stereo16k mono8k mono500; do enc $t "$work/$t.flac" -c:a flac; done
{ cat "$work/mono16k.flac"; flac_frames "$work/stereo16k.flac"; } > "$out/layout_change.flac"
{ cat "$work/mono16k.flac"; flac_frames "$work/mono8k.flac"; } > "$out/rate_change.flac"
{ cat "$work/mono16k.flac"; flac_frames "$work/mono500.flac"; } > "$out/rate_change_to_500hz.flac"

# Blu-ray PCM packets carry their own layout and sample size (at 48 kHz or more: 0.1 s pieces).
enc short16k "$work/s16.m2ts" -c:a pcm_bluray -mpegts_m2ts_mode 1 -f mpegts
enc short16k "$work/s32.m2ts" -c:a pcm_bluray -sample_fmt s32 -mpegts_m2ts_mode 1 -f mpegts
enc short_stereo16k "$work/stereo.m2ts" -c:a pcm_bluray -mpegts_m2ts_mode 1 -f mpegts
cat "$work/s16.m2ts" "$work/s32.m2ts" > "$out/format_change.m2ts"
cat "$work/s16.m2ts" "$work/stereo.m2ts" > "$out/layout_change.m2ts"

enc stereo44k "$work/stereo44k.ts" -c:a aac -b:a 48k -f mpegts
enc mono44k "$work/mono44k.ts" -c:a aac -b:a 24k -f mpegts
cat "$work/stereo44k.ts" "$work/mono44k.ts" > "$out/layout_change.ts"

# A chunk table declaring 134 million entries in a file of 29 bytes, for which FFmpeg would
# allocate 1 GiB at once.
printf '\000\000\000\010free\000\000\005\223trak\000lt\034stcost\000\000\010' > "$out/chunk_table_past_memory.mp4"
