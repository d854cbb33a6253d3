#!/usr/bin/python3
"""Reads an imported FunASR-Nano pack with its own GGUF reader and checks it against the folder it
came from: the 23 funasr.* values of funasr_nano_meta.json, the tokenizer (the vocabulary and the
added tokens at their ids, "<unused_N>" up to the vocabulary size, the merges), and every tensor's
name, ggml dims and type.

  check_pack.py PACK FOLDER      (an import without quantization)

Exits 0 when everything matches, else prints the differences and exits 1."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402

GROUPS = {
    "enc": ["n_layers", "tp_blocks", "d_model", "n_heads", "head_dim", "ffn_dim", "fsmn_kernel", "feature_dim"],
    "adp": ["n_layers", "n_heads", "encoder_dim", "llm_dim"],
    "llm": ["n_layers", "d_model", "n_heads", "n_kv_heads", "head_dim", "ffn_dim", "vocab_size", "max_positions",
            "chatml_im_start_token_id", "chatml_im_end_token_id", "endoftext_token_id"],
}


def expected_tokens(qwen3, n):
    vocab = json.load(open(os.path.join(qwen3, "vocab.json"), encoding="utf-8"))
    added = json.load(open(os.path.join(qwen3, "tokenizer_config.json"), encoding="utf-8")).get("added_tokens_decoder", {})
    by_id = {**{i: s for s, i in vocab.items()}, **{int(i): t["content"] for i, t in added.items()}}
    known = max(by_id) + 1
    return [by_id.get(i, "") for i in range(known)] + [f"<unused_{i}>" for i in range(known, n)]


def main():
    pack, folder = sys.argv[1], sys.argv[2]
    keys, tensors = read_gguf(pack)
    meta = json.load(open(os.path.join(folder, "funasr_nano_meta.json")))
    problems = [f"funasr.{g}.{k} is {keys.get(f'funasr.{g}.{k}')}, expected {meta[g][k]}"
                for g, names in GROUPS.items() for k in names if keys.get(f"funasr.{g}.{k}") != meta[g][k]]
    written = sorted(k for k in keys if k.startswith("funasr."))
    if len(written) != 23:
        problems.append(f"{len(written)} funasr.* keys: {written}")
    qwen3 = os.path.join(folder, "Qwen3-0.6B")
    tokens, want = keys.get("tokenizer.ggml.tokens", []), expected_tokens(qwen3, meta["llm"]["vocab_size"])
    if keys.get("tokenizer.ggml.model") != "gpt2" or len(tokens) != len(want):
        problems.append(f"tokenizer model {keys.get('tokenizer.ggml.model')} with {len(tokens)} tokens, expected gpt2 with {len(want)}")
    problems += [f"token {i} is {t!r}, expected {w!r}" for i, (t, w) in enumerate(zip(tokens, want)) if t != w][:3]
    with open(os.path.join(qwen3, "merges.txt"), encoding="utf-8") as f:
        merges = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#version")]
    if keys.get("tokenizer.ggml.merges") != merges:
        problems.append(f"merges {keys.get('tokenizer.ggml.merges')}, expected {merges}")
    expected = {}
    for name, shape in safetensors_shapes(os.path.join(folder, "model.safetensors")).items():
        dims = list(reversed(shape))
        vector = len(dims) != 2 or "norm" in name or name.endswith(".bias") or ".fsmn." in name
        expected[name] = (dims, F32 if vector else F16)
    finish(problems + tensor_problems(expected, tensors))


if __name__ == "__main__":
    main()
