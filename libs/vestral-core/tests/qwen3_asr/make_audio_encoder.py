#!/usr/bin/python3
"""Reference rows of a tiny Qwen3-ASR audio encoder, computed in float64 torch from the model's
published description: 100-frame windows, three 3x3 stride-2 padding-1 convolutions with exact
GELU, the flattened (channel, frequency) projection, sinusoid positions restarting in every window,
pre-LN transformer layers over all rows without a mask, the output norm and two projections.

  make_audio_encoder.py OUT.bin

Output: VNNG records (scripts/nn_goldens.py): "w.<pack tensor>" (ggml dims), "mel.<frames>"
(mel-major), "ref.<storage>.<frames>.state<i>" (the layer input, then each layer's output) and
"ref.<storage>.<frames>.out"."""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
import nn_goldens  # noqa: E402

N_MELS, D, HEADS, CHANNELS, FFN, WIDTH, LAYERS = 32, 32, 4, 8, 48, 24, 2
FRAMES = [1, 101]
EPS = 1e-5


def weights():
    rng = np.random.default_rng(20261219)
    w = {}

    def take(name, shape, scale):
        w[name] = (rng.standard_normal(shape) * scale).astype(np.float32)

    take("audio.conv.1.weight", (CHANNELS, 1, 3, 3), 0.5)
    take("audio.conv.1.bias", (CHANNELS,), 0.1)
    for k in (2, 3):
        take(f"audio.conv.{k}.weight", (CHANNELS, CHANNELS, 3, 3), 0.2)
        take(f"audio.conv.{k}.bias", (CHANNELS,), 0.1)
    flat = CHANNELS * ((N_MELS + 7) // 8)
    take("audio.conv_out.weight", (D, flat), 1.0 / math.sqrt(flat))
    take("audio.conv_out.bias", (D,), 0.1)
    for i in range(LAYERS):
        p = f"audio.blk.{i}."
        for n in ("attn_norm", "ffn_norm"):
            w[p + n + ".weight"] = (1.0 + 0.1 * rng.standard_normal(D)).astype(np.float32)
            take(p + n + ".bias", (D,), 0.1)
        for n in ("attn_q", "attn_k", "attn_v", "attn_out"):
            take(p + n + ".weight", (D, D), 1.0 / math.sqrt(D))
            take(p + n + ".bias", (D,), 0.1)
        take(p + "ffn_up.weight", (FFN, D), 1.0 / math.sqrt(D))
        take(p + "ffn_up.bias", (FFN,), 0.1)
        take(p + "ffn_down.weight", (D, FFN), 1.0 / math.sqrt(FFN))
        take(p + "ffn_down.bias", (D,), 0.1)
    w["audio.ln_post.weight"] = (1.0 + 0.1 * rng.standard_normal(D)).astype(np.float32)
    take("audio.ln_post.bias", (D,), 0.1)
    take("audio.proj1.weight", (D, D), 1.0 / math.sqrt(D))
    take("audio.proj1.bias", (D,), 0.1)
    take("audio.proj2.weight", (WIDTH, D), 1.0 / math.sqrt(D))
    take("audio.proj2.bias", (WIDTH,), 0.1)
    mels = {n: rng.uniform(-1.0, 1.5, (N_MELS, n)).astype(np.float32) for n in FRAMES}
    return w, mels


def stored(name, value, storage):
    # The pack keeps matrices in the storage type; vectors and kernels stay f32.
    if storage == "f16" and value.ndim == 2:
        value = value.astype(np.float16).astype(np.float32)
    return torch.tensor(value, dtype=torch.float64)


def layer_norm(x, weight, bias):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), weight, bias, EPS)


def encoder(w, mel):
    gelu = torch.nn.functional.gelu
    frames = mel.shape[1]
    windows = (frames + 99) // 100
    padded = torch.zeros(N_MELS, windows * 100, dtype=torch.float64)
    padded[:, :frames] = mel
    x = padded.reshape(N_MELS, windows, 100).permute(1, 0, 2).unsqueeze(1)  # [N, 1, mel, time]
    for k in (1, 2, 3):
        x = gelu(torch.nn.functional.conv2d(x, w[f"audio.conv.{k}.weight"], w[f"audio.conv.{k}.bias"], stride=2, padding=1))
    n, c, f, t = x.shape
    x = x.permute(0, 3, 1, 2).reshape(n, t, c * f)
    x = x @ w["audio.conv_out.weight"].T + w["audio.conv_out.bias"]
    half = D // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / max(half - 1, 1))
    angles = torch.arange(t, dtype=torch.float64)[:, None] * inv[None, :]
    x = (x + torch.cat([torch.sin(angles), torch.cos(angles)], dim=1)[None]).reshape(n * t, D)
    rows, h = x.shape[0], D // HEADS
    states = [x]
    for i in range(LAYERS):
        p = f"audio.blk.{i}."
        a = layer_norm(x, w[p + "attn_norm.weight"], w[p + "attn_norm.bias"])
        q, k, v = (
            (a @ w[p + n + ".weight"].T + w[p + n + ".bias"]).reshape(rows, HEADS, h).transpose(0, 1)
            for n in ("attn_q", "attn_k", "attn_v")
        )
        probs = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(h), dim=-1)
        context = (probs @ v).transpose(0, 1).reshape(rows, D)
        x = x + context @ w[p + "attn_out.weight"].T + w[p + "attn_out.bias"]
        b = layer_norm(x, w[p + "ffn_norm.weight"], w[p + "ffn_norm.bias"])
        up = gelu(b @ w[p + "ffn_up.weight"].T + w[p + "ffn_up.bias"])
        x = x + up @ w[p + "ffn_down.weight"].T + w[p + "ffn_down.bias"]
        states.append(x)
    y = layer_norm(x, w["audio.ln_post.weight"], w["audio.ln_post.bias"])
    y = gelu(y @ w["audio.proj1.weight"].T + w["audio.proj1.bias"])
    return states, y @ w["audio.proj2.weight"].T + w["audio.proj2.bias"]


def main():
    raw, mels = weights()
    records = []
    for name, value in raw.items():
        records.append(("w." + name, value))
    for frames, mel in mels.items():
        records.append((f"mel.{frames}", mel))
    for storage in ("f32", "f16"):
        w = {name: stored(name, value, storage) for name, value in raw.items()}
        for frames, mel in mels.items():
            states, out = encoder(w, torch.tensor(mel, dtype=torch.float64))
            for i, s in enumerate(states):
                records.append((f"ref.{storage}.{frames}.state{i}", s.numpy()))
            records.append((f"ref.{storage}.{frames}.out", out.numpy()))
    nn_goldens.write(sys.argv[1], [(name, torch.as_tensor(np.asarray(value, dtype=np.float32))) for name, value in records])

if __name__ == "__main__":
    main()
