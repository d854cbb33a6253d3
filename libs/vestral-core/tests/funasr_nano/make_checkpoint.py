#!/usr/bin/python3
"""A seeded FunASR-Nano source folder and its torch reference.

  make_checkpoint.py FOLDER

FOLDER holds funasr_nano_meta.json, model.safetensors (already under the pack's names) and
Qwen3-0.6B/ (vocab.json with the 256 byte symbols and "hi", tokenizer_config.json with the three
ChatML/end-of-text tokens, merges.txt with the one merge "h i"; V 300, the rest "<unused_N>").
Geometry: SAN-M d 16, 2 heads, ffn 32, fsmn 11, 2 encoder + 1 tp layers fed 560-wide LFR rows;
adaptor 64 -> 32 with one block (2 heads, FFN 8); Qwen3 decoder of 2 layers, d 32, 4/2 heads,
head_dim 8, ffn 64, max_positions 1024.

FOLDER/missing, extra, misshaped, narrow and nomerges are sources the import refuses.
FOLDER/chain is the same folder whose decoder has zero attention outputs and down projections,
basis embeddings and output rows that chain "Ċ" -> "h" -> "i" -> <|im_end|>: it says "hi" whatever
the audio.

hi.wav is espeak-ng's "hi" (1 s at 16 kHz), which the chain folder transcribes to the text
transcripts.json gives.

FOLDER/overfit is the folder train_overfit.py trained on two espeak-ng clips (its
overfit.safetensors), with the clips beside it: hello.wav says "hello world", morning.wav "good
morning".

FOLDER/random is the seeded folder with a head whose rows of "a" to "p" and <|im_end|> are drawn
wide, so the greedy picks one of them by clear margins: what it says is the audio's doing.
requests.bin (VNNG) holds its whole requests of hi.wav and chirp.wav (a 1.5 s chirp): the front end
(Kaldi fbank, LFR, positions), the encoder, the adaptor, the prompt and the greedy decode ended as
the engine ends it (scripts/greedy_steps.py), as "random.f16.<clip>.tokens", ".margins",
".logits.<step>" and ".text" (UTF-8 bytes).

reference.bin (VNNG records, scripts/vnng.py), evaluated in float64 on the weights as the pack
stores them (matrices and the FSMN kernels in half precision): "enc_in" (F = 9 position-encoded
LFR rows of "lfr", scaled by sqrt(16), sines then cosines at positions 1..F), "enc_state.k" (each SAN-M
layer's output), "enc_out" (the tp norm's rows), "adp_out" (the adaptor rows), "prompt" (the prompt ids with N = 2 placeholders),
"prefill_logits" (the last prompt position), "forced" (16 teacher-forced ids) and
"forced_logits" (the logits after each of them).
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torchaudio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from greedy_steps import BUDGET, greedy, step_records  # noqa: E402
from checkpoint_files import byte_symbols, espeak_clip, write_float_wav, write_safetensors  # noqa: E402
from overfit_training import read_trained  # noqa: E402

FEAT, D, EHEADS, EFFN, K, ELAYERS, TP = 560, 16, 2, 32, 11, 2, 1
L, AHEADS, ABLOCKS = 32, 2, 1
M, LLAYERS, HEADS, KV, HD, FFN, V, MAXPOS = 32, 2, 4, 2, 8, 64, 300, 1024
EOT, IM_START, IM_END, HI = 257, 258, 259, 256
FRAMES = 9
LN_EPS, RMS_EPS, THETA = 1e-5, 1e-6, 1e6
PREFIX = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n语音转写："
SUFFIX = "<|im_end|>\n<|im_start|>assistant\n"


BYTE = byte_symbols()


def encode(text):
    """Byte ids with the ChatML markers as single ids and the one merge "h i"."""
    ids = []
    specials = {"<|im_start|>": IM_START, "<|im_end|>": IM_END}
    i = 0
    while i < len(text):
        for s, sid in specials.items():
            if text.startswith(s, i):
                ids.append(sid)
                i += len(s)
                break
        else:
            chunk = text[i].encode("utf-8")
            ids.extend(chunk)
            i += 1
    out = []
    for t in ids:
        if out and out[-1] == ord("h") and t == ord("i"):
            out[-1] = HI
        else:
            out.append(t)
    return out


def half(t):
    return t.to(torch.float16).to(torch.float64)


class Seeded:
    def __init__(self, seed):
        self.gen = torch.Generator().manual_seed(seed)
        self.pack = {}

    def __call__(self, name, *shape, scale=1.0, offset=0.0):
        t = (torch.randn(*shape, generator=self.gen, dtype=torch.float64) * scale + offset).to(torch.float32).to(torch.float64)
        self.pack[name] = t
        return t


def make_weights():
    r = Seeded(73)
    for stack, count in (("enc.blk", ELAYERS), ("tp.blk", TP)):
        for i in range(count):
            w = FEAT if stack == "enc.blk" and i == 0 else D
            p = "%s.%d." % (stack, i)
            r(p + "attn.norm.weight", w, scale=0.1, offset=1.0)
            r(p + "attn.norm.bias", w, scale=0.1)
            r(p + "attn.qkv.weight", 3 * D, w, scale=1 / math.sqrt(w))
            r(p + "attn.qkv.bias", 3 * D, scale=0.1)
            r(p + "attn.out.weight", D, D, scale=1 / math.sqrt(D))
            r(p + "attn.out.bias", D, scale=0.1)
            r(p + "attn.fsmn.weight", D, 1, K, scale=0.3)
            r(p + "ffn.norm.weight", D, scale=0.1, offset=1.0)
            r(p + "ffn.norm.bias", D, scale=0.1)
            r(p + "ffn.up.weight", EFFN, D, scale=1 / math.sqrt(D))
            r(p + "ffn.up.bias", EFFN, scale=0.1)
            r(p + "ffn.down.weight", D, EFFN, scale=1 / math.sqrt(EFFN))
            r(p + "ffn.down.bias", D, scale=0.1)
    for n in ("enc.after_norm", "tp.norm"):
        r(n + ".weight", D, scale=0.1, offset=1.0)
        r(n + ".bias", D, scale=0.1)
    r("adaptor.linear1.weight", 4 * D, D, scale=1 / math.sqrt(D))
    r("adaptor.linear1.bias", 4 * D, scale=0.1)
    r("adaptor.linear2.weight", L, 4 * D, scale=1 / math.sqrt(4 * D))
    r("adaptor.linear2.bias", L, scale=0.1)
    for i in range(ABLOCKS):
        p = "adaptor.blk.%d." % i
        for n in ("attn", "ffn"):
            r(p + n + ".norm.weight", L, scale=0.1, offset=1.0)
            r(p + n + ".norm.bias", L, scale=0.1)
        for n in ("q", "k", "v", "out"):
            r(p + "attn.%s.weight" % n, L, L, scale=1 / math.sqrt(L))
            r(p + "attn.%s.bias" % n, L, scale=0.1)
        r(p + "ffn.up.weight", L // 4, L, scale=1 / math.sqrt(L))
        r(p + "ffn.up.bias", L // 4, scale=0.1)
        r(p + "ffn.down.weight", L, L // 4, scale=1 / math.sqrt(L // 4))
        r(p + "ffn.down.bias", L, scale=0.1)
    r("token_embd.weight", V, M)
    r("output.weight", V, M, scale=1 / math.sqrt(M))
    r("output_norm.weight", M, scale=0.1, offset=1.0)
    for i in range(LLAYERS):
        p = "blk.%d." % i
        r(p + "attn_norm.weight", M, scale=0.1, offset=1.0)
        r(p + "attn_q.weight", HEADS * HD, M, scale=1 / math.sqrt(M))
        r(p + "attn_k.weight", KV * HD, M, scale=1 / math.sqrt(M))
        r(p + "attn_v.weight", KV * HD, M, scale=1 / math.sqrt(M))
        r(p + "attn_output.weight", M, HEADS * HD, scale=1 / math.sqrt(HEADS * HD))
        r(p + "attn_q_norm.weight", HD, scale=0.1, offset=1.0)
        r(p + "attn_k_norm.weight", HD, scale=0.1, offset=1.0)
        r(p + "ffn_norm.weight", M, scale=0.1, offset=1.0)
        r(p + "ffn_gate.weight", FFN, M, scale=1 / math.sqrt(M))
        r(p + "ffn_up.weight", FFN, M, scale=1 / math.sqrt(M))
        r(p + "ffn_down.weight", M, FFN, scale=1 / math.sqrt(FFN))
    return r.pack, r.gen


def stored(pack):
    """The weights as the pack keeps them: 2-D weights in f16, FSMN kernels f16 in the encoder's arena."""
    out = {}
    for n, t in pack.items():
        matrix = t.dim() == 2 and "norm" not in n and not n.endswith(".bias")
        out[n] = half(t) if matrix or ".fsmn." in n else t
    return out


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, LN_EPS)


def sanm(W, p, x):
    t = x.shape[0]
    a = layer_norm(x, W[p + "attn.norm.weight"], W[p + "attn.norm.bias"])
    qkv = a @ W[p + "attn.qkv.weight"].T + W[p + "attn.qkv.bias"]
    q, k, v = qkv.split(D, dim=1)
    conv = torch.nn.functional.conv1d(v.T.unsqueeze(0), W[p + "attn.fsmn.weight"], padding=(K - 1) // 2, groups=D)
    mem = conv.squeeze(0).T + v
    hd = D // EHEADS
    qh, kh, vh = (z.reshape(t, EHEADS, hd).transpose(0, 1) for z in (q, k, v))
    ctx = (torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1) @ vh).transpose(0, 1).reshape(t, D)
    o = ctx @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"] + mem
    y = x + o if x.shape[1] == D else o
    f = layer_norm(y, W[p + "ffn.norm.weight"], W[p + "ffn.norm.bias"])
    return y + torch.relu(f @ W[p + "ffn.up.weight"].T + W[p + "ffn.up.bias"]) @ W[p + "ffn.down.weight"].T + W[p + "ffn.down.bias"]


def position_encoded(lfr):
    t = lfr.shape[0]
    half_dim = FEAT // 2
    inv = torch.exp(-torch.arange(half_dim, dtype=torch.float64) * math.log(10000.0) / (half_dim - 1))
    angles = torch.arange(1, t + 1, dtype=torch.float64)[:, None] * inv[None, :]
    return lfr * math.sqrt(D) + torch.cat([torch.sin(angles), torch.cos(angles)], dim=1)


def encoder(W, x):
    """The tp norm's rows and every SAN-M layer's output."""
    states = []
    for i in range(ELAYERS):
        x = sanm(W, "enc.blk.%d." % i, x)
        states.append(x)
    x = layer_norm(x, W["enc.after_norm.weight"], W["enc.after_norm.bias"])
    for i in range(TP):
        x = sanm(W, "tp.blk.%d." % i, x)
        states.append(x)
    return layer_norm(x, W["tp.norm.weight"], W["tp.norm.bias"]), states


def adaptor(W, x):
    h = torch.relu(x @ W["adaptor.linear1.weight"].T + W["adaptor.linear1.bias"]) @ W["adaptor.linear2.weight"].T + W["adaptor.linear2.bias"]
    t, hd = h.shape[0], L // AHEADS
    for i in range(ABLOCKS):
        p = "adaptor.blk.%d." % i
        n = layer_norm(h, W[p + "attn.norm.weight"], W[p + "attn.norm.bias"])
        q, k, v = (n @ W[p + "attn.%s.weight" % z].T + W[p + "attn.%s.bias" % z] for z in "qkv")
        qh, kh, vh = (z.reshape(t, AHEADS, hd).transpose(0, 1) for z in (q, k, v))
        ctx = (torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1) @ vh).transpose(0, 1).reshape(t, L)
        h = h + ctx @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        m = layer_norm(h, W[p + "ffn.norm.weight"], W[p + "ffn.norm.bias"])
        h = h + torch.relu(m @ W[p + "ffn.up.weight"].T + W[p + "ffn.up.bias"]) @ W[p + "ffn.down.weight"].T + W[p + "ffn.down.bias"]
    return h


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + RMS_EPS) * w


def rope(x, positions):
    inv = THETA ** (-torch.arange(0, HD, 2, dtype=torch.float64) / HD)
    ang = positions[:, None].to(torch.float64) * inv[None, :]
    cos, sin = torch.cat([ang.cos(), ang.cos()], -1), torch.cat([ang.sin(), ang.sin()], -1)
    x1, x2 = x[..., : HD // 2], x[..., HD // 2:]
    return x * cos[:, None, :] + torch.cat([-x2, x1], -1) * sin[:, None, :]


def qwen3(W, rows):
    """Logits of every position of the embedded rows (causal)."""
    t = rows.shape[0]
    pos = torch.arange(t)
    x = rows
    mask = torch.full((t, t), float("-inf"), dtype=torch.float64).triu(1)
    for i in range(LLAYERS):
        p = "blk.%d." % i
        a = rms(x, W[p + "attn_norm.weight"])
        q = rms((a @ W[p + "attn_q.weight"].T).reshape(t, HEADS, HD), W[p + "attn_q_norm.weight"])
        k = rms((a @ W[p + "attn_k.weight"].T).reshape(t, KV, HD), W[p + "attn_k_norm.weight"])
        v = (a @ W[p + "attn_v.weight"].T).reshape(t, KV, HD)
        q, k = rope(q, pos), rope(k, pos)
        k, v = (z.repeat_interleave(HEADS // KV, dim=1) for z in (k, v))
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(HD) + mask
        ctx = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(t, HEADS * HD)
        x = x + ctx @ W[p + "attn_output.weight"].T
        f = rms(x, W[p + "ffn_norm.weight"])
        x = x + (torch.nn.functional.silu(f @ W[p + "ffn_gate.weight"].T) * (f @ W[p + "ffn_up.weight"].T)) @ W[p + "ffn_down.weight"].T
    return rms(x, W["output_norm.weight"]) @ W["output.weight"].T


def chain(pack):
    """Zero attention outputs and down projections, basis embeddings and a Ċ -> h -> i -> im_end chain."""
    out = dict(pack)
    emb = torch.zeros(V, M, dtype=torch.float64)
    for t in range(V):
        emb[t, t % M] = 1.0
    out["token_embd.weight"] = emb
    head = torch.zeros(V, M, dtype=torch.float64)
    for prev, nxt in ((10, ord("h")), (ord("h"), ord("i")), (ord("i"), IM_END)):
        head[nxt, prev % M] = 1.0
    out["output.weight"] = head
    out["output_norm.weight"] = torch.ones(M, dtype=torch.float64)
    for i in range(LLAYERS):
        out["blk.%d.attn_output.weight" % i] = torch.zeros(M, HEADS * HD, dtype=torch.float64)
        out["blk.%d.ffn_down.weight" % i] = torch.zeros(M, FFN, dtype=torch.float64)
    return out


def random_head(pack):
    """The seeded checkpoint with a head whose rows of "a" to "p" and <|im_end|> are drawn wider than
    the rest, so the greedy picks one of them by clear margins."""
    gen = torch.Generator().manual_seed(4)
    wide = [ord(c) for c in "abcdefghijklmnop"] + [IM_END]
    head = torch.randn(V, M, generator=gen, dtype=torch.float64) * 0.05
    head[wide] = torch.randn(len(wide), M, generator=gen, dtype=torch.float64)
    return dict(pack, **{"output.weight": head.to(torch.float32).to(torch.float64)})


def lfr(feats):
    """Seven frames stacked every six, the edges repeating the first and last frame."""
    t = feats.shape[0]
    return torch.stack([feats[[min(max(6 * i + j - 3, 0), t - 1) for j in range(7)]].reshape(-1) for i in range((t + 5) // 6)])


def frontend(samples):
    """The encoder's input rows of 16 kHz samples: the Kaldi fbank (80 bins, Hamming window) of the
    16-bit range, LFR rows, position-encoded."""
    wave = torch.as_tensor(samples, dtype=torch.float64)[None] * 32768.0
    feats = torchaudio.compliance.kaldi.fbank(wave, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0, window_type="hamming",
                                              sample_frequency=16000, low_freq=20.0, high_freq=8000.0).double()
    return position_encoded(lfr(feats))


def prompt_rows(W, enc_in):
    """The prompt's embedded rows with the adaptor's rows over its audio placeholders, and its length."""
    enc_out, _ = encoder(W, enc_in)
    n_audio = 1 + (enc_out.shape[0] - 1) // 8
    prefix, suffix = encode(PREFIX), encode(SUFFIX)
    embedded = W["token_embd.weight"][prefix + [IM_START] * n_audio + suffix]
    rows = torch.cat([embedded[:len(prefix)], adaptor(W, enc_out)[:n_audio], embedded[len(prefix) + n_audio:]])
    return rows, rows.shape[0]


def request(W, samples):
    """One whole request: the front end, encoder, adaptor, the prompt around the audio rows and the
    greedy decode ended as the engine ends it."""
    rows, _ = prompt_rows(W, frontend(samples))

    def step(generated):
        return qwen3(W, torch.cat([rows, W["token_embd.weight"][generated]]))[-1]

    tokens, steps, ended = greedy(step, {IM_END}, 512)
    assert ended != BUDGET, "a decode the engine fails"
    return tokens, steps


def chirp(seconds):
    rng = np.random.default_rng(3)
    t = np.arange(int(seconds * 16000)) / 16000.0
    return (0.3 * np.sin(2 * np.pi * (200 * t + 300 * t * t)) + 0.02 * rng.standard_normal(t.shape[0])).astype(np.float32)


def refused_variants(pack):
    """Sources the import refuses: two tensors missing, one extra, one misshaped, a narrow adaptor, no merges."""
    missing = {n: t for n, t in pack.items() if n not in ("blk.0.attn_q.weight", "enc.after_norm.weight")}
    extra = dict(pack, **{"adaptor.extra.weight": torch.zeros(2, 2, dtype=torch.float64)})
    misshaped = dict(pack, **{"enc.blk.0.attn.qkv.weight": torch.zeros(3 * D, FEAT - 1, dtype=torch.float64)})
    narrow = dict(pack, **{"adaptor.linear1.weight": torch.zeros(3 * D, D, dtype=torch.float64),
                           "adaptor.linear1.bias": torch.zeros(3 * D, dtype=torch.float64),
                           "adaptor.linear2.weight": torch.zeros(L, 3 * D, dtype=torch.float64)})
    return {"missing": missing, "extra": extra, "misshaped": misshaped, "narrow": narrow, "nomerges": pack}


def write_folder(folder, pack, merges=True):
    os.makedirs(os.path.join(folder, "Qwen3-0.6B"), exist_ok=True)
    meta = {
        "version": 1,
        "enc": dict(n_layers=ELAYERS, tp_blocks=TP, d_model=D, n_heads=EHEADS, head_dim=D // EHEADS, ffn_dim=EFFN, fsmn_kernel=K,
                    feature_dim=FEAT, layer_norm_eps=LN_EPS),
        "adp": dict(n_layers=ABLOCKS, n_heads=AHEADS, llm_dim=L, encoder_dim=D),
        "llm": dict(n_layers=LLAYERS, d_model=M, n_heads=HEADS, n_kv_heads=KV, head_dim=HD, ffn_dim=FFN, vocab_size=V,
                    max_positions=MAXPOS, rope_theta=THETA, rms_norm_eps=RMS_EPS, chatml_im_start_token_id=IM_START,
                    chatml_im_end_token_id=IM_END, endoftext_token_id=EOT),
    }
    with open(os.path.join(folder, "funasr_nano_meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    vocab = {BYTE[b]: b for b in range(256)}
    vocab["hi"] = HI
    with open(os.path.join(folder, "Qwen3-0.6B", "vocab.json"), "w") as f:
        json.dump(vocab, f, ensure_ascii=False)
    added = {str(i): {"content": s, "special": True} for i, s in ((EOT, "<|endoftext|>"), (IM_START, "<|im_start|>"), (IM_END, "<|im_end|>"))}
    with open(os.path.join(folder, "Qwen3-0.6B", "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": added}, f)
    if merges:
        with open(os.path.join(folder, "Qwen3-0.6B", "merges.txt"), "w") as f:
            f.write("#version: 0.2\nh i\n")
    write_safetensors(os.path.join(folder, "model.safetensors"), {n: t.numpy() for n, t in sorted(pack.items())})


def main():
    folder = sys.argv[1]
    torch.set_num_threads(1)
    pack, gen = make_weights()
    write_folder(folder, pack)
    write_folder(os.path.join(folder, "chain"), chain(pack))
    for name, variant in refused_variants(pack).items():
        write_folder(os.path.join(folder, name), variant, merges=name != "nomerges")

    clips = {"hi": espeak_clip("hi").to(torch.float32).numpy(), "chirp": chirp(1.5)}
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), samples)
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"hi.wav": "hi"}, f)
    random = random_head(pack)
    write_folder(os.path.join(folder, "random"), random)
    trained, said = read_trained(os.path.join(HERE, "overfit.safetensors"))
    write_folder(os.path.join(folder, "overfit"), {n: torch.from_numpy(v.copy()) for n, v in trained.items()})
    for name, samples in said.items():
        write_float_wav(os.path.join(folder, "overfit", name + ".wav"), samples)
    requests = []
    for name, samples in clips.items():
        tokens, steps = request(stored(random), samples)
        text = bytes(tokens).decode().encode()
        requests += step_records("random.f16." + name, steps)
        requests.append(("random.f16.%s.text" % name, [len(text)], np.array(list(text), dtype=np.float64)))
    vnng.write(os.path.join(folder, "requests.bin"), requests)

    W = stored(pack)
    lfr = torch.randn(FRAMES, FEAT, generator=gen, dtype=torch.float64).to(torch.float32).to(torch.float64)
    enc_in = position_encoded(lfr)
    enc_out, states = encoder(W, enc_in)
    adp_out = adaptor(W, enc_out)
    n_audio = 1 + (FRAMES - 1) // 8
    prefix, suffix = encode(PREFIX), encode(SUFFIX)
    prompt = prefix + [IM_START] * n_audio + suffix
    rows = W["token_embd.weight"][prompt].clone()
    rows[len(prefix):len(prefix) + n_audio] = adp_out[:n_audio]
    prefill_logits = qwen3(W, rows)[-1]
    forced = [int(x) for x in torch.randint(0, V, (16,), generator=gen)]
    all_rows = torch.cat([rows, W["token_embd.weight"][forced]])
    forced_logits = qwen3(W, all_rows)[len(prompt):]

    def rec(name, t):
        return (name, list(reversed(t.shape)), t.to(torch.float32).numpy())

    vnng.write(os.path.join(folder, "reference.bin"), [
        rec("lfr", lfr), rec("enc_in", enc_in), rec("enc_out", enc_out), rec("adp_out", adp_out),
        *[rec("enc_state.%d" % k, t) for k, t in enumerate(states)],
        rec("prompt", torch.tensor(prompt, dtype=torch.float64)), rec("audio_start", torch.tensor([len(prefix)], dtype=torch.float64)),
        rec("prefill_logits", prefill_logits), rec("forced", torch.tensor(forced, dtype=torch.float64)),
        rec("forced_logits", forced_logits),
    ])


if __name__ == "__main__":
    main()
