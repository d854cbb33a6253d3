#!/usr/bin/python3
"""Reference outputs of the network building blocks (norms, projections, feed-forward steps and
the seq2seq decoder layer), computed with torch in double precision from seeded f32 weights.

Writes one file per block into the output folder (default: the nn tests' goldens folder):
  "VNNG", u32 record count, then per record: u32 name length, name, u32 rank, u64 dims fastest
  axis first, f32 values (little endian).

Run with /usr/bin/python3 (Debian's torch); the committed files are what this script writes.
"""
import argparse
import math
import os
import struct

import torch

D_MODEL = 64
HEADS = 4
HEAD_DIM = D_MODEL // HEADS
FFN = 128
ROWS = 33
N_SEQ = 3
CROSS_SPAN = 10
CROSS_RESIDENT = 12
RANK = 4
EPS = 1e-5


def write(path, records):
    with open(path, "wb") as f:
        f.write(b"VNNG")
        f.write(struct.pack("<I", len(records)))
        for name, t in records:
            t = t.detach().to(torch.float32).contiguous()
            f.write(struct.pack("<I", len(name)))
            f.write(name.encode())
            dims = list(reversed(t.shape))
            f.write(struct.pack("<I", len(dims)))
            f.write(struct.pack("<%dQ" % len(dims), *dims))
            f.write(t.numpy().astype("<f4").tobytes())


class Weights:
    """Seeded f32 tensors, kept in order for the file and handed out in double precision."""

    def __init__(self, seed):
        self.gen = torch.Generator().manual_seed(seed)
        self.records = []

    def __call__(self, name, *shape, scale=0.1, offset=0.0):
        t = torch.randn(*shape, generator=self.gen, dtype=torch.float32) * scale + offset
        self.records.append((name, t))
        return t.double()

    def out(self, name, t):
        self.records.append((name, t))


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + EPS) * w + b


def rms_norm(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


ACTIVATIONS = {
    "gelu": gelu_tanh,
    "gelu_erf": lambda x: 0.5 * x * (1 + torch.erf(x / math.sqrt(2))),
    "relu": torch.relu,
    "silu": lambda x: x * torch.sigmoid(x),
}


def norms(out):
    w = Weights(101)
    x = w("x", ROWS, D_MODEL, scale=1.0, offset=0.3)
    nw = w("weight", D_MODEL, scale=0.2, offset=1.0)
    nb = w("bias", D_MODEL)
    w.out("layer_norm", layer_norm(x, nw, nb))
    w.out("rms_norm", rms_norm(x, nw))
    write(os.path.join(out, "norm.bin"), w.records)


def linear(out):
    w = Weights(102)
    x = w("x", ROWS, D_MODEL, scale=1.0)
    weight = w("weight", 48, D_MODEL)
    a = w("lora_a", RANK, D_MODEL)
    b = w("lora_b", 48, RANK)
    w.out("plain", x @ weight.T)
    w.out("adapted", x @ weight.T + (x @ a.T) @ b.T)
    write(os.path.join(out, "linear.bin"), w.records)


def ffn(out):
    w = Weights(103)
    x = w("x", ROWS, D_MODEL, scale=1.0)
    residual = w("residual", ROWS, D_MODEL, scale=1.0)
    up_w, up_b = w("up_weight", FFN, D_MODEL), w("up_bias", FFN)
    down_w, down_b = w("down_weight", D_MODEL, FFN), w("down_bias", D_MODEL)
    norm_w, norm_b = w("norm_weight", D_MODEL, scale=0.2, offset=1.0), w("norm_bias", D_MODEL)

    def block(h, act, scale=1.0):
        return scale * (act(h @ up_w.T + up_b) @ down_w.T + down_b)

    for name, act in ACTIVATIONS.items():
        w.out("out_" + name, residual + block(x, act))
    w.out("out_silu_half", residual + block(x, ACTIVATIONS["silu"], 0.5))
    w.out("granite", x + block(layer_norm(x, norm_w, norm_b), ACTIVATIONS["silu"], 0.5))

    projections = {}
    for p, (rows, cols) in {"gate": (FFN, D_MODEL), "gated_up": (FFN, D_MODEL), "gated_down": (D_MODEL, FFN)}.items():
        projections[p] = (w(p + "_weight", rows, cols), w(p + "_lora_a", RANK, cols), w(p + "_lora_b", rows, RANK))

    def adapted(p, h):
        weight, a, b = projections[p]
        return h @ weight.T + (h @ a.T) @ b.T

    silu = ACTIVATIONS["silu"]
    product = silu(adapted("gate", x)) * adapted("gated_up", x)
    w.out("gated_silu", residual + adapted("gated_down", product))
    write(os.path.join(out, "ffn.bin"), w.records)


def attention(q, k, v, mask):
    """q [S, T, d], k/v [S, K, d]; heads side by side in d."""
    s, t, _ = q.shape
    split = lambda m: m.reshape(s, m.shape[1], HEADS, HEAD_DIM).transpose(1, 2)
    scores = split(q) @ split(k).transpose(-1, -2) / math.sqrt(HEAD_DIM)
    if mask is not None:
        scores = scores + mask
    probs = torch.softmax(scores, dim=-1)
    return (probs @ split(v)).transpose(1, 2).reshape(s, t, D_MODEL)


def decoder(out):
    w = Weights(104)
    names = [("self_norm", D_MODEL, 0), ("q", D_MODEL, D_MODEL), ("k", D_MODEL, D_MODEL), ("v", D_MODEL, D_MODEL),
             ("o", D_MODEL, D_MODEL), ("cross_norm", D_MODEL, 0), ("cross_q", D_MODEL, D_MODEL),
             ("cross_o", D_MODEL, D_MODEL), ("ffn_norm", D_MODEL, 0), ("ffn_up", FFN, D_MODEL),
             ("ffn_down", D_MODEL, FFN)]
    p = {}
    for name, rows, cols in names:
        if cols == 0:
            p[name] = (w(name + "_weight", rows, scale=0.2, offset=1.0), w(name + "_bias", rows))
        else:
            p[name] = (w(name + "_weight", rows, cols, scale=0.08), w(name + "_bias", rows))
    x = w("input", N_SEQ, ROWS, D_MODEL, scale=1.0)
    cross = [(w("cross_key_%d" % i, N_SEQ, CROSS_RESIDENT, D_MODEL, scale=1.0),
              w("cross_value_%d" % i, N_SEQ, CROSS_RESIDENT, D_MODEL, scale=1.0)) for i in range(2)]

    lin = lambda h, n: h @ p[n][0].T + p[n][1]
    causal = torch.full((ROWS, ROWS), float("-inf"), dtype=torch.float64).triu(1)

    def layer(h, ck, cv):
        n = layer_norm(h, *p["self_norm"])
        h = h + lin(attention(lin(n, "q"), lin(n, "k"), lin(n, "v"), causal), "o")
        n = layer_norm(h, *p["cross_norm"])
        h = h + lin(attention(lin(n, "cross_q"), ck[:, :CROSS_SPAN], cv[:, :CROSS_SPAN], None), "cross_o")
        n = layer_norm(h, *p["ffn_norm"])
        return h + lin(torch.relu(lin(n, "ffn_up")), "ffn_down")

    # Both layers share the weights; each has its own cross-attention planes.
    h0 = layer(x, *cross[0])
    w.out("output_0", h0)
    w.out("output_1", layer(h0, *cross[1]))
    write(os.path.join(out, "decoder.bin"), w.records)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(here, "..", "libs", "vestral-core", "tests", "nn", "goldens"))
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(1)
    for block in (norms, linear, ffn, decoder):
        block(out)


if __name__ == "__main__":
    main()
