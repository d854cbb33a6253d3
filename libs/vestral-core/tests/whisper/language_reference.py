#!/usr/bin/python3
"""A seeded random multilingual Whisper checkpoint with the 51,866-token vocabulary (100 language
tokens, the last one <|yue|>), a seeded random encoder output, and an independent NumPy recompute
of the decoder's logits after the start-of-transcript token alone, which language detection reads.

The token embedding row of <|yue|> is moved along the final hidden state so that yue wins by a
clear margin: yue exists only in this vocabulary layout, so a language table or an id rule that
stops at 99 languages picks another one.

usage: language_reference.py TOKENIZER_DIR OUT_DIR
TOKENIZER_DIR: vocab.json, added_tokens.json and merges.txt of a 51,865-token multilingual vocabulary
OUT_DIR receives: checkpoint/ (config.json, tokenizer files, model.safetensors),
                  encoder.bin (frames x d f32, frame-major), logits.bin (vocab f32),
                  language.txt (the code of the language token with the largest logit)
The recompute rounds to f16 where the runtime stores f16: linear weights and their inputs, the
token embedding, the self- and cross-attention keys and values; GELU is the tanh form.
"""
import json
import os
import sys

import numpy as np

from make_checkpoints import Shape, config, encode, random_tensors, safetensors_bytes

SHAPE = Shape(d=64, ffn=128, mels=8, src=8, tgt=8, heads=4, vocab=51866, encoder_layers=1, decoder_layers=2)
YUE_AFTER = "<|su|>"  # yue follows the 99 languages of the older layout; later ids move up by one
MARGIN = 0.05  # of the largest logit magnitude


def relabel(vocab):
    """The 51,865-token layout with <|yue|> inserted after <|su|>."""
    yue = vocab[YUE_AFTER] + 1
    out = {text: (i + 1 if i >= yue else i) for text, i in vocab.items()}
    out["<|yue|>"] = yue
    return out


def r(x):
    return x.astype(np.float16).astype(np.float32)


def linear(x, w, b=None):
    y = r(x) @ r(w).T
    return y if b is None else y + b


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def after_sot(W, encoded, sot):
    """Final hidden state (f16-rounded) after the one token `sot` at position 0."""
    d, heads = SHAPE.d, SHAPE.heads
    hd = d // heads
    p = "model.decoder."
    x = r(W[p + "embed_tokens.weight"][sot]) + W[p + "embed_positions.weight"][0]
    for i in range(SHAPE.decoder_layers):
        L = f"{p}layers.{i}."
        # One token attends to itself alone: the attention output is its value.
        a = layer_norm(x, W[L + "self_attn_layer_norm.weight"], W[L + "self_attn_layer_norm.bias"])
        v = r(linear(a, W[L + "self_attn.v_proj.weight"], W[L + "self_attn.v_proj.bias"]))
        x = x + linear(v, W[L + "self_attn.out_proj.weight"], W[L + "self_attn.out_proj.bias"])
        a = layer_norm(x, W[L + "encoder_attn_layer_norm.weight"], W[L + "encoder_attn_layer_norm.bias"])
        q = linear(a, W[L + "encoder_attn.q_proj.weight"], W[L + "encoder_attn.q_proj.bias"]).reshape(heads, hd)
        k = r(linear(encoded, W[L + "encoder_attn.k_proj.weight"])).reshape(-1, heads, hd).transpose(1, 0, 2)
        val = r(linear(encoded, W[L + "encoder_attn.v_proj.weight"], W[L + "encoder_attn.v_proj.bias"]))
        val = val.reshape(-1, heads, hd).transpose(1, 0, 2)
        weights = softmax(np.einsum("hd,htd->ht", q, k) / np.sqrt(hd))
        context = np.einsum("ht,htd->hd", weights, val).reshape(d)
        x = x + linear(context, W[L + "encoder_attn.out_proj.weight"], W[L + "encoder_attn.out_proj.bias"])
        a = layer_norm(x, W[L + "final_layer_norm.weight"], W[L + "final_layer_norm.bias"])
        x = x + linear(gelu(linear(a, W[L + "fc1.weight"], W[L + "fc1.bias"])), W[L + "fc2.weight"], W[L + "fc2.bias"])
    return r(layer_norm(x, W[p + "layer_norm.weight"], W[p + "layer_norm.bias"]))


def main():
    source, out = sys.argv[1:3]
    vocab = relabel(json.load(open(os.path.join(source, "vocab.json"), encoding="utf-8")))
    added = relabel(json.load(open(os.path.join(source, "added_tokens.json"), encoding="utf-8")))
    assert len(vocab) == SHAPE.vocab and max(vocab.values()) == SHAPE.vocab - 1
    languages = [i for i in added.values() if vocab["<|startoftranscript|>"] < i <= vocab["<|yue|>"]]
    assert len(languages) == 100

    W = random_tensors(SHAPE, seed=21)
    encoded = np.random.default_rng(22).standard_normal((SHAPE.src, SHAPE.d)).astype(np.float32)
    sot = vocab["<|startoftranscript|>"]
    embed = W["model.decoder.embed_tokens.weight"]
    y = after_sot(W, encoded, sot)  # the yue row is never read on the way there
    logits = r(embed) @ y
    yue = vocab["<|yue|>"]
    target = max(logits[i] for i in languages if i != yue) + MARGIN * np.abs(logits).max()
    embed[yue] += (target - logits[yue]) * y / (y @ y)
    logits = r(embed) @ y

    folder = os.path.join(out, "checkpoint")
    os.makedirs(folder, exist_ok=True)
    forced = [[1, vocab["<|en|>"]], [2, vocab["<|transcribe|>"]], [3, vocab["<|notimestamps|>"]]]
    files = {
        "config.json": config(SHAPE, forced_decoder_ids=forced),
        "vocab.json": json.dumps(vocab, ensure_ascii=False).encode(),
        "added_tokens.json": json.dumps(added, ensure_ascii=False).encode(),
        "model.safetensors": safetensors_bytes([(n, "F32", v.shape, encode(v, "F32")) for n, v in W.items()]),
    }
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
    os.symlink(os.path.abspath(os.path.join(source, "merges.txt")), os.path.join(folder, "merges.txt"))
    encoded.tofile(os.path.join(out, "encoder.bin"))
    logits.astype(np.float32).tofile(os.path.join(out, "logits.bin"))
    top = max(languages, key=lambda i: logits[i])
    with open(os.path.join(out, "language.txt"), "w") as f:
        f.write(next(t for t, i in vocab.items() if i == top)[2:-2])


if __name__ == "__main__":
    main()
