#!/usr/bin/python3
"""Reads an imported FireRed LLM pack with its own GGUF reader and checks it against the folder it
came from: the firered_llm.* values, the tokenizer (the Qwen2 vocabulary at its ids, the specials,
<speech>, the merges), and every language-model and adapter tensor's name, ggml dims and type.

  check_pack.py PACK FOLDER      (an import without quantization)

Exits 0 when everything matches, else prints the differences and exits 1."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402

LAYER = {"input_layernorm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
         "self_attn.o_proj": "attn_out", "post_attention_layernorm": "ffn_norm", "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up",
         "mlp.down_proj": "ffn_down"}
FIXED = {"model.embed_tokens.weight": "llm.tok_emb.weight", "model.norm.weight": "llm.out_norm.weight", "lm_head.weight": "llm.lm_head.weight"}
SPECIALS = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>", 151646: "<speech>"}


def pack_name(name):
    if name in FIXED:
        return FIXED[name]
    m = re.fullmatch(r"model\.layers\.(\d+)\.(.+)\.(weight|bias)", name)
    if m:
        return f"llm.blk.{int(m[1])}.{LAYER[m[2]]}.{m[3]}"
    m = re.fullmatch(r"encoder_projector\.(linear[12])\.(weight|bias)", name)
    return f"adapter.{m[1]}.{m[2]}" if m else None


def main():
    pack, folder = sys.argv[1], sys.argv[2]
    keys, tensors = read_gguf(pack)
    qwen2 = os.path.join(folder, "Qwen2-Instruct")
    config = json.load(open(os.path.join(qwen2, "config.json")))
    merged = safetensors_shapes(os.path.join(qwen2, "model.safetensors"))
    projector = {k: v for k, v in safetensors_shapes(os.path.join(folder, "model.safetensors")).items() if k.startswith("encoder_projector.")}
    rows = merged["model.embed_tokens.weight"][0]
    d, heads = config["hidden_size"], config["num_attention_heads"]
    want = {"n_layers": config["num_hidden_layers"], "d_model": d, "n_heads": heads, "n_kv_heads": config["num_key_value_heads"],
            "head_dim": d // heads, "ffn_dim": config["intermediate_size"], "vocab_size": rows,
            "max_positions": config["max_position_embeddings"], "chatml_im_start_token_id": 151644, "chatml_im_end_token_id": 151645,
            "endoftext_token_id": 151643, "speech_token_id": 151646}
    problems = [f"firered_llm.llm.{k} is {keys.get('firered_llm.llm.' + k)}, expected {v}" for k, v in want.items()
                if keys.get("firered_llm.llm." + k) != v]
    linear1 = projector["encoder_projector.linear1.weight"]
    if keys.get("firered_llm.adapter.llm_dim") != linear1[0] or \
            keys.get("firered_llm.adapter.downsample_rate", 0) * keys.get("firered.encoder.d_model", 0) != linear1[1]:
        problems.append(f"adapter keys {keys.get('firered_llm.adapter.llm_dim')}, {keys.get('firered_llm.adapter.downsample_rate')} "
                        f"do not match linear1 {linear1}")
    tokens = keys.get("tokenizer.ggml.tokens", [])
    if keys.get("tokenizer.ggml.model") != "gpt2" or len(tokens) != rows:
        problems.append(f"tokenizer model {keys.get('tokenizer.ggml.model')} with {len(tokens)} tokens, expected gpt2 with {rows}")
    vocab = json.load(open(os.path.join(qwen2, "vocab.json"), encoding="utf-8"))
    expected_tokens = {**{i: s for s, i in vocab.items()}, **SPECIALS}
    problems += [f"token {i} is {tokens[i]!r}, expected {s!r}" for i, s in sorted(expected_tokens.items())
                 if i >= len(tokens) or tokens[i] != s][:3]
    with open(os.path.join(qwen2, "merges.txt"), encoding="utf-8") as f:
        merges = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#version")]
    if keys.get("tokenizer.ggml.merges") != merges:
        problems.append(f"merges {keys.get('tokenizer.ggml.merges')}, expected {merges}")
    expected = {}
    for name, shape in {**merged, **projector}.items():
        mapped = pack_name(name)
        if mapped is None:
            problems.append(f"no pack name for {name}")
            continue
        dims = list(reversed(shape))
        expected[mapped] = (dims, F32 if len(dims) < 2 or mapped.endswith(".bias") or "norm" in mapped else F16)
    present = {k: v for k, v in tensors.items() if k.startswith(("llm.", "adapter."))}
    finish(problems + tensor_problems(expected, present))


if __name__ == "__main__":
    main()
