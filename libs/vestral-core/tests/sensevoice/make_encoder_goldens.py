#!/usr/bin/python3
"""A seeded SAN-M encoder (two encoder layers, the first fed the raw feature width, one
transcription layer, CTC head, 16-row prompt table) and its reference outputs, computed with torch
in double precision from the published architecture: prompt rows before the feature rows, scaled by
sqrt(d), sinusoidal positions 1..T (sines then cosines), pre-norm SAN-M blocks whose values also
feed an FSMN memory (grouped conv1d plus v, residual around attention only when the input width is
d), the encoder norm, the transcription blocks, their norm and the CTC head.

FSMN kernels are drawn exact in f16 (the device keeps them as f16). Writes "VNNG" records (as
scripts/nn_goldens.py): every pack tensor under its pack name with ggml dims, the inputs
"lfr.{F}" and "ids", the states "state.{F}.{k}" (k = 0 the position-encoded input, then the
output of each block in order) and "out.{F}" / "out16.{F}" (head
output of the weights an F16 pack stores: the projections and the head rounded to f16).
Run with /usr/bin/python3; the committed file is what this script writes.
"""
import argparse
import math
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from nn_goldens import write  # noqa: E402

D, DM, HEADS, FFN, K, VOCAB, PROMPT_ROWS = 20, 16, 2, 32, 5, 12, 16
ENC_LAYERS, TP_LAYERS = 2, 1
FRAMES = [1, 3, 9]
IDS = [4, 1, 2, 14]
EPS = 1e-12
PROJECTIONS = ("attn.qkv.weight", "attn.out.weight", "ffn.up.weight", "ffn.down.weight")


def layer(gen, prefix, w_in, pack):
    def rand(name, *shape, scale=1.0, offset=0.0):
        t = (torch.randn(*shape, generator=gen, dtype=torch.float64) * scale + offset).to(torch.float32).to(torch.float64)
        pack[prefix + "." + name] = t
        return t

    L = {}
    L["an_w"] = rand("attn.norm.weight", w_in, scale=0.1, offset=1.0)
    L["an_b"] = rand("attn.norm.bias", w_in, scale=0.1)
    L["qkv_w"] = rand("attn.qkv.weight", 3 * DM, w_in, scale=1 / math.sqrt(w_in))
    L["qkv_b"] = rand("attn.qkv.bias", 3 * DM, scale=0.1)
    L["out_w"] = rand("attn.out.weight", DM, DM, scale=1 / math.sqrt(DM))
    L["out_b"] = rand("attn.out.bias", DM, scale=0.1)
    fsmn = (torch.randn(DM, 1, K, generator=gen) * 0.3).to(torch.float16).to(torch.float64)
    pack[prefix + ".attn.fsmn.weight"] = fsmn
    L["fsmn"] = fsmn
    L["fn_w"] = rand("ffn.norm.weight", DM, scale=0.1, offset=1.0)
    L["fn_b"] = rand("ffn.norm.bias", DM, scale=0.1)
    L["up_w"] = rand("ffn.up.weight", FFN, DM, scale=1 / math.sqrt(DM))
    L["up_b"] = rand("ffn.up.bias", FFN, scale=0.1)
    L["down_w"] = rand("ffn.down.weight", DM, FFN, scale=1 / math.sqrt(FFN))
    L["down_b"] = rand("ffn.down.bias", DM, scale=0.1)
    L["prefix"] = prefix
    return L


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, EPS)


def sanm(L, x, pack):
    def W(key, name):
        return pack[L["prefix"] + "." + name] if name in PROJECTIONS else L[key]

    t = x.shape[0]
    h = layer_norm(x, L["an_w"], L["an_b"])
    qkv = h @ W("qkv_w", "attn.qkv.weight").T + L["qkv_b"]
    q, k, v = qkv.split(DM, dim=1)
    conv = torch.nn.functional.conv1d(v.T.unsqueeze(0), L["fsmn"], padding=(K - 1) // 2, groups=DM)
    mem = v + conv.squeeze(0).T
    hd = DM // HEADS
    qh, kh, vh = (z.reshape(t, HEADS, hd).transpose(0, 1) for z in (q, k, v))
    probs = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1)
    ctx = (probs @ vh).transpose(0, 1).reshape(t, DM)
    a = ctx @ W("out_w", "attn.out.weight").T + L["out_b"] + mem
    if x.shape[1] == DM:
        a = a + x
    f = layer_norm(a, L["fn_w"], L["fn_b"])
    up = torch.relu(f @ W("up_w", "ffn.up.weight").T + L["up_b"])
    return a + up @ W("down_w", "ffn.down.weight").T + L["down_b"]


def encode(enc, tp, pack, lfr):
    prompt = pack["embed.prompt.weight"][IDS]
    x = torch.cat([prompt, lfr]) * math.sqrt(DM)
    t = x.shape[0]
    half = D // 2
    inv = torch.exp(-torch.arange(half, dtype=torch.float64) * math.log(10000.0) / (half - 1))
    angles = torch.arange(1, t + 1, dtype=torch.float64)[:, None] * inv[None, :]
    x = x + torch.cat([torch.sin(angles), torch.cos(angles)], dim=1)
    states = [x]
    for L in enc:
        x = sanm(L, x, pack)
        states.append(x)
    x = layer_norm(x, pack["enc.after_norm.weight"], pack["enc.after_norm.bias"])
    for L in tp:
        x = sanm(L, x, pack)
        states.append(x)
    x = layer_norm(x, pack["tp.norm.weight"], pack["tp.norm.bias"])
    return states, x @ pack["ctc.head.weight"].T + pack["ctc.head.bias"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    gen = torch.Generator().manual_seed(67)
    pack = {}
    enc = [layer(gen, "enc.blk.%d" % n, D if n == 0 else DM, pack) for n in range(ENC_LAYERS)]
    tp = [layer(gen, "tp.blk.%d" % n, DM, pack) for n in range(TP_LAYERS)]

    def rand(name, *shape, scale=1.0, offset=0.0):
        pack[name] = (torch.randn(*shape, generator=gen, dtype=torch.float64) * scale + offset).to(torch.float32).to(torch.float64)

    for name in ("enc.after_norm", "tp.norm"):
        rand(name + ".weight", DM, scale=0.1, offset=1.0)
        rand(name + ".bias", DM, scale=0.1)
    rand("ctc.head.weight", VOCAB, DM, scale=1 / math.sqrt(DM))
    rand("ctc.head.bias", VOCAB, scale=0.1)
    rand("embed.prompt.weight", PROMPT_ROWS, D)
    records = list(pack.items())
    records.append(("ids", torch.tensor(IDS, dtype=torch.float64)))
    rounded = {n: (t.to(torch.float16).to(torch.float64) if n.endswith(PROJECTIONS) or n == "ctc.head.weight" else t)
               for n, t in pack.items()}
    for frames in FRAMES:
        lfr = torch.randn(frames, D, generator=gen, dtype=torch.float64).to(torch.float32).to(torch.float64)
        states, logits = encode(enc, tp, pack, lfr)
        records.append(("lfr.%d" % frames, lfr))
        records += [("state.%d.%d" % (frames, k), s) for k, s in enumerate(states)]
        records.append(("out.%d" % frames, logits))
        records.append(("out16.%d" % frames, encode(enc, tp, rounded, lfr)[1]))
    write(os.path.join(out, "encoder.bin"), records)


if __name__ == "__main__":
    main()
