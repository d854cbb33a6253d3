#!/usr/bin/python3
"""Trains variant a of make_checkpoint.py to say its two espeak-ng clips, and writes what it learnt.

  OMP_NUM_THREADS=2 /usr/bin/python3 train_overfit.py OUT.safetensors

The extractor stays at its seeded initialisation (make_checkpoint.py rebuilds it from the seed);
the projection, positional convolution, layers and head are trained with CTC loss on
"HELLO WORLD" and "GOOD MORNING" (espeak-ng, en-us, 16 kHz). OUT holds the trained tensors under
torchaudio's names and the clips as "clip.<name>" (f32 samples). The committed overfit.safetensors
beside this script is what it writes; espeak-ng is needed only to run it again.
"""
import os
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

CLIPS = {"hello": "HELLO WORLD", "morning": "GOOD MORNING"}


def spoken(text):
    """espeak-ng's voice at 16 kHz (linear interpolation from 22050 Hz), lightly dithered."""
    raw = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "--stdout", text.lower()], check=True, capture_output=True).stdout
    at = raw.index(b"data") + 8
    x = np.frombuffer(raw[at:at + (len(raw) - at) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    t = np.arange(int(len(x) * 16000 / 22050)) * 22050 / 16000
    y = np.interp(t, np.arange(len(x)), x) + 1e-3 * np.random.default_rng(len(text)).standard_normal(len(t))
    return y.astype(np.float32)


def labels(text):
    return [mc.TOKENS.index("|" if c == " " else c) for c in text]


def main():
    out = sys.argv[1]
    torch.manual_seed(7)
    model = mc.variant_a_model().float()
    for p in model.feature_extractor.parameters():
        p.requires_grad_(False)
    clips = {name: spoken(text) for name, text in CLIPS.items()}
    trained = [p for n, p in model.named_parameters() if not n.startswith("feature_extractor.")]
    optimiser = torch.optim.Adam(trained, lr=3e-3)
    ctc = torch.nn.CTCLoss(blank=0)
    inputs = [torch.tensor(mc.normalised(clips[name]))[None] for name in CLIPS]
    targets = [torch.tensor(labels(text)) for text in CLIPS.values()]
    model.train()
    for step in range(400):
        optimiser.zero_grad()
        loss = 0
        for x, y in zip(inputs, targets):
            logits, _ = model(x)
            logp = logits.log_softmax(-1).transpose(0, 1)
            loss = loss + ctc(logp, y[None], torch.tensor([logp.shape[0]]), torch.tensor([len(y)]))
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss))
    tensors = {n: p.detach().numpy() for n, p in model.state_dict().items() if not n.startswith("feature_extractor.")}
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
