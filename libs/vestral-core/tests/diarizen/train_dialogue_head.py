#!/usr/bin/python3
"""Trains the head of the seeded DiariZen network (dialogue_segmenter.py) on the speaker fixtures'
dialogue and interjection, and writes it.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_dialogue_head.py OUT.safetensors

Each file is one zero-padded 16 s window, as the engine reads a file that short. WavLM and the
weighted sum stay as seeded (their output on each window is computed once), and so do the four
conformer layers; the projection, its layer norm and the classifier learn (Adam, 800 steps, noise
of 5 % of each channel's spread on the weighted hidden states), each frame labelled by the turn
holding its centre (silence: class 0, voice a as local speaker 0: class 1, voice b as local speaker
1: class 2). It fails unless every frame of the dialogue's window takes its class by a
log-probability margin of at least MARGIN, some ten times what the engine's f16 run may move a
log-probability; the committed dialogue_head.safetensors is what it writes (espeak-ng is needed
only to run it again).
"""
import json
import os
import sys
import tempfile
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import dialogue_segmenter as ds  # noqa: E402
import make_fixtures as fx  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

WINDOW = 256000
FRAMES = 799
STEP, FIELD = 320, 400
MARGIN = 0.25
STEPS = 800
NOISE = 0.05


def windows_and_targets():
    with tempfile.TemporaryDirectory() as tmp:
        fx.write_fixtures(os.path.join(tmp, "speaker"))
        meta = json.load(open(os.path.join(tmp, "speaker", "fixtures.json")))
        out = []
        for name in ("dialogue", "interjection"):
            with wave.open(os.path.join(tmp, "speaker", name + ".wav"), "rb") as w:
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
            window = np.zeros(WINDOW, dtype=np.float32)
            window[:len(x)] = x[:WINDOW]
            centres = STEP * np.arange(FRAMES) + FIELD // 2
            target = np.zeros(FRAMES, dtype=np.int64)
            for t in meta[name + "_turns"]:
                held = (centres >= round(t["start"] * fx.RATE)) & (centres < round(t["end"] * fx.RATE))
                target[held] = 1 + "ab".index(t["speaker"])
            out.append((window, target))
        return out


def margins(logprobs, target):
    """Per frame, the target's log-probability minus the best other class's."""
    own = logprobs.gather(1, target[:, None])[:, 0]
    other = logprobs.scatter(1, target[:, None], -float("inf")).amax(1)
    return own - other


def head_of(model, combined):
    """The log-probabilities [B, T, 16] of the weighted hidden states: projection, conformer, classifier."""
    x = model.lnorm(model.proj(combined)).transpose(0, 1)
    for layer in model.conformer.conformer_layers:
        x = layer(x, None)
    return torch.log_softmax(model.classifier(x.transpose(0, 1)), dim=-1)


def main():
    out = sys.argv[1]
    torch.manual_seed(29)
    model = ds.seeded_network().eval()
    data = windows_and_targets()
    with torch.no_grad():
        taps = {}
        model(torch.tensor(np.stack([w for w, _ in data])), taps)
        combined = taps["combined"]
    targets = torch.tensor(np.stack([t for _, t in data]))
    # Noise at a few hundredths of each channel's spread keeps the margins wide enough for f16.
    spread = combined.std(dim=(0, 1))
    for p in model.parameters():
        p.requires_grad_(False)
    params = [p for n, p in model.named_parameters() if n.startswith(ds.TRAINED)]
    for p in params:
        p.requires_grad_(True)
    with torch.no_grad():
        # The projection starts on standardised channels: each then counts alike.
        centre = combined.mean(dim=(0, 1))
        model.proj.weight.div_(spread)
        model.proj.bias.copy_(-model.proj.weight @ centre)
    optimiser = torch.optim.Adam(params, lr=3e-3)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, STEPS)
    for step in range(STEPS):
        noisy = combined + NOISE * spread * torch.randn(combined.shape)
        loss = torch.nn.functional.cross_entropy(head_of(model, noisy).flatten(0, 1), targets.flatten())
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        if step % 20 == 0:
            print(step, float(loss), flush=True)
    with torch.no_grad():
        m = [margins(lp, t) for lp, t in zip(head_of(model, combined), targets)]
    print("dialogue: min margin %.3f, wrong %d" % (float(m[0].min()), int((m[0] <= 0).sum())))
    print("interjection: min margin %.3f, wrong %d" % (float(m[1].min()), int((m[1] <= 0).sum())))
    if float(m[0].min()) < MARGIN:
        sys.exit("the trained classifier does not segment the dialogue")
    write_safetensors(out, {n: v.detach().float() for n, v in model.state_dict().items() if n.startswith(ds.TRAINED)})


if __name__ == "__main__":
    main()
