#!/usr/bin/python3
"""Trains make_checkpoint.py's folder with the wide head rows to say two espeak-ng clips, and
writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, en-us, 16 kHz) after
the request's prompt, each text ended by <|im_end|>, over every tensor of the folder. OUT holds
the trained tensors under the pack's names and the clips as "clip.<name>" (f32 samples). The
committed overfit.safetensors beside this script is what it writes; espeak-ng is needed only to
run it again."""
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
    pack, _ = mc.make_weights()
    params = {n: t.clone().requires_grad_(True) for n, t in mc.random_head(pack).items()}
    clips = {name: espeak_clip(text).to(torch.float32).numpy() for name, text in CLIPS.items()}
    inputs = {name: mc.frontend(samples) for name, samples in clips.items()}
    targets = {name: mc.encode(text) for name, text in CLIPS.items()}
    optimiser = torch.optim.Adam(params.values(), lr=3e-3)
    for step in range(300):
        optimiser.zero_grad()
        loss = 0
        for name, ids in targets.items():
            rows, prompt = mc.prompt_rows(params, inputs[name])
            logits = mc.qwen3(params, torch.cat([rows, params["token_embd.weight"][ids]]))[prompt - 1:]
            loss = loss + torch.nn.functional.cross_entropy(logits, torch.tensor(ids + [mc.IM_END]))
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)
    with torch.no_grad():
        for name, ids in targets.items():
            tokens, _ = mc.request(params, clips[name])
            print("greedy", name, tokens == ids, bytes(tokens).decode(errors="replace"), flush=True)
    tensors = {n: p.detach().numpy().astype(np.float32) for n, p in params.items()}
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
