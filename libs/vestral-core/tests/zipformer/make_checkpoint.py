#!/usr/bin/python3
"""A seeded tiny Zipformer transducer checkpoint folder and its float64 references.

  make_checkpoint.py FOLDER

FOLDER gets config.json (2 stacks of 1 layer, dims 32 and 48, 2 heads, query dims 8, value dims 4,
positional projection 8 -> 8, nonlinear attention 24, feed-forward 64, kernels 5, left context 48
and 24, factors 1 and 2, chunk 32, joiner 128, vocabulary 24, blank 0), tokens.txt,
model.safetensors (checkpoint layout: [out, in, ...]) and reference.bin (VNNG records, see
scripts/vnng.py). For each weight storage s (f32: the joiner matrices as f16, the way the plain
import stores them; q8_0: those of 32-aligned rows as Q8_0 blocks):

  "decoder.<s>.<i>"      the decoder output (ReLU of the grouped convolution) for CONTEXTS[i]
  "logits.<s>"           the joiner logits of frame 0 after the blank context
  "tokens.<s>"           greedy tokens over "frames" (at most 8 per frame), as floats
  "token_frames.<s>"     their frame indices
  "selections.<s>"       every joiner selection the search made, blanks included
  "margins.<s>"          for each of them, top-1 minus top-2 logit

and for the streaming encoder over CHUNKS chunk windows of 45 rows of "enc.features" [80, rows]
(the log-mel rows of an espeak-ng clip, espeak-ng on the path), per chunk c: "enc.<s>.<c>.embed" [32, 16] (the embed rows),
"enc.<s>.<c>.layer<g>" (layer g's output) with its six new caches "enc.<s>.<c>.layer<g>.<cache>"
(key, nonlin, val1, val2 as [width, L]; conv1, conv2 as [L', C] time fastest), and
"enc.<s>.<c>.out" [48, 8]; "enc.embed_cache.<c>" is not recorded, the layers' caches carry the
state; for the whole utterance of "utt.samples" (the same clip) "utt.<s>.tokens", ".frames",
".selections", ".margins" and ".scales" (the largest logit magnitude of each selection), with the
clip as clip.wav and its text under the plain pack in transcripts.json; the same five under "gap.f16."
for the clip twice over, the road starting afresh at chunk GAP (2) as a stream would after the
chunks before it were let go. Also "frames" [48, 12] (random encoder output rows), "fbank.samples" (a 0.3 s clip) with
"fbank.rows" [80, frames] (the 80-bin log-mel rows of the whole clip).

The encoder follows the published streaming Zipformer: the convolution embed with a three-frame
cache, layers of feed-forward, relative-position attention weights shared by the nonlinear
attention and two self-attentions, chunk-causal convolution modules, BiasNorm and bypasses,
stacks joined by softmax-weighted downsampling (zero-padded), repeat upsampling and an
out-combiner, and the output downsample. Every chunk sees a valid left context of the window's 45
rows at the first stack's rate (ceil(45 / f) at factor f); masked keys get -1000; the scores are
not scaled. The matrices are rounded as each pack stores them.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import write_float_wav, write_safetensors  # noqa: E402

DIMS, LAYERS, FACTORS, LEFT = [32, 48], [1, 1], [1, 2], [48, 24]
HEADS, QDIM, VDIM, POS, NONLIN, FF, KERNEL = 2, 8, 4, 8, 24, 64, 5
J, V, BLANK, CHUNK = 128, 24, 0, 32
CONTEXTS = [[0, 0], [5, 9], [23, 1]]
FRAMES = 12
MAX_SYMBOLS = 8


def pieces():
    words = ["<blk>", "<unk>", "\u2581hi", "\u2581the", "re", "!", "\u4f60", "\u597d"]
    letters = "abcdefghijklmnopqrstuvwxyz"
    while len(words) < V:
        i = len(words)
        words.append(("\u2581" if i % 3 == 0 else "") + letters[i % 26] + letters[(i * 5) % 26])
    return words


def layer_tensors(rng, prefix, d):
    t = {}

    def w(name, *shape, scale=None):
        fan_in = shape[1] if len(shape) > 1 else shape[0]
        t[f"{prefix}.{name}"] = rng.standard_normal(shape).astype(np.float32) * (scale or 1 / math.sqrt(fan_in))

    for ff in ("feed_forward1", "feed_forward2", "feed_forward3"):
        w(f"{ff}.in_proj.weight", FF, d), w(f"{ff}.in_proj.bias", FF, scale=0.1)
        w(f"{ff}.out_proj.weight", d, FF), w(f"{ff}.out_proj.bias", d, scale=0.1)
    w("self_attn_weights.in_proj.weight", 2 * HEADS * QDIM + POS, d), w("self_attn_weights.in_proj.bias", 2 * HEADS * QDIM + POS, scale=0.1)
    w("self_attn_weights.linear_pos.weight", POS, POS)
    for sa in ("self_attn1", "self_attn2"):
        w(f"{sa}.in_proj.weight", HEADS * VDIM, d), w(f"{sa}.in_proj.bias", HEADS * VDIM, scale=0.1)
        w(f"{sa}.out_proj.weight", d, HEADS * VDIM), w(f"{sa}.out_proj.bias", d, scale=0.1)
    w("nonlin_attention.in_proj.weight", NONLIN, d), w("nonlin_attention.in_proj.bias", NONLIN, scale=0.1)
    w("nonlin_attention.out_proj.weight", d, NONLIN // 3), w("nonlin_attention.out_proj.bias", d, scale=0.1)
    for cm in ("conv_module1", "conv_module2"):
        w(f"{cm}.in_proj.weight", 2 * d, d), w(f"{cm}.in_proj.bias", 2 * d, scale=0.1)
        w(f"{cm}.depthwise_conv.causal_conv.weight", d, 1, KERNEL - KERNEL // 2, scale=0.3)
        w(f"{cm}.depthwise_conv.causal_conv.bias", d, scale=0.1)
        w(f"{cm}.depthwise_conv.chunkwise_conv.weight", d, 1, KERNEL, scale=0.3)
        w(f"{cm}.depthwise_conv.chunkwise_conv.bias", d, scale=0.1)
        t[f"{prefix}.{cm}.depthwise_conv.chunkwise_conv_scale"] = (1 + 0.1 * rng.standard_normal((2, d, KERNEL))).astype(np.float32)
        w(f"{cm}.out_proj.weight", d, d), w(f"{cm}.out_proj.bias", d, scale=0.1)
    w("norm.bias", d, scale=0.1)
    t[f"{prefix}.norm.log_scale"] = np.array([0.1], np.float32)
    t[f"{prefix}.bypass.bypass_scale"] = rng.uniform(0.3, 0.9, d).astype(np.float32)
    t[f"{prefix}.bypass_mid.bypass_scale"] = rng.uniform(0.3, 0.9, d).astype(np.float32)
    return t


def checkpoint(rng):
    t = {}
    embed = {"conv.0": (8, 1, 3, 3), "conv.4": (32, 8, 3, 3), "conv.7": (128, 32, 3, 3), "convnext.depthwise_conv": (128, 1, 7, 7),
             "convnext.pointwise_conv1": (384, 128, 1, 1), "convnext.pointwise_conv2": (128, 384, 1, 1)}
    for name, shape in embed.items():
        t[f"encoder_embed.{name}.weight"] = rng.standard_normal(shape).astype(np.float32) / math.sqrt(np.prod(shape[1:]))
        t[f"encoder_embed.{name}.bias"] = 0.1 * rng.standard_normal(shape[0]).astype(np.float32)
    t["encoder_embed.out.weight"] = rng.standard_normal((DIMS[0], 2432)).astype(np.float32) / math.sqrt(2432)
    t["encoder_embed.out.bias"] = 0.1 * rng.standard_normal(DIMS[0]).astype(np.float32)
    t["encoder_embed.out_norm.bias"] = 0.1 * rng.standard_normal(DIMS[0]).astype(np.float32)
    t["encoder_embed.out_norm.log_scale"] = np.array([0.2], np.float32)
    for s, d in enumerate(DIMS):
        if s > 0:
            t[f"encoder.encoders.{s}.downsample.bias"] = 0.1 * rng.standard_normal(FACTORS[s]).astype(np.float32)
            t[f"encoder.encoders.{s}.out_combiner.bypass_scale"] = rng.uniform(0.3, 0.9, d).astype(np.float32)
        for l in range(LAYERS[s]):
            prefix = f"encoder.encoders.{s}.layers.{l}" if s == 0 else f"encoder.encoders.{s}.encoder.layers.{l}"
            t.update(layer_tensors(rng, prefix, d))
    t["encoder.downsample_output.bias"] = 0.1 * rng.standard_normal(FACTORS[-1]).astype(np.float32)
    dmax = max(DIMS)
    t["decoder.embedding.weight"] = rng.standard_normal((V, J)).astype(np.float32)
    t["decoder.conv.weight"] = rng.standard_normal((J, J // 128, 2)).astype(np.float32) * 0.7
    t["joiner.encoder_proj.weight"] = rng.standard_normal((J, dmax)).astype(np.float32) / math.sqrt(dmax)
    t["joiner.encoder_proj.bias"] = 0.1 * rng.standard_normal(J).astype(np.float32)
    t["joiner.decoder_proj.weight"] = rng.standard_normal((J, J)).astype(np.float32) / math.sqrt(J)
    t["joiner.decoder_proj.bias"] = 0.1 * rng.standard_normal(J).astype(np.float32)
    t["joiner.output_linear.weight"] = 2 * rng.standard_normal((V, J)).astype(np.float32) / math.sqrt(J)
    bias = 0.1 * rng.standard_normal(V).astype(np.float32)
    bias[BLANK] += 3.0  # blanks common enough that frames end before the symbol cap
    t["joiner.output_linear.bias"] = bias
    return t


def q8_0(w):
    """Blocks of 32 along the row: scale max|x| / 127 stored as f16, values rounded to integers."""
    blocks = w.astype(np.float32).reshape(-1, 32)
    d = np.abs(blocks).max(axis=1, keepdims=True) / 127
    inv = np.where(d != 0, 1 / np.where(d != 0, d, 1), 0).astype(np.float32)
    q = np.round(blocks * inv)  # halves away from zero as roundf does, up to ties that random values never hit
    return (q * d.astype(np.float16).astype(np.float32)).reshape(w.shape)


def stored(name, w, storage):
    """The values the pack holds for a joiner matrix under each import."""
    if storage == "q8_0" and w.shape[-1] % 32 == 0:
        return q8_0(w)
    return w.astype(np.float16).astype(np.float32)


CHUNKS = 3
GAP = 2


def kept_f32(name, shape):
    return (name.endswith(".bias") or "norm" in name or "_scale" in name or "bypass" in name or name == "decoder.embedding.weight"
            or len(shape) != 2)


def rounded(t, storage):
    return {n: (w if kept_f32(n, w.shape) else stored(n, w, storage)) for n, w in t.items()}


def swoosh(x, offset, constant):
    return torch.nn.functional.softplus(x - offset) - 0.08 * x - constant


def swoosh_l(x):
    return swoosh(x, 4.0, 0.035)


def swoosh_r(x):
    return swoosh(x, 1.0, 0.3132616877555847)


def bias_norm(x, bias, log_scale):
    return x / torch.sqrt(torch.mean((x - bias) ** 2, dim=-1, keepdim=True)) * torch.exp(log_scale[0])


def position_table(left, t, d):
    x = torch.arange(-(left + t - 1), t, dtype=torch.float64)
    s = math.sqrt(d)
    c = torch.sign(x) * s * (torch.log(torch.abs(x) + s) - math.log(s))
    theta = torch.atan(c / (d / (2 * math.pi)))
    k = torch.arange(1, d // 2 + 1, dtype=torch.float64)
    table = torch.stack([torch.cos(theta[:, None] * k), torch.sin(theta[:, None] * k)], dim=-1).reshape(len(x), d)
    table[:, -1] = 1.0
    return table  # [R, D]


class Encoder:
    """The streaming encoder of one pack's weights; caches per layer, the embed cache per stream."""

    def __init__(self, w):
        self.w = {n: torch.from_numpy(np.asarray(v, np.float64)) for n, v in w.items()}
        self.caches = {}
        self.embed_cache = torch.zeros(1, 128, 3, 19, dtype=torch.float64)

    def linear(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].T
        return y + self.w[name + ".bias"] if bias else y

    def embed(self, window):
        w = self.w
        conv = lambda x, n, **k: torch.nn.functional.conv2d(x, w[f"encoder_embed.{n}.weight"], w[f"encoder_embed.{n}.bias"], **k)  # noqa: E731
        x = swoosh_r(conv(window[None, None], "conv.0", padding=(0, 1)))
        x = swoosh_r(conv(x, "conv.4", stride=2))
        x = swoosh_r(conv(x, "conv.7", stride=(1, 2)))  # [1, C, F, W]
        f = x.shape[2]
        bypass = x[:, :, : f - 3]
        xc = torch.cat([self.embed_cache, x], dim=2)
        self.embed_cache = xc[:, :, f - 3: f]
        d = conv(xc, "convnext.depthwise_conv", padding=(0, 3), groups=128)
        p = conv(swoosh_l(conv(d, "convnext.pointwise_conv1")), "convnext.pointwise_conv2")
        z = (bypass + p)[0].permute(1, 0, 2).reshape(f - 3, -1)  # [E, C * W], channel-major
        return bias_norm(self.linear(z, "encoder_embed.out"), w["encoder_embed.out_norm.bias"], w["encoder_embed.out_norm.log_scale"])

    def layer(self, g, p, x0, left, valid):
        w, t = self.w, x0.shape[0]
        c = self.caches.setdefault(g, {})
        for name, shape in (("key", (left, HEADS * QDIM)), ("nonlin", (left, NONLIN // 3)), ("val1", (left, HEADS * VDIM)),
                            ("val2", (left, HEADS * VDIM)), ("conv1", (KERNEL // 2, x0.shape[1])), ("conv2", (KERNEL // 2, x0.shape[1]))):
            c.setdefault(name, torch.zeros(shape, dtype=torch.float64))
        new = {}
        ff = lambda x, m: self.linear(swoosh_l(self.linear(x, f"{p}.{m}.in_proj")), f"{p}.{m}.out_proj")  # noqa: E731

        # Attention weights from the layer input.
        proj = self.linear(x0, f"{p}.self_attn_weights.in_proj")
        hq = HEADS * QDIM
        q, k, pq = proj[:, :hq], proj[:, hq: 2 * hq], proj[:, 2 * hq:]
        keys = torch.cat([c["key"], k])
        new["key"] = keys[t:]
        kk = keys.shape[0]
        pe = position_table(left, t, POS) @ w[f"{p}.self_attn_weights.linear_pos.weight"].T  # [R, P]
        qh = q.reshape(t, HEADS, QDIM).transpose(0, 1)
        kh = keys.reshape(kk, HEADS, QDIM).transpose(0, 1)
        ph = pq.reshape(t, HEADS, -1).transpose(0, 1)
        peh = pe.reshape(pe.shape[0], HEADS, -1).transpose(0, 1)
        raw = ph @ peh.transpose(1, 2)  # [H, T, R]
        i, j = torch.arange(t)[:, None], torch.arange(kk)[None]
        scores = qh @ kh.transpose(1, 2) + raw[:, i, t - 1 - i + j]
        mask = torch.zeros(kk, dtype=torch.float64)
        mask[: left - valid] = -1000.0
        a = torch.softmax(scores + mask, dim=-1)  # [H, T, K]

        def attend(x, name, cache, heads):
            v = self.linear(x, f"{p}.{name}.in_proj")
            values = torch.cat([c[cache], v])
            new[cache] = values[t:]
            vh = values.reshape(kk, heads, -1).transpose(0, 1)
            return self.linear((a[:heads] @ vh).transpose(0, 1).reshape(t, -1), f"{p}.{name}.out_proj")

        def nonlin(x):
            s, v, y = self.linear(x, f"{p}.nonlin_attention.in_proj").chunk(3, dim=1)
            v = v * torch.tanh(s)
            values = torch.cat([c["nonlin"], v])
            new["nonlin"] = values[t:]
            return self.linear((a[0] @ values) * y, f"{p}.nonlin_attention.out_proj")

        def conv_module(x, name, cache):
            m = f"{p}.{name}"
            u = self.linear(x, f"{m}.in_proj")
            half = u.shape[1] // 2
            gl = u[:, :half] * torch.sigmoid(u[:, half:])
            xc = torch.cat([c[cache], gl])
            new[cache] = xc[t:]
            conv = lambda z, n, pad: torch.nn.functional.conv1d(z.T[None], w[f"{m}.depthwise_conv.{n}.weight"],  # noqa: E731
                                                                w[f"{m}.depthwise_conv.{n}.bias"], padding=pad, groups=half)[0].T
            scale = w[f"{m}.depthwise_conv.chunkwise_conv_scale"]  # [2, C, W]
            kw = scale.shape[2]
            left_edge, right_edge = scale[0], scale[1]
            if t < kw:
                left_edge, right_edge = left_edge[:, :t], right_edge[:, kw - t:]
            else:
                zeros = torch.zeros(half, t - kw, dtype=torch.float64)
                left_edge, right_edge = torch.cat([left_edge, zeros], 1), torch.cat([zeros, right_edge], 1)
            y = conv(xc, "causal_conv", 0) + conv(gl, "chunkwise_conv", kw // 2) * (1 + left_edge + right_edge).T
            return self.linear(swoosh_r(y), f"{m}.out_proj")

        x1 = x0 + ff(x0, "feed_forward1")
        x2 = x1 + nonlin(x1)
        x3 = x2 + attend(x2, "self_attn1", "val1", HEADS)
        x4 = x3 + conv_module(x3, "conv_module1", "conv1")
        x5 = x4 + ff(x4, "feed_forward2")
        x6 = x0 + (x5 - x0) * w[f"{p}.bypass_mid.bypass_scale"]
        x7 = x6 + attend(x6, "self_attn2", "val2", HEADS)
        x8 = x7 + conv_module(x7, "conv_module2", "conv2")
        x9 = x8 + ff(x8, "feed_forward3")
        x10 = bias_norm(x9, w[f"{p}.norm.bias"], w[f"{p}.norm.log_scale"])
        self.caches[g] = new
        return x0 + (x10 - x0) * w[f"{p}.bypass.bypass_scale"], new

    @staticmethod
    def downsample(x, width, bias):
        t, c = x.shape
        x = torch.cat([x, torch.zeros(t, width - c, dtype=x.dtype)], 1) if c < width else x[:, :width]
        f = len(bias)
        padded = f * -(-t // f)
        x = torch.cat([x, torch.zeros(padded - t, width, dtype=x.dtype)])
        weights = torch.softmax(bias, 0)
        return x, (x.reshape(padded // f, f, width) * weights[None, :, None]).sum(1)

    def chunk(self, window, record):
        x = self.embed(window)
        record("embed", x)
        valid0, g = window.shape[0], 0
        for s, d in enumerate(DIMS):
            f = FACTORS[s]
            if s > 0:
                bypass, x = self.downsample(x, d, self.w[f"encoder.encoders.{s}.downsample.bias"])
            for l in range(LAYERS[s]):
                p = f"encoder.encoders.{s}.layers.{l}" if s == 0 else f"encoder.encoders.{s}.encoder.layers.{l}"
                x, caches = self.layer(g, p, x, LEFT[s], -(-valid0 // f))
                record(f"layer{g}", x)
                for name, value in caches.items():
                    record(f"layer{g}.{name}", value.T if name.startswith("conv") else value)
                g += 1
            if s > 0:
                up = x.repeat_interleave(f, dim=0)
                x = bypass + (up - bypass) * self.w[f"encoder.encoders.{s}.out_combiner.bypass_scale"]
        _, out = self.downsample(x, max(DIMS), self.w["encoder.downsample_output.bias"])
        record("out", out)


def encoder_references(t, storage, features):
    enc = Encoder(rounded(t, storage))
    records = []
    for c in range(CHUNKS):
        window = torch.from_numpy(features[c * CHUNK: c * CHUNK + CHUNK + 13].astype(np.float64))
        enc.chunk(window, lambda name, v: records.append((f"enc.{storage}.{c}.{name}", list(reversed(v.shape)), v.numpy())))
    return records


def utterance_reference(t, storage, samples, prefix="utt", resume=0):
    """The whole-utterance road: 0.8 s of zeros appended, the log-mel rows, every chunk window (the
    last real row repeated), the encoder, and greedy search carried across chunks; from chunk
    `resume` on, with the encoder and the search fresh there and the token frames counting the
    chunks before it."""
    rows = fbank(np.concatenate([samples, np.zeros(12800, np.float32)]))
    enc, head = Encoder(rounded(t, storage)), Head(t, storage)
    cursor, first, offset = resume * CHUNK, True, None
    while cursor < len(rows):
        remaining = len(rows) - cursor
        if remaining <= 13 and not first:
            break
        real = min(CHUNK + 13, remaining)
        idx = [cursor + i if i < real else cursor + real - 1 for i in range(CHUNK + 13)]
        out = []
        enc.chunk(torch.from_numpy(rows[idx]), lambda name, v: out.append(v) if name == "out" else None)
        offset = resume * out[0].shape[0] if offset is None else offset
        head.search(out[0], offset)
        offset += out[0].shape[0]
        cursor += min(CHUNK, remaining)
        first = False
    return [(f"{prefix}.{storage}.{key}", [len(v)], v) for key, v in
            (("tokens", head.tokens), ("frames", head.frames), ("selections", head.selections), ("margins", head.margins),
             ("scales", head.scales))]


class Head:
    """The stateless decoder and joiner, float64, with the joiner matrices rounded as the pack stores them."""

    def __init__(self, t, storage):
        f64 = lambda a: torch.from_numpy(np.asarray(a, np.float64))  # noqa: E731
        self.emb, self.conv = f64(t["decoder.embedding.weight"]), f64(t["decoder.conv.weight"])
        self.w = {n: f64(stored(n, t[f"joiner.{n}.weight"], storage)) for n in ("encoder_proj", "decoder_proj", "output_linear")}
        self.b = {n: f64(t[f"joiner.{n}.bias"]) for n in ("encoder_proj", "decoder_proj", "output_linear")}
        self.context, self.tokens, self.frames, self.selections, self.margins, self.scales = [BLANK, BLANK], [], [], [], [], []

    def decoder(self, context):
        x = self.emb[torch.tensor(context)].T.unsqueeze(0)
        return torch.relu(torch.nn.functional.conv1d(x, self.conv, groups=128)).reshape(J)

    def joiner(self, frame, dec_out):
        w, b = self.w, self.b
        hidden = torch.tanh(w["encoder_proj"] @ frame + b["encoder_proj"] + w["decoder_proj"] @ dec_out + b["decoder_proj"])
        return w["output_linear"] @ hidden + b["output_linear"]

    def search(self, frames, offset):
        for f in range(frames.shape[0]):
            for _ in range(MAX_SYMBOLS):
                logits = self.joiner(frames[f], self.decoder(self.context))
                top = torch.topk(logits, 2).values
                token = int(torch.argmax(logits))
                self.selections.append(token), self.margins.append(float(top[0] - top[1])), self.scales.append(float(logits.abs().max()))
                if token == BLANK:
                    break
                self.tokens.append(token), self.frames.append(offset + f)
                self.context = self.context[1:] + [token]


def references(t, storage, frames):
    f64 = lambda a: torch.from_numpy(np.asarray(a, np.float64))  # noqa: E731
    emb, conv = f64(t["decoder.embedding.weight"]), f64(t["decoder.conv.weight"])
    enc_w = f64(stored("e", t["joiner.encoder_proj.weight"], storage))
    dec_w = f64(stored("d", t["joiner.decoder_proj.weight"], storage))
    out_w = f64(stored("o", t["joiner.output_linear.weight"], storage))
    enc_b, dec_b, out_b = (f64(t[f"joiner.{n}.bias"]) for n in ("encoder_proj", "decoder_proj", "output_linear"))

    def decoder(context):
        x = emb[torch.tensor(context)].T.unsqueeze(0)  # [1, J, 2]
        return torch.relu(torch.nn.functional.conv1d(x, conv, groups=128)).reshape(J)

    def joiner(frame, dec_out):
        return torch.tanh(enc_w @ frame + enc_b + dec_w @ dec_out + dec_b) @ out_w.T + out_b

    records = [(f"decoder.{storage}.{i}", [J], decoder(c).numpy()) for i, c in enumerate(CONTEXTS)]
    frames64 = f64(frames)
    records.append((f"logits.{storage}", [V], joiner(frames64[0], decoder([BLANK, BLANK])).numpy()))
    context, tokens, token_frames, selections, margins = [BLANK, BLANK], [], [], [], []
    for f in range(FRAMES):
        for _ in range(MAX_SYMBOLS):
            logits = joiner(frames64[f], decoder(context))
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            token = int(torch.argmax(logits))
            selections.append(token)
            if token == BLANK:
                break
            tokens.append(token), token_frames.append(f)
            context = context[1:] + [token]
    records += [(f"tokens.{storage}", [len(tokens)], tokens), (f"token_frames.{storage}", [len(tokens)], token_frames),
                (f"selections.{storage}", [len(selections)], selections), (f"margins.{storage}", [len(margins)], margins)]
    return records


def fbank(samples):
    """Kaldi-centred frames (mirrored edges), Povey window, |rfft 512|^2, HTK triangles 20-7600 Hz, ln floored at 2^-23."""
    n = len(samples)
    x = samples.astype(np.float64)
    win = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)) ** 0.85
    mel = lambda f: 1127 * np.log(1 + f / 700)  # noqa: E731
    points = mel(20) + np.arange(82) * (mel(7600) - mel(20)) / 81
    hz = 700 * (np.exp(points / 1127) - 1)
    g = np.arange(257) * 16000 / 512
    filters = np.maximum(0, np.minimum((g[None] - hz[:80, None]) / (hz[1:81, None] - hz[:80, None]),
                                       (hz[2:82, None] - g[None]) / (hz[2:82, None] - hz[1:81, None])))
    rows = []
    for i in range((n + 80) // 160):
        idx = np.arange(160 * i - 120, 160 * i - 120 + 400)
        period = 2 * (n - 1)
        r = np.mod(idx, period)
        idx = np.where(r <= n - 1, r, period - r)
        frame = np.zeros(512)
        frame[:400] = x[idx] * win
        power = np.abs(np.fft.rfft(frame)) ** 2
        rows.append(np.log(np.maximum(filters @ power, 2.0 ** -23)))
    return np.array(rows)


def spoken(text, rng, at_least):
    """espeak-ng's voice of `text`, linearly resampled from 22050 Hz to 16 kHz with a little noise
    (its silences are digital zeros), on the PCM16 grid, at least `at_least` samples long."""
    raw = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "130", "--stdout", text], check=True, capture_output=True).stdout
    at = raw.index(b"data") + 8
    x = np.frombuffer(raw[at:at + (len(raw) - at) // 2 * 2], dtype="<i2").astype(np.float64)
    t = np.arange(int(len(x) * 16000 / 22050)) * 22050 / 16000
    y = np.interp(t, np.arange(len(x)), x)
    y = np.concatenate([y, np.zeros(max(0, at_least - len(y)))]) + 30.0 * rng.standard_normal(max(at_least, len(y)))
    return (np.clip(np.round(y), -32768, 32767) / 32768).astype(np.float32)


def text_of(tokens):
    """Pieces joined, word marks as spaces, none before a closing mark or after an opening one."""
    text = ""
    for piece in (pieces()[int(t)] for t in tokens):
        if piece.startswith("<") and piece.endswith(">"):
            continue
        text += piece.replace("\u2581", " ")
    for mark in "!),.:;?]}":
        while " " + mark in text:
            text = text.replace(" " + mark, mark)
    for mark in "([{":
        while mark + " " in text:
            text = text.replace(mark + " ", mark)
    return text.strip()


def main(folder):
    torch.set_num_threads(1)
    rng = np.random.default_rng(24)
    os.makedirs(folder, exist_ok=True)
    config = {"num_encoder_layers": LAYERS, "encoder_dims": DIMS, "query_head_dims": [QDIM] * 2, "value_head_dims": [VDIM] * 2,
              "num_heads": [HEADS] * 2, "cnn_module_kernels": [KERNEL] * 2, "left_context_len": LEFT, "downsampling_factors": FACTORS,
              "feature_dim": 80, "decode_chunk_len": CHUNK, "joiner_dim": J, "decoder_context_size": 2, "vocab_size": V, "blank_id": BLANK}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.writelines(f"{p} {i}\n" for i, p in enumerate(pieces()))
    t = checkpoint(rng)
    write_safetensors(os.path.join(folder, "model.safetensors"), t)
    frames = rng.standard_normal((FRAMES, max(DIMS))).astype(np.float32)
    records = [("frames", [max(DIMS), FRAMES], frames)]
    for storage in ("f32", "q8_0"):
        records += references(t, storage, frames)
    clip = (0.3 * np.sin(2 * np.pi * 440 * np.arange(4800) / 16000) + 0.05 * rng.standard_normal(4800)).astype(np.float32)
    rows = fbank(clip)
    records += [("fbank.samples", [len(clip)], clip), ("fbank.rows", [80, len(rows)], rows)]
    speech = spoken("hello there", rng, 19200)
    features = fbank(speech).astype(np.float32)
    records.append(("enc.features", [80, len(features)], features))
    for storage in ("f16", "q8_0"):
        records += encoder_references(t, storage, features)
        records += utterance_reference(t, storage, speech)
    records += utterance_reference(t, "f16", np.concatenate([speech, speech]), "gap", GAP)
    records.append(("utt.samples", [len(speech)], speech))
    write_float_wav(os.path.join(folder, "clip.wav"), speech)
    tokens = next(v for name, _, v in records if name == "utt.f16.tokens")
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"clip.wav": text_of(tokens)}, f)
    vnng.write(os.path.join(folder, "reference.bin"), records)


if __name__ == "__main__":
    main(sys.argv[1])
