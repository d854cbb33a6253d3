#!/usr/bin/python3
"""Seeded FireRed LLM checkpoint folders in the importer's layout: one whose decoder says "hi", one
of random weights with the torch reference of a whole request, and an overfit one.

  make_llm_checkpoint.py FOLDER

FOLDER gets hi.wav (a 1 s chirp), transcripts.json and three checkpoint folders. FOLDER/chain holds
model.safetensors (make_aed.py's seeded conformer encoder and an adapter stacking 4 frames into
width 32), cmvn.txt and the subfolder Qwen2-Instruct: config.json, vocab.json (256 byte symbols,
fillers, 151,643 entries), tokenizer_config.json (<|endoftext|>, <|im_start|>, <|im_end|> at 151643..151645), merges.txt
(one merge) and model.safetensors, the merged Qwen2 (2 layers, width 32, 4/2 heads of 8, ffn 64,
151,647 rows) as a chain: attention outputs and MLP down projections zero, so each position's
hidden state is its token's embedding; basis embeddings for "Ċ", "h", "i", <|im_end|> and head rows
next("Ċ") = "h", next("h") = "i", next("i") = <|im_end|>, whatever the encoder gives.

FOLDER/seeded is the same encoder and adapter before a seeded random Qwen2 of that shape (the
fillers' head rows zero), and FOLDER/requests.bin (VNNG records, scripts/vnng.py) its whole
request on hi.wav as the engine runs it on the half-precision import, "request.tokens",
".margins" and ".logits.<step>": make_aed.py's fbank, CMVN and encoder, the adapter, the request's
ChatML prompt with the adapter rows over its <speech> ids, and the greedy decode of
scripts/greedy_steps.py (stopping on <|im_end|> within 512 tokens).

FOLDER/overfit is FireRed AED's overfit conformer (../firered_aed/overfit.safetensors) before the
adapter and Qwen2 that train_overfit.py trained (overfit.safetensors beside this script), with that
model's CMVN and the espeak-ng clips hello.wav and morning.wav it says.
"""
import json
import os
import shutil
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "firered_aed"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_aed  # noqa: E402
import make_llm  # noqa: E402
import vnng  # noqa: E402
from checkpoint_files import byte_symbols, write_float_wav, write_safetensors  # noqa: E402
from greedy_steps import greedy, step_records  # noqa: E402
from overfit_training import read_trained  # noqa: E402

K, WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN = 4, 32, 2, 4, 2, 8, 64
BASE, ROWS = 151643, 151647
END_OF_TEXT, IM_START, IM_END, SPEECH = 151643, 151644, 151645, 151646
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


def seeded_qwen2(rng):
    w = {}
    for n in range(LAYERS):
        p = f"model.layers.{n}."
        w[p + "input_layernorm.weight"] = 1 + 0.1 * rng.standard_normal(WIDTH)
        for name, out in (("q_proj", HEADS * HEAD_DIM), ("k_proj", KV_HEADS * HEAD_DIM), ("v_proj", KV_HEADS * HEAD_DIM)):
            w[p + f"self_attn.{name}.weight"] = rng.standard_normal((out, WIDTH)) * 0.2
            w[p + f"self_attn.{name}.bias"] = rng.standard_normal(out) * 0.1
        w[p + "self_attn.o_proj.weight"] = rng.standard_normal((WIDTH, HEADS * HEAD_DIM)) * 0.2
        w[p + "post_attention_layernorm.weight"] = 1 + 0.1 * rng.standard_normal(WIDTH)
        for name in ("gate_proj", "up_proj"):
            w[p + f"mlp.{name}.weight"] = rng.standard_normal((FFN, WIDTH)) * 0.2
        w[p + "mlp.down_proj.weight"] = rng.standard_normal((WIDTH, FFN)) * 0.2
    w["model.embed_tokens.weight"] = rng.standard_normal((ROWS, WIDTH))
    w["model.norm.weight"] = 1 + 0.1 * rng.standard_normal(WIDTH)
    # The fillers' head rows are zero: the decode stays on the vocabulary's own tokens.
    head = rng.standard_normal((ROWS, WIDTH)) * 0.3
    head[257:BASE] = 0
    w["lm_head.weight"] = head
    return w


PACK_NAMES = {"input_layernorm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
              "self_attn.o_proj": "attn_out", "post_attention_layernorm": "ffn_norm", "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up",
              "mlp.down_proj": "ffn_down"}


def stored_qwen2(w):
    """The Qwen2 as the import stores it, under make_llm.py's pack names: matrices in half precision."""
    out = {"llm.tok_emb.weight": w["model.embed_tokens.weight"], "llm.out_norm.weight": w["model.norm.weight"], "llm.lm_head.weight": w["lm_head.weight"]}
    for name, value in w.items():
        if name.startswith("model.layers."):
            _, _, n, rest = name.split(".", 3)
            module, kind = rest.rsplit(".", 1)
            out[f"llm.blk.{n}.{PACK_NAMES[module]}.{kind}"] = value
    return {k: make_aed.f16(v) if v.ndim == 2 else torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in out.items()}


PROMPT_HEAD, PROMPT_TAIL = "user\n", "请转写音频为文字"


def prompt_ids(speech_rows):
    """The ChatML prompt, its <speech> ids from len(head) on."""
    head = [IM_START] + list(PROMPT_HEAD.encode())
    return head + [SPEECH] * speech_rows + list(PROMPT_TAIL.encode()) + [IM_END] + list(b"\n") + [IM_START] + list(b"assistant\n"), len(head)


def speech_rows(encoder, adapter, feats):
    """The conformer's rows, K at a time through the adapter (Linear, ReLU, Linear)."""
    rows = make_aed.Reference(encoder).encoder(feats)[-1]
    stacked = rows[:rows.shape[0] // K * K].reshape(-1, make_aed.D_MODEL * K)
    lin = {k: make_aed.f16(v) if v.ndim == 2 else torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in adapter.items()}
    hidden = torch.relu(stacked @ lin["encoder_projector.linear1.weight"].T + lin["encoder_projector.linear1.bias"])
    return hidden @ lin["encoder_projector.linear2.weight"].T + lin["encoder_projector.linear2.bias"]


def request(encoder, adapter, qwen2, samples, cmvn):
    """The greedy decode of the whole request on `samples`, normalised by `cmvn` (mean, inverse deviation)."""
    rows = speech_rows(encoder, adapter, make_aed.normalised(make_aed.fbank(samples), cmvn))
    ids, start = prompt_ids(rows.shape[0])
    w = stored_qwen2(qwen2)
    table = w["llm.tok_emb.weight"]
    prompt = table[ids].clone()
    prompt[start:start + rows.shape[0]] = rows.float().double()
    return greedy(lambda generated: make_llm.qwen2_final_rows(w, torch.cat([prompt, table[generated]]))[-1] @ w["llm.lm_head.weight"].T, {IM_END},
                  512)


def write_qwen2_folder(folder, weights):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), weights)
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


def seeded_adapter(rng):
    return {"encoder_projector.linear1.weight": rng.standard_normal((WIDTH, make_aed.D_MODEL * K)) / np.sqrt(make_aed.D_MODEL * K),
            "encoder_projector.linear1.bias": rng.standard_normal(WIDTH) * 0.1,
            "encoder_projector.linear2.weight": rng.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH),
            "encoder_projector.linear2.bias": rng.standard_normal(WIDTH) * 0.1}


def aed_overfit():
    """FireRed AED's overfit model, its CMVN (mean, inverse deviation) and its clips by name."""
    w, (mean, std), clips = make_aed.overfit_model(make_aed.checkpoint(np.random.default_rng(71)))
    return w, (mean, 1.0 / std), clips


def overfit_folder(folder):
    """FireRed AED's overfit conformer before the adapter and Qwen2 of train_overfit.py, its CMVN and
    the clips it says."""
    aed, (mean, inv_std), clips = aed_overfit()
    trained, _ = read_trained(os.path.join(HERE, "overfit.safetensors"), ROWS)
    os.makedirs(folder)
    w = {k: v for k, v in aed.items() if k.startswith("encoder.")}
    w.update({k: v for k, v in trained.items() if k.startswith("encoder_projector.")})
    write_safetensors(os.path.join(folder, "model.safetensors"), w)
    make_aed.write_cmvn(os.path.join(folder, "cmvn.txt"), mean, 1.0 / inv_std)
    write_qwen2_folder(os.path.join(folder, "Qwen2-Instruct"), {k: v for k, v in trained.items() if not k.startswith("encoder_projector.")})
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), samples)


def main(folder):
    chain = os.path.join(folder, "chain")
    os.makedirs(chain)
    rng = np.random.default_rng(73)
    w = {k: v for k, v in make_aed.checkpoint(rng).items() if k.startswith("encoder.")}
    w.update(seeded_adapter(rng))
    write_safetensors(os.path.join(chain, "model.safetensors"), w)
    cmvn = os.path.join(chain, "cmvn.txt")
    make_aed.write_cmvn(cmvn, rng.standard_normal(make_aed.FEATS), np.exp(rng.standard_normal(make_aed.FEATS) * 0.2) * 3.0)
    write_qwen2_folder(os.path.join(chain, "Qwen2-Instruct"), chain_qwen2(rng))
    t = np.arange(16000) / 16000.0
    hi = (0.3 * np.sin(2 * np.pi * (300 + 400 * t) * t)).astype(np.float32)
    write_float_wav(os.path.join(folder, "hi.wav"), hi)
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"hi.wav": "hi"}, f)

    seeded = os.path.join(folder, "seeded")
    os.makedirs(seeded)
    write_safetensors(os.path.join(seeded, "model.safetensors"), w)
    shutil.copy(cmvn, seeded)
    qwen2 = seeded_qwen2(rng)
    write_qwen2_folder(os.path.join(seeded, "Qwen2-Instruct"), qwen2)
    make_aed.WEIGHT_SHAPES.update({k: v.shape for k, v in w.items()})
    encoder = {k: v for k, v in w.items() if k.startswith("encoder.")}
    adapter = {k: v for k, v in w.items() if k.startswith("encoder_projector.")}
    _, steps, _ = request(encoder, adapter, qwen2, hi, make_aed.read_cmvn(cmvn))
    vnng.write(os.path.join(folder, "requests.bin"), step_records("request", steps))
    overfit_folder(os.path.join(folder, "overfit"))


if __name__ == "__main__":
    main(sys.argv[1])
