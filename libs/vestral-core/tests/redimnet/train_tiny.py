#!/usr/bin/python3
"""Trains the tiny ReDimNet2-layout embedder the Voice ID and diarization tests can enrol with.

  OMP_NUM_THREADS=3 /usr/bin/python3 train_tiny.py OUT

The network is redimnet_torch.ReDimNet2 at TINY below (32 mel bins, 4 stem channels, four stages
of one 2-D block, 16-wide time-context blocks, a 32-wide embedding). It learns the six espeak-ng
voices of ../wespeaker/train_tiny.py from the sentences given there (never the fixtures' own), as
4 s crops of them spoken in a row with pauses, through a cosine classifier (scale 16, margin 0.2).
Batch norm is trained, then evaluated with its running statistics. OUT.safetensors holds the
weights under the published state-dict names (front-end buffers included), OUT.json the
model_config; the committed tiny_embedder.* beside this script is what it writes (espeak-ng is
needed only to run it again). It fails unless, on the speaker fixtures, cos(enrol_a, heldout_a)
>= 0.9 and cos(enrol_a, enrol_b), cos(enrol_a, heldout_b) <= 0.3 in torch.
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
sys.path.insert(0, os.path.join(HERE, "..", "wespeaker"))
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_fixtures as fx  # noqa: E402
import redimnet_torch as rt  # noqa: E402
import train_tiny as wespeaker_training  # noqa: E402  (its voices and sentences)
from checkpoint_files import write_safetensors  # noqa: E402

TINY = rt.config(F=32, C=4, out_channels=8, embed_dim=32,
                 stages=[[[1, 1], 1, 2, [7, 19], 8], [[2, 1], 1, 1, [7, 19], 8], [[1, 2], 1, 1, [7, 19], 8], [[2, 1], 1, 1, [7, 19], 8]])
SPEAKERS = sorted(fx.VOICES)
CROP = 4 * fx.RATE


def main():
    out = sys.argv[1]
    torch.manual_seed(11)
    rng = np.random.default_rng(11)
    buffers = {n: v.float() for n, v in rt.front_end_buffers(TINY["F"]).items()}
    feats = lambda x: rt.features(torch.tensor(x, dtype=torch.float32), buffers, TINY["hop_length"])[0]  # noqa: E731
    streams = {s: fx.sentences(s, wespeaker_training.TRAIN, 0.4)[0].astype(np.float32) for s in SPEAKERS}
    model = rt.ReDimNet2(TINY, bottleneck=32)
    classes = torch.nn.Parameter(torch.randn(len(SPEAKERS), TINY["embed_dim"]))
    optimiser = torch.optim.AdamW(list(model.parameters()) + [classes], lr=3e-3, weight_decay=1e-2)
    for step in range(100):
        batch, labels = [], []
        for k, s in enumerate(SPEAKERS):
            for _ in range(4):
                start = rng.integers(len(streams[s]) - CROP)
                crop = streams[s][start:start + CROP] * rng.uniform(0.3, 1.0)
                batch.append(feats(crop + 3e-4 * rng.standard_normal(CROP).astype(np.float32)))
                labels.append(k)
        model.train()
        e = torch.nn.functional.normalize(model(torch.stack(batch)), dim=-1)
        w = torch.nn.functional.normalize(classes, dim=-1)
        target = torch.tensor(labels)
        logits = 16 * (e @ w.T - 0.2 * torch.nn.functional.one_hot(target, len(SPEAKERS)))
        loss = torch.nn.functional.cross_entropy(logits, target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if step % 25 == 0:
            print(step, float(loss), flush=True)
    model.eval()

    def embed(name, folder):
        with wave.open(os.path.join(folder, name), "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        with torch.no_grad():
            return model(feats(pcm)[None])[0]
    cos = lambda x, y: float(torch.nn.functional.cosine_similarity(x, y, dim=0))  # noqa: E731
    with tempfile.TemporaryDirectory() as tmp:
        fx.write_fixtures(os.path.join(tmp, "speaker"))
        e = {n: embed(n, os.path.join(tmp, "speaker")) for n in ["enrol_a.wav", "heldout_a.wav", "enrol_b.wav", "heldout_b.wav"]}
    c = {"a_enrol_heldout": cos(e["enrol_a.wav"], e["heldout_a.wav"]), "a_b_enrol": cos(e["enrol_a.wav"], e["enrol_b.wav"]),
         "a_b_heldout": cos(e["enrol_a.wav"], e["heldout_b.wav"])}
    print(c)
    if c["a_enrol_heldout"] < 0.9 or c["a_b_enrol"] > 0.3 or c["a_b_heldout"] > 0.3:
        sys.exit("the trained embedder does not separate the fixture voices")
    write_safetensors(out + ".safetensors", rt.state_dict(model))
    with open(out + ".json", "w") as f:
        json.dump(TINY, f, indent=1)


if __name__ == "__main__":
    main()
