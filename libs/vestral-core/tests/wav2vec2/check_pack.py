#!/usr/bin/python3
"""Reads imported wav2vec2-style packs with its own GGUF reader and checks each against the folder
it came from: the wav2vec2.* values and blank id (from config.json), the token list (vocab.json) and
every tensor's name, ggml dims and storage type under the pack's quantization.

  check_pack.py MODE FOLDER PACK [MODE FOLDER PACK ...]      (MODE: none, q8_0 or q4_k)

Exits 0 when everything matches, else prints the differences and exits 1."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, Q4_K, Q8_0, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402

PREFIXES = ("wav2vec2.", "hubert.", "data2vec_audio.")
TOP = {"lm_head.weight": "ctc.head.weight", "lm_head.bias": "ctc.head.bias", "encoder.layer_norm.weight": "enc.norm.weight",
       "encoder.layer_norm.bias": "enc.norm.bias", "encoder.pos_conv_embed.conv.bias": "enc.posconv.bias",
       "feature_projection.layer_norm.weight": "enc.fp.norm.weight", "feature_projection.layer_norm.bias": "enc.fp.norm.bias",
       "feature_projection.projection.weight": "enc.fp.proj.weight", "feature_projection.projection.bias": "enc.fp.proj.bias"}
EXTRACTOR = {"conv": "conv", "layer_norm": "gn"}
LAYER = {"attention.q_proj": "attn.q", "attention.k_proj": "attn.k", "attention.v_proj": "attn.v", "attention.out_proj": "attn.out",
         "layer_norm": "attn.norm", "feed_forward.intermediate_dense": "ffn.up", "feed_forward.output_dense": "ffn.down",
         "final_layer_norm": "final.norm"}


def pack_name(name):
    """The pack name of a checkpoint tensor, None for the weight-norm pair the importer folds."""
    for p in PREFIXES:
        if name.startswith(p):
            name = name[len(p):]
    if name in TOP:
        return TOP[name]
    if name.startswith("encoder.pos_conv_embed.conv.weight_"):
        return None
    m = re.fullmatch(r"feature_extractor\.conv_layers\.(\d+)\.(conv|layer_norm)\.(weight|bias)", name)
    if m:
        return f"enc.fe.{int(m[1])}.{EXTRACTOR[m[2]]}.{m[3]}"
    m = re.fullmatch(r"encoder\.pos_conv_embed\.layers\.(\d+)\.conv\.(weight|bias)", name)
    if m:
        return f"enc.posconv.{int(m[1])}.{m[2]}"
    m = re.fullmatch(r"encoder\.layers\.(\d+)\.(.+)\.(weight|bias)", name)
    assert m and m[2] in LAYER, f"no pack name for {name}"
    return f"enc.blk.{int(m[1])}.{LAYER[m[2]]}.{m[3]}"


def storage(name, dims, mode):
    if name.endswith(".bias") or ".norm." in name or ".gn." in name:
        return F32
    if len(dims) != 2 or mode == "none" or dims[0] % 32 != 0:
        return F16
    if name.startswith("enc.") or dims[0] % 256 != 0:
        return Q8_0
    return {"q8_0": Q8_0, "q4_k": Q4_K}[mode]


def check(mode, folder, pack):
    keys, tensors = read_gguf(pack)
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(folder, "vocab.json")) as f:
        vocab = json.load(f)
    data2vec = config.get("model_type") == "data2vec-audio"
    preprocessor = {}
    if os.path.exists(os.path.join(folder, "preprocessor_config.json")):
        with open(os.path.join(folder, "preprocessor_config.json")) as f:
            preprocessor = json.load(f)
    h = config["hidden_size"]
    want = {"wav2vec2.n_layers": config["num_hidden_layers"], "wav2vec2.hidden_size": h, "wav2vec2.n_heads": config["num_attention_heads"],
            "wav2vec2.head_dim": h // config["num_attention_heads"], "wav2vec2.ffn_dim": config["intermediate_size"],
            "wav2vec2.vocab_size": config["vocab_size"], "wav2vec2.num_conv_pos_embedding_groups": config["num_conv_pos_embedding_groups"],
            "wav2vec2.num_conv_pos_embeddings": config["conv_pos_kernel_size"] if data2vec else config["num_conv_pos_embeddings"],
            "wav2vec2.pos_conv_depth": config["num_conv_pos_embeddings"] if data2vec else 1,
            "wav2vec2.do_stable_layer_norm": int(config.get("do_stable_layer_norm", False) and not data2vec),
            "wav2vec2.conv_bias": int(config.get("conv_bias", False)), "wav2vec2.feat_extract_norm": config.get("feat_extract_norm", "group"),
            "wav2vec2.do_normalize": int(preprocessor.get("do_normalize", True))}
    present = {k: v for k, v in keys.items() if k.startswith("wav2vec2.")}
    problems = [f"{k} is {present.get(k)}, expected {want.get(k)}" for k in sorted(set(want) | set(present)) if want.get(k) != present.get(k)]
    if keys.get("ctc.blank_token_id") != config["pad_token_id"]:
        problems.append(f"ctc.blank_token_id is {keys.get('ctc.blank_token_id')}, expected {config['pad_token_id']}")
    tokens = [t for t, _ in sorted(vocab.items(), key=lambda item: item[1])]
    if keys.get("tokenizer.ggml.tokens") != tokens:
        problems.append(f"tokenizer.ggml.tokens {keys.get('tokenizer.ggml.tokens')}, expected {tokens}")
    expected = {}
    shapes = safetensors_shapes(os.path.join(folder, "model.safetensors"))
    for name, shape in shapes.items():
        mapped = pack_name(name)
        if mapped:
            dims = list(reversed(shape)) if mapped.endswith(".weight") else list(shape)
            expected[mapped] = (dims, storage(mapped, dims, mode))
    if not data2vec:
        k, per_group, out = next(s for n, s in shapes.items() if n.endswith("pos_conv_embed.conv.weight_v"))[::-1]
        expected["enc.posconv.weight"] = ([k, per_group, out], F16)
    return [f"{mode} {folder}: {line}" for line in problems + tensor_problems(expected, tensors)]


def main():
    args, problems = sys.argv[1:], []
    for at in range(0, len(args), 3):
        problems += check(*args[at:at + 3])
    finish(problems)


if __name__ == "__main__":
    main()
