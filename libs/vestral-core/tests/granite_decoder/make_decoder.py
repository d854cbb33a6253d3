#!/usr/bin/python3
"""Reference outputs of a tiny seeded Granite language model, in float64 torch from the published
Granite decoder: input rows x embedding_multiplier, pre-RMSNorm, rotate_half RoPE over the whole
head, repeat_interleave grouped-query attention with softmax(QK^T x attention_multiplier), both
branches x residual_multiplier, SwiGLU, final RMSNorm, untied head, logits / logits_scaling.
The weights come from the counter-based streams the C++ test repeats (qwen_decoder/make_decoder.py),
rounded as the pack stores them (f32, f16 or q8_0 matrices).

  make_decoder.py OUT_DIR

Writes OUT_DIR/reference.bin (vnng): per storage kind the hidden rows after every layer for the
prompt, the prefill logits, the greedy tokens and the logits of each of the following steps."""
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../../../scripts"))
sys.path.insert(0, os.path.join(here, "../qwen_decoder"))
import vnng  # noqa: E402
from make_decoder import rotate_half, stored, stream_taker  # noqa: E402

D, LAYERS, HEADS, KV_HEADS, HD, FFN, VOCAB = 32, 2, 4, 2, 8, 64, 100353
EPS, THETA = 1e-5, 10000.0
EMBEDDING_MULT, ATTENTION_MULT, RESIDUAL_MULT, LOGITS_SCALING = 12.0, 0.25, 0.22, 4.0
AUDIO = 100352
PROMPT = [5, 17, AUDIO, AUDIO, AUDIO, 42, 7]
STEPS = 8


def weights():
    out, take = {"layers": []}, stream_taker()
    for _ in range(LAYERS):
        L = {}
        L["input_layernorm"] = take([D], 0.2, 1.0)
        L["q"] = take([HEADS * HD, D], 1.0 / np.sqrt(D))
        L["k"] = take([KV_HEADS * HD, D], 1.0 / np.sqrt(D))
        L["v"] = take([KV_HEADS * HD, D], 1.0 / np.sqrt(D))
        L["o"] = take([D, HEADS * HD], 1.0 / np.sqrt(HEADS * HD))
        L["post_attention_layernorm"] = take([D], 0.2, 1.0)
        L["gate"] = take([FFN, D], 1.0 / np.sqrt(D))
        L["up"] = take([FFN, D], 1.0 / np.sqrt(D))
        L["down"] = take([D, FFN], 1.0 / np.sqrt(FFN))
        out["layers"].append(L)
    out["norm"] = take([D], 0.2, 1.0)
    out["embed"] = take([VOCAB, D], 1.0)
    out["lm_head"] = take([VOCAB, D], 2.0)
    out["audio"] = take([PROMPT.count(AUDIO), D], 1.0)
    return out


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def rope(x, positions):
    inv_freq = THETA ** (-torch.arange(0, HD, 2, dtype=torch.float64) / HD)
    freqs = positions[:, None].double() * inv_freq[None, :]
    emb = torch.cat([freqs, freqs], dim=-1)
    return x * emb.cos()[:, None, :] + rotate_half(x) * emb.sin()[:, None, :]


def forward(W, rows, kind):
    """The whole causal sequence [T, D]; returns the hidden rows after each layer and the logits of
    the last position."""
    t = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float32)).double()
    m = lambda L, name: t(stored(L[name], kind))
    T = rows.shape[0]
    x = rows * EMBEDDING_MULT
    pos = torch.arange(T)
    causal = torch.full((T, T), float("-inf"), dtype=torch.float64).triu(1)
    per_layer = []
    for L in W["layers"]:
        h = rms(x, t(L["input_layernorm"]))
        q = (h @ m(L, "q").T).view(T, HEADS, HD)
        k = (h @ m(L, "k").T).view(T, KV_HEADS, HD)
        v = (h @ m(L, "v").T).view(T, KV_HEADS, HD)
        q, k = rope(q, pos), rope(k, pos)
        k, v = k.repeat_interleave(HEADS // KV_HEADS, dim=1), v.repeat_interleave(HEADS // KV_HEADS, dim=1)
        scores = torch.einsum("qhd,khd->hqk", q, k) * ATTENTION_MULT + causal
        attended = torch.einsum("hqk,khd->qhd", scores.softmax(-1), v).reshape(T, HEADS * HD)
        x = x + (attended @ m(L, "o").T) * RESIDUAL_MULT
        h = rms(x, t(L["post_attention_layernorm"]))
        mlp = (torch.nn.functional.silu(h @ m(L, "gate").T) * (h @ m(L, "up").T)) @ m(L, "down").T
        x = x + mlp * RESIDUAL_MULT
        per_layer.append(x.clone())
    logits = (rms(x[-1], t(W["norm"])) @ m(W, "lm_head").T) / LOGITS_SCALING
    return per_layer, logits


def main():
    out_dir = sys.argv[1]
    torch.set_num_threads(1)
    W = weights()
    embed = torch.from_numpy(W["embed"]).double()
    audio = torch.from_numpy(W["audio"]).double()
    rows, a = [], 0
    for i in PROMPT:
        if i == AUDIO:
            rows.append(audio[a])
            a += 1
        else:
            rows.append(embed[i])
    rows = torch.stack(rows)
    records = []
    for kind in ("f32", "f16", "q8_0"):
        per_layer, logits = forward(W, rows, kind)
        for l, h in enumerate(per_layer):
            records.append((f"{kind}.layer{l}", h))
        records.append((f"{kind}.step0", logits))
        tokens = []
        seq = rows
        for s in range(1, STEPS + 1):
            token = int(logits.argmax())
            tokens.append(token)
            seq = torch.cat([seq, embed[token][None, :]])
            _, logits = forward(W, seq, kind)
            records.append((f"{kind}.step{s}", logits))
        records.append((f"{kind}.tokens", torch.tensor(tokens, dtype=torch.float64)))
    os.makedirs(out_dir, exist_ok=True)
    vnng.write_tensors(os.path.join(out_dir, "reference.bin"), records)


if __name__ == "__main__":
    main()
