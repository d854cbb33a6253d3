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

and "frames" [48, 12] (random encoder output rows), "fbank.samples" (a 0.3 s clip) with
"fbank.rows" [80, frames] (the 80-bin log-mel rows of the whole clip).
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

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
    vnng.write(os.path.join(folder, "reference.bin"), records)


if __name__ == "__main__":
    main(sys.argv[1])
