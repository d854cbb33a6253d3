#!/usr/bin/python3
"""Seeded pyannote segmentation checkpoint folders and their float64 torch reference.

  make_reference.py FOLDER

FOLDER holds:

  published/model.safetensors  seeded weights at the published geometry (40 sinc bands, two Conv1d
                               blocks of 60 channels and kernel 5, a 4-layer bidirectional LSTM of
                               128, linear layers of 128 and 128, 7 classes) under the published
                               names, with the filterbank's window_ and n_ buffers
  tiny/model.safetensors       the trained tiny segmenter (tiny_segmenter.safetensors beside this script)
  speaker/                     the speaker fixtures (../speaker/make_fixtures.py)
  reference.bin                VNNG records (scripts/vnng.py), fastest axis first: "windows"
                               [160000, 2], two 10 s windows of espeak-ng speech, and of the published
                               weights on them: "sinc_kernels" [251, 80]
                               (the numpy kernels), "waveform" [160000, 1, 2], "block.0".."block.2"
                               ([T_i, C_i, 2]), "lstm" [256, 589, 2], "linear.0", "linear.1"
                               [128, 589, 2] and "logprobs" [7, 589, 2]; "tiny.logprobs" [7, 589],
                               the tiny segmenter's log-probabilities of the first 10 s of the
                               fixtures' dialogue.wav

The reference is pyannote_torch.PyanNet in float64 on the float32 weights, the filterbank's kernels
built in numpy.
"""
import os
import sys
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_fixtures as fx  # noqa: E402
import pyannote_torch as pt  # noqa: E402
import vnng  # noqa: E402
from checkpoint_files import espeak_clip, read_safetensors, write_safetensors  # noqa: E402

WINDOW = 160000


def seeded_published():
    torch.manual_seed(40)
    model = pt.PyanNet()
    g = torch.Generator().manual_seed(41)
    with torch.no_grad():
        bank = model.sincnet.conv1d[0].filterbank
        bank.low_hz_.add_(20 * torch.randn(bank.low_hz_.shape, generator=g))
        bank.band_hz_.add_(10 * torch.randn(bank.band_hz_.shape, generator=g))
        for norm in [model.sincnet.wav_norm1d, *model.sincnet.norm1d]:
            norm.weight.copy_(0.8 + 0.4 * torch.rand(norm.weight.shape, generator=g))
            norm.bias.copy_(0.1 * torch.randn(norm.bias.shape, generator=g))
    return model.eval()


def numpy_kernels(model):
    bank = model.sincnet.conv1d[0].filterbank
    return torch.tensor(pt.sinc_kernels_numpy(bank.low_hz_.detach().numpy(), bank.band_hz_.detach().numpy()))


def run(model, windows):
    """The taps and log-probabilities of [B, S] windows in float64, the kernels from numpy."""
    model = model.double()
    taps = {}
    with torch.no_grad():
        taps["logprobs"] = model(windows[:, None].double(), numpy_kernels(model)[:, None], taps)
    return taps


def main():
    out = sys.argv[1]
    for sub in ("published", "tiny"):
        os.makedirs(os.path.join(out, sub))
    model = seeded_published()
    write_safetensors(os.path.join(out, "published", "model.safetensors"), {n: v.float() for n, v in model.state_dict().items()})
    noise = torch.Generator().manual_seed(42)
    windows = torch.stack([espeak_clip("the quick brown fox jumps over the lazy dog near the bank of the river", WINDOW),
                           espeak_clip("she sells sea shells by the sea shore", WINDOW) + 0.01 * torch.randn(WINDOW, generator=noise, dtype=torch.float64)])
    windows = windows.float().double()  # what the engine reads
    records = [("windows", windows), ("sinc_kernels", numpy_kernels(model).float())]
    taps = run(model, windows)
    records += [(name, taps[name]) for name in ("waveform", "block.0", "block.1", "block.2", "lstm", "linear.0", "linear.1", "logprobs")]

    tiny_weights = read_safetensors(os.path.join(HERE, "tiny_segmenter.safetensors"))
    write_safetensors(os.path.join(out, "tiny", "model.safetensors"), tiny_weights)
    tiny = tiny_model(tiny_weights)
    fx.write_fixtures(os.path.join(out, "speaker"))
    with wave.open(os.path.join(out, "speaker", "dialogue.wav"), "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
    records.append(("tiny.logprobs", run(tiny, torch.tensor(pcm[:WINDOW])[None])["logprobs"][0]))
    vnng.write_tensors(os.path.join(out, "reference.bin"), records)


def tiny_model(weights):
    import train_tiny
    model = train_tiny.tiny_network()
    model.load_state_dict({n: torch.tensor(v) for n, v in weights.items()})
    return model.eval()


if __name__ == "__main__":
    main()
