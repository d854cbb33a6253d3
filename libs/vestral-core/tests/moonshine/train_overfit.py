#!/usr/bin/python3
"""Trains make_checkpoint.py's checkpoint without the chain to say two espeak-ng clips, and writes
what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, en-us, 16 kHz) after
[bos], each text ended by [eos], over every tensor of the checkpoint, in the pieces of
make_checkpoint.OVERFIT_PIECES. OUT holds the trained tensors under the checkpoint's names and the
clips as "clip.<name>" (f32 samples). The committed overfit.safetensors beside this script is what
it writes; espeak-ng is needed only to run it again."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
from checkpoint_files import espeak_clip, write_safetensors  # noqa: E402

CLIPS = {"hello": "hello world", "morning": "good morning"}


def main():
    out = sys.argv[1]
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    w = mc.full_scale(mc.weights(np.random.default_rng(20261219)))
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=True) for n, v in w.items()}
    clips = {name: espeak_clip(text).numpy().astype(np.float32) for name, text in CLIPS.items()}
    targets = {name: mc.overfit_ids(text) for name, text in CLIPS.items()}
    optimiser = torch.optim.Adam(params.values(), lr=3e-3)
    for step in range(300):
        optimiser.zero_grad()
        loss = 0
        for name, ids in targets.items():
            logits = mc.decoder_logits(params, mc.encoder(params, clips[name])[1], [mc.BOS] + ids)
            loss = loss + torch.nn.functional.cross_entropy(logits, torch.tensor(ids + [mc.EOS]))
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)
    with torch.no_grad():
        for name, ids in targets.items():
            tokens, _ = mc.greedy(params, mc.encoder(params, clips[name])[1])
            print("greedy", name, tokens == ids, mc.text_of(mc.OVERFIT_PIECES, tokens), flush=True)
    tensors = {n: p.detach().numpy().astype(np.float32) for n, p in params.items()}
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
