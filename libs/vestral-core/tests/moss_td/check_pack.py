#!/usr/bin/python3
"""Reads an imported MOSS transcribe-diarize pack with its own GGUF reader and checks it against the
checkpoint folder it came from: the moss_td.* values, the GPT-2 tokenizer arrays (added tokens and
the unused fill included), and every tensor's name, ggml dims and storage type for the import's
quantization mode.

  check_pack.py PACK FOLDER MODE     (MODE 0 none, 1 q8_0, 3 q4_k)

Exits 0 when everything matches, else prints the first differences and exits 1."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, Q4_K, Q8_0, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402

ENCODER = {"conv1": "moss.enc.conv1", "conv2": "moss.enc.conv2", "embed_positions": "moss.enc.pos_embd", "layer_norm": "moss.enc.out_norm"}
ENCODER_LAYER = {"self_attn_layer_norm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
                 "self_attn.out_proj": "attn_out", "final_layer_norm": "ffn_norm", "fc1": "ffn_up", "fc2": "ffn_down"}
ADAPTOR = {"layers.0": "moss.adaptor.linear1", "layers.2": "moss.adaptor.linear2", "layers.3": "moss.adaptor.norm"}
LLM_LAYER = {"input_layernorm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
             "self_attn.o_proj": "attn_output", "self_attn.q_norm": "attn_q_norm", "self_attn.k_norm": "attn_k_norm",
             "post_attention_layernorm": "ffn_norm", "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down"}
LLM = {"embed_tokens": "moss.llm.tok_embd", "norm": "moss.llm.out_norm"}


def pack_name(name):
    base, _, suffix = name.rpartition(".")
    for prefix, top, layer_table, layer_prefix in (("model.whisper_encoder.", ENCODER, ENCODER_LAYER, "moss.enc.blk"),
                                                   ("model.vq_adaptor.", ADAPTOR, {}, None),
                                                   ("model.language_model.", LLM, LLM_LAYER, "moss.llm.blk")):
        if not base.startswith(prefix):
            continue
        rest = base[len(prefix):]
        if rest in top:
            return f"{top[rest]}.{suffix}"
        if rest.startswith("layers.") and layer_prefix:
            index, part = rest[len("layers."):].split(".", 1)
            if part in layer_table:
                return f"{layer_prefix}.{int(index)}.{layer_table[part]}.{suffix}"
    return None


def expected_type(name, dims, mode):
    if len(dims) < 2 or "norm" in name:
        return F32
    kernel_or_table = name.startswith("moss.enc.conv") or name in ("moss.enc.pos_embd.weight", "moss.llm.tok_embd.weight")
    if mode == 0 or kernel_or_table or dims[0] % 32 != 0:
        return F16
    if name.startswith("moss.enc.") or name.startswith("moss.adaptor.") or mode == 1 or dims[0] % 256 != 0:
        return Q8_0
    return Q4_K


def main():
    pack, folder, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
    keys, tensors = read_gguf(pack)
    config = json.load(open(os.path.join(folder, "config.json")))
    a, t = config["audio_config"], config["text_config"]
    added = {e["content"]: e["id"] for e in json.load(open(os.path.join(folder, "tokenizer.json"), encoding="utf-8"))["added_tokens"]}
    want = {"encoder.n_layers": a["encoder_layers"], "encoder.d_model": a["d_model"], "encoder.n_heads": a["encoder_attention_heads"],
            "encoder.ffn_dim": a["encoder_ffn_dim"], "encoder.n_mels": a["num_mel_bins"], "encoder.max_source_positions": a["max_source_positions"],
            "adaptor.merge_size": config["audio_merge_size"], "adaptor.input_dim": config["adaptor_input_dim"],
            "llm.n_layers": t["num_hidden_layers"], "llm.d_model": t["hidden_size"], "llm.ffn_dim": t["intermediate_size"],
            "llm.n_heads": t["num_attention_heads"], "llm.n_kv_heads": t["num_key_value_heads"], "llm.head_dim": t["head_dim"],
            "llm.vocab_size": t["vocab_size"], "llm.max_positions": min(t["max_position_embeddings"], 8192),
            "llm.audio_start_token_id": added["<|audio_start|>"], "llm.audio_end_token_id": added["<|audio_end|>"],
            "llm.audio_pad_token_id": added["<|audio_pad|>"]}
    problems = [f"moss_td.{k} is {keys.get('moss_td.' + k)}, expected {v}" for k, v in want.items() if keys.get("moss_td." + k) != v]
    if keys.get("general.architecture") != "moss-transcribe-diarize-whisper-qwen3":
        problems.append(f"architecture {keys.get('general.architecture')}")
    tokens = keys.get("tokenizer.ggml.tokens", [])
    vocab = json.load(open(os.path.join(folder, "vocab.json"), encoding="utf-8"))
    filled = [f"<unused_{i}>" for i in range(t["vocab_size"])]
    for text, i in list(vocab.items()) + list(added.items()):
        filled[i] = text
    if keys.get("tokenizer.ggml.model") != "gpt2" or tokens != filled:
        problems.append(f"tokenizer {keys.get('tokenizer.ggml.model')} with {len(tokens)} tokens differs from the folder's {len(filled)}")
    merges = [line for line in open(os.path.join(folder, "merges.txt"), encoding="utf-8").read().splitlines() if line and not line.startswith("#")]
    if keys.get("tokenizer.ggml.merges") != merges:
        problems.append(f"merges {keys.get('tokenizer.ggml.merges')}, expected {merges}")
    expected = {}
    for name, shape in safetensors_shapes(os.path.join(folder, "model.safetensors")).items():
        if name == "lm_head.weight":
            continue  # the head is tied to the token embedding
        mapped = pack_name(name)
        if mapped is None:
            problems.append(f"checkpoint tensor {name} has no pack name")
            continue
        dims = list(reversed(shape))
        expected[mapped] = (dims, expected_type(mapped, dims, mode))
    finish(problems + tensor_problems(expected, tensors))


if __name__ == "__main__":
    main()
