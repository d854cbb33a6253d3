#!/usr/bin/python3
"""Reference outputs of two tiny Qwen-style decoders, computed in float64 torch from the published
decoder architecture (RMSNorm, Qwen2 q/k/v biases or Qwen3 per-head q/k RMSNorm, rotate_half RoPE,
repeat_interleave grouped-query attention, causal softmax(QK^T/sqrt(hd)), SwiGLU MLP, tied or untied
head). Weights and prompt rows come from a counter-based generator (splitmix64) that the C++ test
repeats, so only the outputs are stored. Storage rounding of the engine is emulated: f16 weights,
q8_0 weights and q8_0 key/value planes (round half away from zero, f16 block scale).

  make_decoder.py OUT.bin

Output: "VNNG", u32 record count, then per record: u32 name length, name, u32 rank, u64 dims
fastest first, f32 values."""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../scripts"))
import vnng  # noqa: E402

MASK64 = (1 << 64) - 1
PROMPT = 20
STEPS = 16
ROPE_BASE = 10000.0
EPS = 1e-6

CONFIGS = {
    # name: (qwen3, d, heads, kv_heads, head_dim, ffn, vocab, layers, tied)
    "qwen3": (True, 64, 4, 2, 32, 96, 128, 2, False),
    "qwen2": (False, 64, 4, 1, 64, 96, 128, 2, True),
}
# weight storage, key/value storage, whether the per-layer rows are stored
RUNS = [("f32", "f32", True), ("f16", "f32", False), ("q8_0", "f32", False), ("f32", "q8_0", False)]


def splitmix(stream, count):
    """count floats in [-1, 1) of one stream; the C++ test computes the same."""
    with np.errstate(over="ignore"):
        z = (np.arange(count, dtype=np.uint64) + np.uint64((stream << 32) & MASK64)) + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(11)).astype(np.float64) * (2.0 ** -53)
    return (2.0 * u - 1.0).astype(np.float32)


def tensor(stream, shape, scale, offset=0.0):
    n = int(np.prod(shape))
    return (splitmix(stream, n) * np.float32(scale) + np.float32(offset)).reshape(shape)


def stream_taker():
    """take(shape, scale, offset): the tensor of the next stream, numbered from 1 in call order."""
    stream = 0
    def take(shape, scale, offset=0.0):
        nonlocal stream
        stream += 1
        return tensor(stream, shape, scale, offset)
    return take


def q8_0(x):
    """q8_0 round trip over the last axis, in f32 like the engine's quantiser."""
    x = np.asarray(x, dtype=np.float32)
    blocks = x.reshape(-1, 32)
    amax = np.abs(blocks).max(axis=1, keepdims=True)
    d = (amax / np.float32(127.0)).astype(np.float32)
    with np.errstate(divide="ignore"):
        inv = np.where(d > 0, np.float32(1.0) / d, np.float32(0.0)).astype(np.float32)
    prod = (blocks * inv).astype(np.float32)
    q = np.sign(prod) * np.floor(np.abs(prod) + np.float32(0.5))
    return (q * d.astype(np.float16).astype(np.float32)).reshape(x.shape)


def t(a):
    """f64 torch of an f32 array; a torch tensor (a trained parameter) as it is."""
    return a if torch.is_tensor(a) else torch.from_numpy(np.asarray(a, dtype=np.float32)).double()


def stored(w, kind):
    if torch.is_tensor(w):
        return w
    if kind == "f16":
        return w.astype(np.float16).astype(np.float32)
    if kind == "q8_0":
        return q8_0(w)
    return w


def weights(config):
    """Matrices [out, in]; the stream numbers follow the order the C++ test uses."""
    qwen3, d, h, kvh, hd, ffn, vocab, layers, tied = config
    qd, kvd = h * hd, kvh * hd
    out, take = {"layers": []}, stream_taker()
    for _ in range(layers):
        L = {}
        L["attn_norm"] = take([d], 0.2, 1.0)
        L["q"] = take([qd, d], 1.0 / np.sqrt(d))
        L["k"] = take([kvd, d], 1.0 / np.sqrt(d))
        L["v"] = take([kvd, d], 1.0 / np.sqrt(d))
        L["o"] = take([d, qd], 1.0 / np.sqrt(qd))
        L["ffn_norm"] = take([d], 0.2, 1.0)
        L["gate"] = take([ffn, d], 1.0 / np.sqrt(d))
        L["up"] = take([ffn, d], 1.0 / np.sqrt(d))
        L["down"] = take([d, ffn], 1.0 / np.sqrt(ffn))
        if qwen3:
            L["q_norm"] = take([hd], 0.2, 1.0)
            L["k_norm"] = take([hd], 0.2, 1.0)
        else:
            L["q_bias"] = take([qd], 0.1)
            L["k_bias"] = take([kvd], 0.1)
            L["v_bias"] = take([kvd], 0.1)
        out["layers"].append(L)
    out["output_norm"] = take([d], 0.2, 1.0)
    out["token_embd"] = take([vocab, d], 1.0)
    # A wide head: top-1 margins well above the tolerances.
    out["output"] = out["token_embd"] if tied else take([vocab, d], 2.0)
    out["prompt"] = take([PROMPT, d], 1.0)
    return out


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def rope(x, positions, hd):
    inv_freq = ROPE_BASE ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    freqs = positions[:, None].double() * inv_freq[None, :]
    emb = torch.cat([freqs, freqs], dim=-1)
    return x * emb.cos()[:, None, :] + rotate_half(x) * emb.sin()[:, None, :]


def forward(config, W, rows, wkind, kvkind):
    """Hidden rows [T, d] through every layer (the whole causal sequence); returns the final hidden
    rows and per layer the rotated keys and values [T, kv_heads, hd]."""
    qwen3, d, h, kvh, hd, ffn, vocab, layers, tied = config
    T = rows.shape[0]
    m = lambda name, L: t(stored(L[name], wkind))
    x = rows.clone()
    pos = torch.arange(T)
    causal = torch.full((T, T), float("-inf"), dtype=torch.float64).triu(1)
    kv = []
    for L in W["layers"]:
        hn = rms(x, t(L["attn_norm"]))
        q, k, v = hn @ m("q", L).T, hn @ m("k", L).T, hn @ m("v", L).T
        if not qwen3:
            q, k, v = q + t(L["q_bias"]), k + t(L["k_bias"]), v + t(L["v_bias"])
        q, k, v = q.view(T, h, hd), k.view(T, kvh, hd), v.view(T, kvh, hd)
        if qwen3:
            q, k = rms(q, t(L["q_norm"])), rms(k, t(L["k_norm"]))
        q, k = rope(q, pos, hd), rope(k, pos, hd)
        kv.append((k.clone(), v.clone()))
        if kvkind == "q8_0":
            k, v = t(q8_0(k.numpy())), t(q8_0(v.numpy()))
        k, v = k.repeat_interleave(h // kvh, dim=1), v.repeat_interleave(h // kvh, dim=1)
        scores = torch.einsum("thd,shd->hts", q, k) / np.sqrt(hd) + causal
        att = torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), v).reshape(T, h * hd)
        x = x + att @ m("o", L).T
        hn = rms(x, t(L["ffn_norm"]))
        x = x + (torch.nn.functional.silu(hn @ m("gate", L).T) * (hn @ m("up", L).T)) @ m("down", L).T
    return x, kv


def logits_of(config, W, row):
    return rms(row, t(W["output_norm"])) @ t(W["output"]).T


def main():
    torch.set_num_threads(1)
    records = []
    def add(name, array, dims):
        records.append((name, list(dims), np.asarray(array, dtype=np.float32).ravel()))
    for cname, config in CONFIGS.items():
        W = weights(config)
        d, vocab = config[1], config[6]
        for wkind, kvkind, keep_rows in RUNS:
            tag = f"{cname}.{wkind}.{kvkind}"
            rows = torch.from_numpy(W["prompt"]).double()
            hidden, kv = forward(config, W, rows, wkind, kvkind)
            add(f"{tag}.prefill_hidden", hidden.numpy(), [d, PROMPT])
            if keep_rows:
                for i, (k, v) in enumerate(kv):
                    add(f"{tag}.layer{i}.k", k.numpy(), [k.shape[1] * k.shape[2], PROMPT])
                    add(f"{tag}.layer{i}.v", v.numpy(), [v.shape[1] * v.shape[2], PROMPT])
            # Greedy steps: each step's input is the embedding row of the previous pick.
            logits, tokens = [], []
            seq = rows
            for step in range(STEPS + 1):
                last = hidden[-1]
                lg = logits_of(config, W, last)
                logits.append(lg.numpy())
                if step == STEPS:
                    break
                token = int(torch.argmax(lg))
                tokens.append(token)
                seq = torch.cat([seq, torch.from_numpy(W["token_embd"][token : token + 1]).double()])
                hidden, _ = forward(config, W, seq, wkind, kvkind)
            add(f"{tag}.logits", np.stack(logits), [vocab, STEPS + 1])
            add(f"{tag}.tokens", np.array(tokens, dtype=np.float32), [STEPS])
    vnng.write(sys.argv[1], records)

if __name__ == "__main__":
    main()
