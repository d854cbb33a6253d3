#!/usr/bin/python3
"""Seeded ReDimNet2 checkpoint folders and their float64 torch reference.

  make_reference.py FOLDER

FOLDER holds:

  seeded/model.safetensors, seeded/model_config.json
                               seeded weights at a small geometry with the published layout
                               (SEEDED below: 16 mel bins, 8 stem channels, six stages with frequency
                               and time strides, squeezes and 4-wide attention heads), under the
                               published state-dict names (with num_batches_tracked)
  tiny/model.safetensors, tiny/model_config.json
                               the trained tiny embedder (tiny_embedder.* beside this script)
  clip.wav                     2 s of espeak-ng speech, float WAV
  edge.wav                     1440 samples (8 frames) of faint seeded noise with a spike at sample
                               1, float WAV: the reflected first sample and the spread over few frames
  speaker/                     the speaker fixtures (../speaker/make_fixtures.py)
  reference.bin                VNNG records (scripts/vnng.py), fastest axis first: "features"
                               [F, T] of clip.wav; "stem", "stage0".."stage5" [width, T'], "head"
                               [rows, T'] (T' the frames cropped to the time stride), "pool" and
                               "embedding" of the seeded weights; "tiny.<file>", the tiny embedder's
                               embedding of each speaker fixture file; "edge.features",
                               "edge.spread" (the pooling's global spread), "edge.embedding", the
                               same of edge.wav

The reference is redimnet_torch.ReDimNet2 in eval mode, evaluated in float64 on the float32 weights.
"""
import json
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
import redimnet_torch as rt  # noqa: E402
import vnng  # noqa: E402
from checkpoint_files import espeak_clip, read_safetensors, write_float_wav, write_safetensors  # noqa: E402

KERNELS = [7, 19, 31, 59]
SEEDED = rt.config(F=16, C=8, out_channels=16, embed_dim=24,
                   stages=[[[1, 1], 1, 3, KERNELS, 8], [[2, 1], 2, 2, KERNELS, 8], [[1, 2], 1, 2, KERNELS, 8],
                           [[2, 1], 2, 1, KERNELS, 8], [[1, 2], 1, 0.75, KERNELS, 8], [[2, 1], 1, 0.5, KERNELS, 8]])


def write_folder(folder, config, tensors):
    os.makedirs(folder)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "model_config.json"), "w") as f:
        json.dump(config, f)


def main():
    out = sys.argv[1]
    torch.manual_seed(5)
    model = rt.ReDimNet2(SEEDED, bottleneck=32)
    rt.seed_norms(model, torch.Generator().manual_seed(6))
    model.eval()
    state = rt.state_dict(model)
    state["stem.1.num_batches_tracked"] = torch.zeros(1)  # a training counter the importer drops
    write_folder(os.path.join(out, "seeded"), SEEDED, {n: v.float() for n, v in state.items()})

    clip = espeak_clip("the quick brown fox jumps", 32000)
    write_float_wav(os.path.join(out, "clip.wav"), clip.float().numpy())
    samples = clip.float().double()  # what the engine reads back
    buffers = {n: v.float().double() for n, v in rt.front_end_buffers(SEEDED["F"]).items()}
    model = model.double()
    with torch.no_grad():
        feats = rt.features(samples, buffers, SEEDED["hop_length"])
        taps = model.taps(feats)
    records = [("features", feats[0, 0].T)]
    records += [(name, taps[name][0].T) for name in ["stem"] + [f"stage{i}" for i in range(6)] + ["head"]]
    records += [("pool", taps["pool"][0]), ("embedding", taps["embedding"][0])]
    edge = 0.01 * torch.randn(1440, generator=torch.Generator().manual_seed(7))
    edge[1] = 0.9
    write_float_wav(os.path.join(out, "edge.wav"), edge.float().numpy())
    with torch.no_grad():
        edge_feats = rt.features(edge.float().double(), buffers, SEEDED["hop_length"])
        edge_taps = model.taps(edge_feats)
        records += [("edge.features", edge_feats[0, 0].T), ("edge.spread", edge_taps["spread"][0]), ("edge.embedding", edge_taps["embedding"][0])]

    with open(os.path.join(HERE, "tiny_embedder.json")) as f:
        tiny_config = json.load(f)
    tiny_weights = read_safetensors(os.path.join(HERE, "tiny_embedder.safetensors"))
    write_folder(os.path.join(out, "tiny"), tiny_config, tiny_weights)
    tiny = rt.ReDimNet2(tiny_config, bottleneck=tiny_weights["pool.linear1.weight"].shape[0])
    tiny.load_state_dict({n: torch.tensor(v) for n, v in tiny_weights.items() if not n.startswith("spec.")}, strict=False)
    tiny = tiny.double().eval()
    tiny_buffers = {n: torch.tensor(v).double() for n, v in tiny_weights.items() if n.startswith("spec.")}
    fx.write_fixtures(os.path.join(out, "speaker"))
    for name in sorted(os.listdir(os.path.join(out, "speaker"))):
        if not name.endswith(".wav") or name in ("stereo_44k.wav", "silence.wav"):
            continue
        with wave.open(os.path.join(out, "speaker", name), "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        with torch.no_grad():
            records.append(("tiny." + name, tiny(rt.features(torch.tensor(pcm), tiny_buffers, tiny_config["hop_length"]))[0]))
    vnng.write_tensors(os.path.join(out, "reference.bin"), records)


if __name__ == "__main__":
    main()
