#!/usr/bin/python3
"""Trains make_aed.py's model to say two espeak-ng clips, and writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Starts from the seeded weights of make_aed.py and trains every tensor but the sinusoid tables and
the ctc head with teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng,
en-us, resampled to 16 kHz by sox), over Kaldi fbank features normalised by the clips' own mean
and deviation. OUT holds the trained tensors under the checkpoint's names, "cmvn.mean" and
"cmvn.std" (per feature) and the clips as "clip.<name>" (f32 samples). The committed
overfit.safetensors beside this script is what it writes; espeak-ng and sox are needed only to
run it again.
"""
import os
import subprocess
import sys

import numpy as np
import torch
import torchaudio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_aed as ma  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

CLIPS = {"hello": "hello world", "morning": "good morning"}
FIXED = ("encoder.positional_encoding.pe", "decoder.positional_encoding.pe", "ctc.ctc_lo.weight")


def spoken(text):
    """espeak-ng's voice as 16 kHz f32 samples."""
    wav = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "--stdout", text], check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-t", "raw", "-e", "floating-point", "-b", "32", "-"], input=wav,
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").copy()


def fbank(samples):
    wave = torch.from_numpy(samples.astype(np.float32))[None] * 32768.0
    return torchaudio.compliance.kaldi.fbank(wave, num_mel_bins=ma.FEATS, frame_length=25, frame_shift=10, dither=0.0,
                                             window_type="povey", sample_frequency=16000).double()


def token_ids(text):
    return [ma.VOCAB.index("<space>" if c == " " else c) for c in text]


def main():
    out = sys.argv[1]
    torch.manual_seed(7)
    w = ma.checkpoint(np.random.default_rng(71))
    ma.WEIGHT_SHAPES.update({k: v.shape for k, v in w.items()})
    clips = {name: spoken(text) for name, text in CLIPS.items()}
    raw = {name: fbank(samples) for name, samples in clips.items()}
    stacked = torch.cat(list(raw.values()))
    mean = stacked.mean(0).numpy().astype(np.float32)
    std = stacked.std(0).clamp_min(1e-3).numpy().astype(np.float32)
    feats = {name: (f - torch.from_numpy(mean).double()) / torch.from_numpy(std).double() for name, f in raw.items()}

    ref = ma.Reference(w)
    params = {k: torch.tensor(v.astype(np.float64), requires_grad=k not in FIXED) for k, v in w.items()}
    ref.w = params
    optimiser = torch.optim.Adam([p for p in params.values() if p.requires_grad], lr=3e-3)
    pairs = [(feats[name], token_ids(text)) for name, text in CLIPS.items()]
    for step in range(300):
        optimiser.zero_grad()
        loss = 0
        for f, ids in pairs:
            logits = ref.decoder([ma.SOS] + ids, ref.encoder(f)[-1])
            loss = loss + torch.nn.functional.cross_entropy(logits, torch.tensor(ids + [ma.EOS]))
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)

    trained = {k: p.detach().numpy().astype(np.float32) for k, p in params.items() if k not in FIXED}
    check = ma.Reference({**w, **trained})
    for f, ids in pairs:
        tokens, _ = ma.greedy(check, check.encoder(f)[-1])
        print("greedy", tokens == ids, "".join(" " if ma.VOCAB[t] == "<space>" else ma.VOCAB[t] for t in tokens))
    tensors = dict(trained)
    tensors["cmvn.mean"] = mean
    tensors["cmvn.std"] = std
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
