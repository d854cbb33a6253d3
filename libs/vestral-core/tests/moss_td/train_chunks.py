#!/usr/bin/python3
"""Trains make_checkpoint.py's model to label the speakers of a 90 s two-voice recording, and
writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_chunks.py OUT.safetensors

The recording (`recording` below) is three espeak-ng turns of the speaker fixtures' voices
(speaker/make_fixtures.py) over a seeded noise floor: "a" then "b" in its first 60 s, "b" again 1 s
into the last 30 s. A
60 s invocation cannot hold it, so the model is trained on the two windows a file transcription
cuts it into, each with its own chunk-local speaker numbers: the first window's text labels a as
[S01] and b as [S02], the second's labels b as [S01]. Starting from the seeded weights, every
tensor but the positional table (and the tied head the import ignores) is trained with
teacher-forced cross-entropy after the request's prompt, ending on <|im_end|>, with the forward
pass of make_checkpoint.py rounded to half precision as the import stores it. OUT holds the trained
tensors and the three turns' samples ("clip.a1", "clip.b1", "clip.b2"); the committed
chunks.safetensors beside this script is what it writes; espeak-ng is needed only to run it again.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402

RATE, WINDOW = 16000, 60 * 16000
TURNS = [("a1", "a", "the quick brown fox jumps over the lazy dog"), ("b1", "b", "not yet, I still have to check the numbers"),
         ("b2", "b", "then let us look at them together")]
STARTS = {"a1": 0.5, "b2": 61.0}  # b1 starts 1 s after a1 ends


def on_grid(samples):
    """The turn cut to whole hundredths of a second, as the model's times are written."""
    return samples[:len(samples) // 160 * 160]


def layout(clips):
    """The 90 s recording of the turns and each turn's (start, end) in seconds."""
    x = np.zeros(90 * RATE)
    spans = {}
    at = {"a1": STARTS["a1"], "b1": STARTS["a1"] + len(clips["a1"]) / RATE + 1.0, "b2": STARTS["b2"]}
    for name, _, _ in TURNS:
        first = int(round(at[name] * RATE))
        x[first:first + len(clips[name])] = clips[name]
        spans[name] = (first / RATE, (first + len(clips[name])) / RATE)
    # The speaker fixtures' noise floor, 70 dB down: a recording is never digitally silent.
    x = x + 10 ** (-70 / 20) * np.random.default_rng(90).standard_normal(len(x))
    return x, spans


def recording(clips):
    """The 90 s recording of the turns and the chunk-local texts of its two windows."""
    x, spans = layout(clips)
    texts = dict((name, text) for name, _, text in TURNS)

    def turn(name, speaker, offset):
        start, end = spans[name]
        return f"[{start - offset:.2f}][S{speaker:02}]{texts[name]}[{end - offset:.2f}]"

    return x, [turn("a1", 1, 0) + turn("b1", 2, 0), turn("b2", 1, 60)]


def main():
    import make_fixtures as mf
    import train_overfit
    params = train_overfit.seeded_trainable()
    clips = {name: on_grid(mf.speak(voice, text)).astype(np.float32) for name, voice, text in TURNS}
    x, texts = recording(clips)
    windows = {"w0": x[:WINDOW], "w1": x[WINDOW:]}
    targets = {name: mc.text_ids(text) for name, text in zip(windows, texts)}
    print(texts, flush=True)

    def logits(name, ids):
        rows = mc.clip_rows(params, torch.from_numpy(windows[name]).double())
        prompt, pads = mc.request_prompt(rows.shape[0])
        embedded = mc.half(params["model.language_model.embed_tokens.weight"])[prompt]
        spliced = embedded.clone()
        spliced[pads] = rows
        forced = mc.half(params["model.language_model.embed_tokens.weight"])[ids]
        return mc.language_model(params, torch.cat([spliced, forced]))[2][len(prompt) - 1:]

    ot.train_teacher_forced(params.values(), logits, targets, 258, int(os.environ.get("STEPS", "400")), 3e-3)
    ot.write_trained(sys.argv[1], {k: p for k, p in params.items() if p.requires_grad}, clips)


if __name__ == "__main__":
    main()
