#!/usr/bin/python3
"""Reads imported Dolphin packs with its own GGUF reader and checks each against the folder it came
from: the 24 dolphin.* values, the blank id and the model id (from the checkpoint's shapes and units.txt),
the token list, every tensor's name, dims and storage type under the pack's quantization, and the
values of the position tables the import synthesises.

  check_pack.py FOLDER SCHEME:MODE=PACK...      (SCHEME: cn_dialect or multilingual; MODE: none or q4_k)

FOLDER holds a SCHEME/ folder per scheme (model.safetensors, units.txt). Exits 0 when everything
matches, else prints the differences and exits 1."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, Q4_K, Q8_0, finish, read_gguf_with_offsets, safetensors_shapes, tensor_problems  # noqa: E402

ROWS = 5000  # the rows of a synthesised position table


def read_units(folder):
    tokens = {}
    with open(os.path.join(folder, "units.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line:
                token, index = line.rsplit(None, 1)
                tokens[int(index)] = token
    return [tokens[i] for i in range(len(tokens))]


def layer_count(shapes, prefix):
    return len({name[len(prefix):].split(".")[0] for name in shapes if name.startswith(prefix)})


def expected_keys(shapes, tokens, scheme):
    d = shapes["encoder.after_norm.weight"][0]
    heads, head_dim = shapes["encoder.encoders.0.attn.pos_bias_u"]
    values = {
        "encoder.n_layers": layer_count(shapes, "encoder.encoders."), "encoder.d_model": d, "encoder.n_heads": heads,
        "encoder.head_dim": head_dim, "encoder.ffn_dim": shapes["encoder.encoders.0.feed_forward.w_1.weight"][0],
        "encoder.cgmlp_units": shapes["encoder.encoders.0.cgmlp.channel_proj1.0.weight"][0],
        "encoder.cgmlp_kernel": shapes["encoder.encoders.0.cgmlp.csgu.conv.weight"][-1],
        "encoder.merge_kernel": shapes["encoder.encoders.0.depthwise_conv_fusion.weight"][-1], "encoder.feature_dim": 80,
        "encoder.max_ctx": ROWS, "decoder.n_layers": layer_count(shapes, "decoder.decoders."), "decoder.n_heads": d // head_dim,
        "decoder.ffn_dim": shapes["decoder.decoders.0.feed_forward.w_1.weight"][0], "decoder.max_ctx": ROWS, "vocab_size": len(tokens),
        "sos_token_id": tokens.index("<sos>"), "eos_token_id": tokens.index("<eos>"), "audio.sample_rate": 16000, "audio.n_fft": 512,
        "audio.frame_length_ms": 25, "audio.frame_shift_ms": 10, "audio.n_mels": 80, "tokenizer.model": "char", "language.scheme": scheme,
    }
    keys = {"dolphin." + k: v for k, v in values.items()}
    keys["ctc.blank_token_id"] = tokens.index("<blank>")
    keys["vestral.model.id"] = "tiny-dolphin"
    return keys


def storage(name, shape, mode):
    """(dims, type) of a checkpoint tensor in the pack: quantized matrices reversed, the rest as stored."""
    if mode != "none" and len(shape) == 2 and name.endswith(".weight") and shape[1] % 32 == 0:
        return [shape[1], shape[0]], Q8_0 if name.startswith("encoder.") or shape[1] % 256 else Q4_K
    return list(shape), F16 if len(shape) >= 2 else F32


def sinusoid(rows, d):
    angle = np.arange(rows, dtype=np.float64)[:, None] * np.exp(-(np.arange(0, d, 2) / d) * np.log(10000.0))[None, :]
    return np.stack([np.sin(angle), np.cos(angle)], axis=-1).reshape(rows, d).astype(np.float32)


def check(folder, scheme, mode, pack):
    keys, tensors, data = read_gguf_with_offsets(pack)
    shapes = safetensors_shapes(os.path.join(folder, scheme, "model.safetensors"))
    tokens = read_units(os.path.join(folder, scheme))
    want = expected_keys(shapes, tokens, scheme)
    present = {k: v for k, v in keys.items() if k.startswith(("dolphin.", "ctc.")) or k == "vestral.model.id"}
    problems = [f"{k} is {present.get(k)!r}, expected {want.get(k)!r}" for k in sorted(set(want) | set(present)) if want.get(k) != present.get(k)]
    if keys.get("tokenizer.ggml.tokens") != tokens:
        problems.append("tokenizer.ggml.tokens differs from units.txt")
    d = want["dolphin.encoder.d_model"]
    tables = ["decoder.embed.1.pe"] + (["encoder.embed.pos_enc.pe"] if scheme == "cn_dialect" else [])
    expected = {"dolphin.mel_filters": ([80, 257], F32), **{t: ([1, ROWS, d], F16) for t in tables}}
    for name, shape in shapes.items():
        if name.startswith(("encoder.", "decoder.", "ctc.", "context_module.")) and not name.startswith("context_module.context_decoder"):
            expected[name] = storage(name, shape, mode)
    problems += tensor_problems(expected, {name: (dims, kind) for name, (dims, kind, _) in tensors.items()})
    table = sinusoid(ROWS, d)
    for name in tables:
        if name in tensors:
            stored = np.frombuffer(data, dtype="<f2", count=ROWS * d, offset=tensors[name][2]).astype(np.float32).reshape(ROWS, d)
            if not np.allclose(stored, table, atol=1e-3, rtol=0):
                problems.append(f"{name}: values differ from the sinusoid table by up to {np.abs(stored - table).max()}")
    return [f"{scheme}:{mode}: {p}" for p in problems]


def main():
    folder, problems = sys.argv[1], []
    for arg in sys.argv[2:]:
        target, pack = arg.split("=", 1)
        scheme, mode = target.split(":")
        problems += check(folder, scheme, mode, pack)
    finish(problems)


if __name__ == "__main__":
    main()
