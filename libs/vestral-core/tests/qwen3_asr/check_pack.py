#!/usr/bin/python3
"""Reads an imported Qwen3-ASR pack with its own GGUF reader and checks it against the checkpoint
folder it came from: the twenty qwen3-asr.* values, the GPT-2 tokenizer arrays, and every tensor's
name, ggml dims and storage type for the import's quantization mode.

  check_pack.py PACK FOLDER MODE     (MODE 0 none, 1 q8_0, 3 q4_k)

Exits 0 when everything matches, else prints the first difference and exits 1."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, Q4_K, Q8_0, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402


def checkpoint_tensors(folder):
    out = {}
    for shard in sorted(f for f in os.listdir(folder) if f.endswith(".safetensors")):
        out.update(safetensors_shapes(os.path.join(folder, shard)))
    return out


AUDIO = {"self_attn_layer_norm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
         "self_attn.out_proj": "attn_out", "final_layer_norm": "ffn_norm", "fc1": "ffn_up", "fc2": "ffn_down"}
LLM = {"input_layernorm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
       "self_attn.o_proj": "attn_output", "self_attn.q_norm": "attn_q_norm", "self_attn.k_norm": "attn_k_norm",
       "post_attention_layernorm": "ffn_norm", "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down"}
FIXED = {"thinker.model.embed_tokens.weight": "token_embd.weight", "thinker.lm_head.weight": "output.weight",
         "thinker.model.norm.weight": "output_norm.weight"}
for part, pack in (("conv2d1", "conv.1"), ("conv2d2", "conv.2"), ("conv2d3", "conv.3"), ("conv_out", "conv_out"), ("ln_post", "ln_post"),
                   ("proj1", "proj1"), ("proj2", "proj2")):
    for s in ("weight", "bias"):
        FIXED[f"thinker.audio_tower.{part}.{s}"] = f"audio.{pack}.{s}"


def pack_name(name):
    if name in FIXED:
        return FIXED[name]
    for prefix, table, out in (("thinker.audio_tower.layers.", AUDIO, "audio.blk"), ("thinker.model.layers.", LLM, "blk")):
        if name.startswith(prefix):
            index, rest = name[len(prefix):].split(".", 1)
            base, _, suffix = rest.rpartition(".")
            return f"{out}.{int(index)}.{table[base]}.{suffix}" if base in table and (suffix == "weight" or out == "audio.blk") else None
    return None


def expected_type(name, dims, mode):
    if len(dims) < 2 or name.endswith(".bias") or "norm" in name:
        return F32
    if mode != 0 and len(dims) == 2 and dims[0] % 32 == 0:
        if name.startswith("audio."):
            return Q8_0
        return (Q4_K if mode == 3 else Q8_0) if dims[0] % 256 == 0 else Q8_0
    return F16


def main():
    pack, folder, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
    keys, tensors = read_gguf(pack)
    config = json.load(open(os.path.join(folder, "config.json")))["thinker_config"]
    a, t = config["audio_config"], config["text_config"]
    want = {"sample_rate": 16000, "n_mels": a["num_mel_bins"], "n_fft": 400, "win_length": 400, "hop_length": 160,
            "audio.n_layers": a["encoder_layers"], "audio.d_model": a["d_model"], "audio.n_heads": a["encoder_attention_heads"],
            "llm.n_layers": t["num_hidden_layers"], "llm.d_model": t["hidden_size"], "llm.n_heads": t["num_attention_heads"],
            "llm.n_kv_heads": t["num_key_value_heads"], "llm.head_dim": t["head_dim"], "llm.vocab_size": t["vocab_size"],
            "llm.max_pos": t["max_position_embeddings"], "audio_start_token_id": config["audio_start_token_id"],
            "audio_end_token_id": config["audio_end_token_id"], "audio_pad_token_id": config["audio_token_id"], "eos_token_id": 151645,
            "pad_token_id": 151643}
    problems = []
    for key, value in want.items():
        if keys.get("qwen3-asr." + key) != value:
            problems.append(f"qwen3-asr.{key} is {keys.get('qwen3-asr.' + key)}, expected {value}")
    if sum(k.startswith("qwen3-asr.") for k in keys) != 20:
        problems.append("the pack does not hold exactly twenty qwen3-asr.* keys")
    tokens = keys.get("tokenizer.ggml.tokens", [])
    vocab = json.load(open(os.path.join(folder, "vocab.json"), encoding="utf-8"))
    if keys.get("tokenizer.ggml.model") != "gpt2" or len(tokens) != t["vocab_size"]:
        problems.append(f"tokenizer model {keys.get('tokenizer.ggml.model')} with {len(tokens)} tokens")
    problems += [f"token {i} is {tokens[i]!r}, expected {s!r}" for s, i in vocab.items() if i < len(tokens) and tokens[i] != s][:1]
    if len(tokens) > 151645 and tokens[151645] != "<|im_end|>":
        problems.append(f"token 151645 is {tokens[151645]!r}")
    if keys.get("tokenizer.ggml.merges") != ["q z"]:
        problems.append(f"merges {keys.get('tokenizer.ggml.merges')}")
    expected = {"audio.mel_filters": ([a["num_mel_bins"], 201], F32), "audio.mel_window": ([400], F32)}
    for name, shape in checkpoint_tensors(folder).items():
        mapped = pack_name(name)
        if mapped is not None:
            dims = list(reversed(shape))
            expected[mapped] = (dims, expected_type(mapped, dims, mode))
    finish(problems + tensor_problems(expected, tensors))


if __name__ == "__main__":
    main()
