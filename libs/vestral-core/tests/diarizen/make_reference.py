#!/usr/bin/python3
"""Seeded DiariZen segmentation checkpoint folders and their float64 torch reference.

  make_reference.py FOLDER

FOLDER holds, each checkpoint under the published state-dict names in model.safetensors beside its
WavLM configuration in wavlm_config.json:

  reduced/     a reduced WavLM (7 convolutions of 32 to 20 channels, hidden 64 in 4 heads of 16,
               three layers of which the second keeps no attention), the published conformer
               (torchaudio Conformer(256, 4, 1024, 4, 31)) and classifier; the positional weight
               norm spelled as the parametrization's original0/original1
  full_layer/  the published widths with one transformer layer (layer 0's heads and feed-forward)
               and one conformer layer
  published/   the whole published geometry (24 layers, 594 tensors once imported), weight_g/weight_v
  reference.bin  VNNG records (scripts/vnng.py), fastest axis first, of the float64 torch model on the
               float32 weights: for V in reduced, full_layer, reduced_long (the reduced checkpoint on
               one window of 256000 samples): "V.windows" [S, B], "V.features"
               [C, T, B], "V.hidden.K" [H, T, B] for each hidden state, "V.combined" [H, T, B],
               "V.projected" [256, T, B], "V.conformer.K" [256, T, B], "V.logprobs" [16, T, B]; and of the
               published checkpoint on that window "published.windows" and "published.logprobs", run in
               float32: within 1e-6 of the float64 model's peak, far inside the f16 pack's tolerance, in a
               third of the time
"""
import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import diarizen_torch as dz  # noqa: E402
import vnng  # noqa: E402
from checkpoint_files import espeak_clip, write_safetensors  # noqa: E402

WINDOW = 32000
LONG_WINDOW = 256000

PUBLISHED = {
    "conv_channels": [512, 153, 224, 255, 302, 368, 211],
    "conv_kernels": [10, 3, 3, 3, 3, 2, 2],
    "conv_strides": [5, 2, 2, 2, 2, 2, 2],
    "remaining_heads": [[1, 2, 4, 5, 6], [9, 10, 14], [0, 1, 2, 4, 5, 7], [1, 4, 7, 12, 13, 14], [0, 2, 3, 4, 13], [1, 7, 13, 14, 15],
                        [11, 13, 15], [2, 3, 4, 8, 15], [2, 5, 6, 15], [], [0, 1], [1, 3, 5, 12], [], [4, 7, 11], [6, 9], [11], [], [],
                        [14], [5, 15], [0, 2, 8, 11, 13, 15], [0, 1, 3, 4, 5, 6, 7, 10, 13], [0, 1, 3, 6, 7, 9, 10, 11, 12, 14],
                        [1, 2, 3, 4, 7, 13, 14, 15]],
    "ffn_dims": [1092, 925, 759, 646, 745, 615, 684, 958, 286, 294, 406, 377, 463, 542, 298, 236, 96, 104, 134, 211, 473, 1011, 1770, 1316],
    "hidden_size": 1024, "total_heads": 16, "head_dim": 64, "relative_position_buckets": 320, "relative_position_max_distance": 800,
    "extractor_norm": "layer_norm", "normalize_waveform": True, "encoder_layer_norm_first": True, "transformer_layer_norm_first": False,
}

REDUCED = dict(PUBLISHED, conv_channels=[32, 24, 24, 24, 24, 24, 20], remaining_heads=[[0, 2, 3], [], [1]], ffn_dims=[96, 80, 72],
               hidden_size=64, total_heads=4, head_dim=16)

FULL_LAYER = dict(PUBLISHED, remaining_heads=[PUBLISHED["remaining_heads"][0]], ffn_dims=[PUBLISHED["ffn_dims"][0]])


def write_folder(path, model, cfg, weight_norm):
    os.makedirs(path)
    write_safetensors(os.path.join(path, "model.safetensors"), {n: v.float() for n, v in dz.state_dict_published(model, weight_norm).items()})
    with open(os.path.join(path, "wavlm_config.json"), "w") as f:
        json.dump(cfg, f)


def records_of(name, model, windows, dtype=torch.float64):
    model = model.to(dtype)
    taps = {}
    with torch.no_grad():
        logprobs = model(windows.to(dtype), taps)
    out = [(name + ".windows", windows), (name + ".features", taps["features"]), (name + ".combined", taps["combined"]),
           (name + ".projected", taps["projected"]), (name + ".logprobs", logprobs)]
    out += [("%s.hidden.%d" % (name, k), h) for k, h in enumerate(taps["hidden"])]
    out += [("%s.conformer.%d" % (name, k), c) for k, c in enumerate(taps["conformer"])]
    return out


def main():
    out = sys.argv[1]
    torch.manual_seed(0)
    noise = torch.Generator().manual_seed(7)
    windows = torch.stack([espeak_clip("the quick brown fox jumps over the lazy dog", WINDOW),
                           espeak_clip("she sells sea shells", WINDOW) + 0.01 * torch.randn(WINDOW, generator=noise, dtype=torch.float64)])
    windows = windows.float().double()  # what the engine reads
    records = []
    reduced = dz.seeded(dz.DiariZen(REDUCED), 11)
    write_folder(os.path.join(out, "reduced"), reduced, REDUCED, "parametrization")
    records += records_of("reduced", reduced, windows)
    # A published window: offsets up to 798 frames reach the logarithmic buckets' far end.
    long_window = espeak_clip("a sixteen second window holds far more than one short sentence of speech", LONG_WINDOW).float().double()
    records += records_of("reduced_long", reduced, long_window[None])
    full_layer = dz.seeded(dz.DiariZen(FULL_LAYER, conformer_layers=1), 12)
    write_folder(os.path.join(out, "full_layer"), full_layer, FULL_LAYER, "weight_g")
    records += records_of("full_layer", full_layer, windows[:1])
    published = dz.seeded(dz.DiariZen(PUBLISHED), 13)
    write_folder(os.path.join(out, "published"), published, PUBLISHED, "weight_g")
    records += [r for r in records_of("published", published, long_window[None], torch.float32) if r[0].endswith((".windows", ".logprobs"))]
    vnng.write_tensors(os.path.join(out, "reference.bin"), records)


if __name__ == "__main__":
    main()
