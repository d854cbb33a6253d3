#!/usr/bin/python3
"""Seeded speaker recordings shared by the Voice ID and diarization tests.

  OMP_NUM_THREADS=1 /usr/bin/python3 make_fixtures.py FOLDER

espeak-ng speaks as a few voices (VOICES below: "a" en-us at pitch 45, "b" en-us+f3 at pitch 85,
"c" and "d" further voices), resampled to 16 kHz with torchaudio, each clip cut to its first and
last sample above 1/1000 of full scale and given a seeded noise floor 70 dB down. FOLDER holds,
all 16 kHz mono PCM16 WAV unless named otherwise:

  enrol_a.wav, enrol_b.wav   one voice's sentences with 0.4 s pauses, at least 15 s each
  heldout_a.wav, heldout_b.wav, heldout_c.wav   other sentences of a voice, about 10 to 12 s
  short_a.wav                voice a for about 6.5 s, then silence up to 12 s
  silence.wav                15 s of digital silence
  stereo_44k.wav             enrol_a's audio at 44.1 kHz on two channels
  dialogue.wav               a / b / a turns with 0.6 s gaps
  interjection.wav           a / b / a turns with 0.5 s gaps, b saying one short word
  overlap.wav                a, then b starting 1 s before a ends
  fixtures.json              per file its voice, texts, seconds, and the speech stretches; the turns
                             of the dialogue, interjection and overlap files ("dialogue_turns",
                             "interjection_turns", "overlap_turns": [{"speaker", "start", "end",
                             "text"}]) in seconds, exact to the sample (sample index / 16000)
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
import torch
import torchaudio

RATE = 16000
VOICES = {
    "a": ["-v", "en-us", "-p", "45", "-s", "160"],
    "b": ["-v", "en-us+f3", "-p", "85", "-s", "150"],
    "c": ["-v", "en-gb", "-p", "60", "-s", "170"],
    "d": ["-v", "en-us+m3", "-p", "30", "-s", "140"],
}
ENROL = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother.",
    "We also need a small plastic snake and a big toy frog for the kids.",
]
HELDOUT = [
    "She can scoop these things into three red bags, and we will go meet her on Wednesday at the train station.",
    "When the sunlight strikes raindrops in the air, they act as a prism and form a rainbow.",
]
DIALOGUE = [
    ("a", "Good morning, did you finish the report for the meeting today?"),
    ("b", "Not yet, I still have to check the numbers in the last table."),
    ("a", "Then let us look at them together after lunch."),
]
INTERJECTION = [
    ("a", "I think we should start with the budget for the new office."),
    ("b", "Okay."),
    ("a", "Then we can move on to the plan for the summer."),
]
OVERLAP = [
    ("a", "We could also meet again on Friday morning before the review."),
    ("b", "Friday works well for me and for the rest of the team."),
]


def speak(voice, text):
    """espeak-ng's clip at 16 kHz, float64, trimmed to its audible part."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "clip.wav")
        subprocess.run(["espeak-ng", *VOICES[voice], "-w", path, text], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = torch.frombuffer(bytearray(w.readframes(w.getnframes())), dtype=torch.int16).to(torch.float64) / 32768
    x = torchaudio.functional.resample(pcm, rate, RATE).numpy()
    loud = np.nonzero(np.abs(x) > 1e-3)[0]
    return x[loud[0]:loud[-1] + 1]


def gap(seconds):
    return np.zeros(int(round(seconds * RATE)))


def with_floor(x, seed):
    return x + 10 ** (-70 / 20) * np.random.default_rng(seed).standard_normal(len(x))


def pcm16(x):
    return np.clip(np.round(np.asarray(x) * 32767), -32768, 32767).astype("<i2")


def write_wav(path, samples, rate=RATE, channels=1):
    data = pcm16(samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())


def sentences(voice, texts, pause, minimum=0.0):
    """The texts spoken with pauses between them, repeated until at least `minimum` seconds."""
    parts, stretches, at = [], [], 0
    while True:
        for text in texts:
            clip = speak(voice, text)
            stretches.append([at / RATE, (at + len(clip)) / RATE])
            parts += [clip, gap(pause)]
            at += len(clip) + len(parts[-1])
        if at / RATE >= minimum:
            return np.concatenate(parts[:-1]), stretches


def spoken_turns(turns_of, pause):
    """The turns spoken after 0.5 s of silence, each `pause` seconds after the one before ends (a negative
    pause overlaps them, the voices summed), 0.6 s of silence at the end; and each turn's span."""
    clips = [(voice, text, speak(voice, text)) for voice, text in turns_of]
    turns, at = [], int(0.5 * RATE)
    for voice, text, clip in clips:
        turns.append({"speaker": voice, "start": at / RATE, "end": (at + len(clip)) / RATE, "text": text})
        at += len(clip) + int(round(pause * RATE))
    x = np.zeros(int(round(max(t["end"] for t in turns) * RATE)) + int(0.6 * RATE))
    for (_, _, clip), turn in zip(clips, turns):
        start = int(round(turn["start"] * RATE))
        x[start:start + len(clip)] += clip
    return x, turns


def write_fixtures(out):
    os.makedirs(out)
    meta = {"rate": RATE, "voices": {k: " ".join(v) for k, v in VOICES.items()}, "files": {}}

    def keep(name, voice, samples, texts, stretches, seed):
        samples = with_floor(samples, seed) if voice else samples
        write_wav(os.path.join(out, name), samples)
        meta["files"][name] = {"voice": voice, "texts": texts, "seconds": len(samples) / RATE, "speech": stretches}
        return samples

    enrol_a = None
    for seed, voice in enumerate(["a", "b"], start=1):
        x, stretches = sentences(voice, ENROL, 0.4, minimum=15.0)
        kept = keep(f"enrol_{voice}.wav", voice, x, ENROL, stretches, seed)
        enrol_a = kept if voice == "a" else enrol_a
    for seed, voice in enumerate(["a", "b", "c"], start=10):
        x, stretches = sentences(voice, HELDOUT, 0.4)
        keep(f"heldout_{voice}.wav", voice, x, HELDOUT, stretches, seed)

    # About 6.5 s of speech in a 12 s file: long enough for the WAV rule, too little speech.
    x, stretches = sentences("a", ENROL[:2], 0.4)
    x = x[:int(6.5 * RATE)]
    stretches = [[s, min(e, 6.5)] for s, e in stretches if s < 6.5]
    keep("short_a.wav", "a", np.concatenate([x, gap(12.0 - len(x) / RATE)]), ENROL[:2], stretches, 20)
    keep("silence.wav", None, gap(15.0), [], [], 0)

    stereo = torchaudio.functional.resample(torch.tensor(enrol_a), RATE, 44100).numpy()
    with wave.open(os.path.join(out, "stereo_44k.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(np.repeat(pcm16(stereo), 2).tobytes())

    for name, turns_of, pause, seed in (("dialogue", DIALOGUE, 0.6, 30), ("interjection", INTERJECTION, 0.5, 31)):
        x, turns = spoken_turns(turns_of, pause)
        keep(f"{name}.wav", "dialogue", x, [t for _, t in turns_of], [[t["start"], t["end"]] for t in turns], seed)
        meta[f"{name}_turns"] = turns
    x, turns = spoken_turns(OVERLAP, -1.0)
    keep("overlap.wav", "dialogue", x, [t for _, t in OVERLAP], [[t["start"], t["end"]] for t in turns], 32)
    meta["overlap_turns"] = turns
    with open(os.path.join(out, "fixtures.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    write_fixtures(sys.argv[1])
