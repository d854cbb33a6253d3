#!/usr/bin/python3
"""Trains the tiny pyannote-style segmenter the diarization tests run, and writes it.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_tiny.py OUT.safetensors

The network is pyannote_torch.PyanNet with the published layer types at narrow widths (16 sinc
bands, two Conv1d blocks of 32, a 2-layer bidirectional LSTM of 32, linear layers of 32 and 32, 3
local speakers at most 2 at a time: 7 classes). It learns random dialogues of the speaker fixtures'
voices a and b, made of sentences and single words the fixtures never say (turns that follow each
other after a pause or overlap by up to 1.2 s), as 10 s windows (some running past the dialogue's
end, zero-padded there), each frame labelled by the turns holding its centre. The filterbank keeps its
mel-spaced bands; the layers after it learn. The loss is the powerset
cross-entropy of the best of the six orders of the local speakers (permutation invariant). OUT holds
the weights under the published state-dict names (with the filterbank's buffers); the committed
tiny_segmenter.safetensors beside this script is what it writes (espeak-ng is needed only to run it
again). It fails unless, on each 10 s window of the speaker fixtures' dialogue, interjection and
overlap files, at least 97 % of the frames take the class of the turns in the best order.
"""
import itertools
import os
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_fixtures as fx  # noqa: E402
import pyannote_torch as pt  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

TINY = dict(bands=16, convs=((32, 5), (32, 5)), hidden=32, layers=2, linear=(32, 32), speakers=3, per_frame=2)
WINDOW = 160000
FRAMES = 589
STEP, FIELD = 270, 991
SENTENCES = [
    "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose over the hills.",
    "Glue the sheet to the dark blue background and let it dry.",
    "Two blue fish swam in the tank beside the old stone wall.",
    "Her purse was full of useless trash and a few coins.",
    "The colt reared and threw the tall rider into the mud.",
    "It snowed, rained, and hailed the same morning in the valley.",
    "Read verse out loud for pleasure and learn it by heart.",
    "Hoist the load to your left shoulder and walk slowly.",
    "Take the winding path to reach the lake before dark.",
    "The birch canoe slid on the smooth planks of the dock.",
    "A pot of tea helps to pass the evening on a cold winter day.",
    "Four hours of steady work faced us before the storm came.",
    "Rice is often served in round bowls with a pair of chopsticks.",
    "We talked about the new library and the garden behind it.",
    "My neighbour bought a bicycle, a helmet and two spare tyres.",
]
WORDS = ["Yes.", "Sure.", "Right.", "No.", "Thanks.", "Really?", "Fine.", "Great.", "Maybe.", "Exactly."]
CLASSES = pt.powerset_classes(3, 2)
PERMUTATIONS = list(itertools.permutations(range(3)))


def tiny_network():
    torch.manual_seed(23)
    return pt.PyanNet(**TINY)


def dialogue(clips, rng):
    """About 25 s of turns of voices a and b, and each turn's (local speaker, first, last sample)."""
    at = int(rng.uniform(0.0, 1.5) * fx.RATE)
    turns, voice = [], rng.integers(2)
    while at < 25 * fx.RATE:
        kind = "word" if rng.random() < 0.25 else "sentence"
        clip = clips[voice][kind][rng.integers(len(clips[voice][kind]))] * rng.uniform(0.5, 1.0)
        turns.append((voice, at, clip))
        gap = -rng.uniform(0.2, 1.2) if rng.random() < 0.2 and kind == "sentence" else rng.uniform(0.15, 1.2)
        at = max(at + int(0.3 * fx.RATE), at + len(clip) + int(gap * fx.RATE))
        voice = 1 - voice if rng.random() < 0.85 else voice
    x = np.zeros(max(a + len(c) for _, a, c in turns) + fx.RATE)
    for _, a, c in turns:
        x[a:a + len(c)] += c
    x += 10 ** (-70 / 20) * rng.standard_normal(len(x))
    return x, [(v, a, a + len(c)) for v, a, c in turns]


def frame_labels(turns, start):
    """[FRAMES, 3] activity of the window starting at `start`: a turn holds the frames whose centre it covers."""
    centres = start + STEP * np.arange(FRAMES) + FIELD // 2
    labels = np.zeros((FRAMES, 3), dtype=np.float32)
    for v, first, last in turns:
        labels[(centres >= first) & (centres < last), v] = 1
    return labels


def window_of(x, start):
    out = np.zeros(WINDOW)
    lo, hi = max(start, 0), min(start + WINDOW, len(x))
    if hi > lo:
        out[lo - start:hi - start] = x[lo:hi]
    return out


def class_targets(labels):
    """[6, FRAMES] class index of each frame under each order of the local speakers (-100: more than two at once)."""
    out = np.full((len(PERMUTATIONS), FRAMES), -100, dtype=np.int64)
    for p, order in enumerate(PERMUTATIONS):
        for f in range(FRAMES):
            active = {order[s] for s in range(3) if labels[f, s] > 0}
            if active in CLASSES:
                out[p, f] = CLASSES.index(active)
    return out


def permutation_invariant_loss(logprobs, targets):
    """The mean over windows of the smallest cross-entropy over the six orders."""
    losses = []
    for b in range(logprobs.shape[0]):
        per_order = torch.stack([torch.nn.functional.nll_loss(logprobs[b], targets[b, p], ignore_index=-100) for p in range(len(PERMUTATIONS))])
        losses.append(per_order.min())
    return torch.stack(losses).mean()


def best_order_accuracy(model, x, turns):
    """For each window of x (1 s apart, the last one zero-padded), the share of frames taking their class in the best order."""
    scores = []
    for start in range(0, max(1, len(x) - WINDOW + fx.RATE), fx.RATE):
        with torch.no_grad():
            predicted = model(torch.tensor(window_of(x, start), dtype=torch.float32)[None, None])[0].argmax(-1).numpy()
        targets = class_targets(frame_labels(turns, start))
        scores.append(max(float((predicted == t).mean()) for t in targets))
    return min(scores)


def fixture_checks(model):
    import json
    import wave
    with tempfile.TemporaryDirectory() as tmp:
        fx.write_fixtures(os.path.join(tmp, "speaker"))
        meta = json.load(open(os.path.join(tmp, "speaker", "fixtures.json")))
        out = {}
        for name in ("dialogue", "interjection", "overlap"):
            with wave.open(os.path.join(tmp, "speaker", name + ".wav"), "rb") as w:
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
            turns = [("ab".index(t["speaker"]), round(t["start"] * fx.RATE), round(t["end"] * fx.RATE)) for t in meta[name + "_turns"]]
            out[name] = best_order_accuracy(model, x, turns)
    return out


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(23)
    clips = [{"sentence": [fx.speak(v, s) for s in SENTENCES], "word": [fx.speak(v, w) for w in WORDS]} for v in ("a", "b")]
    model = tiny_network()
    bank = model.sincnet.conv1d[0].filterbank
    bank.low_hz_.requires_grad_(False)
    bank.band_hz_.requires_grad_(False)
    optimiser = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=3e-3, weight_decay=1e-4)
    steps = 1500
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=3e-3, total_steps=steps, pct_start=0.1)
    for step in range(steps):
        batch, targets = [], []
        for _ in range(4):
            x, turns = dialogue(clips, rng)
            for _ in range(4):
                start = int(rng.integers(-2 * fx.RATE, len(x) - 6 * fx.RATE))
                batch.append(window_of(x, start))
                targets.append(class_targets(frame_labels(turns, start)))
        model.train()
        logprobs = model(torch.tensor(np.stack(batch), dtype=torch.float32)[:, None])
        loss = permutation_invariant_loss(logprobs, torch.tensor(np.stack(targets)))
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        if step % 100 == 0:
            print(step, float(loss), flush=True)
    model.eval()
    scores = fixture_checks(model)
    print(scores)
    if min(scores.values()) < 0.97:
        sys.exit("the trained segmenter does not find the fixtures' turns")
    write_safetensors(out, {n: v.detach().float() for n, v in model.state_dict().items()})


if __name__ == "__main__":
    main()
