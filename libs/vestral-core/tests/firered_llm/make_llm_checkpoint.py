#!/usr/bin/python3
"""A seeded FireRed LLM checkpoint folder in the importer's layout, whose decoder says "hi".

  make_llm_checkpoint.py FOLDER

FOLDER gets model.safetensors (make_aed.py's seeded conformer encoder and an adapter stacking 4
frames into width 32), cmvn.txt, hi.wav (a 1 s chirp), transcripts.json and the subfolder
Qwen2-Instruct: config.json, vocab.json (256 byte symbols, fillers, 151,643 entries),
tokenizer_config.json (<|endoftext|>, <|im_start|>, <|im_end|> at 151643..151645), merges.txt
(one merge) and model.safetensors, the merged Qwen2 (2 layers, width 32, 4/2 heads of 8, ffn 64,
151,647 rows) as a chain: attention outputs and MLP down projections zero, so each position's
hidden state is its token's embedding; basis embeddings for "Ċ", "h", "i", <|im_end|> and head rows
next("Ċ") = "h", next("h") = "i", next("i") = <|im_end|>, whatever the encoder gives.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "firered_aed"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_aed  # noqa: E402
from checkpoint_files import byte_symbols, write_float_wav, write_safetensors  # noqa: E402

K, WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN = 4, 32, 2, 4, 2, 8, 64
BASE, ROWS = 151643, 151647
END_OF_TEXT, IM_START, IM_END = 151643, 151644, 151645
NEWLINE, H, I = 10, ord("h"), ord("i")


def chain_qwen2(rng):
    w = {}
    for n in range(LAYERS):
        p = f"model.layers.{n}."
        w[p + "input_layernorm.weight"] = np.ones(WIDTH)
        for name, out in (("q_proj", HEADS * HEAD_DIM), ("k_proj", KV_HEADS * HEAD_DIM), ("v_proj", KV_HEADS * HEAD_DIM)):
            w[p + f"self_attn.{name}.weight"] = rng.standard_normal((out, WIDTH)) * 0.2
            w[p + f"self_attn.{name}.bias"] = rng.standard_normal(out) * 0.2
        w[p + "self_attn.o_proj.weight"] = np.zeros((WIDTH, HEADS * HEAD_DIM))
        w[p + "post_attention_layernorm.weight"] = np.ones(WIDTH)
        w[p + "mlp.gate_proj.weight"] = rng.standard_normal((FFN, WIDTH)) * 0.2
        w[p + "mlp.up_proj.weight"] = rng.standard_normal((FFN, WIDTH)) * 0.2
        w[p + "mlp.down_proj.weight"] = np.zeros((WIDTH, FFN))
    embedding = rng.standard_normal((ROWS, WIDTH)) * 0.002
    chain = (NEWLINE, H, I, IM_END)
    for b, token in enumerate(chain):
        embedding[token] = np.eye(WIDTH)[b]
    head = np.zeros((ROWS, WIDTH))
    for b in range(3):
        head[chain[b + 1], b] = 4.0
    w["model.embed_tokens.weight"] = embedding
    w["model.norm.weight"] = np.ones(WIDTH)
    w["lm_head.weight"] = head
    return w


def write_qwen2_folder(folder, rng):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), chain_qwen2(rng))
    config = {"architectures": ["Qwen2ForCausalLM"], "hidden_size": WIDTH, "intermediate_size": FFN, "num_hidden_layers": LAYERS,
              "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "vocab_size": ROWS, "max_position_embeddings": 1024}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    tokens = byte_symbols() + ["ĠĠ"]
    tokens += [f"filler{n}" for n in range(len(tokens), BASE)]
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: n for n, t in enumerate(tokens)}, f, ensure_ascii=False)
    added = {str(END_OF_TEXT): "<|endoftext|>", str(IM_START): "<|im_start|>", str(IM_END): "<|im_end|>"}
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": {k: {"content": v, "special": True} for k, v in added.items()}}, f)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\nĠ Ġ\n")


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(73)
    w = {k: v for k, v in make_aed.checkpoint(rng).items() if k.startswith("encoder.")}
    w["encoder_projector.linear1.weight"] = rng.standard_normal((WIDTH, make_aed.D_MODEL * K)) / np.sqrt(make_aed.D_MODEL * K)
    w["encoder_projector.linear1.bias"] = rng.standard_normal(WIDTH) * 0.1
    w["encoder_projector.linear2.weight"] = rng.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH)
    w["encoder_projector.linear2.bias"] = rng.standard_normal(WIDTH) * 0.1
    write_safetensors(os.path.join(folder, "model.safetensors"), w)
    make_aed.write_cmvn(os.path.join(folder, "cmvn.txt"), rng.standard_normal(make_aed.FEATS), np.exp(rng.standard_normal(make_aed.FEATS) * 0.2) * 3.0)
    write_qwen2_folder(os.path.join(folder, "Qwen2-Instruct"), rng)
    t = np.arange(16000) / 16000.0
    write_float_wav(os.path.join(folder, "hi.wav"), (0.3 * np.sin(2 * np.pi * (300 + 400 * t) * t)).astype(np.float32))
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"hi.wav": "hi"}, f)


if __name__ == "__main__":
    main(sys.argv[1])
