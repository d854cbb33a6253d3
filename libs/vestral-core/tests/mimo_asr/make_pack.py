#!/usr/bin/python3
"""A seeded tiny MiMo-ASR model and its float64 torch reference, written from the published design.

  make_pack.py FOLDER

FOLDER gets weights.bin (VNNG records, scripts/vnng.py: every pack tensor under its pack name, dims
fastest first), tokens.txt (the vocabulary, one token text a line: the 256 GPT-2 byte symbols, the
merged "ĠĠ", then the specials), speech.wav (1 s of a 16 kHz test signal) and reference.bin:

  mel        the log-mel of speech.wav (centred reflect-padded STFT magnitude, filters, log clip)
  hidden     the audio tokenizer's rows (conv stem with erf GELU, rotate-half RoPE pre-LN layers, skip
             sum after layer 1, LN, kernel-2 down-sampling conv with GELU, LN), d_model x frames
  codes      the RVQ codes (score 2r.c - |c|^2, first maximum), frames x channels, and margin the
             gap between the best and second score of each
  audio      the input-local rows of the codes (summed speech embeddings, per-group RoPE attention,
             RMSNorm, SwiGLU, final norm, group concat, projection), llm d_model x groups
  prompt     the prompt ids, audio_start, then logits.0 .. logits.3: the backbone (Qwen2: RMSNorm,
             q/k/v biases, rotate-half RoPE, grouped-query causal attention, SwiGLU, untied head)
             over the prompt with the audio rows spliced in, then three teacher-forced tokens.
  request    the whole request on speech.wav as the engine decodes it (scripts/greedy_steps.py,
             stopping on <|im_end|> within 512 tokens): its step records "request.tokens",
             ".margins" and ".logits.<step>", and "request.kept" the tokens kept.

FOLDER/overfit holds the same model with what train_overfit.py learnt (overfit.safetensors beside
this script) as weights.bin, and the espeak-ng clips hello.wav and morning.wav it says.

Convolution kernels are stored in half precision and the engine's im2col rounds the convolution
inputs to half precision; the reference does the same.
"""
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import byte_symbols, write_float_wav  # noqa: E402
from greedy_steps import greedy, step_records  # noqa: E402
from overfit_training import read_trained  # noqa: E402

torch.set_default_dtype(torch.float64)
RATE, N_FFT, HOP, WIN, MELS, CLIP = 16000, 400, 160, 400, 128, 1e-5
T, T_LAYERS, T_HEADS, T_FFN, SKIP, K, S1, S2, DS, T_ROPE = 32, 2, 4, 64, 1, 3, 1, 2, 2, 10000.0
CODEBOOKS = [16, 16]
D, L_LAYERS, L_HEADS, L_FFN, GROUP, L_ROPE = 16, 1, 2, 32, 4, 10000.0
LLM, LLM_LAYERS, HEADS, KV_HEADS, HEAD_DIM, LLM_FFN, LLM_ROPE, EPS = 32, 2, 4, 2, 8, 64, 10000.0, 1e-6
SPECIALS = ["<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|sosp|>", "<|eosp|>", "<|empty|>", "<|eot|>", "<|eostm|>"]
FORCED = [ord("h"), ord("i"), 257 + SPECIALS.index("<|im_end|>")]


TOKENS = byte_symbols() + ["ĠĠ"] + SPECIALS
SPECIAL = {name: 257 + i for i, name in enumerate(SPECIALS)}
VOCAB = len(TOKENS)

gen = torch.Generator().manual_seed(7)
pack = {}


def rand(name, shape, scale, offset=0.0):
    """A pack tensor; `shape` is torch's (outermost first)."""
    value = (torch.rand(shape, generator=gen) * 2 - 1) * scale + offset
    pack[name] = value.to(torch.float32).to(torch.float64)
    return pack[name]


def half(t):
    return t.to(torch.float16).to(torch.float64)


def mel_tensors():
    n = torch.arange(WIN)
    pack["audiotok.mel_window"] = (0.5 - 0.5 * torch.cos(2 * math.pi * n / WIN)).to(torch.float32).to(torch.float64)
    rand("audiotok.mel_filters", (N_FFT // 2 + 1, MELS), 0.01, 0.01)


def tokenizer_tensors():
    rand("audiotok.conv1.weight", (T, MELS, K), 1 / math.sqrt(MELS * K))
    rand("audiotok.conv1.bias", (T,), 0.1)
    rand("audiotok.conv2.weight", (T, T, K), 1 / math.sqrt(T * K))
    rand("audiotok.conv2.bias", (T,), 0.1)
    for i in range(T_LAYERS):
        p = "audiotok.blk.%d." % i
        rand(p + "attn_norm.weight", (T,), 0.2, 1.0)
        rand(p + "attn_norm.bias", (T,), 0.1)
        for w in ("attn_q", "attn_k", "attn_v", "attn_out"):
            rand(p + w + ".weight", (T, T), 1 / math.sqrt(T))
        for b in ("attn_q", "attn_v", "attn_out"):
            rand(p + b + ".bias", (T,), 0.1)
        rand(p + "ffn_norm.weight", (T,), 0.2, 1.0)
        rand(p + "ffn_norm.bias", (T,), 0.1)
        rand(p + "ffn_up.weight", (T_FFN, T), 1 / math.sqrt(T))
        rand(p + "ffn_up.bias", (T_FFN,), 0.1)
        rand(p + "ffn_down.weight", (T, T_FFN), 1 / math.sqrt(T_FFN))
        rand(p + "ffn_down.bias", (T,), 0.1)
    rand("audiotok.norm.weight", (T,), 0.2, 1.0)
    rand("audiotok.norm.bias", (T,), 0.1)
    rand("audiotok.down_sample.weight", (T, T, 2), 1 / math.sqrt(2 * T))
    rand("audiotok.down_sample_norm.weight", (T,), 0.2, 1.0)
    rand("audiotok.down_sample_norm.bias", (T,), 0.1)
    for n, size in enumerate(CODEBOOKS):
        rand("audiotok.quant.%d.codebook" % n, (size, T), 1.0 if n == 0 else 0.5)


def input_local_tensors():
    for n, size in enumerate(CODEBOOKS):
        rand("speech_embd.%d.weight" % n, (size + 1, D), 1.0)
    for i in range(L_LAYERS):
        p = "inlocal.blk.%d." % i
        rand(p + "attn_norm.weight", (D,), 0.2, 1.0)
        for w in ("attn_q", "attn_k", "attn_v", "attn_output"):
            rand(p + w + ".weight", (D, D), 1 / math.sqrt(D))
        for b in ("attn_q", "attn_k", "attn_v"):
            rand(p + b + ".bias", (D,), 0.1)
        rand(p + "ffn_norm.weight", (D,), 0.2, 1.0)
        rand(p + "ffn_gate.weight", (L_FFN, D), 1 / math.sqrt(D))
        rand(p + "ffn_up.weight", (L_FFN, D), 1 / math.sqrt(D))
        rand(p + "ffn_down.weight", (D, L_FFN), 1 / math.sqrt(L_FFN))
    rand("inlocal.norm.weight", (D,), 0.2, 1.0)
    rand("speech_group_proj.weight", (LLM, GROUP * D), 1 / math.sqrt(GROUP * D))


def backbone_tensors():
    q, kv = HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM
    for i in range(LLM_LAYERS):
        p = "blk.%d." % i
        rand(p + "attn_norm.weight", (LLM,), 0.2, 1.0)
        rand(p + "attn_q.weight", (q, LLM), 1 / math.sqrt(LLM))
        rand(p + "attn_k.weight", (kv, LLM), 1 / math.sqrt(LLM))
        rand(p + "attn_v.weight", (kv, LLM), 1 / math.sqrt(LLM))
        rand(p + "attn_q.bias", (q,), 0.1)
        rand(p + "attn_k.bias", (kv,), 0.1)
        rand(p + "attn_v.bias", (kv,), 0.1)
        rand(p + "attn_output.weight", (LLM, q), 1 / math.sqrt(q))
        rand(p + "ffn_norm.weight", (LLM,), 0.2, 1.0)
        rand(p + "ffn_gate.weight", (LLM_FFN, LLM), 1 / math.sqrt(LLM))
        rand(p + "ffn_up.weight", (LLM_FFN, LLM), 1 / math.sqrt(LLM))
        rand(p + "ffn_down.weight", (LLM, LLM_FFN), 1 / math.sqrt(LLM_FFN))
    rand("output_norm.weight", (LLM,), 0.2, 1.0)
    rand("token_embd.weight", (VOCAB, LLM), 1.0)
    rand("output.weight", (VOCAB, LLM), 2.0)


def speech():
    t = torch.arange(RATE) / RATE
    g = torch.Generator().manual_seed(3)
    s = 0.3 * torch.sin(2 * math.pi * 220 * t) * torch.sin(2 * math.pi * 3 * t) + 0.1 * torch.sin(2 * math.pi * 1250 * t)
    s = s + 0.02 * (torch.rand(RATE, generator=g) * 2 - 1)
    return s.to(torch.float32).to(torch.float64)


def log_mel(samples):
    spec = torch.stft(samples, N_FFT, HOP, WIN, window=pack["audiotok.mel_window"], center=True, pad_mode="reflect", return_complex=True)
    mel = pack["audiotok.mel_filters"].T @ spec.abs()  # [mels, frames]
    return torch.log(torch.clamp(mel, min=CLIP))


def rotate_half(x, positions, base):
    """Rotate-half RoPE over the last axis of [..., tokens, head_dim]."""
    hd = x.shape[-1]
    inv = 1.0 / (base ** (torch.arange(0, hd, 2) / hd))
    ang = positions[:, None] * inv[None, :]
    cos, sin = torch.cat([ang.cos(), ang.cos()], -1), torch.cat([ang.sin(), ang.sin()], -1)
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return x * cos + torch.cat([-x2, x1], -1) * sin


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def rms_norm(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def attention(q, k, v, heads, kv_heads, head_dim, positions, base, causal, past=None):
    """q [m, heads*hd], k/v [m, kv*hd] for the m tokens at `positions` of one sequence. `past`, a
    list, holds the rotated keys and values of the tokens before them and takes these too."""
    m = q.shape[0]
    q = rotate_half(q.view(m, heads, head_dim).transpose(0, 1), positions, base)
    k = rotate_half(k.view(m, kv_heads, head_dim).transpose(0, 1), positions, base)
    v = v.view(m, kv_heads, head_dim).transpose(0, 1)
    if past is not None:
        if past:
            k, v = torch.cat([past[0], k], 1), torch.cat([past[1], v], 1)
        past[:] = [k, v]
    n = k.shape[1]
    k, v = k.repeat_interleave(heads // kv_heads, 0), v.repeat_interleave(heads // kv_heads, 0)
    scores = q @ k.transpose(1, 2) / math.sqrt(head_dim)
    if causal:
        scores = scores + torch.triu(torch.full((m, n), float("-inf")), n - m + 1)
    return (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(m, heads * head_dim)


def conv(x, w, b, stride, pad):
    """x [channels, frames]; GELU(erf) of the half-rounded convolution."""
    y = torch.nn.functional.conv1d(half(x)[None], half(w), b, stride=stride, padding=pad)[0]
    return torch.nn.functional.gelu(y)


def audio_tokenizer(mel):
    x = conv(mel, pack["audiotok.conv1.weight"], pack["audiotok.conv1.bias"], S1, K // 2)
    x = conv(x, pack["audiotok.conv2.weight"], pack["audiotok.conv2.bias"], S2, K // 2).T  # [frames, T]
    pos = torch.arange(x.shape[0]).to(torch.float64)
    skip = None
    for i in range(T_LAYERS):
        p = "audiotok.blk.%d." % i
        a = layer_norm(x, pack[p + "attn_norm.weight"], pack[p + "attn_norm.bias"])
        q = a @ pack[p + "attn_q.weight"].T + pack[p + "attn_q.bias"]
        k = a @ pack[p + "attn_k.weight"].T
        v = a @ pack[p + "attn_v.weight"].T + pack[p + "attn_v.bias"]
        h = x + attention(q, k, v, T_HEADS, T_HEADS, T // T_HEADS, pos, T_ROPE, False) @ pack[p + "attn_out.weight"].T + pack[p + "attn_out.bias"]
        f = layer_norm(h, pack[p + "ffn_norm.weight"], pack[p + "ffn_norm.bias"])
        u = torch.nn.functional.gelu(f @ pack[p + "ffn_up.weight"].T + pack[p + "ffn_up.bias"])
        x = h + u @ pack[p + "ffn_down.weight"].T + pack[p + "ffn_down.bias"]
        if i + 1 == SKIP:
            skip = x
    x = layer_norm(x + skip, pack["audiotok.norm.weight"], pack["audiotok.norm.bias"])
    x = conv(x.T, pack["audiotok.down_sample.weight"], None, DS, 0).T
    return layer_norm(x, pack["audiotok.down_sample_norm.weight"], pack["audiotok.down_sample_norm.bias"])


def rvq(hidden):
    codes, margins = [], []
    for row in hidden:
        residual, frame, gaps = row.clone(), [], []
        for n in range(len(CODEBOOKS)):
            book = pack["audiotok.quant.%d.codebook" % n]
            score = 2 * book @ residual - (book * book).sum(-1)
            top = torch.topk(score, 2)
            index = int(torch.nonzero(score == top.values[0])[0])
            frame.append(index)
            gaps.append(float(top.values[0] - top.values[1]))
            residual = residual - book[index]
        codes.append(frame)
        margins.append(gaps)
    return codes, margins


def input_local(codes):
    frames = (len(codes) // GROUP) * GROUP
    x = torch.zeros(frames, D)
    for t in range(frames):
        for n, size in enumerate(CODEBOOKS):
            if codes[t][n] != size:
                x[t] += pack["speech_embd.%d.weight" % n][codes[t][n]]
    pos = torch.arange(GROUP).to(torch.float64)
    out = []
    for g in range(frames // GROUP):
        y = x[g * GROUP:(g + 1) * GROUP]
        for i in range(L_LAYERS):
            p = "inlocal.blk.%d." % i
            a = rms_norm(y, pack[p + "attn_norm.weight"], EPS)
            q = a @ pack[p + "attn_q.weight"].T + pack[p + "attn_q.bias"]
            k = a @ pack[p + "attn_k.weight"].T + pack[p + "attn_k.bias"]
            v = a @ pack[p + "attn_v.weight"].T + pack[p + "attn_v.bias"]
            h = y + attention(q, k, v, L_HEADS, L_HEADS, D // L_HEADS, pos, L_ROPE, False) @ pack[p + "attn_output.weight"].T
            f = rms_norm(h, pack[p + "ffn_norm.weight"], EPS)
            m = torch.nn.functional.silu(f @ pack[p + "ffn_gate.weight"].T) * (f @ pack[p + "ffn_up.weight"].T)
            y = h + m @ pack[p + "ffn_down.weight"].T
        y = rms_norm(y, pack["inlocal.norm.weight"], EPS)
        out.append(pack["speech_group_proj.weight"] @ y.reshape(-1))
    return torch.stack(out)


def prompt_ids(groups):
    def text(s):
        return [b for b in s.encode()]
    prefix = [SPECIAL["<|im_start|>"]] + text("user\n")
    suffix = text("请将这段语音转换为文字") + [SPECIAL["<|im_end|>"]] + text("\n") + [SPECIAL["<|im_start|>"]] + text("assistant\n<think>\n\n</think>\n")
    ids = prefix + [SPECIAL["<|sosp|>"]] + [SPECIAL["<|empty|>"]] * groups + [SPECIAL["<|eosp|>"]] + suffix
    return ids, len(prefix) + 1


def backbone(rows, cache=None):
    """The logits of `rows`; with `cache` (one list per layer, from new_cache) they follow the
    tokens it holds, and it takes their keys and values: a greedy step costs one row, not all."""
    start = cache[0][0].shape[1] if cache and cache[0] else 0
    pos = torch.arange(start, start + rows.shape[0]).to(torch.float64)
    x = rows
    for i in range(LLM_LAYERS):
        p = "blk.%d." % i
        a = rms_norm(x, pack[p + "attn_norm.weight"], EPS)
        q = a @ pack[p + "attn_q.weight"].T + pack[p + "attn_q.bias"]
        k = a @ pack[p + "attn_k.weight"].T + pack[p + "attn_k.bias"]
        v = a @ pack[p + "attn_v.weight"].T + pack[p + "attn_v.bias"]
        past = cache[i] if cache is not None else None
        h = x + attention(q, k, v, HEADS, KV_HEADS, HEAD_DIM, pos, LLM_ROPE, True, past) @ pack[p + "attn_output.weight"].T
        f = rms_norm(h, pack[p + "ffn_norm.weight"], EPS)
        x = h + (torch.nn.functional.silu(f @ pack[p + "ffn_gate.weight"].T) * (f @ pack[p + "ffn_up.weight"].T)) @ pack[p + "ffn_down.weight"].T
    return rms_norm(x, pack["output_norm.weight"], EPS) @ pack["output.weight"].T


def overfit_folder(folder):
    """The seeded weights with train_overfit.py's tensors, and the clips it says."""
    os.makedirs(folder, exist_ok=True)
    trained, clips = read_trained(os.path.join(HERE, "overfit.safetensors"))
    weights = {name: torch.from_numpy(trained[name].copy()).to(torch.float64) if name in trained else t for name, t in pack.items()}
    vnng.write(os.path.join(folder, "weights.bin"), [(name, list(reversed(t.shape)), t.numpy()) for name, t in weights.items()])
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), samples)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    mel_tensors()
    tokenizer_tensors()
    input_local_tensors()
    backbone_tensors()
    samples = speech()
    write_float_wav(os.path.join(folder, "speech.wav"), samples.to(torch.float32).numpy())
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(TOKENS) + "\n")
    mel = log_mel(samples)
    hidden = audio_tokenizer(mel)
    codes, margins = rvq(hidden)
    audio = input_local(codes)
    ids, audio_start = prompt_ids(audio.shape[0])
    rows = pack["token_embd.weight"][torch.tensor(ids)].clone()
    rows[audio_start:audio_start + audio.shape[0]] = audio
    records = [("mel", [mel.shape[1], mel.shape[0]], mel.numpy()), ("hidden", [T, hidden.shape[0]], hidden.numpy()),
               ("codes", [len(CODEBOOKS), len(codes)], np.array(codes, dtype=np.float64)),
               ("margin", [len(CODEBOOKS), len(codes)], np.array(margins)), ("audio", [LLM, audio.shape[0]], audio.numpy()),
               ("prompt", [len(ids)], np.array(ids, dtype=np.float64)), ("audio_start", [1], np.array([audio_start], dtype=np.float64))]
    for step in range(len(FORCED) + 1):
        extra = pack["token_embd.weight"][torch.tensor(FORCED[:step], dtype=torch.long)] if step else torch.zeros(0, LLM)
        logits = backbone(torch.cat([rows, extra]))[-1]
        records.append(("logits.%d" % step, [VOCAB], logits.numpy()))
    embed = pack["token_embd.weight"]
    cache = [[] for _ in range(LLM_LAYERS)]

    def step(generated):
        # The prompt first, then the one token each step adds.
        new = embed[torch.tensor(generated[-1:], dtype=torch.long)] if cache[0] else rows
        return backbone(new, cache)[-1]

    kept, steps, _ = greedy(step, {SPECIAL["<|im_end|>"]}, 512)
    records += step_records("request", steps) + [("request.kept", [len(kept)], np.array(kept, dtype=np.float64))]
    vnng.write(os.path.join(folder, "reference.bin"), records)
    vnng.write(os.path.join(folder, "weights.bin"), [(name, list(reversed(t.shape)), t.numpy()) for name, t in pack.items()])
    overfit_folder(os.path.join(folder, "overfit"))


if __name__ == "__main__":
    main()
