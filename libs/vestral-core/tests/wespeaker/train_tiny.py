#!/usr/bin/python3
"""Trains the tiny WeSpeaker-style embedder the Voice ID tests enrol with, and writes it.

  OMP_NUM_THREADS=3 /usr/bin/python3 train_tiny.py OUT.safetensors

The network is wespeaker_torch.ResNet with one block per stage, widths 8/16/32/64 and a 32-wide
embedding. It learns six espeak-ng voices (the speaker fixtures' a, b, c and d and two more) from
sentences the fixtures never say, as 4 s crops of them spoken in a row with pauses, through a cosine classifier (scale 16, margin 0.2).
Batch norm is trained, then evaluated with its running statistics. OUT holds the weights under the
published state-dict names with the "resnet." prefix; the committed tiny_embedder.safetensors beside
this script is what it writes (espeak-ng is needed only to run it again). It fails unless, on the
speaker fixtures, cos(enrol_a, heldout_a) >= 0.9 and cos(enrol_a, enrol_b), cos(enrol_a, heldout_b)
<= 0.3 in torch.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_fixtures as fx  # noqa: E402
import wespeaker_torch as wt  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

fx.VOICES.update({"e": ["-v", "en-gb-scotland", "-p", "50", "-s", "155"], "f": ["-v", "en-029", "-p", "70", "-s", "165"]})
TRAIN = [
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
    "Numbers like seven hundred and forty two are easy to say.",
    "The birch canoe slid on the smooth planks of the dock.",
    "A pot of tea helps to pass the evening on a cold winter day.",
    "The juice of lemons makes fine punch for a summer party.",
    "Four hours of steady work faced us before the storm came.",
    "The small pup gnawed a hole in the sock and ran off to hide.",
    "Rice is often served in round bowls with a pair of chopsticks.",
    "The wide road shimmered in the hot sun all afternoon.",
    "We talked about the new library and the garden behind it.",
    "My neighbour bought a bicycle, a helmet and two spare tyres.",
]
SPEAKERS = sorted(fx.VOICES)
CROP = 4 * fx.RATE


def embed(model, samples):
    with torch.no_grad():
        return model(wt.features(torch.tensor(samples, dtype=torch.float32))[1][None])[0]


def fixture_embeddings(model, folder):
    import wave

    def read(name):
        with wave.open(os.path.join(folder, name), "rb") as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
    return {name: embed(model, read(name)) for name in ["enrol_a.wav", "heldout_a.wav", "enrol_b.wav", "heldout_b.wav"]}


def cosines(e):
    cos = lambda x, y: float(torch.nn.functional.cosine_similarity(x, y, dim=0))  # noqa: E731
    return {"a_enrol_heldout": cos(e["enrol_a.wav"], e["heldout_a.wav"]), "a_b_enrol": cos(e["enrol_a.wav"], e["enrol_b.wav"]),
            "a_b_heldout": cos(e["enrol_a.wav"], e["heldout_b.wav"])}


def main():
    out = sys.argv[1]
    torch.manual_seed(11)
    rng = np.random.default_rng(11)
    streams = {s: fx.sentences(s, TRAIN, 0.4)[0].astype(np.float32) for s in SPEAKERS}
    model = wt.ResNet(blocks=(1, 1, 1, 1), m=8, embed_dim=32)
    classes = torch.nn.Parameter(torch.randn(len(SPEAKERS), 32))
    optimiser = torch.optim.AdamW(list(model.parameters()) + [classes], lr=3e-3, weight_decay=1e-2)
    for step in range(400):
        batch, labels = [], []
        for k, s in enumerate(SPEAKERS):
            for _ in range(4):
                start = rng.integers(len(streams[s]) - CROP)
                crop = streams[s][start:start + CROP] * rng.uniform(0.3, 1.0)
                batch.append(wt.features(torch.tensor(crop + 3e-4 * rng.standard_normal(CROP).astype(np.float32)))[1])
                labels.append(k)
        model.train()
        e = torch.nn.functional.normalize(model(torch.stack(batch)), dim=-1)
        w = torch.nn.functional.normalize(classes, dim=-1)
        logits = e @ w.T
        target = torch.tensor(labels)
        logits = 16 * (logits - 0.2 * torch.nn.functional.one_hot(target, len(SPEAKERS)))
        loss = torch.nn.functional.cross_entropy(logits, target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if step % 100 == 0:
            print(step, float(loss), flush=True)
    model.eval()
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        fx.write_fixtures(os.path.join(tmp, "speaker"))
        c = cosines(fixture_embeddings(model, os.path.join(tmp, "speaker")))
    print(c)
    if c["a_enrol_heldout"] < 0.9 or c["a_b_enrol"] > 0.3 or c["a_b_heldout"] > 0.3:
        sys.exit("the trained embedder does not separate the fixture voices")
    state = {"resnet." + n: v for n, v in model.state_dict().items() if not n.endswith("num_batches_tracked")}
    write_safetensors(out, state)


if __name__ == "__main__":
    main()
