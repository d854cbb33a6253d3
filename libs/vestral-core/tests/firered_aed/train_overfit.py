#!/usr/bin/python3
"""Trains make_aed.py's model to say two espeak-ng clips, and writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Starts from the seeded weights of make_aed.py and trains every tensor but the sinusoid tables and
the ctc head with teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng,
en-us, resampled to 16 kHz by sox), over Kaldi fbank features normalised by the clips' own mean
and deviation. OUT is scripts/overfit_training.py's file of the trained tensors under the
checkpoint's names, "cmvn.mean" and "cmvn.std" (per feature), and the clips. The committed
overfit.safetensors beside this script is what it writes; espeak-ng and sox are needed only to
run it again.
"""
import os
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_aed as ma  # noqa: E402
import overfit_training as ot  # noqa: E402

FIXED = ("encoder.positional_encoding.pe", "decoder.positional_encoding.pe", "ctc.ctc_lo.weight")


def spoken(text):
    """espeak-ng's voice as 16 kHz f32 samples."""
    wav = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "--stdout", text], check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-t", "raw", "-e", "floating-point", "-b", "32", "-"], input=wav,
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").copy()


def token_ids(text):
    return [ma.VOCAB.index("<space>" if c == " " else c) for c in text]


def main():
    torch.manual_seed(7)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    w = ma.checkpoint(np.random.default_rng(71))
    ma.WEIGHT_SHAPES.update({k: v.shape for k, v in w.items()})
    clips = {name: spoken(text) for name, text in ot.CLIPS.items()}
    raw = {name: ma.fbank(samples) for name, samples in clips.items()}
    stacked = torch.cat(list(raw.values()))
    mean = stacked.mean(0).numpy().astype(np.float32)
    std = stacked.std(0).clamp_min(1e-3).numpy().astype(np.float32)
    feats = {name: (f - torch.from_numpy(mean).double()) / torch.from_numpy(std).double() for name, f in raw.items()}

    ref = ma.Reference(w)
    params = {k: torch.tensor(v.astype(np.float64), requires_grad=k not in FIXED) for k, v in w.items()}
    ref.w = params
    targets = {name: token_ids(text) for name, text in ot.CLIPS.items()}
    ot.train_teacher_forced(params.values(), lambda name, ids: ref.decoder([ma.SOS] + ids, ref.encoder(feats[name])[-1]), targets, ma.EOS, 300, 3e-3)
    trained = {k: p for k, p in params.items() if k not in FIXED}
    ot.write_trained(sys.argv[1], dict(trained, **{"cmvn.mean": mean, "cmvn.std": std}), clips)


if __name__ == "__main__":
    main()
