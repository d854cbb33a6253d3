#!/usr/bin/python3
"""Reference outputs of the network building blocks (norms, projections, feed-forward steps, the
seq2seq decoder layer, sinusoid position tables and the encoder blocks), computed with torch in double precision from seeded f32 weights.

Writes one file per block into the output folder (default: the nn tests' goldens folder):
  "VNNG", u32 record count, then per record: u32 name length, name, u32 rank, u64 dims fastest
  axis first, f32 values (little endian).

Run with /usr/bin/python3 (Debian's torch); the committed files are what this script writes.
"""
import argparse
import math
import os

import torch

from vnng import write_tensors as write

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


FRAMES = (1, 7, 33)


def sinusoids(out):
    """Both frequency rules (in f32, as the host tables are) and both layouts, positions T-1 .. -(T-1)."""
    w = Weights(105)
    for dim in (4, 5, 64):
        n = dim // 2
        i = torch.arange(n, dtype=torch.float32)
        w.out("inv_%d" % dim, torch.pow(torch.tensor(10000.0), (i * -2.0) / dim))
        step = torch.tensor(-9.2103405, dtype=torch.float32) / max(n - 1, 1)
        w.out("log_inv_%d" % dim, torch.exp(i * step))
    t = max(FRAMES)
    pos = torch.arange(t - 1, -t, -1, dtype=torch.float64)
    w.out("positions", pos)
    for rule in ("inv_64", "log_inv_64"):
        # The angles are one f32 product each, as in the graph; sines and cosines in f64.
        f = dict(w.records)[rule]
        angles = (pos.float()[:, None] * f[None, :]).double()
        s, c = torch.sin(angles), torch.cos(angles)
        w.out(rule + "_interleaved", torch.stack([s, c], dim=-1).reshape(len(pos), -1))
        w.out(rule + "_concatenated", torch.cat([s, c], dim=-1))
    write(os.path.join(out, "sinusoid.bin"), w.records)


def linear_weights(w, specs):
    """Per name: a norm (weight around 1, bias) when cols is 0, else a projection [rows, cols] and bias."""
    p = {}
    for name, rows, cols in specs:
        if cols == 0:
            p[name] = (w(name + "_weight", rows, scale=0.2, offset=1.0), w(name + "_bias", rows))
        else:
            p[name] = (w(name + "_weight", rows, cols, scale=0.08), w(name + "_bias", rows))
    return p


def padded_mask(t):
    """0 for the first t - t // 4 keys, -inf for the padding keys, the same for every query."""
    mask = torch.zeros(t, t, dtype=torch.float64)
    mask[:, t - t // 4:] = float("-inf")
    return mask


def transformer(out):
    w = Weights(106)
    p = linear_weights(w, [("attn_norm", D_MODEL, 0), ("q", D_MODEL, D_MODEL), ("k", D_MODEL, D_MODEL),
                           ("v", D_MODEL, D_MODEL), ("out", D_MODEL, D_MODEL), ("ffn_norm", D_MODEL, 0),
                           ("ffn_up", FFN, D_MODEL), ("ffn_down", D_MODEL, FFN)])
    x = w("x", max(FRAMES), D_MODEL, scale=1.0)
    lin = lambda h, n: h @ p[n][0].T + p[n][1]

    def block(h, mask, act):
        n = layer_norm(h, *p["attn_norm"])
        y = h + lin(attention(lin(n, "q")[None], lin(n, "k")[None], lin(n, "v")[None], mask)[0], "out")
        return y + lin(act(lin(layer_norm(y, *p["ffn_norm"]), "ffn_up")), "ffn_down")

    for t in FRAMES:
        w.out("mask_%d" % t, padded_mask(t))
        for name, act in ACTIVATIONS.items():
            w.out("out_%d_%s" % (t, name), block(x[:t], padded_mask(t), act))
    w.out("unmasked_7_relu", block(x[:7], None, torch.relu))
    write(os.path.join(out, "transformer.bin"), w.records)


def sanm(out):
    """SAN-M layers: fused qkv, FSMN memory as a grouped conv1d over v, unmasked attention, ReLU FFN."""
    w = Weights(107)
    x = w("x", max(FRAMES), 80, scale=1.0)
    for variant, in_dim, kernel in (("square", D_MODEL, 11), ("wide", 80, 11), ("k1", D_MODEL, 1)):
        p = linear_weights(w, [(variant + "_attn_norm", in_dim, 0), (variant + "_qkv", 3 * D_MODEL, in_dim),
                               (variant + "_out", D_MODEL, D_MODEL)])
        p["fsmn"] = w(variant + "_fsmn", D_MODEL, kernel, scale=0.3)
        p.update(linear_weights(w, [(variant + "_ffn_norm", D_MODEL, 0), (variant + "_ffn_up", FFN, D_MODEL),
                                    (variant + "_ffn_down", D_MODEL, FFN)]))
        lin = lambda h, n: h @ p[variant + "_" + n][0].T + p[variant + "_" + n][1]
        for t in FRAMES:
            h = x[:t, :in_dim]
            q, k, v = lin(layer_norm(h, *p[variant + "_attn_norm"]), "qkv").split(D_MODEL, dim=-1)
            memory = torch.nn.functional.conv1d(v.T[None], p["fsmn"][:, None, :], padding=(kernel - 1) // 2,
                                                groups=D_MODEL)[0].T + v
            o = lin(attention(q[None], k[None], v[None], None)[0], "out") + memory
            y = h + o if in_dim == D_MODEL else o
            n = layer_norm(y, *p[variant + "_ffn_norm"])
            w.out("out_%s_%d" % (variant, t), y + lin(torch.relu(lin(n, "ffn_up")), "ffn_down"))
    write(os.path.join(out, "sanm.bin"), w.records)


CONV_KERNEL = 9
CONFORMER_TAPS = ("output", "after_ff1", "after_attention", "conv_glu", "conv_dw", "after_conv", "after_ff2")


def conformer(out):
    """Conformer layers: half-step FFNs, u/v relative-position attention with the relative shift
    bd[i][j] = bd_raw[i][T-1-i+j], GLU, depthwise conv as a grouped conv1d, SiLU, final norm."""
    w = Weights(108)
    p = linear_weights(w, [("ff1_norm", D_MODEL, 0), ("ff1_up", FFN, D_MODEL), ("ff1_down", D_MODEL, FFN),
                           ("attn_norm", D_MODEL, 0), ("attn_q", D_MODEL, D_MODEL), ("attn_k", D_MODEL, D_MODEL),
                           ("attn_v", D_MODEL, D_MODEL), ("attn_out", D_MODEL, D_MODEL)])
    pos_w = w("attn_pos_weight", D_MODEL, D_MODEL, scale=0.08)
    bias_u = w("attn_pos_bias_u", HEADS, HEAD_DIM)
    bias_v = w("attn_pos_bias_v", HEADS, HEAD_DIM)
    p.update(linear_weights(w, [("conv_norm", D_MODEL, 0), ("conv_pw1", 2 * D_MODEL, D_MODEL)]))
    dw_w, dw_b = w("conv_dw_weight", D_MODEL, CONV_KERNEL, scale=0.3), w("conv_dw_bias", D_MODEL)
    p.update(linear_weights(w, [("conv_pw2", D_MODEL, D_MODEL), ("ff2_norm", D_MODEL, 0), ("ff2_up", FFN, D_MODEL),
                                ("ff2_down", D_MODEL, FFN), ("out_norm", D_MODEL, 0)]))
    x_all = w("x", max(FRAMES), D_MODEL, scale=1.0)
    lin = lambda h, n: h @ p[n][0].T + p[n][1]
    silu = ACTIVATIONS["silu"]
    heads = lambda m: m.reshape(m.shape[0], HEADS, HEAD_DIM).transpose(0, 1)
    inv = torch.pow(torch.tensor(10000.0), torch.arange(D_MODEL // 2, dtype=torch.float32) * -2.0 / D_MODEL).double()

    for t in FRAMES:
        pos = torch.arange(t - 1, -t, -1, dtype=torch.float64)
        angles = pos[:, None] * inv[None, :]
        table = torch.stack([torch.sin(angles), torch.cos(angles)], dim=-1).reshape(2 * t - 1, D_MODEL)
        w.out("pos_%d" % t, table)
        x = x_all[:t]
        taps = {}
        taps["after_ff1"] = x + 0.5 * lin(silu(lin(layer_norm(x, *p["ff1_norm"]), "ff1_up")), "ff1_down")
        h = layer_norm(taps["after_ff1"], *p["attn_norm"])
        q, k, v = lin(h, "attn_q"), lin(h, "attn_k"), lin(h, "attn_v")
        r = table @ pos_w.T
        ac = heads(q + bias_u.reshape(-1)) @ heads(k).transpose(-1, -2)
        bd_raw = heads(q + bias_v.reshape(-1)) @ heads(r).transpose(-1, -2)
        i = torch.arange(t)[:, None]
        j = torch.arange(t)[None, :]
        bd = bd_raw.gather(-1, (t - 1 - i + j).expand(HEADS, t, t))
        probs = torch.softmax((ac + bd) / math.sqrt(HEAD_DIM), dim=-1)
        context = (probs @ heads(v)).transpose(0, 1).reshape(t, D_MODEL)
        taps["after_attention"] = taps["after_ff1"] + lin(context, "attn_out")
        a = lin(layer_norm(taps["after_attention"], *p["conv_norm"]), "conv_pw1")
        taps["conv_glu"] = a[:, :D_MODEL] * torch.sigmoid(a[:, D_MODEL:])
        dw = torch.nn.functional.conv1d(taps["conv_glu"].T[None], dw_w[:, None, :], dw_b,
                                        padding=(CONV_KERNEL - 1) // 2, groups=D_MODEL)[0].T
        taps["conv_dw"] = silu(dw)
        taps["after_conv"] = taps["after_attention"] + lin(taps["conv_dw"], "conv_pw2")
        n = layer_norm(taps["after_conv"], *p["ff2_norm"])
        taps["after_ff2"] = taps["after_conv"] + 0.5 * lin(silu(lin(n, "ff2_up")), "ff2_down")
        taps["output"] = layer_norm(taps["after_ff2"], *p["out_norm"])
        for name in CONFORMER_TAPS:
            w.out("%s_%d" % (name, t), taps[name])
    write(os.path.join(out, "conformer.bin"), w.records)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(here, "..", "libs", "vestral-core", "tests", "nn", "goldens"))
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(1)
    for block in (norms, linear, ffn, decoder, sinusoids, transformer, sanm, conformer):
        block(out)


if __name__ == "__main__":
    main()
