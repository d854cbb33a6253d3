#!/usr/bin/python3
"""Writes small Whisper checkpoint folders (config.json, tokenizer files, model.safetensors)
into the folder named on the command line, one sub-folder per variant (every variant, or the
ones named after the folder). The weights are random;
d_model 256 lets the decoder's linear weights reach the K-block quantisations."""
import json
import os
import struct
import sys
from dataclasses import dataclass

import numpy as np

SPECIALS = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>", "<|notimestamps|>"]
SHARED = None  # the base weights, linked rather than copied
LETTERS = ["a", "b", "c", "ab", "\u0120", "\u0120a"]
TOKENS = LETTERS + SPECIALS
VOCAB = len(TOKENS)


@dataclass(frozen=True)
class Shape:
    d: int = 256
    ffn: int = 512
    mels: int = 8
    src: int = 4
    tgt: int = 4
    heads: int = 4
    vocab: int = VOCAB
    encoder_layers: int = 1
    decoder_layers: int = 1


BASE = Shape()
PEAKED = Shape(decoder_layers=2)


def safetensors_bytes(tensors):
    """tensors: list of (name, dtype, shape, raw bytes)."""
    header, data = {}, b""
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def encode(values, dtype):
    values = np.ascontiguousarray(values, dtype=np.float32)
    if dtype == "F32":
        return values.tobytes()
    if dtype == "F16":
        return values.astype(np.float16).tobytes()
    bits = values.view(np.uint32)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16).tobytes()  # BF16, nearest even


def linear_names(s=BASE):
    D, FFN = s.d, s.ffn
    names = []
    for i in range(s.encoder_layers):
        p = f"model.encoder.layers.{i}."
        names += [(p + f"self_attn.{n}_proj.weight", (D, D)) for n in ("q", "k", "v", "out")]
        names += [(p + "fc1.weight", (FFN, D)), (p + "fc2.weight", (D, FFN))]
    for i in range(s.decoder_layers):
        p = f"model.decoder.layers.{i}."
        names += [(p + f"{a}.{n}_proj.weight", (D, D)) for a in ("self_attn", "encoder_attn") for n in ("q", "k", "v", "out")]
        names += [(p + "fc1.weight", (FFN, D)), (p + "fc2.weight", (D, FFN))]
    return names


def other_names(s=BASE):
    D, FFN = s.d, s.ffn
    names = [("model.encoder.conv1.weight", (D, s.mels, 3)), ("model.encoder.conv2.weight", (D, D, 3)),
             ("model.encoder.conv1.bias", (D,)), ("model.encoder.conv2.bias", (D,)),
             ("model.encoder.embed_positions.weight", (s.src, D)), ("model.encoder.layer_norm.weight", (D,)),
             ("model.encoder.layer_norm.bias", (D,)), ("model.decoder.embed_tokens.weight", (s.vocab, D)),
             ("model.decoder.embed_positions.weight", (s.tgt, D)), ("model.decoder.layer_norm.weight", (D,)),
             ("model.decoder.layer_norm.bias", (D,))]
    for i in range(s.encoder_layers):
        p = f"model.encoder.layers.{i}."
        names += [(p + n, (D,)) for n in ("self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.q_proj.bias",
                                          "self_attn.v_proj.bias", "self_attn.out_proj.bias", "final_layer_norm.weight",
                                          "final_layer_norm.bias", "fc2.bias")]
        names += [(p + "fc1.bias", (FFN,))]
    for i in range(s.decoder_layers):
        p = f"model.decoder.layers.{i}."
        names += [(p + n, (D,)) for n in ("self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.q_proj.bias",
                                          "self_attn.v_proj.bias", "self_attn.out_proj.bias", "encoder_attn_layer_norm.weight",
                                          "encoder_attn_layer_norm.bias", "encoder_attn.q_proj.bias", "encoder_attn.v_proj.bias",
                                          "encoder_attn.out_proj.bias", "final_layer_norm.weight", "final_layer_norm.bias", "fc2.bias")]
        names += [(p + "fc1.bias", (FFN,))]
    return names


def random_tensors(shape=BASE, seed=7, extra=(), drop=()):
    """Seeded random f32 values, name -> array, in the checkpoint's order."""
    rng = np.random.default_rng(seed)
    return {name: (rng.standard_normal(dims) * 0.05).astype(np.float32)
            for name, dims in linear_names(shape) + other_names(shape) + list(extra) if name not in drop}


def q8_0_rounded(values):
    """The values q8_0 stores, per 32 along a row (the absolute largest as 127 steps of an f16
    scale); importing them q8_0 gives them back, so the reference computes the pack's own weights."""
    blocks = values.reshape(-1, 32)
    scale = np.abs(blocks).max(axis=1, keepdims=True) / 127
    steps = np.round(np.divide(blocks, scale, out=np.zeros_like(blocks), where=scale > 0))
    return (steps * scale.astype(np.float16).astype(np.float32)).reshape(values.shape)


def peaked_q8_0_weights():
    """Two decoder layers whose cross-attention queries and keys are scaled up, so each head's
    attention falls on few frames, every linear weight already a q8_0 value."""
    W = random_tensors(PEAKED)
    for i in range(PEAKED.decoder_layers):
        for n in ("q", "k"):
            W[f"model.decoder.layers.{i}.encoder_attn.{n}_proj.weight"] *= 30
    linear = dict(linear_names(PEAKED))
    return safetensors_bytes([(name, "F32", v.shape, encode(q8_0_rounded(v) if name in linear else v, "F32"))
                              for name, v in W.items()])


def weights(linear_dtype="F32", other_dtype="F32", extra=(), drop=(), overrides=None):
    overrides = overrides or {}
    linear = set(linear_names())
    out = []
    for name, values in random_tensors(extra=extra, drop=drop).items():
        dtype = overrides.get(name, linear_dtype if (name, values.shape) in linear else other_dtype)
        out.append((name, dtype, values.shape, encode(values, dtype)))
    return safetensors_bytes(out)


def silent_weights():
    """The base weights with a final decoder norm that gives every position the same hidden state,
    the end-of-text row, so that end of text (or else the lone space) wins every step."""
    W = random_tensors()
    embed = W["model.decoder.embed_tokens.weight"]
    eot, space = TOKENS.index("<|endoftext|>"), TOKENS.index("\u0120")
    W["model.decoder.layer_norm.weight"][:] = 0
    W["model.decoder.layer_norm.bias"][:] = embed[eot]
    embed[space] = 3 * embed[eot]
    embed[eot] *= 4
    return safetensors_bytes([(name, "F32", v.shape, encode(v, "F32")) for name, v in W.items()])


def config(shape=BASE, **changes):
    c = {"model_type": "whisper", "vocab_size": shape.vocab, "d_model": shape.d, "encoder_layers": shape.encoder_layers,
         "decoder_layers": shape.decoder_layers, "encoder_attention_heads": shape.heads,
         "decoder_attention_heads": shape.heads, "max_source_positions": shape.src, "max_target_positions": shape.tgt,
         "num_mel_bins": shape.mels, "forced_decoder_ids": [[1, 2]], "architectures": ["x"]}
    for key, value in changes.items():
        if value is Ellipsis:
            c.pop(key, None)
        else:
            c[key] = value
    return json.dumps(c).encode()


def write_folder(root, name, files):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    for file, content in files.items():
        content = content() if callable(content) else content  # weights are made only when written
        if content is SHARED and name != "base":
            os.symlink(os.path.join("..", "base", file), os.path.join(folder, file))
            continue
        with open(os.path.join(folder, file), "wb") as f:
            f.write(content)


def main():
    root = sys.argv[1]
    vocab = json.dumps({t: i for i, t in enumerate(TOKENS)}).encode()
    merges = b"#version: 0.2\r\na b\r\n\xc4\xa0 a\r\n\r\n"
    slow = {"vocab.json": vocab, "merges.txt": merges}
    global SHARED
    base = SHARED = weights()
    variants = {
        "base": dict(slow, **{"config.json": config(), "model.safetensors": base}),
        "tokenizer_json": {"config.json": config(), "model.safetensors": base, "tokenizer.json": json.dumps(
            {"model": {"vocab": {t: i for i, t in enumerate(LETTERS)}, "merges": ["a b", ["\u0120", "a"]]},
             "added_tokens": [{"id": len(LETTERS) + i, "content": t, "special": True} for i, t in enumerate(SPECIALS)]}).encode()},
        "f16": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights("F16", "F16")}),
        "bf16": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights("BF16")}),
        "bf16_bias": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights(
            overrides={"model.encoder.conv1.bias": "BF16"})}),
        "extra": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights(extra=[("model.extra.weight", (3,))])}),
        "missing": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights(drop=("model.decoder.layers.0.fc2.bias",))}),
        "untied": dict(slow, **{"config.json": config(), "model.safetensors": lambda: weights(
            extra=[("model.decoder.output_projection.weight", (VOCAB, BASE.d))])}),
        "forced_null": dict(slow, **{"config.json": config(forced_decoder_ids=None), "model.safetensors": base}),
        "bom": dict(slow, **{"config.json": b"\xef\xbb\xbf" + config(), "model.safetensors": base}),
        "whisper_v3": dict(slow, **{"config.json": config(model_type="whisper_v3"), "model.safetensors": base}),
        "five_heads": dict(slow, **{"config.json": config(encoder_attention_heads=5, decoder_attention_heads=...),
                                    "model.safetensors": base}),
        "forced_three": dict(slow, **{"config.json": config(forced_decoder_ids=[[1, 2, 3]]), "model.safetensors": base}),
        "vocab_mismatch": dict(slow, **{"config.json": config(vocab_size=VOCAB + 1), "model.safetensors": base}),
        "silent": dict(slow, **{"config.json": config(), "model.safetensors": silent_weights}),
        "no_mels_no_heads": dict(slow, **{"config.json": config(num_mel_bins=..., decoder_attention_heads=...),
                                          "model.safetensors": base}),
        "no_heads": dict(slow, **{"config.json": config(decoder_attention_heads=...), "model.safetensors": base}),
        "peaked_q8_0": dict(slow, **{"config.json": config(PEAKED), "model.safetensors": peaked_q8_0_weights}),
    }
    wanted = sys.argv[2:] or variants
    for name in wanted:
        write_folder(root, name, variants[name])


if __name__ == "__main__":
    main()
