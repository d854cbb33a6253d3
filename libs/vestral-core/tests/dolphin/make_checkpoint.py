#!/usr/bin/python3
"""Seeded Dolphin checkpoints in the WeNet layout and their float64 torch reference.

  make_checkpoint.py FOLDER

FOLDER gets, for each scheme s (cn_dialect, multilingual), s/units.txt (V 120 with every control
and prompt token of the scheme) and s/model.safetensors (D 32, 4 heads, F 64, U 64, Kc 3, Km 3,
one E-Branchformer block, one decoder layer, no position tables: the import adds them);
context_32/model.safetensors (the cn_dialect weights with a context module of width 32); clip.wav
(2 s of float audio); transcripts.json ({"cn_dialect", "cn_dialect.zh-tw", "multilingual"}: text);
and reference.bin (VNNG records, scripts/vnng.py) per scheme s: "features.s" (the front end's
frames), "sub.s" (the subsampler's output), "block.s.0" (the block's), "enc.s" (the encoder's),
"ctc.s" (the CTC log-probabilities), "nbest.s.k" (the k-th prefix-beam hypothesis as floats),
"ctc_score.s" and "att_score.s" (the n-best's CTC and attention scores in beam order) and "best.s".

The reference rounds what the pack stores: every tensor of rank two or more, and the synthesised
position tables, to f16. "sub.s.f32", "block.s.f32.0" and "enc.s.f32" are the encoder's rows with the
checkpoint's weights unrounded (only the synthesised tables stay f16).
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
from checkpoint_files import write_float_wav, write_safetensors  # noqa: E402

V, D, HEADS, F, U, KC, KM, DEC_F = 120, 32, 4, 64, 64, 3, 3, 64
HD = D // HEADS
TABLE = 5000
BEAM = 10
CONTROL = ["<blank>", "<unk>", "<sos>", "<eos>", "<asr>", "<notimestamp>"]
MULTI = [("ar", "ar", "GLA"), ("az", "az", "AZ"), ("ba", "ba", "NULL"), ("bn", "bn", "BD"), ("fa", "fa", "IR"), ("fil", "fil", "PH"),
         ("gu", "gu", "IN"), ("hi", "hi", "IN"), ("id", "id", "ID"), ("ja", "ja", "JP"), ("jv", "jv", "ID"), ("kab", "kab", "NULL"),
         ("kk", "kk", "KZ"), ("km", "km", "KH"), ("ko", "ko", "KR"), ("ks", "ks", "IN"), ("ky", "ky", "KG"), ("lo", "lo", "LA"),
         ("mn", "mn", "MN"), ("mr", "mr", "IN"), ("ms", "ms", "MY"), ("my", "my", "MM"), ("ne", "ne", "NP"), ("or", "or", "IN"),
         ("pa", "pa", "IN"), ("ps", "ps", "AF"), ("ru", "ru", "RU"), ("si", "si", "LK"), ("su", "su", "ID"), ("ta", "ta", "IN"),
         ("te", "te", "IN"), ("tg", "tg", "TJ"), ("th", "th", "TH"), ("tl", "tl", "PH"), ("ug", "ug", "NULL"), ("ur", "ur", "IN"),
         ("uz", "uz", "UZ"), ("vi", "vi", "VN"), ("yue", "ct", "NULL"), ("zh", "zh", "CN")]
REGIONS = {"zh": "CN", "zh-tw": "TW", "zh-anhui": "ANHUI", "zh-hebei": "HEBEI", "zh-hubei": "HUBEI", "zh-shanxi": "SHANXI",
           "zh-sichuan": "SICHUAN", "zh-tianjin": "TIANJIN", "zh-ningxia": "NINGXIA", "zh-shaanxi": "SHAANXI", "zh-jiangsu": "JIANGSU",
           "zh-shandong": "SHANDONG", "zh-shanghai": "SHANGHAI", "zh-guangdong": "GUANGDONG"}


def vocabulary(scheme):
    tokens = list(CONTROL)
    if scheme == "multilingual":
        for _, lang, region in MULTI:
            for t in (f"<{lang}>", f"<{region}>"):
                if t not in tokens:
                    tokens.append(t)
    else:
        tokens.append("<zh>")
        tokens += [f"<{r}>" for r in REGIONS.values()]
    i = 0
    while len(tokens) < V:
        tokens.append(chr(0x4E00 + 37 * i) if i % 3 else "\u2581" + chr(ord("a") + i % 26) + chr(ord("a") + (7 * i) % 26))
        i += 1
    return tokens


def f16(a):
    return a.astype(np.float16).astype(np.float32)


def weights(rng, feats):
    w = {}

    def take(name, shape, scale, offset=0.0):
        w[name] = (rng.standard_normal(shape) * scale + offset).astype(np.float32)

    def norm(name, n):
        take(name + ".weight", (n,), 0.1, 1.0)
        take(name + ".bias", (n,), 0.1)

    def linear(name, out, inp, bias=True, gain=1.0):
        take(name + ".weight", (out, inp), gain / math.sqrt(inp))
        if bias:
            take(name + ".bias", (out,), 0.1)

    w["encoder.global_cmvn.mean"] = feats.mean(axis=0).astype(np.float32)
    w["encoder.global_cmvn.istd"] = (1.0 / (feats.std(axis=0) + 1e-3)).astype(np.float32)
    take("encoder.embed.conv.0.weight", (D, 1, 3, 3), 1.0 / 3.0)
    take("encoder.embed.conv.0.bias", (D,), 0.1)
    take("encoder.embed.conv.2.weight", (D, D, 3, 3), 1.0 / math.sqrt(9 * D))
    take("encoder.embed.conv.2.bias", (D,), 0.1)
    linear("encoder.embed.out.0", D, D * 19)
    p = "encoder.encoders.0."
    norm(p + "norm_ff_macaron", D)
    linear(p + "feed_forward_macaron.w_1", F, D)
    linear(p + "feed_forward_macaron.w_2", D, F)
    norm(p + "norm_mha", D)
    for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
        linear(p + "attn." + n, D, D)
    linear(p + "attn.linear_pos", D, D, bias=False)
    take(p + "attn.pos_bias_u", (HEADS, HD), 0.3)
    take(p + "attn.pos_bias_v", (HEADS, HD), 0.3)
    norm(p + "norm_mlp", D)
    linear(p + "cgmlp.channel_proj1.0", U, D)
    norm(p + "cgmlp.csgu.norm", U // 2)
    take(p + "cgmlp.csgu.conv.weight", (U // 2, 1, KC), 1.0 / math.sqrt(KC))
    take(p + "cgmlp.csgu.conv.bias", (U // 2,), 0.1, 1.0)
    linear(p + "cgmlp.channel_proj2", D, U // 2)
    take(p + "depthwise_conv_fusion.weight", (2 * D, 1, KM), 1.0 / math.sqrt(KM))
    take(p + "depthwise_conv_fusion.bias", (2 * D,), 0.1)
    linear(p + "merge_proj", D, 2 * D)
    norm(p + "norm_ff", D)
    linear(p + "feed_forward.w_1", F, D)
    linear(p + "feed_forward.w_2", D, F)
    norm(p + "norm_final", D)
    norm("encoder.after_norm", D)
    linear("ctc.ctc_lo", V, D, gain=4.0)
    w["ctc.ctc_lo.bias"][0] += 3.0  # blank-heavy frames, as a trained head's
    take("decoder.embed.0.weight", (V, D), 1.0)
    q = "decoder.decoders.0."
    for n in ("norm1", "norm2", "norm3"):
        norm(q + n, D)
    for a in ("self_attn", "src_attn"):
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            linear(f"{q}{a}.{n}", D, D)
    linear(q + "feed_forward.w_1", DEC_F, D)
    linear(q + "feed_forward.w_2", D, DEC_F)
    norm("decoder.after_norm", D)
    linear("decoder.output_layer", V, D, gain=4.0)
    # A decoder head the import must drop.
    take("context_module.context_decoder.weight", (4, 4), 1.0)
    return w


def sinusoid(positions, d):
    out = np.zeros((len(positions), d), dtype=np.float64)
    for i in range(0, d, 2):
        omega = math.exp(-(i / d) * 9.210340371976184)
        out[:, i] = np.sin(positions * omega)
        if i + 1 < d:
            out[:, i + 1] = np.cos(positions * omega)
    return out.astype(np.float32)


def features(scheme, wave):
    if scheme == "cn_dialect":
        return torchaudio.compliance.kaldi.fbank(
            torch.from_numpy(wave * 32768.0).unsqueeze(0), dither=0.0, snip_edges=True, low_freq=20.0, high_freq=8000.0,
            num_mel_bins=80, use_energy=False, window_type="povey", sample_frequency=16000.0).numpy().astype(np.float64)
    audio = torch.from_numpy(wave.astype(np.float64))
    window = torch.hann_window(400, dtype=torch.float64)
    stft = torch.stft(audio, 512, 160, 400, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = stft.abs() ** 2
    filters = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 80, 16000, "slaney", "slaney").T.double()
    return torch.clamp(filters @ power, min=1e-10).log().T.numpy()


def layer_norm(x, p, t):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), t[p + ".weight"], t[p + ".bias"], 1e-5)


def lin(x, p, t):
    return torch.nn.functional.linear(x, t[p + ".weight"], t.get(p + ".bias"))


def ffn(x, p, t, act):
    return lin(act(lin(x, p + ".w_1", t)), p + ".w_2", t)


def rel_attention(x, pos, p, t, shift):
    T = x.shape[0]
    q = lin(x, p + ".linear_q", t).view(T, HEADS, HD)
    k = lin(x, p + ".linear_k", t).view(T, HEADS, HD).transpose(0, 1)
    v = lin(x, p + ".linear_v", t).view(T, HEADS, HD).transpose(0, 1)
    r = lin(pos, p + ".linear_pos", t).view(-1, HEADS, HD).transpose(0, 1)
    qu = (q + t[p + ".pos_bias_u"]).transpose(0, 1)
    qv = (q + t[p + ".pos_bias_v"]).transpose(0, 1)
    ac = qu @ k.transpose(1, 2)
    bd = qv @ r.transpose(1, 2)
    if shift:  # column (T - 1) - i + j of query row i: relative position i - j
        idx = (T - 1) - torch.arange(T).unsqueeze(1) + torch.arange(T).unsqueeze(0)
        bd = torch.gather(bd, 2, idx.unsqueeze(0).expand(HEADS, T, T))
    probs = torch.softmax((ac + bd) / math.sqrt(HD), dim=-1)
    ctx = (probs @ v).transpose(0, 1).reshape(T, D)
    return lin(ctx, p + ".linear_out", t)


def depthwise(x, weight, bias):
    k = weight.shape[-1]
    return torch.nn.functional.conv1d(x.T.unsqueeze(0), weight, bias, padding=(k - 1) // 2, groups=x.shape[1])[0].T


def encoder(feats, t, scheme, records, tag):
    x = torch.from_numpy(feats)
    x = (x - t["encoder.global_cmvn.mean"]) * t["encoder.global_cmvn.istd"]
    x = x.unsqueeze(0).unsqueeze(0)
    x = torch.relu(torch.nn.functional.conv2d(x, t["encoder.embed.conv.0.weight"], t["encoder.embed.conv.0.bias"], stride=2))
    x = torch.relu(torch.nn.functional.conv2d(x, t["encoder.embed.conv.2.weight"], t["encoder.embed.conv.2.bias"], stride=2))
    _, c, T, f2 = x.shape
    x = x[0].permute(1, 0, 2).reshape(T, c * f2)
    x = lin(x, "encoder.embed.out.0", t) * math.sqrt(D)
    records.append((f"sub.{tag}", x))
    if scheme == "multilingual":
        pos = torch.from_numpy(sinusoid(np.arange(T - 1, -T, -1, dtype=np.float64), D)).double()
    else:
        pos = t["encoder.embed.pos_enc.pe"][:T]
    p = "encoder.encoders.0."
    x = x + 0.5 * ffn(layer_norm(x, p + "norm_ff_macaron", t), p + "feed_forward_macaron", t, torch.nn.functional.silu)
    x_att = rel_attention(layer_norm(x, p + "norm_mha", t), pos, p + "attn", t, scheme == "multilingual")
    m = torch.nn.functional.gelu(lin(layer_norm(x, p + "norm_mlp", t), p + "cgmlp.channel_proj1.0", t))
    x_r, x_g = m.chunk(2, dim=-1)
    x_g = depthwise(layer_norm(x_g, p + "cgmlp.csgu.norm", t), t[p + "cgmlp.csgu.conv.weight"], t[p + "cgmlp.csgu.conv.bias"])
    x_mlp = lin(x_r * x_g, p + "cgmlp.channel_proj2", t)
    cat = torch.cat([x_att, x_mlp], dim=-1)
    cat = cat + depthwise(cat, t[p + "depthwise_conv_fusion.weight"], t[p + "depthwise_conv_fusion.bias"])
    x = x + lin(cat, p + "merge_proj", t)
    x = x + 0.5 * ffn(layer_norm(x, p + "norm_ff", t), p + "feed_forward", t, torch.nn.functional.silu)
    x = layer_norm(x, p + "norm_final", t)
    records.append((f"block.{tag}.0", x))
    x = layer_norm(x, "encoder.after_norm", t)
    records.append((f"enc.{tag}", x))
    return x


def attention(q, k, v, mask):
    L, S = q.shape[0], k.shape[0]
    q = q.view(L, HEADS, HD).transpose(0, 1)
    k = k.view(S, HEADS, HD).transpose(0, 1)
    v = v.view(S, HEADS, HD).transpose(0, 1)
    scores = q @ k.transpose(1, 2) / math.sqrt(HD)
    if mask is not None:
        scores = scores.masked_fill(mask, float("-inf"))
    return (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(L, D)


def decoder_logits(ids, memory, t):
    L = len(ids)
    x = t["decoder.embed.0.weight"][torch.tensor(ids)] * math.sqrt(D) + t["decoder.embed.1.pe"][:L]
    causal = torch.triu(torch.ones(L, L, dtype=torch.bool), diagonal=1)
    p = "decoder.decoders.0."
    h = layer_norm(x, p + "norm1", t)
    x = x + lin(attention(lin(h, p + "self_attn.linear_q", t), lin(h, p + "self_attn.linear_k", t), lin(h, p + "self_attn.linear_v", t), causal),
                p + "self_attn.linear_out", t)
    h = layer_norm(x, p + "norm2", t)
    x = x + lin(attention(lin(h, p + "src_attn.linear_q", t), lin(memory, p + "src_attn.linear_k", t), lin(memory, p + "src_attn.linear_v", t), None),
                p + "src_attn.linear_out", t)
    x = x + ffn(layer_norm(x, p + "norm3", t), p + "feed_forward", t, torch.relu)
    return lin(layer_norm(x, "decoder.after_norm", t), "decoder.output_layer", t)


def log_add_exp(a, b):
    if a == -math.inf:
        return b
    if b == -math.inf:
        return a
    hi, lo = max(a, b), min(a, b)
    return hi + math.log(math.exp(lo - hi) + 1.0)


def prefix_beam(logp, blank):
    beams = [((), 0.0, -math.inf)]
    K = min(logp.shape[1], BEAM)
    for row in logp:
        top = np.argsort(-row, kind="stable")[:K]
        table = {}
        for c in top:
            c = int(c)
            pr = float(row[c])
            for y, b, n in beams:
                if c == blank:
                    e = table.setdefault(y, [-math.inf, -math.inf])
                    e[0] = log_add_exp(e[0], log_add_exp(b + pr, n + pr))
                elif y and c == y[-1]:
                    e = table.setdefault(y, [-math.inf, -math.inf])
                    e[1] = log_add_exp(e[1], n + pr)
                    e2 = table.setdefault(y + (c,), [-math.inf, -math.inf])
                    e2[1] = log_add_exp(e2[1], b + pr)
                else:
                    e = table.setdefault(y + (c,), [-math.inf, -math.inf])
                    e[1] = log_add_exp(e[1], log_add_exp(b + pr, n + pr))
        ranked = sorted(table.items(), key=lambda kv: (-log_add_exp(kv[1][0], kv[1][1]), kv[0]))[:BEAM]
        beams = [(y, b, n) for y, (b, n) in ranked]
    return [(list(y), log_add_exp(b, n)) for y, b, n in beams]


def pieces_to_text(ids, vocab):
    text = ""
    for i in ids:
        piece = vocab[i]
        if len(piece.encode()) >= 2 and piece.startswith("<") and piece.endswith(">"):
            continue
        if piece.startswith("\u2581"):
            if text:
                text += " "
            text += piece[1:]
        else:
            text += piece
    return text


def prompt(vocab, scheme, code):
    if scheme == "multilingual":
        _, lang, region = next(r for r in MULTI if r[0] == code)
    else:
        lang, region = "zh", REGIONS[code]
    return [vocab.index(x) for x in ("<sos>", f"<{lang}>", f"<{region}>", "<asr>", "<notimestamp>")]


def rescore(nbest, memory, t, prompt_ids, eos):
    scored = []
    for ids, ctc in nbest:
        logits = decoder_logits(prompt_ids + ids, memory, t)
        logp = torch.log_softmax(logits, dim=-1)
        P = len(prompt_ids)
        score = sum(float(logp[P - 1 + j][y]) for j, y in enumerate(ids)) + float(logp[P - 1 + len(ids)][eos])
        scored.append((ids, ctc, score))
    return scored


def write_units(folder, vocab):
    with open(os.path.join(folder, "units.txt"), "w", encoding="utf-8") as f:
        for i, tok in enumerate(vocab):
            f.write(f"{tok} {i}\n")


def stored_tensors(w, rounded=True):
    """The checkpoint's tensors as the pack stores them (or unrounded), with the position tables the import adds."""
    t = {k: torch.from_numpy(f16(v) if v.ndim >= 2 and rounded else v).double() for k, v in w.items()}
    table = torch.from_numpy(f16(sinusoid(np.arange(TABLE, dtype=np.float64), D))).double()
    t["encoder.embed.pos_enc.pe"] = table
    t["decoder.embed.1.pe"] = table
    return t


def write_clip(folder, rng, n, f0, sweep, tremolo):
    """clip.wav: n samples of a noisy chirp from f0 Hz rising by sweep Hz a second, with a slow tremolo or without."""
    time = np.arange(n) / 16000.0
    envelope = 0.6 + 0.4 * np.sin(2 * math.pi * 1.7 * time) if tremolo else 1.0
    wave = (0.3 * np.sin(2 * math.pi * (f0 + sweep * time) * time) * envelope + 0.02 * rng.standard_normal(n)).astype(np.float32)
    write_float_wav(os.path.join(folder, "clip.wav"), wave)
    return wave


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    torch.set_default_dtype(torch.float64)
    rng = np.random.default_rng(20261227)
    wave = write_clip(folder, rng, 32000, 200, 900, True)
    records, texts = [], {}
    for scheme in ("cn_dialect", "multilingual"):
        vocab = vocabulary(scheme)
        os.makedirs(os.path.join(folder, scheme))
        write_units(os.path.join(folder, scheme), vocab)
        feats = features(scheme, wave.astype(np.float64))
        records.append((f"features.{scheme}", torch.from_numpy(feats)))
        w = weights(rng, feats)
        write_safetensors(os.path.join(folder, scheme, "model.safetensors"), w)
        if scheme == "cn_dialect":
            # A context module at this width: the import refuses it (its biasing is 768 wide).
            os.makedirs(os.path.join(folder, "context_32"))
            context = dict(w)
            c = "context_module."
            for name, shape in ((c + "context_extractor.word_embedding.weight", (V, D)), (c + "context_extractor.sen_rnn.weight_ih_l0", (4 * D, D)),
                                (c + "context_extractor.sen_rnn.weight_ih_l1", (4 * D, 2 * D)), (c + "biasing_layer.linear_q.weight", (D, D)),
                                (c + "combiner.weight", (D, D))):
                context[name] = np.zeros(shape, dtype=np.float32)
            write_safetensors(os.path.join(folder, "context_32", "model.safetensors"), context)
        encoder(feats, stored_tensors(w, rounded=False), scheme, records, scheme + ".f32")
        t = stored_tensors(w)
        memory = encoder(feats, t, scheme, records, scheme)
        logp = torch.log_softmax(lin(memory, "ctc.ctc_lo", t), dim=-1)
        records.append((f"ctc.{scheme}", logp))
        nbest = prefix_beam(logp.numpy(), 0)
        for k, (ids, _) in enumerate(nbest):
            records.append((f"nbest.{scheme}.{k}", torch.tensor([float(i) for i in ids] or [-1.0])))
        records.append((f"ctc_score.{scheme}", torch.tensor([c for _, c in nbest])))
        eos = vocab.index("<eos>")
        for code in (["zh", "zh-tw"] if scheme == "cn_dialect" else ["zh"]):
            scored = rescore(nbest, memory, t, prompt(vocab, scheme, code), eos)
            best = sorted(scored, key=lambda s: (-s[2], s[0]))[0]
            tag = scheme if code == "zh" else f"{scheme}.{code}"
            records.append((f"att_score.{tag}", torch.tensor([s for _, _, s in scored])))
            records.append((f"best.{tag}", torch.tensor([float(i) for i in best[0]] or [-1.0])))
            texts[tag] = pieces_to_text(best[0], vocab)
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records)
    with open(os.path.join(folder, "transcripts.json"), "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
