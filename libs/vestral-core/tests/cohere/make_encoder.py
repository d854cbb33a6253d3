#!/usr/bin/python3
"""A seeded tiny Cohere Transcribe encoder and its reference outputs, computed with torch in double
precision from the published architecture: three stride-2 convolutions (full, then two depthwise
each followed by a pointwise one, ReLU after every full/pointwise convolution) reducing time and
frequency by 8, a linear input projection, conformer blocks (half-step SiLU feed-forwards,
Transformer-XL relative-position attention with the learned biases u and v over positions
S-1 ... -(S-1), GLU / depthwise / eval BatchNorm / SiLU convolution module, final layer norm) and a
linear projection to the decoder width.

Weights come from a counter-based generator (splitmix64, shared with ../qwen_decoder) that the C++
test repeats, rounded to f16 so the values an f16 pack stores are the same; only the recipe and the
outputs are written. The depthwise block kernel is used as the engine keeps it: BatchNorm folded
in single precision, then stored in f16.

  make_encoder.py [--out DIR]

Output encoder.bin ("VNNG" records, dims fastest first): per weight "dims.<name>" (its ggml dims)
and "recipe.<name>" (stream, scale, offset); per frame count T the input "mel.T", the states
"state.T.k" (k = 0 after the input projection, then after each block) and the rows "out.T"."""
import argparse
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qwen_decoder"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from make_decoder import splitmix  # noqa: E402
import nn_goldens as goldens  # noqa: E402

D, LAYERS, HEADS, FFN, KERNEL, MELS, CHANNELS, DEC = 32, 2, 4, 128, 9, 16, 256, 48
HEAD_DIM = D // HEADS
FRAMES = [1, 9, 100]
EPS = 1e-5


def write(path, records):
    """(name, dims fastest first, values) records through the shared VNNG writer."""
    goldens.write(path, [(name, torch.from_numpy(np.asarray(values, dtype=np.float32).reshape(list(reversed(dims))))) for name, dims, values in records])


class Weights:
    def __init__(self):
        self.records = []
        self.values = {}

    def put(self, name, dims, scale, offset=0.0):
        """dims in ggml order (fastest first); the tensor is returned in torch order."""
        stream = len(self.values) + 1
        n = int(np.prod(dims))
        v = (splitmix(stream, n) * np.float32(scale) + np.float32(offset)).astype(np.float16).astype(np.float32)
        self.records.append(("dims." + name, [len(dims)], [float(x) for x in dims]))
        self.records.append(("recipe." + name, [3], [stream, scale, offset]))
        self.values[name] = torch.from_numpy(v.reshape(list(reversed(dims))))
        return self.values[name]

    def linear(self, name, n_in, n_out):
        w = self.put(name + ".weight", [n_in, n_out], 1.0 / math.sqrt(n_in)).double()
        b = self.put(name + ".bias", [n_out], 0.1).double()
        return lambda x: x @ w.T + b

    def norm(self, name, n):
        w = self.put(name + ".weight", [n], 0.1, 1.0).double()
        b = self.put(name + ".bias", [n], 0.1).double()
        return lambda x: torch.nn.functional.layer_norm(x, (n,), w, b, EPS)


def subsampling(w):
    convs = {}
    for n in (0, 2, 5):
        convs[n] = (w.put("enc.pre.conv.%d.weight" % n, [3, 3, 1, CHANNELS], 0.3).double(),
                    w.put("enc.pre.conv.%d.bias" % n, [CHANNELS], 0.1).double())
    for n in (3, 6):
        k = w.put("enc.pre.conv.%d.weight" % n, [CHANNELS, CHANNELS], 1.0 / math.sqrt(CHANNELS)).double()
        convs[n] = (k.reshape(CHANNELS, CHANNELS, 1, 1), w.put("enc.pre.conv.%d.bias" % n, [CHANNELS], 0.1).double())
    bins = (MELS - 1) // 8 + 1
    out = w.linear("enc.pre.out", CHANNELS * bins, D)
    conv2d = torch.nn.functional.conv2d

    def run(mel):  # mel [T, M] -> [S, D]
        x = mel.reshape(1, 1, *mel.shape)  # height = time, width = band
        x = torch.relu(conv2d(x, *convs[0], stride=2, padding=1))
        x = conv2d(x, *convs[2], stride=2, padding=1, groups=CHANNELS)
        x = torch.relu(conv2d(x, *convs[3]))
        x = conv2d(x, *convs[5], stride=2, padding=1, groups=CHANNELS)
        x = torch.relu(conv2d(x, *convs[6]))
        _, c, s, f = x.shape
        return out(x[0].permute(1, 0, 2).reshape(s, c * f))

    return run


def positions_table(s):
    p = torch.arange(s - 1, -s, -1, dtype=torch.float64)
    inv = torch.tensor([10000.0 ** (-2.0 * i / D) for i in range(D // 2)], dtype=torch.float32).double()
    angles = p[:, None] * inv[None, :]
    return torch.stack([angles.sin(), angles.cos()], dim=-1).reshape(len(p), D)  # [R, D], interleaved


def block(w, n):
    pre = "enc.blk.%d." % n
    ff1_norm, ff1_up, ff1_down = w.norm(pre + "ff1.norm", D), w.linear(pre + "ff1.up", D, FFN), w.linear(pre + "ff1.down", FFN, D)
    attn_norm = w.norm(pre + "attn.norm", D)
    q, k, v, o = (w.linear(pre + "attn." + m, D, D) for m in ("q", "k", "v", "out"))
    pos_w = w.put(pre + "attn.pos.weight", [D, D], 1.0 / math.sqrt(D)).double()
    bias_u = w.put(pre + "attn.pos_bias_u", [HEAD_DIM, HEADS], 0.1).double().reshape(HEADS, HEAD_DIM)
    bias_v = w.put(pre + "attn.pos_bias_v", [HEAD_DIM, HEADS], 0.1).double().reshape(HEADS, HEAD_DIM)
    conv_norm = w.norm(pre + "conv.norm", D)
    pw1 = w.put(pre + "conv.pw1.weight", [1, D, 2 * D], 1.0 / math.sqrt(D)).double().reshape(2 * D, D)
    pw1_b = w.put(pre + "conv.pw1.bias", [2 * D], 0.1).double()
    dw = w.put(pre + "conv.dw.weight", [KERNEL, 1, D], 1.0 / math.sqrt(KERNEL))
    dw_b = w.put(pre + "conv.dw.bias", [D], 0.1)
    gamma = w.put(pre + "conv.bn.weight", [D], 0.1, 1.0)
    beta = w.put(pre + "conv.bn.bias", [D], 0.1)
    mean = w.put(pre + "conv.bn.mean", [D], 0.1)
    var = w.put(pre + "conv.bn.var", [D], 0.5, 1.0)
    pw2 = w.put(pre + "conv.pw2.weight", [1, D, D], 1.0 / math.sqrt(D)).double().reshape(D, D)
    pw2_b = w.put(pre + "conv.pw2.bias", [D], 0.1).double()
    ff2_norm, ff2_up, ff2_down = w.norm(pre + "ff2.norm", D), w.linear(pre + "ff2.up", D, FFN), w.linear(pre + "ff2.down", FFN, D)
    out_norm = w.norm(pre + "out_norm", D)

    # The engine folds eval BatchNorm into the kernel in f32 and keeps it in f16.
    scale = gamma / torch.sqrt(var + torch.tensor(EPS, dtype=torch.float32))
    dw_folded = (dw * scale[:, None, None]).half().double()
    dw_b_folded = (dw_b.double() - mean.double()) * scale.double() + beta.double()

    def attention(x):
        s = x.shape[0]
        heads = lambda t: t.reshape(-1, HEADS, HEAD_DIM).transpose(0, 1)  # [H, n, h]
        qh, kh, vh = heads(q(x)), heads(k(x)), heads(v(x))
        ph = heads(positions_table(s) @ pos_w.T)  # [H, R, h]
        ac = (qh + bias_u[:, None, :]) @ kh.transpose(1, 2)
        bd_raw = (qh + bias_v[:, None, :]) @ ph.transpose(1, 2)  # [H, S, R]
        i = torch.arange(s)[:, None]
        j = torch.arange(s)[None, :]
        bd = bd_raw[:, i, (s - 1) - i + j]  # query i, key j: relative position i - j
        probs = torch.softmax((ac + bd) / math.sqrt(HEAD_DIM), dim=-1)
        return o((probs @ vh).transpose(0, 1).reshape(s, D))

    def convolution(x):
        c = conv_norm(x) @ pw1.T + pw1_b
        c = torch.nn.functional.glu(c, dim=-1)
        c = torch.nn.functional.conv1d(c.T[None], dw_folded, dw_b_folded, padding=(KERNEL - 1) // 2, groups=D)[0].T
        return torch.nn.functional.silu(c) @ pw2.T + pw2_b

    def run(x):
        x = x + 0.5 * ff1_down(torch.nn.functional.silu(ff1_up(ff1_norm(x))))
        x = x + attention(attn_norm(x))
        x = x + convolution(x)
        x = x + 0.5 * ff2_down(torch.nn.functional.silu(ff2_up(ff2_norm(x))))
        return out_norm(x)

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    out_dir = parser.parse_args().out
    os.makedirs(out_dir, exist_ok=True)
    w = Weights()
    front = subsampling(w)
    blocks = [block(w, n) for n in range(LAYERS)]
    proj = w.linear("enc.proj", D, DEC)
    records = list(w.records)
    for t in FRAMES:
        mel = splitmix(1000 + t, t * MELS).reshape(t, MELS)
        records.append(("mel.%d" % t, [MELS, t], mel))
        x = front(torch.from_numpy(mel).double())
        states = [x]
        for b in blocks:
            x = b(x)
            states.append(x)
        for k, s in enumerate(states):
            records.append(("state.%d.%d" % (t, k), [D, s.shape[0]], s.numpy()))
        y = proj(x)
        records.append(("out.%d" % t, [DEC, y.shape[0]], y.numpy()))
    write(os.path.join(out_dir, "encoder.bin"), records)


if __name__ == "__main__":
    main()
