#!/usr/bin/python3
"""A seeded Moonshine checkpoint folder in the Hugging Face layout and its float64 torch reference.

  make_checkpoint.py FOLDER

FOLDER gets config.json (vocab 48, d 32, 2 encoder and 2 decoder layers, 4 heads, partial rotary
0.5, intermediate 64, 32 positions, theta 10000, bos 1, eos 2), tokenizer.json, model.safetensors,
the clips as float WAV files (chirp_1_0.wav, chirp_0_6.wav), transcripts.json (file name: text)
and reference.bin (VNNG records, see scripts/vnng.py), per clip c and weight storage s (f32 or
q8_0): "enc.<s>.<c>.<i>" (the stem's output, i = 0, then each layer's, d × frames),
"rows.<s>.<c>" (the encoder output), "tokens.<s>.<c>" (the greedy tokens as floats) and
"logits.<s>.<c>.<step>" (each step's logits, the first after [bos]); and for a LoRA adapter of rank
2 and alpha 4 on LORA_TARGETS (its factors "lora.<target>.a" [in, rank] and "lora.<target>.b"
[rank, out], fastest first), the same records of the f32 weights and the 1 s clip with the
adapter applied (W + 2·B·A), under the storage name "lora".

FOLDER/overfit is the checkpoint train_overfit.py trained on two espeak-ng clips (its
overfit.safetensors) in the vocabulary OVERFIT_PIECES, with the clips beside it: hello.wav says
"hello world", morning.wav "good morning".

FOLDER/random is the checkpoint without the chain, the decoder's output projections at full
scale: what it says is the audio's doing. requests.bin (VNNG) holds its whole requests, the greedy
decode ended as the engine ends it (scripts/greedy_steps.py), per storage s and clip c:
"random.<s>.<c>.tokens", ".margins", ".logits.<step>" and ".text" (UTF-8 bytes).

The weights are random except in the token path of the decoder: the tokens of a short chain have
orthogonal embeddings, and units of the last layer's gated feed-forward block move each chain
token to its successor, so the greedy text is known exactly while every layer still changes the
logits. The reference rounds what the engine rounds: the convolution kernels and their inputs to
f16 (the stem's columns are half precision), the projections as the pack stores them, and the
self-attention keys, values, queries and weights to f16 (the resident planes are half precision).
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from greedy_steps import greedy as ended_greedy, step_records  # noqa: E402
from checkpoint_files import write_float_wav, write_safetensors  # noqa: E402
from overfit_training import read_trained  # noqa: E402

V, D, HEADS, ENC_LAYERS, DEC_LAYERS, FFN, MAX_POS = 48, 32, 4, 2, 2, 64, 32
HEAD_DIM = D // HEADS
ROTARY = 4
THETA = 10000.0
BOS, EOS = 1, 2
PIECES = ["<unk>", "<s>", "</s>", "\u2581hel", "lo", "\u2581wor", "ld"]
CHAIN = [BOS, 3, 4, 5, 6, EOS]
CLIPS = {"1_0": 1.0, "0_6": 0.6}
STORAGES = ("f32", "q8_0")
LORA_TARGETS = {"dec.blk.0.attn_q.weight": "model.decoder.layers.0.self_attn.q_proj.weight",
                "dec.blk.1.cross_v.weight": "model.decoder.layers.1.encoder_attn.v_proj.weight",
                "enc.blk.0.ffn_up.weight": "model.encoder.layers.0.mlp.fc1.weight"}
LORA_RANK, LORA_ALPHA = 2, 4


def vocabulary():
    pieces = list(PIECES)
    letters = "abcdefghijklmnopqrstuvwxyz"
    while len(pieces) < V:
        i = len(pieces)
        pieces.append(("\u2581" if i % 2 else "") + letters[i % 26] + letters[(i * 7) % 26])
    return pieces


# The overfit model's vocabulary: the seeded one with the pieces of "good morning" after the chain's.
OVERFIT_PIECES = PIECES + ["\u2581go", "od", "\u2581mor", "ning"] + vocabulary()[len(PIECES) + 4:]


def overfit_ids(text):
    """The ids of a text made of whole words of OVERFIT_PIECES (longest piece first)."""
    ids, rest = [], "\u2581" + text.replace(" ", "\u2581")
    while rest:
        piece = max((p for p in OVERFIT_PIECES[3:] if rest.startswith(p)), key=len)
        ids.append(OVERFIT_PIECES.index(piece))
        rest = rest[len(piece):]
    return ids


def weights(rng):
    w = {}

    def take(name, shape, scale, offset=0.0):
        w[name] = (rng.standard_normal(shape) * scale + offset).astype(np.float32)

    e = "model.encoder."
    take(e + "conv1.weight", (D, 1, 127), 1.0 / math.sqrt(127))
    take(e + "groupnorm.weight", (D,), 0.1, 1.0)
    take(e + "groupnorm.bias", (D,), 0.1)
    take(e + "conv2.weight", (2 * D, D, 7), 1.0 / math.sqrt(7 * D))
    take(e + "conv2.bias", (2 * D,), 0.1)
    take(e + "conv3.weight", (D, 2 * D, 3), 1.0 / math.sqrt(6 * D))
    take(e + "conv3.bias", (D,), 0.1)
    for i in range(ENC_LAYERS):
        p = e + f"layers.{i}."
        take(p + "input_layernorm.weight", (D,), 0.1, 1.0)
        take(p + "post_attention_layernorm.weight", (D,), 0.1, 1.0)
        for n in ("q_proj", "k_proj", "v_proj", "o_proj"):
            take(p + f"self_attn.{n}.weight", (D, D), 1.0 / math.sqrt(D))
        take(p + "mlp.fc1.weight", (FFN, D), 1.0 / math.sqrt(D))
        take(p + "mlp.fc1.bias", (FFN,), 0.1)
        take(p + "mlp.fc2.weight", (D, FFN), 1.0 / math.sqrt(FFN))
        take(p + "mlp.fc2.bias", (D,), 0.1)
    take(e + "layer_norm.weight", (D,), 0.1, 1.0)

    d = "model.decoder."
    take(d + "embed_tokens.weight", (V, D), 0.3)
    for i in range(DEC_LAYERS):
        p = d + f"layers.{i}."
        for n in ("input_layernorm", "post_attention_layernorm", "final_layernorm"):
            take(p + n + ".weight", (D,), 0.1, 1.0)
        for part in ("self_attn", "encoder_attn"):
            for n in ("q_proj", "k_proj", "v_proj"):
                take(p + f"{part}.{n}.weight", (D, D), 1.0 / math.sqrt(D))
            take(p + f"{part}.o_proj.weight", (D, D), 0.1 / math.sqrt(D))
        take(p + "mlp.fc1.weight", (2 * FFN, D), 0.3 / math.sqrt(D))
        take(p + "mlp.fc1.bias", (2 * FFN,), 0.02)
        take(p + "mlp.fc2.weight", (D, FFN), 0.1 / math.sqrt(FFN))
        take(p + "mlp.fc2.bias", (D,), 0.02)
    take(d + "norm.weight", (D,), 0.05, 1.0)
    return w


def chain(raw):
    """The weights with the chain in the token path."""
    w = {name: value.copy() for name, value in raw.items()}
    d = "model.decoder."
    emb = w[d + "embed_tokens.weight"]
    for k, token in enumerate(CHAIN):
        emb[token] = 0.0
        emb[token, k] = 4.0
    # The last layer's units 0.. see chain token k (value and gate) and write its successor.
    p = d + f"layers.{DEC_LAYERS - 1}."
    fc1, fc2 = w[p + "mlp.fc1.weight"], w[p + "mlp.fc2.weight"]
    for k in range(len(CHAIN) - 1):
        fc1[k] = 0.0
        fc1[k, k] = 1.0
        fc1[FFN + k] = 0.0
        fc1[FFN + k, k] = 1.0
        w[p + "mlp.fc1.bias"][[k, FFN + k]] = 0.0
        fc2[:, k] = 0.0
        fc2[k, k] = -8.0 / 30.0
        fc2[k + 1, k] = 10.0 / 30.0
    return w


def full_scale(raw):
    """The weights without the chain, the decoder's output projections at full scale."""
    w = dict(raw)
    for name in raw:
        if name.startswith("model.decoder.") and name.endswith(("o_proj.weight", "mlp.fc2.weight")):
            w[name] = raw[name] * np.float32(10.0)
    return w


def chirp(rng, seconds):
    n = int(round(seconds * 16000))
    t = np.arange(n) / 16000.0
    tone = 0.3 * np.sin(2 * np.pi * (200.0 * t + 300.0 * t * t))
    return (tone + 0.02 * rng.standard_normal(n)).astype(np.float32)


def f16(t):
    return t.to(torch.float16).to(torch.float64)


def q8_0(t):
    """Rows of 32 quantized to 8 bits with one f16 scale, as the pack stores them."""
    rows = t.reshape(-1, 32)
    scale = f16(rows.abs().amax(dim=1, keepdim=True) / 127.0)
    q = torch.where(scale > 0, torch.round(rows / torch.where(scale > 0, scale, torch.ones_like(scale))), torch.zeros_like(rows))
    return (q * scale).reshape(t.shape)


def stored(name, value, storage):
    """A checkpoint tensor as the pack holds it."""
    t = torch.tensor(value, dtype=torch.float64)
    matrix = t.ndim == 2 and (name.endswith("proj.weight") or ".mlp.fc" in name or name.endswith("embed_tokens.weight"))
    if storage == "q8_0" and matrix and t.shape[1] % 32 == 0:
        return q8_0(t)
    return t


def layer_norm(x, gamma, beta=None):
    y = torch.nn.functional.layer_norm(x, (x.shape[-1],), eps=1e-5) * gamma
    return y if beta is None else y + beta


def rope(x, positions):
    """Adjacent pairs of the first ROTARY dims of each head; x [T, H, hd]."""
    out = x.clone()
    inv = THETA ** (-torch.arange(0, ROTARY, 2, dtype=torch.float64) / ROTARY)
    angle = positions[:, None].to(torch.float64) * inv[None, :]
    cos, sin = torch.cos(angle)[:, None, :], torch.sin(angle)[:, None, :]
    x0, x1 = x[..., 0:ROTARY:2], x[..., 1:ROTARY:2]
    out[..., 0:ROTARY:2] = x0 * cos - x1 * sin
    out[..., 1:ROTARY:2] = x0 * sin + x1 * cos
    return out


def attention(q, k, v, causal=False, half=False):
    """q [Tq, d], k and v [Tk, d]: per head softmax(q·kᵀ/√hd)·v, merged to [Tq, d]."""
    tq, tk = q.shape[0], k.shape[0]
    qh, kh, vh = (a.reshape(a.shape[0], HEADS, HEAD_DIM).transpose(0, 1) for a in (q, k, v))
    if half:
        qh, kh, vh = f16(qh), f16(kh), f16(vh)
    scores = qh @ kh.transpose(1, 2) / math.sqrt(HEAD_DIM)
    if causal:
        scores = scores.masked_fill(torch.triu(torch.ones(tq, tk, dtype=torch.bool), 1), float("-inf"))
    probs = torch.softmax(scores, dim=-1)
    if half:
        probs = f16(probs)
    return (probs @ vh).transpose(0, 1).reshape(tq, D)


def conv(x, kernel, bias, stride):
    """x [C, L]; the input columns and the kernel in half precision."""
    y = torch.nn.functional.conv1d(f16(x)[None], f16(kernel), None if bias is None else bias, stride=stride)[0]
    return y


def encoder(w, samples, group_norm=False):
    """The stem's output and every layer's ([frames, d]), and the output rows."""
    e = "model.encoder."
    x = torch.tanh(conv(torch.tensor(samples, dtype=torch.float64)[None], w[e + "conv1.weight"], None, 64))
    if group_norm:  # the whole channel × time plane, as the published architecture has it
        x = torch.nn.functional.group_norm(x[None], 1, w[e + "groupnorm.weight"], w[e + "groupnorm.bias"], eps=1e-5)[0]
    else:  # each frame across its channels
        x = layer_norm(x.T, w[e + "groupnorm.weight"], w[e + "groupnorm.bias"]).T
    x = torch.nn.functional.gelu(conv(x, w[e + "conv2.weight"], w[e + "conv2.bias"], 3))
    x = torch.nn.functional.gelu(conv(x, w[e + "conv3.weight"], w[e + "conv3.bias"], 2)).T
    states = [x]
    positions = torch.arange(x.shape[0])
    for i in range(ENC_LAYERS):
        p = e + f"layers.{i}."
        h = layer_norm(x, w[p + "input_layernorm.weight"])
        q, k, v = (h @ w[p + f"self_attn.{n}_proj.weight"].T for n in "qkv")
        q = rope(q.reshape(-1, HEADS, HEAD_DIM), positions).reshape(-1, D)
        k = rope(k.reshape(-1, HEADS, HEAD_DIM), positions).reshape(-1, D)
        x = x + attention(q, k, v) @ w[p + "self_attn.o_proj.weight"].T
        h = layer_norm(x, w[p + "post_attention_layernorm.weight"])
        h = torch.nn.functional.gelu(h @ w[p + "mlp.fc1.weight"].T + w[p + "mlp.fc1.bias"])
        x = x + h @ w[p + "mlp.fc2.weight"].T + w[p + "mlp.fc2.bias"]
        states.append(x)
    return states, layer_norm(x, w[e + "layer_norm.weight"])


def decoder_logits(w, rows, tokens):
    """Logits of every position of `tokens` [T, V], keys and values held in half precision."""
    d = "model.decoder."
    emb = w[d + "embed_tokens.weight"]
    x = emb[torch.tensor(tokens)]
    positions = torch.arange(len(tokens))
    for i in range(DEC_LAYERS):
        p = d + f"layers.{i}."
        h = layer_norm(x, w[p + "input_layernorm.weight"])
        q, k, v = (h @ w[p + f"self_attn.{n}_proj.weight"].T for n in "qkv")
        q = rope(q.reshape(-1, HEADS, HEAD_DIM), positions).reshape(-1, D)
        k = rope(k.reshape(-1, HEADS, HEAD_DIM), positions).reshape(-1, D)
        x = x + attention(q, k, v, causal=True, half=True) @ w[p + "self_attn.o_proj.weight"].T
        h = layer_norm(x, w[p + "post_attention_layernorm.weight"])
        ck, cv = rows @ w[p + "encoder_attn.k_proj.weight"].T, rows @ w[p + "encoder_attn.v_proj.weight"].T
        x = x + attention(h @ w[p + "encoder_attn.q_proj.weight"].T, ck, cv) @ w[p + "encoder_attn.o_proj.weight"].T
        h = layer_norm(x, w[p + "final_layernorm.weight"])
        u = h @ w[p + "mlp.fc1.weight"].T + w[p + "mlp.fc1.bias"]
        value, gate = u[:, :FFN], u[:, FFN:]
        x = x + (torch.nn.functional.silu(gate) * value) @ w[p + "mlp.fc2.weight"].T + w[p + "mlp.fc2.bias"]
    return layer_norm(x, w[d + "norm.weight"]) @ emb.T


def greedy(w, rows):
    """The kept tokens and every step's logits, ended as the engine ends the decode: the end
    token, a repeat or the self-attention span of MAX_POS - 1 positions after [bos]."""
    tokens, steps, _ = ended_greedy(lambda generated: decoder_logits(w, rows, [BOS] + generated)[-1], {EOS}, MAX_POS - 1)
    return tokens, steps


def text_of(pieces, tokens):
    return "".join(pieces[t] for t in tokens).replace("\u2581", " ").strip()


def write_folder(folder, config, pieces, w):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    tokenizer = {"model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(pieces) if i >= 3}},
                 "added_tokens": [{"id": i, "content": pieces[i]} for i in range(3)]}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), w)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261219)
    raw = weights(rng)
    config = {
        "model_type": "moonshine", "vocab_size": V, "hidden_size": D, "encoder_num_hidden_layers": ENC_LAYERS,
        "decoder_num_hidden_layers": DEC_LAYERS, "encoder_num_attention_heads": HEADS, "decoder_num_attention_heads": HEADS,
        "intermediate_size": FFN, "max_position_embeddings": MAX_POS, "partial_rotary_factor": 0.5, "rope_theta": THETA,
        "bos_token_id": BOS, "eos_token_id": EOS,
    }
    pieces = vocabulary()
    drawn = raw
    raw = chain(drawn)
    write_folder(folder, config, pieces, raw)
    random = full_scale(drawn)
    write_folder(os.path.join(folder, "random"), config, pieces, random)
    trained, clips = read_trained(os.path.join(HERE, "overfit.safetensors"))
    write_folder(os.path.join(folder, "overfit"), config, OVERFIT_PIECES, trained)
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, "overfit", name + ".wav"), samples)

    records, transcripts, requests = [], {}, []
    adapted = dict(raw)
    for target, name in LORA_TARGETS.items():
        out_dim, in_dim = raw[name].shape
        a = (rng.standard_normal((LORA_RANK, in_dim)) * 0.2).astype(np.float32)
        b = (rng.standard_normal((out_dim, LORA_RANK)) * 0.2).astype(np.float32)
        records.append((f"lora.{target}.a", [in_dim, LORA_RANK], a))
        records.append((f"lora.{target}.b", [LORA_RANK, out_dim], b))
        adapted[name] = (raw[name].astype(np.float64) + LORA_ALPHA / LORA_RANK * (b.astype(np.float64) @ a.astype(np.float64)))
    for clip, seconds in CLIPS.items():
        samples = chirp(rng, seconds)
        write_float_wav(os.path.join(folder, f"chirp_{clip}.wav"), samples)
        for storage in STORAGES + (("lora",) if clip == "1_0" else ()):
            source = adapted if storage == "lora" else raw
            w = {name: stored(name, value, storage) for name, value in source.items()}
            states, rows = encoder(w, samples)
            tag = f"{storage}.{clip}"
            for i, s in enumerate(states):
                records.append((f"enc.{tag}.{i}", [D, s.shape[0]], s.numpy()))
            records.append((f"rows.{tag}", [D, rows.shape[0]], rows.numpy()))
            tokens, steps = greedy(w, rows)
            records.append((f"tokens.{tag}", [len(tokens)], np.array(tokens, dtype=np.float64)))
            for step, (logits, _) in enumerate(steps):
                records.append((f"logits.{tag}.{step}", [V], logits.numpy()))
            if storage == "f32":
                transcripts[f"chirp_{clip}.wav"] = text_of(pieces, tokens)
            if storage in STORAGES:
                rw = {name: stored(name, value, storage) for name, value in random.items()}
                tokens, steps = greedy(rw, encoder(rw, samples)[1])
                text = text_of(pieces, tokens).encode()
                requests += step_records(f"random.{tag}", steps)
                requests.append((f"random.{tag}.text", [len(text)], np.array(list(text), dtype=np.float64)))
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump(transcripts, f)
    vnng.write(os.path.join(folder, "reference.bin"), records)
    vnng.write(os.path.join(folder, "requests.bin"), requests)


if __name__ == "__main__":
    main()
