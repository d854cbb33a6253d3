#!/usr/bin/python3
"""Independent PyTorch recompute of a Whisper checkpoint folder from the published architecture:
conv k3 p1 and k3 s2 p1 with GELU, added positions, pre-LN encoder layers (no key bias, LN eps
1e-5, queries scaled by 1/sqrt(head_dim)), final LN; decoder with learned positions, causal
self-attention, cross-attention, GELU MLP, final LN and logits tied to the token embedding.

usage: whisper_reference.py CHECKPOINT_DIR INPUT OUTPUT
INPUT:  u32 n_mels, u32 n_frames, n_mels*n_frames f32 (mel-major), u32 n_tokens, n_tokens u32
OUTPUT: for the variants "tight" (f16-rounded weights and matrix-product inputs, tanh GELU) and
        "erf" (f32 throughout, erf GELU), in that order: prelude [frames, d], encoder [frames, d],
        logits after every prompt token [tokens, vocab], the last token's cross-attention weights
        in the last decoder layer, mean over heads [frames], all f32.
"""
import json
import struct
import sys

import numpy as np
import torch

torch.set_num_threads(1)


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", name
        a, b = entry["data_offsets"]
        out[name] = torch.from_numpy(np.frombuffer(data[a:b], dtype=np.float32).reshape(entry["shape"]).copy())
    return out


class Variant:
    def __init__(self, tight):
        self.tight = tight

    def r(self, x):
        return x.half().float() if self.tight else x

    def gelu(self, x):
        return torch.nn.functional.gelu(x, approximate="tanh" if self.tight else "none")

    def linear(self, x, w, b=None):
        y = self.r(x) @ self.r(w).T
        return y if b is None else y + b


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def attention(v, q, k, val, heads, mask=None):
    t, d = q.shape
    hd = d // heads
    qh = q.view(t, heads, hd).transpose(0, 1)
    kh = k.view(k.shape[0], heads, hd).transpose(0, 1)
    vh = val.view(val.shape[0], heads, hd).transpose(0, 1)
    s = (qh @ kh.transpose(1, 2)) * (hd ** -0.5)
    if mask is not None:
        s = s + mask
    p = torch.softmax(s, dim=-1)
    return (p @ vh).transpose(0, 1).reshape(t, d), p


def block(v, W, p, x, heads, memory=None, causal=False):
    a = layer_norm(x, W[p + "self_attn_layer_norm.weight"], W[p + "self_attn_layer_norm.bias"])
    q = v.linear(a, W[p + "self_attn.q_proj.weight"], W[p + "self_attn.q_proj.bias"])
    k = v.linear(a, W[p + "self_attn.k_proj.weight"])
    val = v.linear(a, W[p + "self_attn.v_proj.weight"], W[p + "self_attn.v_proj.bias"])
    mask = None
    if causal:
        n = x.shape[0]
        mask = torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    x = x + v.linear(attention(v, q, k, val, heads, mask)[0], W[p + "self_attn.out_proj.weight"], W[p + "self_attn.out_proj.bias"])
    weights = None
    if memory is not None:
        a = layer_norm(x, W[p + "encoder_attn_layer_norm.weight"], W[p + "encoder_attn_layer_norm.bias"])
        q = v.linear(a, W[p + "encoder_attn.q_proj.weight"], W[p + "encoder_attn.q_proj.bias"])
        # the decoder keeps the cross-attention keys and values as f16
        k = v.r(v.linear(memory, W[p + "encoder_attn.k_proj.weight"]))
        val = v.r(v.linear(memory, W[p + "encoder_attn.v_proj.weight"], W[p + "encoder_attn.v_proj.bias"]))
        out, weights = attention(v, q, k, val, heads)
        x = x + v.linear(out, W[p + "encoder_attn.out_proj.weight"], W[p + "encoder_attn.out_proj.bias"])
    a = layer_norm(x, W[p + "final_layer_norm.weight"], W[p + "final_layer_norm.bias"])
    h = v.gelu(v.linear(a, W[p + "fc1.weight"], W[p + "fc1.bias"]))
    return x + v.linear(h, W[p + "fc2.weight"], W[p + "fc2.bias"]), weights


def conv(v, x, w, b, stride):
    return torch.nn.functional.conv1d(v.r(x)[None], v.r(w), b, stride=stride, padding=1)[0]


def run(v, W, cfg, mel, tokens):
    e = "model.encoder."
    h = v.gelu(conv(v, mel, W[e + "conv1.weight"], W[e + "conv1.bias"], 1))
    h = v.gelu(conv(v, h, W[e + "conv2.weight"], W[e + "conv2.bias"], 2)).T
    prelude = h + W[e + "embed_positions.weight"][: h.shape[0]]
    x = prelude
    for i in range(cfg["encoder_layers"]):
        x = block(v, W, f"{e}layers.{i}.", x, cfg["encoder_attention_heads"])[0]
    encoded = layer_norm(x, W[e + "layer_norm.weight"], W[e + "layer_norm.bias"])
    d = "model.decoder."
    emb = v.r(W[d + "embed_tokens.weight"])
    y = emb[tokens] + W[d + "embed_positions.weight"][: len(tokens)]
    for i in range(cfg["decoder_layers"]):
        y, cross = block(v, W, f"{d}layers.{i}.", y, cfg["decoder_attention_heads"], memory=encoded, causal=True)
    y = layer_norm(y, W[d + "layer_norm.weight"], W[d + "layer_norm.bias"])
    logits = v.r(y) @ emb.T
    return prelude, encoded, logits, cross[:, -1].mean(dim=0)


def main():
    folder, inp, outp = sys.argv[1:4]
    cfg = json.load(open(folder + "/config.json"))
    W = read_safetensors(folder + "/model.safetensors")
    raw = open(inp, "rb").read()
    n_mels, n_frames = struct.unpack_from("<II", raw, 0)
    at = 8 + 4 * n_mels * n_frames
    mel = torch.from_numpy(np.frombuffer(raw[8:at], dtype=np.float32).reshape(n_mels, n_frames).copy())
    (n_tokens,) = struct.unpack_from("<I", raw, at)
    tokens = list(struct.unpack_from(f"<{n_tokens}I", raw, at + 4))
    with torch.no_grad(), open(outp, "wb") as f:
        for tight in (True, False):
            for t in run(Variant(tight), W, cfg, mel, tokens):
                f.write(t.contiguous().numpy().astype(np.float32).tobytes())


if __name__ == "__main__":
    main()
