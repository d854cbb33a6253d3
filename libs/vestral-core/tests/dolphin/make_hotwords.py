#!/usr/bin/python3
"""The float64 torch reference of the Dolphin hotword module.

  make_hotwords.py FOLDER

The weights are the Weyl sequences the test builds too (see weyl()), one per tensor of TENSORS in
order, the query and key biases at their STRONG_QK_BIASES scale; FOLDER/hotwords.bin (VNNG
records, scripts/vnng.py) gets "rows" (the context rows of PHRASES, row 0 from [0]) and "biased"
(ENCODER_FRAMES frames of encoder rows biased by them).
"""
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402

W, V, FRAMES = 768, 16, 6
PHRASES = [[3, 5], [7], [1, 2, 4, 8, 9]]
R = "context_module.context_extractor.sen_rnn."
TENSORS = [("context_module.context_extractor.word_embedding.weight", (V, W), 1.0, 0.0)]
for layer in (0, 1):
    for suffix in ("", "_reverse"):
        TENSORS += [(f"{R}weight_ih_l{layer}{suffix}", (4 * W, W * (2 if layer else 1)), 0.2, 0.0),
                    (f"{R}weight_hh_l{layer}{suffix}", (4 * W, W), 0.2, 0.0),
                    (f"{R}bias_ih_l{layer}{suffix}", (4 * W,), 0.2, 0.0),
                    (f"{R}bias_hh_l{layer}{suffix}", (4 * W,), 0.2, 0.0)]
TENSORS += [("context_module.context_encoder.0.weight", (W, 4 * W), 0.1, 0.0), ("context_module.context_encoder.0.bias", (W,), 0.1, 0.0),
            ("context_module.context_encoder.1.weight", (W,), 0.1, 1.0), ("context_module.context_encoder.1.bias", (W,), 0.1, 0.0)]
for n in ("biasing_layer.linear_q", "biasing_layer.linear_k", "biasing_layer.linear_v", "biasing_layer.linear_out", "combiner"):
    TENSORS += [(f"context_module.{n}.weight", (W, W), 0.1, 0.0), (f"context_module.{n}.bias", (W,), 0.1, 0.0)]
TENSORS += [("context_module.norm_aft_combiner.weight", (W,), 0.1, 1.0), ("context_module.norm_aft_combiner.bias", (W,), 0.1, 0.0)]
# At the other biases' scale the near one-hot attention would hide which side each is added to.
STRONG_QK_BIASES = {"context_module.biasing_layer.linear_q.bias": 10.0, "context_module.biasing_layer.linear_k.bias": 10.0}


def weyl(seed, count, scale, offset):
    """scale · (frac(i·φ + seed-dependent start) − 0.5) + offset, in 32-bit fixed point, as f32."""
    i = np.arange(count, dtype=np.uint64)
    bits = (i * np.uint64(2654435761) + np.uint64((seed + 1) * 40503 * 65537)) % np.uint64(1 << 32)
    return (scale * (bits.astype(np.float64) / 4294967296.0 - 0.5) + offset).astype(np.float32)


def context_rows(t, phrases):
    """The context rows of the id lists (row 0 from [0]) through the two-layer bidirectional LSTM."""
    lstm = torch.nn.LSTM(W, W, num_layers=2, bidirectional=True, batch_first=True)
    with torch.no_grad():
        for name, p in lstm.named_parameters():
            p.copy_(t[R + name])
    rows = []
    for ids in [[0]] + phrases:
        x = t["context_module.context_extractor.word_embedding.weight"][torch.tensor(ids)].unsqueeze(0)
        _, (h, c) = lstm(x)
        # Final states of layer 1: index 2 forward, 3 backward.
        s = torch.cat([h[3, 0], h[2, 0], c[3, 0], c[2, 0]])
        y = torch.nn.functional.linear(s, t["context_module.context_encoder.0.weight"], t["context_module.context_encoder.0.bias"])
        rows.append(torch.nn.functional.layer_norm(y, (W,), t["context_module.context_encoder.1.weight"], t["context_module.context_encoder.1.bias"], 1e-5))
    return torch.stack(rows).detach()


def biased_rows(t, enc, ctx):
    """The encoder rows after the biasing attention to the context rows, the combiner and the norm."""
    frames = enc.shape[0]

    def lin(x, n):
        return torch.nn.functional.linear(x, t[f"context_module.{n}.weight"], t[f"context_module.{n}.bias"])

    q = lin(enc, "biasing_layer.linear_q").view(frames, 4, 192).transpose(0, 1)
    k = lin(ctx, "biasing_layer.linear_k").view(-1, 4, 192).transpose(0, 1)
    v = lin(ctx, "biasing_layer.linear_v").view(-1, 4, 192).transpose(0, 1)
    a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(192), dim=-1)
    z = (a @ v).transpose(0, 1).reshape(frames, W)
    m = lin(lin(z, "biasing_layer.linear_out"), "combiner")
    return torch.nn.functional.layer_norm(enc + m, (W,), t["context_module.norm_aft_combiner.weight"], t["context_module.norm_aft_combiner.bias"], 1e-5)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    torch.set_default_dtype(torch.float64)
    t = {}
    for k, (name, shape, scale, offset) in enumerate(TENSORS):
        t[name] = torch.from_numpy(weyl(k, int(np.prod(shape)), STRONG_QK_BIASES.get(name, scale), offset).reshape(shape)).double()
    enc = torch.from_numpy(weyl(len(TENSORS), FRAMES * W, 2.0, 0.0).reshape(FRAMES, W)).double()
    ctx = context_rows(t, PHRASES)
    vnng.write_tensors(os.path.join(folder, "hotwords.bin"), [("rows", ctx), ("biased", biased_rows(t, enc, ctx))])
    return 0


if __name__ == "__main__":
    sys.exit(main())
