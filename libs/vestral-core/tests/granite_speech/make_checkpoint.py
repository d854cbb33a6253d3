#!/usr/bin/python3
"""A tiny seeded Granite Speech checkpoint folder and float64 torch reference outputs of its speech
encoder and Q-Former projector, written from the published architecture: input linear, conformer
blocks (half-step SiLU feed-forwards, block-local attention over blocks of context_size frames with
Shaw relative positions clamped to +-context_size, the last partial block masked, the GLU /
depthwise / eval batch-norm / SiLU convolution module, post layer norm), the CTC softmax residual
after layer num_layers // 2; then the BLIP-2 Q-Former over zero-padded windows: layer-normed learned
queries, post-norm self-attention, cross-attention to the window, exact-GELU feed-forward, and the
linear projection to the language model's width.

  make_checkpoint.py OUT_DIR

OUT_DIR holds config.json, vocab.json, added_tokens.json, merges.txt, two safetensors shards with
their index (the pointwise convolutions stored as [out, in, 1] like the released checkpoints), and
reference.bin (vnng). Per weight kind ("f16": every matrix rounded to binary16 as the import stores
it; "q8_0": the encoder and projector products' weights further rounded to q8_0) and frame count T:
input features, the hidden rows after each conformer layer (the middle one before its CTC residual),
the encoder output and the projected rows (projector fed the reference encoder output); and the
projected rows of 100 random frames in windows of 15 with 3 other queries ("ws15.*").

OUT_DIR/random is the folder with the byte vocabulary, token rows a tenth as wide, attention output
projections ten times as wide and a head whose rows of "a" to "p" and <|end_of_text|> are drawn
wide: what it says is the audio's doing.
requests.bin (vnng) holds its whole requests of speech.wav (espeak-ng's "hi") and chirp.wav (a 1.5 s
chirp) per weight kind k: the front end, encoder, projector, prompt and the greedy decode ended as
the engine ends it (scripts/greedy_steps.py), as "random.<k>.<clip>.tokens", ".margins",
".logits.<step>" and ".text" (UTF-8 bytes).

OUT_DIR/overfit is the folder train_overfit.py trained on two espeak-ng clips (its
overfit.safetensors), with the clips beside it: hello.wav says "hello world", morning.wav "good
morning".

OUT_DIR/chain is the same folder with a byte-level vocabulary (ids 0-255 the GPT-2 byte characters in
byte order) and a hand-set chain language model: every layer's output projections are zero, so the
last token alone picks the next one, and ":" -> "h" -> "i" -> <|end_of_text|> (100257). Beside it, hi.wav
(a 1 s 16 kHz tone) and transcripts.json, the text the chain folder gives for it."""
import json
import os
import sys
import wave

import numpy as np
import torch
import torchaudio

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../../../scripts"))
sys.path.insert(0, os.path.join(here, "../qwen_decoder"))
import vnng  # noqa: E402
from checkpoint_files import espeak_clip, write_float_wav, write_safetensors  # noqa: E402
from overfit_training import read_trained  # noqa: E402
from make_decoder import q8_0  # noqa: E402
from greedy_steps import greedy, step_records  # noqa: E402

F_IN, H, LAYERS, HEADS, DH, FF_MULT, K, EXPAND, C, P, O = 160, 32, 2, 2, 16, 4, 3, 2, 4, 8, 32
QH, QLAYERS, QHEADS, QI, WS, DS = 32, 1, 2, 64, 4, 2
TEXT = dict(hidden_size=8, num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=1, intermediate_size=16, vocab_size=100353,
            rms_norm_eps=1e-5, attention_multiplier=0.25, embedding_multiplier=12, residual_multiplier=0.22, logits_scaling=4,
            rope_theta=10000)
FRAMES = [1, 4, 5, 401]
A, I, FF, NQ = HEADS * DH, EXPAND * H, FF_MULT * H, WS // DS
LN_EPS, BN_EPS, QF_EPS = 1e-5, 1e-5, 1e-12


def checkpoint(rng):
    w = {}
    def mat(name, out, inp, scale=None):
        w[name] = rng.standard_normal((out, inp)).astype(np.float32) * np.float32(scale if scale else 1.0 / np.sqrt(inp))
    def vec(name, n, scale=0.1, offset=0.0):
        w[name] = (rng.standard_normal(n) * scale + offset).astype(np.float32)
    mat("encoder.input_linear.weight", H, F_IN)
    vec("encoder.input_linear.bias", H)
    for l in range(LAYERS):
        p = f"encoder.layers.{l}."
        for ff in ("ff1", "ff2"):
            vec(p + ff + ".pre_norm.weight", H, 0.2, 1.0)
            vec(p + ff + ".pre_norm.bias", H)
            mat(p + ff + ".up_proj.weight", FF, H)
            vec(p + ff + ".up_proj.bias", FF)
            mat(p + ff + ".down_proj.weight", H, FF)
            vec(p + ff + ".down_proj.bias", H)
        vec(p + "attn.pre_norm.weight", H, 0.2, 1.0)
        vec(p + "attn.pre_norm.bias", H)
        mat(p + "attn.to_q.weight", A, H)
        mat(p + "attn.to_kv.weight", 2 * A, H)
        mat(p + "attn.to_out.weight", H, A)
        vec(p + "attn.to_out.bias", H)
        mat(p + "attn.rel_pos_emb.weight", 2 * P + 1, DH, 0.5)
        vec(p + "conv.norm.weight", H, 0.2, 1.0)
        vec(p + "conv.norm.bias", H)
        mat(p + "conv.up_conv.weight", 2 * I, H)
        w[p + "conv.up_conv.weight"] = w[p + "conv.up_conv.weight"][:, :, None]
        vec(p + "conv.up_conv.bias", 2 * I)
        w[p + "conv.depth_conv.conv.weight"] = (rng.standard_normal((I, 1, K)) / np.sqrt(K)).astype(np.float32)
        vec(p + "conv.batch_norm.weight", I, 0.2, 1.0)
        vec(p + "conv.batch_norm.bias", I)
        vec(p + "conv.batch_norm.running_mean", I, 0.3)
        w[p + "conv.batch_norm.running_var"] = rng.uniform(0.5, 1.5, I).astype(np.float32)
        w[p + "conv.batch_norm.num_batches_tracked"] = np.array([7.0], dtype=np.float32)
        mat(p + "conv.down_conv.weight", H, I)
        w[p + "conv.down_conv.weight"] = w[p + "conv.down_conv.weight"][:, :, None]
        vec(p + "conv.down_conv.bias", H)
        vec(p + "post_norm.weight", H, 0.2, 1.0)
        vec(p + "post_norm.bias", H)
    mat("encoder.out.weight", O, H)
    vec("encoder.out.bias", O)
    mat("encoder.out_mid.weight", H, O)
    vec("encoder.out_mid.bias", H)

    w["projector.query"] = rng.standard_normal((1, NQ, QH)).astype(np.float32)
    vec("projector.qformer.layernorm.weight", QH, 0.2, 1.0)
    vec("projector.qformer.layernorm.bias", QH)
    for l in range(QLAYERS):
        p = f"projector.qformer.encoder.layer.{l}."
        for part, kv_in in (("attention", QH), ("crossattention", H)):
            for proj, inp in (("query", QH), ("key", kv_in), ("value", kv_in)):
                mat(p + part + ".attention." + proj + ".weight", QH, inp)
                vec(p + part + ".attention." + proj + ".bias", QH)
            mat(p + part + ".output.dense.weight", QH, QH)
            vec(p + part + ".output.dense.bias", QH)
            vec(p + part + ".output.LayerNorm.weight", QH, 0.2, 1.0)
            vec(p + part + ".output.LayerNorm.bias", QH)
        mat(p + "intermediate_query.dense.weight", QI, QH)
        vec(p + "intermediate_query.dense.bias", QI)
        mat(p + "output_query.dense.weight", QH, QI)
        vec(p + "output_query.dense.bias", QH)
        vec(p + "output_query.LayerNorm.weight", QH, 0.2, 1.0)
        vec(p + "output_query.LayerNorm.bias", QH)
    mat("projector.linear.weight", TEXT["hidden_size"], QH)
    vec("projector.linear.bias", TEXT["hidden_size"])

    d, hd = TEXT["hidden_size"], TEXT["hidden_size"] // TEXT["num_attention_heads"]
    for l in range(TEXT["num_hidden_layers"]):
        p = f"language_model.model.layers.{l}."
        vec(p + "input_layernorm.weight", d, 0.2, 1.0)
        vec(p + "post_attention_layernorm.weight", d, 0.2, 1.0)
        mat(p + "self_attn.q_proj.weight", TEXT["num_attention_heads"] * hd, d)
        mat(p + "self_attn.k_proj.weight", TEXT["num_key_value_heads"] * hd, d)
        mat(p + "self_attn.v_proj.weight", TEXT["num_key_value_heads"] * hd, d)
        mat(p + "self_attn.o_proj.weight", d, TEXT["num_attention_heads"] * hd)
        mat(p + "mlp.gate_proj.weight", TEXT["intermediate_size"], d)
        mat(p + "mlp.up_proj.weight", TEXT["intermediate_size"], d)
        mat(p + "mlp.down_proj.weight", d, TEXT["intermediate_size"])
    vec("language_model.model.norm.weight", d, 0.2, 1.0)
    mat("language_model.model.embed_tokens.weight", TEXT["vocab_size"], d, 1.0)
    mat("language_model.lm_head.weight", TEXT["vocab_size"], d)
    return w


def quantized(name, shape):
    """The tensors the q8_0 packs store quantized: the encoder's and projector's product weights whose
    rows are whole q8_0 blocks."""
    if not (name.startswith("encoder.") or name.startswith("projector.")) or not name.endswith(".weight"):
        return False
    if "rel_pos_emb" in name or "depth_conv" in name or len([s for s in shape if s != 1]) != 2 or len(shape) > 3:
        return False
    return shape[1] % 32 == 0


def stored(w, kind):
    """The values a pack of that kind holds, back in f64 torch tensors of the checkpoint shapes."""
    out = {}
    for name, v in w.items():
        if v.ndim >= 2:
            v = v.astype(np.float16).astype(np.float32)
            if kind == "q8_0" and quantized(name, v.shape):
                v = q8_0(v.reshape(v.shape[0], v.shape[1])).reshape(v.shape)
        out[name] = torch.from_numpy(np.array(v, dtype=np.float64))
    return out


def layer_norm(x, w, b, eps):
    return torch.nn.functional.layer_norm(x, x.shape[-1:], w, b, eps)


def linear(x, W, name):
    return x @ W[name + ".weight"].reshape(W[name + ".weight"].shape[0], -1).T + W[name + ".bias"]


def feed_forward(x, W, p):
    y = layer_norm(x, W[p + ".pre_norm.weight"], W[p + ".pre_norm.bias"], LN_EPS)
    return linear(torch.nn.functional.silu(linear(y, W, p + ".up_proj")), W, p + ".down_proj")


def attention(x, W, p):
    t = x.shape[0]
    blocks, rem = -(-t // C), t % C
    y = layer_norm(x, W[p + ".pre_norm.weight"], W[p + ".pre_norm.bias"], LN_EPS)
    y = torch.nn.functional.pad(y, (0, 0, 0, blocks * C - t))
    q = y @ W[p + ".to_q.weight"].T
    k, v = (y @ W[p + ".to_kv.weight"].T).chunk(2, dim=-1)
    split = lambda z: z.reshape(blocks, C, HEADS, DH).transpose(1, 2)  # [blocks, heads, C, DH]
    q, k, v = split(q), split(k), split(v)
    seq = torch.arange(C)
    dist = (seq.view(-1, 1) - seq.view(1, -1)).clamp(-C, C) + P
    rel = W[p + ".rel_pos_emb.weight"][dist]  # [C, C, DH]
    scale = DH ** -0.5
    pos = (q.unsqueeze(-2) * rel).sum(-1) * scale
    if rem > 0:
        mask = torch.ones(C, C, dtype=torch.bool)
        mask[:rem, :rem] = False
        pos[-1].masked_fill_(mask, -torch.finfo(pos.dtype).max)
    scores = q @ k.transpose(-1, -2) * scale + pos
    out = torch.softmax(scores, dim=-1) @ v
    out = out.transpose(1, 2).reshape(blocks * C, A)[:t]
    return linear(out, W, p + ".to_out")


def conv_module(x, W, p):
    y = layer_norm(x, W[p + ".norm.weight"], W[p + ".norm.bias"], LN_EPS).T.unsqueeze(0)  # [1, H, T]
    y = torch.nn.functional.conv1d(y, W[p + ".up_conv.weight"], W[p + ".up_conv.bias"])
    y = torch.nn.functional.glu(y, dim=1)
    y = torch.nn.functional.conv1d(torch.nn.functional.pad(y, (K // 2, K // 2)), W[p + ".depth_conv.conv.weight"], groups=I)
    y = torch.nn.functional.batch_norm(y, W[p + ".batch_norm.running_mean"], W[p + ".batch_norm.running_var"], W[p + ".batch_norm.weight"],
                                       W[p + ".batch_norm.bias"], training=False, eps=BN_EPS)
    y = torch.nn.functional.silu(y)
    y = torch.nn.functional.conv1d(y, W[p + ".down_conv.weight"], W[p + ".down_conv.bias"])
    return y[0].T


def encoder(features, W):
    x = linear(features, W, "encoder.input_linear")
    layers = []
    for l in range(LAYERS):
        p = f"encoder.layers.{l}"
        x = x + 0.5 * feed_forward(x, W, p + ".ff1")
        x = x + attention(x, W, p + ".attn")
        x = x + conv_module(x, W, p + ".conv")
        x = x + 0.5 * feed_forward(x, W, p + ".ff2")
        x = layer_norm(x, W[p + ".post_norm.weight"], W[p + ".post_norm.bias"], LN_EPS)
        layers.append(x)
        if l + 1 == LAYERS // 2:
            x = x + linear(torch.softmax(linear(x, W, "encoder.out"), dim=-1), W, "encoder.out_mid")
    return layers, x


def qformer_attention(x, kv, W, p):
    def heads(z):
        return z.reshape(z.shape[0], z.shape[1], QHEADS, QH // QHEADS).transpose(1, 2)
    q, k, v = heads(linear(x, W, p + ".query")), heads(linear(kv, W, p + ".key")), heads(linear(kv, W, p + ".value"))
    a = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(QH // QHEADS), dim=-1) @ v
    return a.transpose(1, 2).reshape(x.shape[0], x.shape[1], QH)


def projector(hidden, W, ws=WS, ds=DS):
    t, nq = hidden.shape[0], ws // ds
    nb = -(-t // ws)
    windows = torch.nn.functional.pad(hidden, (0, 0, 0, nb * ws - t)).reshape(nb, ws, H)
    x = layer_norm(W["projector.query"], W["projector.qformer.layernorm.weight"], W["projector.qformer.layernorm.bias"], QF_EPS).expand(nb, nq, QH)
    for l in range(QLAYERS):
        p = f"projector.qformer.encoder.layer.{l}."
        for part, kv in (("attention", None), ("crossattention", windows)):
            a = qformer_attention(x, x if kv is None else kv, W, p + part + ".attention")
            x = layer_norm(linear(a, W, p + part + ".output.dense") + x, W[p + part + ".output.LayerNorm.weight"],
                           W[p + part + ".output.LayerNorm.bias"], QF_EPS)
        f = linear(torch.nn.functional.gelu(linear(x, W, p + "intermediate_query.dense")), W, p + "output_query.dense")
        x = layer_norm(f + x, W[p + "output_query.LayerNorm.weight"], W[p + "output_query.LayerNorm.bias"], QF_EPS)
    return linear(x.reshape(nb * nq, QH), W, "projector.linear")


EOT, AUDIO = 100257, 100352
INSTRUCTION = "can you transcribe the speech into a written format?"
GENERATED = 256  # the decode's token budget


def frontend(samples):
    """Rows of two consecutive frames of 80 HTK mel bins (512-point STFT of 400-sample Hann windows
    every 160 samples, reflected at the edges), log10 floored 8 decades below the maximum, x/4 + 1;
    an odd last frame dropped."""
    mel = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160, n_mels=80,
                                               mel_scale="htk", norm=None, power=2.0).double()
    x = torch.log10(mel(torch.as_tensor(samples, dtype=torch.float64)).T.clamp(min=1e-10))
    x = torch.maximum(x, x.max() - 8.0) / 4.0 + 1.0
    return x[:x.shape[0] // 2 * 2].reshape(-1, F_IN)


def prompt_ids(n_audio):
    """The chat prompt in the byte vocabulary, its one audio placeholder expanded to n_audio."""
    text = "USER: ", INSTRUCTION + "\n ASSISTANT:"
    assert not any("ab" in part for part in text), "a text the one merge would change"
    return list(text[0].encode()) + [AUDIO] * n_audio + list(text[1].encode())


def language_model(W, rows, first=0):
    """The logits of the positions from `first` on of the Granite language model over the causal
    sequence of rows: x embedding_multiplier, pre-RMSNorm, rotate_half RoPE, grouped-query attention
    scaled by attention_multiplier, both branches x residual_multiplier, SwiGLU, final RMSNorm,
    untied head, / logits_scaling."""
    d, heads, kv = TEXT["hidden_size"], TEXT["num_attention_heads"], TEXT["num_key_value_heads"]
    hd, eps, t = d // heads, TEXT["rms_norm_eps"], rows.shape[0]
    rms = lambda x, w: x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w  # noqa: E731
    inv = TEXT["rope_theta"] ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    angles = torch.arange(t, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cat([angles, angles], -1).cos()[:, None, :], torch.cat([angles, angles], -1).sin()[:, None, :]
    rope = lambda z: z * cos + torch.cat([-z[..., hd // 2:], z[..., :hd // 2]], -1) * sin  # noqa: E731
    causal = torch.full((t, t), float("-inf"), dtype=torch.float64).triu(1)
    x = rows * TEXT["embedding_multiplier"]
    for l in range(TEXT["num_hidden_layers"]):
        p = f"language_model.model.layers.{l}."
        h = rms(x, W[p + "input_layernorm.weight"])
        q = rope((h @ W[p + "self_attn.q_proj.weight"].T).view(t, heads, hd))
        k = rope((h @ W[p + "self_attn.k_proj.weight"].T).view(t, kv, hd)).repeat_interleave(heads // kv, dim=1)
        v = (h @ W[p + "self_attn.v_proj.weight"].T).view(t, kv, hd).repeat_interleave(heads // kv, dim=1)
        scores = torch.einsum("qhd,khd->hqk", q, k) * TEXT["attention_multiplier"] + causal
        attended = torch.einsum("hqk,khd->qhd", scores.softmax(-1), v).reshape(t, d)
        x = x + (attended @ W[p + "self_attn.o_proj.weight"].T) * TEXT["residual_multiplier"]
        h = rms(x, W[p + "post_attention_layernorm.weight"])
        mlp = (torch.nn.functional.silu(h @ W[p + "mlp.gate_proj.weight"].T) * (h @ W[p + "mlp.up_proj.weight"].T)) @ W[p + "mlp.down_proj.weight"].T
        x = x + mlp * TEXT["residual_multiplier"]
    return rms(x[first:], W["language_model.model.norm.weight"]) @ W["language_model.lm_head.weight"].T / TEXT["logits_scaling"]


def prompt_rows(W, samples):
    """The prompt's embedded rows with the projector's rows over its audio placeholders."""
    _, hidden = encoder(frontend(samples), W)
    audio = projector(hidden, W)
    ids = prompt_ids(audio.shape[0])
    embedded = W["language_model.model.embed_tokens.weight"][ids]
    at = ids.index(AUDIO)
    return torch.cat([embedded[:at], audio, embedded[at + audio.shape[0]:]])


def request(W, samples):
    """One whole request: the front end, encoder, projector, prompt and the greedy decode ended as the
    engine ends it."""
    rows = prompt_rows(W, samples)
    embed = W["language_model.model.embed_tokens.weight"]
    tokens, steps, _ = greedy(lambda generated: language_model(W, torch.cat([rows, embed[generated]]), rows.shape[0] + len(generated) - 1)[0],
                              {EOT}, GENERATED)
    return tokens, steps


def random_language_model(w):
    """The checkpoint with token rows a tenth as wide and attention output projections ten times as
    wide, so the audio rows weigh in, and a head whose rows of "a" to "p" and <|end_of_text|> are
    drawn wider than the rest, so the greedy picks one of them by clear margins."""
    rng = np.random.default_rng(9)
    wide = [ord(c) for c in "abcdefghijklmnop"] + [EOT]
    head = (rng.standard_normal((TEXT["vocab_size"], TEXT["hidden_size"])) * 0.05).astype(np.float32)
    head[wide] = rng.standard_normal((len(wide), TEXT["hidden_size"])).astype(np.float32)
    out = dict(w, **{"language_model.lm_head.weight": head,
                     "language_model.model.embed_tokens.weight": w["language_model.model.embed_tokens.weight"] * np.float32(0.1)})
    for name in w:
        if name.startswith("language_model.") and name.endswith("self_attn.o_proj.weight"):
            out[name] = w[name] * np.float32(10.0)
    return out


def write_overfit(out):
    """The checkpoint train_overfit.py trained, with the clips it says."""
    w, clips = read_trained(os.path.join(here, "overfit.safetensors"), TEXT["vocab_size"])
    write_folder(out, w, byte_vocab=True)
    for name, samples in clips.items():
        write_float_wav(os.path.join(out, name + ".wav"), samples)


def chirp(seconds):
    rng = np.random.default_rng(3)
    t = np.arange(int(seconds * 16000)) / 16000.0
    return (0.3 * np.sin(2 * np.pi * (200 * t + 300 * t * t)) + 0.02 * rng.standard_normal(t.shape[0])).astype(np.float32)


def byte_characters():
    printable = [b for b in range(256) if 33 <= b <= 126 or 161 <= b <= 172 or 174 <= b <= 255]
    others = [b for b in range(256) if b not in printable]
    table = {b: chr(b) for b in printable}
    table.update({b: chr(256 + n) for n, b in enumerate(others)})
    return [table[b] for b in range(256)]


def chain(w):
    """The checkpoint with the chain language model in place of the random one."""
    w = dict(w)
    d, eot = TEXT["hidden_size"], 100257
    for name in list(w):
        if name.endswith(("self_attn.o_proj.weight", "mlp.down_proj.weight")):
            w[name] = np.zeros_like(w[name])
    embed = np.zeros((TEXT["vocab_size"], d), dtype=np.float32)
    head = np.zeros((TEXT["vocab_size"], d), dtype=np.float32)
    for k, (token, successor) in enumerate(((ord(":"), ord("h")), (ord("h"), ord("i")), (ord("i"), eot))):
        embed[token, k] = 1.0
        head[successor, k] = 10.0
    w["language_model.model.embed_tokens.weight"] = embed
    w["language_model.lm_head.weight"] = head
    w["language_model.model.norm.weight"] = np.ones(d, dtype=np.float32)
    return w


def write_folder(out, w, byte_vocab=False):
    os.makedirs(out, exist_ok=True)
    names = sorted(w)
    shards = [{n: w[n] for n in names[0::2]}, {n: w[n] for n in names[1::2]}]
    weight_map = {}
    for i, shard in enumerate(shards):
        file = f"model-0000{i + 1}-of-00002.safetensors"
        write_safetensors(os.path.join(out, file), shard)
        weight_map.update({n: file for n in shard})
    with open(os.path.join(out, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": 1}, "weight_map": weight_map}, f)
    config = {
        "model_type": "granite_speech", "audio_token_index": 100352, "downsample_rate": DS, "window_size": WS,
        "encoder_config": {"input_dim": F_IN, "hidden_dim": H, "num_layers": LAYERS, "num_heads": HEADS, "dim_head": DH,
                           "feedforward_mult": FF_MULT, "conv_kernel_size": K, "conv_expansion_factor": EXPAND, "context_size": C,
                           "max_pos_emb": P, "output_dim": O, "model_type": "granite_speech_encoder"},
        "projector_config": {"hidden_size": QH, "encoder_hidden_size": H, "num_hidden_layers": QLAYERS, "num_attention_heads": QHEADS,
                             "intermediate_size": QI, "cross_attention_frequency": 1, "hidden_act": "gelu", "layer_norm_eps": QF_EPS},
        "text_config": TEXT,
    }
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f)
    vocab = {f"t{i}": i for i in range(100352)}
    if byte_vocab:
        vocab = {t: i for t, i in vocab.items() if i >= 257 and i != 100257}
        vocab.update({c: i for i, c in enumerate(byte_characters())})
        vocab.update({"ab": 256, "<|end_of_text|>": 100257})
    with open(os.path.join(out, "vocab.json"), "w") as f:
        json.dump(vocab, f)
    with open(os.path.join(out, "added_tokens.json"), "w") as f:
        json.dump({"<|audio|>": 100352}, f)
    with open(os.path.join(out, "merges.txt"), "w") as f:
        f.write("#version: 0.2\na b\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(75)
    w = checkpoint(rng)
    write_folder(out, w)
    write_folder(os.path.join(out, "chain"), chain(w), byte_vocab=True)
    with wave.open(os.path.join(out, "hi.wav"), "wb") as clip:
        clip.setnchannels(1)
        clip.setsampwidth(2)
        clip.setframerate(16000)
        clip.writeframes((np.sin(0.07 * np.arange(16000)) * 0.3 * 32767).astype("<i2").tobytes())
    with open(os.path.join(out, "transcripts.json"), "w") as f:
        json.dump({"hi.wav": "hi"}, f)
    random = random_language_model(w)
    write_folder(os.path.join(out, "random"), random, byte_vocab=True)
    write_overfit(os.path.join(out, "overfit"))
    clips = {"speech": espeak_clip("hi").to(torch.float32).numpy(), "chirp": chirp(1.5)}
    requests = []
    for name, samples in clips.items():
        write_float_wav(os.path.join(out, name + ".wav"), samples)
        for kind in ("f16", "q8_0"):
            tokens, steps = request(stored(random, kind), samples)
            text = bytes(tokens).decode().encode()
            requests += step_records(f"random.{kind}.{name}", steps)
            requests.append((f"random.{kind}.{name}.text", [len(text)], np.array(list(text), dtype=np.float64)))
    vnng.write(os.path.join(out, "requests.bin"), requests)
    records = []
    features = {t: torch.from_numpy(rng.standard_normal((t, F_IN))) for t in FRAMES}
    for t in FRAMES:
        records.append((f"features.{t}", features[t]))
    for kind in ("f16", "q8_0"):
        W = stored(w, kind)
        for t in FRAMES:
            layers, x = encoder(features[t], W)
            for l, y in enumerate(layers):
                records.append((f"{kind}.{t}.layer.{l}", y))
            records.append((f"{kind}.{t}.encoder", x))
            records.append((f"{kind}.{t}.projected", projector(x, W)))
    # Windows of 15 frames with 3 queries each over 100 frames: 7 windows, the last padded by 5.
    W = stored(dict(w, **{"projector.query": rng.standard_normal((1, 3, QH)).astype(np.float32)}), "f16")
    hidden = torch.from_numpy(rng.standard_normal((100, H)))
    records += [("ws15.query", W["projector.query"]), ("ws15.input", hidden), ("ws15.projected", projector(hidden, W, 15, 5))]
    vnng.write_tensors(os.path.join(out, "reference.bin"), records)


if __name__ == "__main__":
    torch.set_num_threads(1)
    main()
