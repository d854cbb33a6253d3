#!/usr/bin/python3
"""Seeded WeSpeaker ResNet34 checkpoint folders and their float64 torch reference.

  make_reference.py FOLDER

FOLDER holds:

  published/model.safetensors  seeded weights at the published geometry ([3,4,6,3] blocks, 32
                               channels, 80 bins, 256-wide embedding) under the pyannote wrapper's
                               names ("resnet." prefix, with num_batches_tracked)
  original/model.safetensors   the same weights under WeSpeaker's own names (no prefix) with its
                               training head "projection.weight"
  tiny/model.safetensors       the trained tiny embedder (tiny_embedder.safetensors beside this script)
  clip.wav                     2 s of espeak-ng speech, float WAV
  speaker/                     the speaker fixtures (../speaker/make_fixtures.py)
  reference.bin                VNNG records (scripts/vnng.py), fastest axis first: "fbank" and
                               "features" ([80, T]: the log filterbank of clip.wav and the same minus
                               its mean), "stem", "layer1".."layer4" ([T_s, F_s, C_s]), "pool" [5120]
                               and "embedding" [256] of the published weights on clip.wav; "tiny.<file>"
                               [32], the tiny embedder's embedding of each speaker fixture file

The reference is wespeaker_torch.ResNet in eval mode (running batch statistics), evaluated in
float64 on the float32 weights, with torchaudio's Kaldi fbank in float64.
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
import vnng  # noqa: E402
import wespeaker_torch as wt  # noqa: E402
from checkpoint_files import espeak_clip, read_safetensors, write_float_wav, write_safetensors  # noqa: E402


def main():
    out = sys.argv[1]
    for sub in ("published", "original", "tiny"):
        os.makedirs(os.path.join(out, sub))
    torch.manual_seed(5)
    model = wt.ResNet()
    wt.seed_batch_norms(model, torch.Generator().manual_seed(6))
    model.eval()
    state = model.state_dict()
    write_safetensors(os.path.join(out, "published", "model.safetensors"), {"resnet." + n: v.float() for n, v in state.items()})
    original = {n: v.float() for n, v in state.items() if not n.endswith("num_batches_tracked")}
    original["projection.weight"] = torch.randn(7, 256)
    write_safetensors(os.path.join(out, "original", "model.safetensors"), original)

    clip = espeak_clip("the quick brown fox jumps", 32000)
    write_float_wav(os.path.join(out, "clip.wav"), clip.float().numpy())
    samples = clip.float().double()  # what the engine reads back
    model = model.double()
    with torch.no_grad():
        fbank, feats = wt.features(samples)
        stages = model.stages(feats[None])
    records = [("fbank", fbank), ("features", feats)]
    records += [(name, stages[name][0].permute(0, 1, 2)) for name in ("stem", "layer1", "layer2", "layer3", "layer4")]
    records += [("pool", stages["pool"][0]), ("embedding", stages["embedding"][0])]

    tiny_weights = read_safetensors(os.path.join(HERE, "tiny_embedder.safetensors"))
    write_safetensors(os.path.join(out, "tiny", "model.safetensors"), tiny_weights)
    tiny = wt.ResNet(blocks=(1, 1, 1, 1), m=8, embed_dim=32)
    tiny.load_state_dict({n[len("resnet."):]: torch.tensor(v) for n, v in tiny_weights.items()}, strict=False)
    tiny = tiny.double().eval()
    fx.write_fixtures(os.path.join(out, "speaker"))
    for name in sorted(os.listdir(os.path.join(out, "speaker"))):
        if not name.endswith(".wav") or name in ("stereo_44k.wav", "silence.wav"):
            continue
        with wave.open(os.path.join(out, "speaker", name), "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        with torch.no_grad():
            records.append(("tiny." + name, tiny(wt.features(torch.tensor(pcm))[1][None])[0]))
    vnng.write_tensors(os.path.join(out, "reference.bin"), records)


if __name__ == "__main__":
    main()
