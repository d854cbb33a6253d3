#!/usr/bin/python3
"""A seeded Qwen3-ASR checkpoint folder in the Hugging Face layout and its float64 torch reference.

  make_checkpoint.py FOLDER

FOLDER gets config.json (thinker_config: audio 2 layers d 32, 4 heads, 32 mels; language model
2 layers d 32, 4/2 heads, head_dim 16, vocab 151677), vocab.json (256 byte symbols and "qz"),
merges.txt ("q z"), tokenizer_config.json, two safetensors shards, the audio as float WAV files
(chirp_1_0.wav, chirp_1_01.wav, chirp_30_5.wav), transcripts.json (file name: reference text) and reference.bin (VNNG records, see
scripts/nn_goldens.py) with, per audio: "mel.<a>" (mel-major) and per weight storage s (f16 or
q8_0, the 30.5 s audio f16 only): "enc.<s>.<a>" (encoder rows), "tokens.<s>.<a>", "text.<s>.<a>"
(the UTF-8 bytes of the text) and "logits.<s>.<a>.<step>" (every step's logits, the first after
the prompt).

The language model is random except for its head: each token of a short chain points at its
successor, and the layers' output projections are small, so the greedy text is known exactly
while every layer still changes the logits.

FOLDER/overfit is the checkpoint train_overfit.py trained on two espeak-ng clips (its
overfit.safetensors), with the clips beside it: hello.wav says "hello world", morning.wav "good
morning".

FOLDER/random is the checkpoint with a random head (the rows of "a" to "p" and <|im_end|> drawn
wider than the rest, so the greedy picks one of them by clear margins) and its layers' output
projections at full scale: what it says is the audio's doing. requests.bin (VNNG) holds its whole requests, the greedy decode
ended as the engine ends it (scripts/greedy_steps.py), per storage s and 1 s audio a:
"random.<s>.<a>.tokens", ".margins", ".logits.<step>" and ".text". The reference rounds every matrix and convolution
kernel as the import stores them (f16, or q8_0 for block rows when quantized) and keeps the key/value history in f32
(VESTRAL_QWEN_KV_CACHE_F32=1 on the engine side)."""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qwen_decoder"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_audio_encoder as audio_ref  # noqa: E402
import make_decoder as llm_ref  # noqa: E402
import nn_goldens  # noqa: E402
import vnng  # noqa: E402
from greedy_steps import BUDGET, greedy as ended_greedy, step_records  # noqa: E402
from checkpoint_files import byte_symbols, write_float_wav, write_safetensors  # noqa: E402
from overfit_training import read_trained  # noqa: E402
from whisper_log_mel import log_mel  # noqa: E402

N_MELS, AUDIO_D, AUDIO_HEADS, AUDIO_LAYERS, CHANNELS, AUDIO_FFN = 32, 32, 4, 2, 8, 48
D, HEADS, KV_HEADS, HEAD_DIM, FFN, LAYERS, VOCAB, MAX_POS = 32, 4, 2, 16, 64, 2, 151677, 1024
ROPE_BASE = 1000000.0
IM_START, IM_END, AUDIO_START, AUDIO_END, AUDIO_PAD = 151644, 151645, 151669, 151670, 151676
SPECIALS = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>", 151669: "<|audio_start|>",
            151670: "<|audio_end|>", 151676: "<|audio_pad|>"}
QZ = 256
AUDIO = {"1_0": 1.0, "1_01": 1.01, "30_5": 30.5}
STEPS_KEPT = {"1_0", "1_01"}
STORAGES = ("f16", "q8_0")  # the import's quantization 0 and 1
WIDE_ROWS = [ord(c) for c in "abcdefghijklmnop"] + [IM_END]


def byte_ids(text):
    # Every pre-token of the fixture's texts is bytes without a "q z" pair: one id per byte.
    return list(text.encode())


# The head's chain, from the last prompt token ("\n") to the end of text.
CHAIN = [ord("\n"), QZ, ord(" "), ord("Q"), ord("u"), ord("i"), ord("c"), ord("k"), IM_END]


def weights(rng):
    w = {}

    def take(name, shape, scale, offset=0.0):
        w[name] = (rng.standard_normal(shape) * scale + offset).astype(np.float32)

    a = "thinker.audio_tower."
    take(a + "conv2d1.weight", (CHANNELS, 1, 3, 3), 0.5)
    take(a + "conv2d1.bias", (CHANNELS,), 0.1)
    for k in (2, 3):
        take(a + f"conv2d{k}.weight", (CHANNELS, CHANNELS, 3, 3), 0.2)
        take(a + f"conv2d{k}.bias", (CHANNELS,), 0.1)
    flat = CHANNELS * ((N_MELS + 7) // 8)
    take(a + "conv_out.weight", (AUDIO_D, flat), 1.0 / math.sqrt(flat))
    for i in range(AUDIO_LAYERS):
        p = a + f"layers.{i}."
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            take(p + n + ".weight", (AUDIO_D,), 0.1, 1.0)
            take(p + n + ".bias", (AUDIO_D,), 0.1)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            take(p + f"self_attn.{n}.weight", (AUDIO_D, AUDIO_D), 1.0 / math.sqrt(AUDIO_D))
            take(p + f"self_attn.{n}.bias", (AUDIO_D,), 0.1)
        take(p + "fc1.weight", (AUDIO_FFN, AUDIO_D), 1.0 / math.sqrt(AUDIO_D))
        take(p + "fc1.bias", (AUDIO_FFN,), 0.1)
        take(p + "fc2.weight", (AUDIO_D, AUDIO_FFN), 1.0 / math.sqrt(AUDIO_FFN))
        take(p + "fc2.bias", (AUDIO_D,), 0.1)
    take(a + "ln_post.weight", (AUDIO_D,), 0.1, 1.0)
    take(a + "ln_post.bias", (AUDIO_D,), 0.1)
    take(a + "proj1.weight", (AUDIO_D, AUDIO_D), 1.0 / math.sqrt(AUDIO_D))
    take(a + "proj1.bias", (AUDIO_D,), 0.1)
    take(a + "proj2.weight", (D, AUDIO_D), 1.0 / math.sqrt(AUDIO_D))
    take(a + "proj2.bias", (D,), 0.1)

    m = "thinker.model."
    for i in range(LAYERS):
        p = m + f"layers.{i}."
        take(p + "input_layernorm.weight", (D,), 0.1, 1.0)
        take(p + "post_attention_layernorm.weight", (D,), 0.1, 1.0)
        take(p + "self_attn.q_proj.weight", (HEADS * HEAD_DIM, D), 1.0 / math.sqrt(D))
        take(p + "self_attn.k_proj.weight", (KV_HEADS * HEAD_DIM, D), 1.0 / math.sqrt(D))
        take(p + "self_attn.v_proj.weight", (KV_HEADS * HEAD_DIM, D), 1.0 / math.sqrt(D))
        take(p + "self_attn.o_proj.weight", (D, HEADS * HEAD_DIM), 0.1 / math.sqrt(HEADS * HEAD_DIM))
        take(p + "self_attn.q_norm.weight", (HEAD_DIM,), 0.1, 1.0)
        take(p + "self_attn.k_norm.weight", (HEAD_DIM,), 0.1, 1.0)
        take(p + "mlp.gate_proj.weight", (FFN, D), 1.0 / math.sqrt(D))
        take(p + "mlp.up_proj.weight", (FFN, D), 1.0 / math.sqrt(D))
        take(p + "mlp.down_proj.weight", (D, FFN), 0.1 / math.sqrt(FFN))
        # A bias the import skips.
        take(p + "self_attn.q_proj.bias", (HEADS * HEAD_DIM,), 0.1)
    take(m + "norm.weight", (D,), 0.1, 1.0)
    take(m + "embed_tokens.weight", (VOCAB, D), 1.0)
    embed = w[m + "embed_tokens.weight"]
    head = (rng.standard_normal((VOCAB, D)) * 0.05).astype(np.float32)
    for cur, nxt in zip(CHAIN, CHAIN[1:]):
        head[nxt] += (3.0 * embed[cur] / np.linalg.norm(embed[cur])).astype(np.float32)
    w["thinker.lm_head.weight"] = head
    return w


def chirp(rng, seconds):
    n = int(round(seconds * 16000))
    t = np.arange(n) / 16000.0
    tone = 0.3 * np.sin(2 * np.pi * (200.0 * t + 300.0 * t * t / max(seconds, 1.0)))
    return (tone + 0.02 * rng.standard_normal(n)).astype(np.float32)


def f16(value):
    return value.astype(np.float16).astype(np.float32) if value.ndim >= 2 else value


def stored(value, storage):
    """A tensor as the import stores it: kernels f16; matrices f16, or q8_0 when quantized and their
    rows are whole blocks. A torch tensor (a parameter in training) stays as it is."""
    if torch.is_tensor(value):
        return value
    if storage == "q8_0" and value.ndim == 2 and value.shape[1] % 32 == 0:
        return llm_ref.q8_0(value)
    return f16(value)


def audio_weights(w, storage):
    """The encoder reference's names, matrices and kernels rounded as the pack stores them."""
    a = "thinker.audio_tower."
    t = lambda name: llm_ref.t(stored(w[a + name], storage)).double()
    out = {f"audio.conv.{k}.{s}": t(f"conv2d{k}.{s}") for k in (1, 2, 3) for s in ("weight", "bias")}
    out["audio.conv_out.weight"] = t("conv_out.weight")
    out["audio.conv_out.bias"] = torch.zeros(AUDIO_D, dtype=torch.float64)
    names = {"attn_norm": "self_attn_layer_norm", "ffn_norm": "final_layer_norm", "attn_q": "self_attn.q_proj",
             "attn_k": "self_attn.k_proj", "attn_v": "self_attn.v_proj", "attn_out": "self_attn.out_proj", "ffn_up": "fc1",
             "ffn_down": "fc2"}
    for i in range(AUDIO_LAYERS):
        for pack, ckpt in names.items():
            for s in ("weight", "bias"):
                out[f"audio.blk.{i}.{pack}.{s}"] = t(f"layers.{i}.{ckpt}.{s}")
    for n in ("ln_post", "proj1", "proj2"):
        for s in ("weight", "bias"):
            out[f"audio.{n}.{s}"] = t(f"{n}.{s}")
    return out


def llm_weights(w, storage):
    """The decoder reference's weights as f64 torch tensors, made once: the reference converts an
    array on every use, which was most of this script's time over the greedy steps."""
    f16 = lambda value: llm_ref.t(stored(value, storage))  # noqa: E731
    f32 = llm_ref.t
    m = "thinker.model."
    layers = []
    for i in range(LAYERS):
        p = m + f"layers.{i}."
        layers.append({
            "attn_norm": f32(w[p + "input_layernorm.weight"]), "ffn_norm": f32(w[p + "post_attention_layernorm.weight"]),
            "q": f16(w[p + "self_attn.q_proj.weight"]), "k": f16(w[p + "self_attn.k_proj.weight"]),
            "v": f16(w[p + "self_attn.v_proj.weight"]), "o": f16(w[p + "self_attn.o_proj.weight"]),
            "q_norm": f32(w[p + "self_attn.q_norm.weight"]), "k_norm": f32(w[p + "self_attn.k_norm.weight"]),
            "gate": f16(w[p + "mlp.gate_proj.weight"]), "up": f16(w[p + "mlp.up_proj.weight"]),
            "down": f16(w[p + "mlp.down_proj.weight"]),
        })
    return {"layers": layers, "output_norm": f32(w[m + "norm.weight"]), "output": f16(w["thinker.lm_head.weight"]),
            "embed": f16(w[m + "embed_tokens.weight"])}


def prompt_ids(rows):
    return ([IM_START] + byte_ids("system\n") + [IM_END] + byte_ids("\n") + [IM_START] + byte_ids("user\n") + [AUDIO_START] +
            [AUDIO_PAD] * rows + [AUDIO_END, IM_END] + byte_ids("\n") + [IM_START] + byte_ids("assistant\n"))


def token_text(ids, symbols):
    inverse = {c: b for b, c in enumerate(symbols)}
    out = bytearray()
    for i in ids:
        if i in SPECIALS:
            continue
        text = "qz" if i == QZ else symbols[i]
        out += bytes(inverse[c] for c in text) if i != QZ else b"qz"
    return out.decode("utf-8", errors="replace")


def generation_budget(prompt_len, samples):
    return min(MAX_POS - prompt_len, max(math.ceil(12 * len(samples) / 16000), 96) + 32)


def greedy(W, rows, budget):
    config = (True, D, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, LAYERS, False)
    embed = W["embed"]
    generated, logits = [], []
    while len(generated) < budget:
        seq = torch.cat([rows, embed[generated]]) if generated else rows
        hidden, _ = llm_ref.forward(config, W, seq, "f32", "f32")
        row = llm_ref.logits_of(config, W, hidden[-1])
        logits.append(row)
        token = int(torch.argmax(row))
        if token == IM_END:
            break
        generated.append(token)
    return generated, logits


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261219)
    w = weights(rng)
    config = {
        "architectures": ["Qwen3ASRForConditionalGeneration"],
        "thinker_config": {
            "audio_config": {"num_mel_bins": N_MELS, "encoder_layers": AUDIO_LAYERS, "d_model": AUDIO_D,
                             "encoder_attention_heads": AUDIO_HEADS, "encoder_ffn_dim": AUDIO_FFN, "output_dim": D},
            "text_config": {"num_hidden_layers": LAYERS, "hidden_size": D, "num_attention_heads": HEADS,
                            "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM, "vocab_size": VOCAB,
                            "max_position_embeddings": MAX_POS, "intermediate_size": FFN, "rope_theta": ROPE_BASE},
            "audio_token_id": AUDIO_PAD, "audio_start_token_id": AUDIO_START, "audio_end_token_id": AUDIO_END,
        },
    }
    write_folder(folder, config, w)
    random_w = random_language_model(w, np.random.default_rng(0))
    write_folder(os.path.join(folder, "random"), config, random_w)
    write_overfit(os.path.join(folder, "overfit"), config)

    llm_ref.ROPE_BASE = ROPE_BASE
    symbols = byte_symbols()
    records, texts = [], {}
    audio = {name: chirp(rng, seconds) for name, seconds in AUDIO.items()}
    for name, samples in audio.items():
        write_float_wav(os.path.join(folder, f"chirp_{name}.wav"), samples)
    for storage in STORAGES:
        reference(w, storage, audio, symbols, records, texts if storage == "f16" else {})
    nn_goldens.write(os.path.join(folder, "reference.bin"), records)
    steps = []
    for storage in STORAGES:
        for name in sorted(STEPS_KEPT):
            steps += random_request(random_w, storage, audio[name], f"random.{storage}.{name}", symbols)
    vnng.write(os.path.join(folder, "requests.bin"), steps)
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump(texts, f, indent=1)


def write_folder(folder, config, w):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    symbols = byte_symbols()
    vocab = {s: i for i, s in enumerate(symbols)}
    vocab["qz"] = QZ
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w") as f:
        f.write("#version: 0.2\nq z\n")
    added = {str(i): {"content": text, "special": True} for i, text in SPECIALS.items()}
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": added}, f, indent=1)
    audio_names = [n for n in w if not n.startswith("thinker.model.embed") and n != "thinker.lm_head.weight"]
    write_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), {n: w[n] for n in audio_names})
    write_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"),
                      {n: w[n] for n in ("thinker.model.embed_tokens.weight", "thinker.lm_head.weight")})


def write_overfit(folder, config):
    """The checkpoint train_overfit.py trained, with the clips it says."""
    w, clips = read_trained(os.path.join(HERE, "overfit.safetensors"), VOCAB)
    write_folder(folder, config, w)
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), samples)


def random_language_model(w, rng):
    """The checkpoint with a random head whose rows of WIDE_ROWS are drawn wide, and the layers'
    output projections at full scale."""
    head = (rng.standard_normal((VOCAB, D)) * 0.05).astype(np.float32)
    head[WIDE_ROWS] = rng.standard_normal((len(WIDE_ROWS), D)).astype(np.float32)
    out = dict(w, **{"thinker.lm_head.weight": head})
    for i in range(LAYERS):
        p = f"thinker.model.layers.{i}."
        for name, fan_in in (("self_attn.o_proj.weight", HEADS * HEAD_DIM), ("mlp.down_proj.weight", FFN)):
            out[p + name] = (rng.standard_normal(w[p + name].shape) / math.sqrt(fan_in)).astype(np.float32)
    return out


def request_rows(A, W, samples):
    """The log-mel features, the encoder rows and the prompt's embedded rows with the encoder rows
    over its audio pads."""
    embed = W["embed"]
    mel = log_mel(samples, N_MELS)
    _, enc = audio_ref.encoder(A, mel)
    ids = prompt_ids(enc.shape[0])
    rows = embed[ids].clone()
    start = ids.index(AUDIO_PAD)
    rows[start:start + enc.shape[0]] = enc
    return mel, enc, rows


def random_request(w, storage, samples, prefix, symbols):
    """One whole request of the random-head checkpoint, ended as the engine ends it."""
    A, W = audio_weights(w, storage), llm_weights(w, storage)
    config = (True, D, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, LAYERS, False)
    embed = W["embed"]
    _, _, rows = request_rows(A, W, samples)

    def step(generated):
        seq = torch.cat([rows, embed[generated]]) if generated else rows
        hidden, _ = llm_ref.forward(config, W, seq, "f32", "f32")
        return llm_ref.logits_of(config, W, hidden[-1])

    tokens, steps, ended = ended_greedy(step, {IM_END, AUDIO_PAD, AUDIO_END}, generation_budget(rows.shape[0], samples))
    assert ended != BUDGET, "a decode the engine fails"
    text = token_text(tokens, symbols).strip()
    return step_records(prefix, steps) + [(prefix + ".text", [len(text.encode())], np.array(list(text.encode()), dtype=np.float64))]


def reference(w, storage, audio, symbols, records, texts):
    A = audio_weights(w, storage)
    W = llm_weights(w, storage)
    for name, samples in audio.items():
        if storage != "f16" and name not in STEPS_KEPT:
            continue
        mel, enc, rows = request_rows(A, W, samples)
        tokens, logits = greedy(W, rows, generation_budget(rows.shape[0], samples))
        text = token_text(tokens, symbols).strip()
        texts[f"chirp_{name}.wav"] = text
        if storage == "f16":
            records.append((f"mel.{name}", mel))
        records.append((f"enc.{storage}.{name}", enc))
        records.append((f"tokens.{storage}.{name}", torch.tensor(tokens, dtype=torch.float64)))
        records.append((f"text.{storage}.{name}", torch.tensor(list(text.encode()), dtype=torch.float64)))
        if name in STEPS_KEPT:
            for step, row in enumerate(logits):
                records.append((f"logits.{storage}.{name}.{step}", row))


if __name__ == "__main__":
    main()
