#!/usr/bin/python3
"""A seeded MOSS transcribe-diarize checkpoint folder in the Hugging Face layout.

  make_checkpoint.py FOLDER

FOLDER holds config.json, vocab.json, merges.txt, tokenizer.json and model.safetensors: a
Whisper-style encoder (80 mels, d 32, 2 layers, 2 heads, ffn 128, 1500 positions), the adaptor
merging 4 frames (linear 128 -> 32, SiLU, linear 32 -> 32, layer norm) and a Qwen3 language model
(d 32, 2 layers, 4 query and 2 key-value heads of 8, ffn 64, tied head, theta 1e6). The vocabulary
is byte level: the 256 byte characters, "hi" (one merge), the five specials as added tokens at
257..261, and text_config.vocab_size 264 so the import fills two unused slots.

reference.bin (VNNG records, scripts/vnng.py) holds a seeded log-mel window "mel" (80 x 3000, the
first 100 frames speech-like, the rest the padding floor) and, for each storage of the matrices
(no suffix: half precision; "_q8_0": q8_0, as a quantized import stores them), layer by layer:
"encoder_state0" (the blocks' input rows, 32 x 1500), "encoder_state1" and "encoder_state2" (each
block's output), "encoder" (the final norm's rows) and "adaptor" (the rows of one second, 32 x 13);
then the language model teacher-forced on the ids PROMPT + [STEP] with those first three adaptor
rows in place of its audio pads: "llm_kv{2i}" and "llm_kv{2i+1}" (layer i's rotated keys and its values,
16 x 11), "llm_hidden" (the last layer's output rows, 32 x 11) and "logits" (264 x 11). "clip"
is 31 s of samples and "clip_rows" (32 x 388) the adaptor rows of its two windows, from the
Whisper log-mel in torch (scripts/whisper_log_mel.py), half-precision matrices.

FOLDER/scripted is the same checkpoint with the vocabulary entries "[0.00]", "[S01]" and "[1.00]"
(262..264, vocab_size 268) and a hand-set language model that answers any prompt ending in a line
feed with [0.00][S01]hi[1.00]<|im_end|>: attention outputs are zero, the chain tokens' embeddings
are basis vectors and the last layer's SwiGLU adds each chain token's successor.

FOLDER/overfit is the seeded checkpoint with its first encoder layer alone, as train_overfit.py
trained it, with what it learnt (overfit.safetensors beside this script) and the espeak-ng clips
hello.wav and morning.wav it says.

FOLDER/chunks is that one-layer checkpoint with what train_chunks.py learnt (chunks.safetensors)
and recording.wav, the 90 s two-voice recording it labels the speakers of in two invocations.

The reference is an independent float64
torch reading of the published layers on the weights as the pack stores them (kernels, positions
and the head always in half precision), with the convolution inputs rounded to half precision as
the engine's im2col columns are, the rows entering a short q8_0 product in a graph rounded to
q8_0 as its quantized row dots round them, and GELU in its tanh form throughout.

hi.wav is espeak-ng's "hi" (1 s at 16 kHz), which the scripted folder transcribes to the text
transcripts.json gives. requests.bin (VNNG) holds the whole request on hi.wav as the engine runs it
on the seeded folder's half-precision import, "request.tokens", ".margins" and ".logits.<step>":
the clip's adaptor rows spliced over the pads of the request's prompt (REQUEST_PREFIX, the audio
span, REQUEST_SUFFIX) and the greedy decode of scripts/greedy_steps.py, stopping on <|im_end|>
within the budget of the clip's length."""
import json
import math
import os
import re
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import espeak_clip, write_float_wav, write_safetensors  # noqa: E402
from greedy_steps import greedy, step_records  # noqa: E402
from overfit_training import read_trained  # noqa: E402
from whisper_log_mel import log_mel  # noqa: E402

MELS, D, FFN, P, MERGE = 80, 32, 128, 1500, 4
# The seeded encoder's layers; the overfit and chunks models were trained on its first alone.
ENCODER_LAYERS = 2
LD, LAYERS, HEADS, KV, HD, LFFN, VOCAB = 32, 2, 4, 2, 8, 64, 264
SPECIALS = ["<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]


def byte_characters():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    out, extra = {}, 0
    for b in range(256):
        if b in printable:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + extra)
            extra += 1
    return [out[b] for b in range(256)]


def draws(gen):
    def rand(*shape, scale=0.2):
        return (torch.randn(*shape, generator=gen, dtype=torch.float64) * scale).float().numpy()

    def norm(n):
        return (1.0 + torch.randn(n, generator=gen, dtype=torch.float64) * 0.1).float().numpy()

    return rand, norm


def encoder_layer(rand, norm, i):
    t = {}
    p = f"model.whisper_encoder.layers.{i}."
    t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"] = norm(D), rand(D)
    for name in ("q_proj", "k_proj", "v_proj", "out_proj"):
        t[p + "self_attn." + name + ".weight"] = rand(D, D)
        if name != "k_proj":
            t[p + "self_attn." + name + ".bias"] = rand(D)
    t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"] = norm(D), rand(D)
    t[p + "fc1.weight"], t[p + "fc1.bias"] = rand(FFN, D), rand(FFN)
    t[p + "fc2.weight"], t[p + "fc2.bias"] = rand(D, FFN), rand(D)
    return t


def weights(gen):
    """The seeded tensors with the first encoder layer alone."""
    rand, norm = draws(gen)
    t = {}
    e = "model.whisper_encoder."
    t[e + "conv1.weight"], t[e + "conv1.bias"] = rand(D, MELS, 3), rand(D)
    t[e + "conv2.weight"], t[e + "conv2.bias"] = rand(D, D, 3), rand(D)
    t[e + "embed_positions.weight"] = rand(P, D)
    t[e + "layer_norm.weight"], t[e + "layer_norm.bias"] = norm(D), rand(D)
    t.update(encoder_layer(rand, norm, 0))
    a = "model.vq_adaptor."
    t[a + "layers.0.weight"], t[a + "layers.0.bias"] = rand(LD, D * MERGE), rand(LD)
    t[a + "layers.2.weight"], t[a + "layers.2.bias"] = rand(LD, LD), rand(LD)
    t[a + "layers.3.weight"], t[a + "layers.3.bias"] = norm(LD), rand(LD)
    m = "model.language_model."
    t[m + "embed_tokens.weight"] = rand(VOCAB, LD, scale=0.5)
    t[m + "norm.weight"] = norm(LD)
    for i in range(LAYERS):
        p = f"{m}layers.{i}."
        t[p + "input_layernorm.weight"], t[p + "post_attention_layernorm.weight"] = norm(LD), norm(LD)
        t[p + "self_attn.q_proj.weight"], t[p + "self_attn.o_proj.weight"] = rand(HEADS * HD, LD), rand(LD, HEADS * HD)
        t[p + "self_attn.k_proj.weight"], t[p + "self_attn.v_proj.weight"] = rand(KV * HD, LD), rand(KV * HD, LD)
        t[p + "self_attn.q_norm.weight"], t[p + "self_attn.k_norm.weight"] = norm(HD), norm(HD)
        t[p + "mlp.gate_proj.weight"], t[p + "mlp.up_proj.weight"] = rand(LFFN, LD), rand(LFFN, LD)
        t[p + "mlp.down_proj.weight"] = rand(LD, LFFN)
    # Ignored by the import: the head is tied.
    t["lm_head.weight"] = rand(VOCAB, LD)
    return t


def half(a):
    return torch.tensor(a).half().double()


def q8_0(a):
    """Blocks of 32 along the input width, each an f16 scale of its largest magnitude over 127."""
    w = torch.as_tensor(a).float()
    blocks = w.reshape(-1, 32)
    d = blocks.abs().amax(-1, keepdim=True) / 127
    scaled = blocks * torch.where(d > 0, 1 / d, torch.zeros_like(d))
    q = torch.sign(scaled) * torch.floor(scaled.abs() + 0.5)
    return (q.double() * d.half().double()).reshape(w.shape)


# How the projection matrices are stored: half precision, or q8_0 for a quantized import.
STORAGE = "f16"


def linear(x, w, graph=True):
    """x @ w.T with w as the pack stores it. A q8_0 product of at most 16 rows in a graph also
    rounds the rows of x to q8_0, as the engine's row dots do; over more rows it multiplies by the
    stored values in f32, as the host adaptor does."""
    if STORAGE == "q8_0":
        return (q8_0(x) if graph and x.numel() // x.shape[-1] <= 16 else x) @ q8_0(w).T
    return x @ half(w).T


def f64(a):
    return torch.tensor(a).double()


def gelu(x):
    return F.gelu(x, approximate="tanh")


def layer_norm(x, w, b, eps):
    return F.layer_norm(x, (x.shape[-1],), f64(w), f64(b), eps)


def encoder(t, mel):
    """The blocks' input rows, each block's output and the final norm's rows, [1500, d] each, over
    the layers `t` holds."""
    e = "model.whisper_encoder."
    x = gelu(F.conv1d(mel.half().double()[None], half(t[e + "conv1.weight"]), f64(t[e + "conv1.bias"]), padding=1))
    x = gelu(F.conv1d(x.half().double(), half(t[e + "conv2.weight"]), f64(t[e + "conv2.bias"]), stride=2, padding=1))[0].T
    x = x + half(t[e + "embed_positions.weight"])
    states = [x]
    heads, hd = 2, D // 2
    i = 0
    while f"{e}layers.{i}.fc1.weight" in t:
        p = f"{e}layers.{i}."
        h = layer_norm(x, t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"], 1e-5)

        def proj(name, v, bias=True):
            return linear(v, t[p + "self_attn." + name + ".weight"]) + (f64(t[p + "self_attn." + name + ".bias"]) if bias else 0)

        q = proj("q_proj", h).view(-1, heads, hd).transpose(0, 1)
        k = proj("k_proj", h, bias=False).view(-1, heads, hd).transpose(0, 1)
        v = proj("v_proj", h).view(-1, heads, hd).transpose(0, 1)
        att = torch.softmax(q @ k.transpose(1, 2) / hd ** 0.5, dim=-1) @ v
        x = x + proj("out_proj", att.transpose(0, 1).reshape(-1, D))
        h = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"], 1e-5)
        h = gelu(linear(h, t[p + "fc1.weight"]) + f64(t[p + "fc1.bias"]))
        x = x + linear(h, t[p + "fc2.weight"]) + f64(t[p + "fc2.bias"])
        states.append(x)
        i += 1
    return states + [layer_norm(x, t[e + "layer_norm.weight"], t[e + "layer_norm.bias"], 1e-5)]


def adaptor(t, frames):
    a = "model.vq_adaptor."
    x = frames.reshape(-1, D * MERGE)
    x = F.silu(linear(x, t[a + "layers.0.weight"], graph=False) + f64(t[a + "layers.0.bias"]))
    x = linear(x, t[a + "layers.2.weight"], graph=False) + f64(t[a + "layers.2.bias"])
    return layer_norm(x, t[a + "layers.3.weight"], t[a + "layers.3.bias"], 1e-6)


PROMPT, STEP = [257, 10, 20, 259, 261, 261, 261, 260, 30, 258], 42


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * f64(w)


def rope(x, positions):
    half_dim = HD // 2
    inv = 1.0 / (1e6 ** (torch.arange(half_dim, dtype=torch.float64) * 2 / HD))
    angle = positions[:, None].double() * inv[None]
    cos, sin = torch.cat([angle.cos()] * 2, -1), torch.cat([angle.sin()] * 2, -1)
    rotated = torch.cat([-x[..., half_dim:], x[..., :half_dim]], -1)
    return x * cos + rotated * sin


def language_model(t, rows):
    """Per layer its rotated keys and values [n, kv heads · hd], the last layer's output rows and
    the logits of every position."""
    m = "model.language_model."
    n = rows.shape[0]
    x = rows
    causal = torch.full((n, n), float("-inf"), dtype=torch.float64).triu(1)
    positions = torch.arange(n)
    kv = []
    for i in range(LAYERS):
        p = f"{m}layers.{i}."
        h = rms(x, t[p + "input_layernorm.weight"])
        q = linear(h, t[p + "self_attn.q_proj.weight"]).view(n, HEADS, HD)
        k = linear(h, t[p + "self_attn.k_proj.weight"]).view(n, KV, HD)
        v = linear(h, t[p + "self_attn.v_proj.weight"]).view(n, KV, HD)
        q = rope(rms(q, t[p + "self_attn.q_norm.weight"]).transpose(0, 1), positions)
        k = rope(rms(k, t[p + "self_attn.k_norm.weight"]).transpose(0, 1), positions)
        kv += [k.transpose(0, 1).reshape(n, KV * HD), v.reshape(n, KV * HD)]
        k, v = k.repeat_interleave(HEADS // KV, 0), v.transpose(0, 1).repeat_interleave(HEADS // KV, 0)
        att = torch.softmax(q @ k.transpose(1, 2) / HD ** 0.5 + causal, -1) @ v
        x = x + linear(att.transpose(0, 1).reshape(n, HEADS * HD), t[p + "self_attn.o_proj.weight"])
        h = rms(x, t[p + "post_attention_layernorm.weight"])
        gate = F.silu(linear(h, t[p + "mlp.gate_proj.weight"]))
        x = x + linear(gate * linear(h, t[p + "mlp.up_proj.weight"]), t[p + "mlp.down_proj.weight"])
    return kv, x, rms(x, t[m + "norm.weight"]) @ half(t[m + "embed_tokens.weight"]).T


def teacher_forced(t, audio_rows):
    table = half(t["model.language_model.embed_tokens.weight"])
    ids = PROMPT + [STEP]
    rows = table[ids].clone()
    pads = [i for i, id_ in enumerate(ids) if id_ == 261]
    rows[pads] = audio_rows[:len(pads)]
    return language_model(t, rows)


def long_clip(gen):
    """31 s of a slow chirp under a swell, with a little noise: a full window and one second."""
    n = 31 * 16000
    time = torch.arange(n, dtype=torch.float64) / 16000
    tone = torch.sin(2 * math.pi * (180 * time + 4 * time * time)) * (0.6 + 0.4 * torch.sin(2 * math.pi * 0.7 * time))
    return (0.3 * tone + 0.02 * torch.randn(n, generator=gen, dtype=torch.float64)).float().double()


def clip_rows(t, clip):
    """The adaptor rows of every 30 s window of the clip, from its Whisper log-mel."""
    out = []
    for at in range(0, clip.shape[0], 480000):
        window = clip[at:at + 480000]
        frames = min(P, -(-window.shape[0] // (MERGE * 320)) * MERGE)
        out.append(adaptor(t, encoder(t, log_mel(window, MELS, "reflect", 3000))[-1][:frames]))
    return torch.cat(out)


REQUEST_PREFIX = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
REQUEST_SUFFIX = ("\n请将音频转写为文本，每一段需以起始时间戳和说话人编号（[S01]、[S02]、[S03]…）开头，正文为对应的语音内容，"
                  "并在段末标注结束时间戳，以清晰标明该段语音范围。<|im_end|>\n<|im_start|>assistant\n")


def text_ids(text):
    """The byte-level ids of a text without "hi" in it, its specials as their added ids."""
    ids = []
    for piece in re.split("(" + "|".join(re.escape(s) for s in SPECIALS) + ")", text):
        assert "hi" not in piece
        ids += [257 + SPECIALS.index(piece)] if piece in SPECIALS else list(piece.encode())
    return ids


def request_prompt(rows):
    """The request's ids with the positions of its audio pads: after the 62 k-th pad the digits of
    5 k seconds, while 5 k seconds fit the rows' span (12.5 rows a second)."""
    body, pads, k = [], [], 1
    while k * 5 <= 2 * rows // 25:
        while len(pads) < 62 * k:
            pads.append(len(body))
            body.append(261)
        body += text_ids(str(5 * k))
        k += 1
    while len(pads) < rows:
        pads.append(len(body))
        body.append(261)
    head = text_ids(REQUEST_PREFIX) + [259]
    return head + body + [260] + text_ids(REQUEST_SUFFIX), [len(head) + p for p in pads]


def request(t, samples):
    """The greedy decode of the request on `samples`, within the budget the clip's length gives."""
    rows = clip_rows(t, samples)
    ids, pads = request_prompt(rows.shape[0])
    table = half(t["model.language_model.embed_tokens.weight"])
    prompt = table[ids].clone()
    prompt[pads] = rows.float().double()
    budget = min(8192 - len(ids), min(-(-samples.shape[0] * 23 // 16000), 3968) + 128)
    return greedy(lambda generated: language_model(t, torch.cat([prompt, table[generated]]))[2][-1], {258}, budget)


CHAIN = [10, 262, 263, 256, 264, 258]  # "\n" [0.00] [S01] hi [1.00] <|im_end|>


def scripted(t, vocab):
    m = "model.language_model."
    out = dict(t)
    table = torch.zeros(vocab, LD)
    for k, id_ in enumerate(CHAIN):
        table[id_, k] = 1.0
    out[m + "embed_tokens.weight"] = table.numpy()
    out["lm_head.weight"] = table.numpy()
    out[m + "norm.weight"] = torch.ones(LD).numpy()
    for i in range(LAYERS):
        p = f"{m}layers.{i}."
        out[p + "input_layernorm.weight"] = out[p + "post_attention_layernorm.weight"] = torch.ones(LD).numpy()
        out[p + "self_attn.o_proj.weight"] = torch.zeros(LD, HEADS * HD).numpy()
        gate, up, down = torch.zeros(LFFN, LD), torch.zeros(LFFN, LD), torch.zeros(LD, LFFN)
        if i == LAYERS - 1:
            for k in range(len(CHAIN) - 1):
                gate[k, k], up[k, k], down[k + 1, k] = 8.0, 1.0, 0.02
        out[p + "mlp.gate_proj.weight"], out[p + "mlp.up_proj.weight"], out[p + "mlp.down_proj.weight"] = gate.numpy(), up.numpy(), down.numpy()
    return out


def write_folder(folder, config, vocab, tensors):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "vocab.json"), "w") as f:
        json.dump(vocab, f)
    with open(os.path.join(folder, "merges.txt"), "w") as f:
        f.write("#version: 0.2\r\nh i\r\n\r\n")
    added = [{"id": 257 + k, "content": s, "special": True} for k, s in enumerate(SPECIALS)]
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0", "added_tokens": added, "model": {"type": "BPE"}}, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)


def overfit_folder(folder, config, vocab, seeded):
    """The seeded checkpoint with train_overfit.py's tensors, and the clips it says."""
    trained, clips = read_trained(os.path.join(HERE, "overfit.safetensors"))
    write_folder(folder, config, vocab, {k: trained.get(k, v) for k, v in seeded.items()})
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), samples)


def chunks_folder(folder, config, vocab, seeded):
    """The seeded checkpoint with train_chunks.py's tensors, and the recording they label."""
    import train_chunks
    trained, clips = read_trained(os.path.join(HERE, "chunks.safetensors"))
    write_folder(folder, config, vocab, {k: trained.get(k, v) for k, v in seeded.items()})
    write_float_wav(os.path.join(folder, "recording.wav"), train_chunks.recording(clips)[0])


def with_encoder_layers(config, n):
    out = json.loads(json.dumps(config))
    out["audio_config"]["encoder_layers"] = n
    return out


def main(folder):
    gen = torch.Generator().manual_seed(77)
    config = {
        "audio_config": {"num_mel_bins": MELS, "d_model": D, "encoder_layers": ENCODER_LAYERS, "encoder_attention_heads": 2, "encoder_ffn_dim": FFN,
                         "max_source_positions": P, "dropout": 0.0},
        "text_config": {"vocab_size": VOCAB, "hidden_size": LD, "intermediate_size": LFFN, "num_hidden_layers": LAYERS,
                        "num_attention_heads": HEADS, "num_key_value_heads": KV, "head_dim": HD, "rms_norm_eps": 1e-6,
                        "rope_theta": 1000000, "max_position_embeddings": 40960, "attention_bias": False},
        "audio_token_id": 261, "audio_merge_size": MERGE, "adaptor_input_dim": D * MERGE, "tie_word_embeddings": True,
    }
    vocab = {c: i for i, c in enumerate(byte_characters())}
    vocab["hi"] = 256
    one_layer = weights(gen)
    t = dict(one_layer)
    # Their own seeds: the draws after the seeded tensors stay as they were.
    for i in range(1, ENCODER_LAYERS):
        t.update(encoder_layer(*draws(torch.Generator().manual_seed(77 + i)), i))
    write_folder(folder, config, vocab, t)
    scripted_config = json.loads(json.dumps(config))
    scripted_config["text_config"]["vocab_size"] = 268
    write_folder(os.path.join(folder, "scripted"), scripted_config, dict(vocab, **{"[0.00]": 262, "[S01]": 263, "[1.00]": 264}), scripted(t, 268))
    overfit_folder(os.path.join(folder, "overfit"), with_encoder_layers(config, 1), vocab, one_layer)
    chunks_folder(os.path.join(folder, "chunks"), with_encoder_layers(config, 1), vocab, one_layer)
    mel = torch.full((MELS, 3000), -0.8, dtype=torch.float64)
    mel[:, :100] = torch.rand(MELS, 100, generator=gen, dtype=torch.float64) * 1.6 - 0.8
    clip = long_clip(gen)
    hi = espeak_clip("hi")
    write_float_wav(os.path.join(folder, "hi.wav"), hi.numpy())
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"hi.wav": "hi"}, f)
    records = [("mel", mel), ("clip", clip)]
    global STORAGE
    for STORAGE, tag in (("f16", ""), ("q8_0", "_q8_0")):
        states = encoder(t, mel)
        rows = adaptor(t, states[-1][:52])
        kv, hidden, logits = teacher_forced(t, rows.float().double())
        records += [(f"encoder_state{k}{tag}", s) for k, s in enumerate(states[:-1])] + [("encoder" + tag, states[-1]), ("adaptor" + tag, rows)]
        records += [(f"llm_kv{k}{tag}", r) for k, r in enumerate(kv)] + [("llm_hidden" + tag, hidden), ("logits" + tag, logits)]
        if STORAGE == "f16":
            records.append(("clip_rows", clip_rows(t, clip)))
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records)
    STORAGE = "f16"
    _, steps, _ = request(t, hi.float().double())
    vnng.write(os.path.join(folder, "requests.bin"), step_records("request", steps))


if __name__ == "__main__":
    main(sys.argv[1])
