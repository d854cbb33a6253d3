#!/usr/bin/python3
"""Seeded SenseVoice checkpoint folders in the published layout (model.safetensors, am.mvn, a
SentencePiece *.bpe.model, config.yaml) with a clip and the torch reference of that clip.

Two folders under --out:
  random/  seeded weights (d 64, 4 heads, ffn 128, FSMN kernel 11, layers encoders0.0 and
           encoders.0, one transcription layer, 40 pieces with <unk> as the blank, a 16 x 560
           prompt table, CMVN mean N(-8, 1) and inverse std U(0.1, 0.3)); clip.wav a synthetic
           voiced signal.
  hello/   the same encoder with its CTC head fitted (least squares on the clip's final states)
           so that the espeak-ng clip "hello" decodes to <|en|><|NEUTRAL|><|Speech|><|withitn|>▁hello
           under the "auto" prompt.
  large/   (with --large only) the random encoder with a 70,000-piece vocabulary and its own head;
           clip.wav 110,800 samples (116 LFR rows, 120 logit rows), beyond the whole-matrix limit.
Each folder also holds reference.bin ("VNNG" records as scripts/nn_goldens.py: "samples", "lfr"
after CMVN, "logits" of the f16-rounded projections the pack stores) and reference.json
(the greedy ids, the raw text, the transcript without its tags and the reported language).

Features follow torchaudio's Kaldi fbank (dither 0, Hamming, snip edges, 80 bins 20-8000 Hz, input
scaled by 32768), LFR 7/6 and CMVN; the encoder is make_encoder_goldens.py's torch SAN-M stack.
Run with /usr/bin/python3.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import wave

import torch
import torchaudio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the imported reference leaves no cache in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
sys.path.insert(0, HERE)
import make_encoder_goldens as ref  # noqa: E402
from spm_writer import write_spm  # noqa: E402
from nn_goldens import write  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

D, DM, HEADS, FFN, K, PROMPT_ROWS = 560, 64, 4, 128, 11, 16
AUTO_PROMPT = [0, 1, 2, 14]
PIECES = (["<unk>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|NEUTRAL|>",
           "<|HAPPY|>", "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>", "\u2581hello", "\u2581world"]
          + ["\u2581" + c for c in "abcdefghijkl"] + list("abcdefghijk"))
HELLO_TARGETS = ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "\u2581hello"]
TAGGED = ("zh", "en", "ja", "ko", "yue")
SUFFIXES = {  # pack layer suffix -> checkpoint suffix
    "attn.norm.weight": "norm1.weight", "attn.norm.bias": "norm1.bias",
    "attn.qkv.weight": "self_attn.linear_q_k_v.weight", "attn.qkv.bias": "self_attn.linear_q_k_v.bias",
    "attn.out.weight": "self_attn.linear_out.weight", "attn.out.bias": "self_attn.linear_out.bias",
    "attn.fsmn.weight": "self_attn.fsmn_block.weight", "ffn.norm.weight": "norm2.weight", "ffn.norm.bias": "norm2.bias",
    "ffn.up.weight": "feed_forward.w_1.weight", "ffn.up.bias": "feed_forward.w_1.bias",
    "ffn.down.weight": "feed_forward.w_2.weight", "ffn.down.bias": "feed_forward.w_2.bias",
}
FIXED = {"embed.prompt.weight": "embed.weight", "ctc.head.weight": "ctc.ctc_lo.weight", "ctc.head.bias": "ctc.ctc_lo.bias",
         "enc.after_norm.weight": "encoder.after_norm.weight", "enc.after_norm.bias": "encoder.after_norm.bias",
         "tp.norm.weight": "encoder.tp_norm.weight", "tp.norm.bias": "encoder.tp_norm.bias"}


def checkpoint_name(pack_name):
    if pack_name in FIXED:
        return FIXED[pack_name]
    stack, _, index, suffix = pack_name.split(".", 3)
    index = int(index)
    if stack == "tp":
        return "encoder.tp_encoders.%d.%s" % (index, SUFFIXES[suffix])
    if index == 0:
        return "encoder.encoders0.0." + SUFFIXES[suffix]
    return "encoder.encoders.%d.%s" % (index - 1, SUFFIXES[suffix])


def write_am_mvn(path, neg_mean, inv_stddev):
    def vec(v):
        return "[ " + " ".join("%.9g" % x for x in v.tolist()) + " ]"
    with open(path, "w") as f:
        f.write("<Nnet>\n<Splice> %d %d\n[ 0 ]\n" % (D, D))
        f.write("<AddShift> %d %d\n<LearnRateCoef> 0 %s\n" % (D, D, vec(neg_mean)))
        f.write("<Rescale> %d %d\n<LearnRateCoef> 0 %s\n</Nnet>\n" % (D, D, vec(inv_stddev)))


def write_config(path):
    with open(path, "w") as f:
        f.write("encoder: SenseVoiceEncoderSmall\nencoder_conf:\n    output_size: %d\n    attention_heads: %d\n"
                "    linear_units: %d\n    num_blocks: 2\n    tp_blocks: 1\n    kernel_size: %d\n"
                "model: SenseVoiceSmall\nmodel_conf:\n    length_normalized_loss: true\n" % (DM, HEADS, FFN, K))


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.numpy().astype("<i2").tobytes())


def features(samples, neg_mean, inv_stddev):
    fbank = torchaudio.compliance.kaldi.fbank(samples[None, :].to(torch.float32) * 32768, num_mel_bins=80, frame_length=25,
                                              frame_shift=10, dither=0.0, window_type="hamming", sample_frequency=16000,
                                              low_freq=20, high_freq=8000, snip_edges=True).to(torch.float64)
    t = fbank.shape[0]
    rows = []
    for i in range((t + 5) // 6):
        rows.append(torch.cat([fbank[min(max(6 * i + j - 3, 0), t - 1)] for j in range(7)]))
    lfr = torch.stack(rows)
    return (lfr + neg_mean.to(torch.float64)) * inv_stddev.to(torch.float64)


def final_states(enc, tp, pack, lfr):
    """The tp_norm output the CTC head reads."""
    prompt = pack["embed.prompt.weight"][ref.IDS]
    x = torch.cat([prompt, lfr]) * math.sqrt(DM)
    half = D // 2
    inv = torch.exp(-torch.arange(half, dtype=torch.float64) * math.log(10000.0) / (half - 1))
    angles = torch.arange(1, x.shape[0] + 1, dtype=torch.float64)[:, None] * inv[None, :]
    x = x + torch.cat([torch.sin(angles), torch.cos(angles)], dim=1)
    for L in enc:
        x = ref.sanm(L, x, pack)
    x = ref.layer_norm(x, pack["enc.after_norm.weight"], pack["enc.after_norm.bias"])
    for L in tp:
        x = ref.sanm(L, x, pack)
    return ref.layer_norm(x, pack["tp.norm.weight"], pack["tp.norm.bias"])


def greedy(logits):
    ids, last = [], None
    for row in logits:
        top = int(torch.argmax(row))  # first maximum
        if top != last and top != 0:
            ids.append(top)
        last = top
    return ids


def transcript(ids):
    raw = "".join(PIECES[i] for i in ids).replace("\u2581", " ").strip()
    rest, tags = raw, []
    while rest.startswith("<|") and "|>" in rest[2:]:
        close = rest.index("|>", 2)
        tags.append(rest[2:close])
        rest = rest[close + 2:]
    language = tags[0] if tags and tags[0] in TAGGED else None
    return raw, rest.lstrip(), language


def rounded(pack):
    return {n: (t.to(torch.float16).to(torch.float64) if n.endswith(ref.PROJECTIONS) or n == "ctc.head.weight" else t)
            for n, t in pack.items()}


def espeak_hello():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "hello.wav")
        subprocess.run(["espeak-ng", "-w", path, "hello"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = torch.frombuffer(bytearray(w.readframes(w.getnframes())), dtype=torch.int16).to(torch.float64)
    return torchaudio.functional.resample(pcm, rate, 16000)


def emit(folder, pack, enc, tp, neg_mean, inv_stddev, pcm, reference=True):
    os.makedirs(folder, exist_ok=True)
    tensors = [(checkpoint_name(n), t) for n, t in pack.items()]
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors, separators=(",", ":"))
    write_am_mvn(os.path.join(folder, "am.mvn"), neg_mean, inv_stddev)
    pieces = PIECES + ["\u2581w%d" % i for i in range(pack["ctc.head.weight"].shape[0] - len(PIECES))]
    write_spm(os.path.join(folder, "chn_jpn_yue_eng_ko_spectok.bpe.model"), pieces)
    write_config(os.path.join(folder, "config.yaml"))
    pcm = pcm.round().clamp(-32768, 32767).to(torch.int16)
    write_wav(os.path.join(folder, "clip.wav"), pcm)
    if not reference:
        return
    samples = pcm.to(torch.float64) / 32768
    lfr = features(samples, neg_mean, inv_stddev)
    logits = ref.encode(enc, tp, rounded(pack), lfr)[1]
    top2 = torch.topk(logits, 2, dim=1).values
    margin = float((top2[:, 0] - top2[:, 1]).min() / logits.abs().max())
    assert margin > 4e-3, "top-1 margin %g too small for an f16 pack" % margin
    ids = greedy(logits)
    raw, text, language = transcript(ids)
    write(os.path.join(folder, "reference.bin"), [("samples", samples), ("lfr", lfr), ("logits", logits)])
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"ids": ids, "raw": raw, "text": text, "language": language, "seconds": len(pcm) / 16000}, f, ensure_ascii=False)
    return lfr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--large", action="store_true")
    parsed = parser.parse_args()
    out = parsed.out
    ref.D, ref.DM, ref.HEADS, ref.FFN, ref.K, ref.VOCAB, ref.PROMPT_ROWS = D, DM, HEADS, FFN, K, len(PIECES), PROMPT_ROWS
    ref.IDS = AUTO_PROMPT
    gen = torch.Generator().manual_seed(6733)
    pack = {}
    enc = [ref.layer(gen, "enc.blk.%d" % n, D if n == 0 else DM, pack) for n in range(2)]
    tp = [ref.layer(gen, "tp.blk.0", DM, pack)]

    def rand(name, *shape, scale=1.0, offset=0.0):
        pack[name] = (torch.randn(*shape, generator=gen, dtype=torch.float64) * scale + offset).to(torch.float32).to(torch.float64)

    for name in ("enc.after_norm", "tp.norm"):
        rand(name + ".weight", DM, scale=0.1, offset=1.0)
        rand(name + ".bias", DM, scale=0.1)
    rand("ctc.head.weight", len(PIECES), DM, scale=3 / math.sqrt(DM))
    rand("ctc.head.bias", len(PIECES), scale=0.1)
    rand("embed.prompt.weight", PROMPT_ROWS, D)
    neg_mean = -(torch.randn(D, generator=gen, dtype=torch.float64) + 8).to(torch.float32)
    inv_stddev = (torch.rand(D, generator=gen, dtype=torch.float64) * 0.2 + 0.1).to(torch.float32)

    t = torch.arange(24000, dtype=torch.float64)
    voiced = 6000 * torch.sin(0.05 * t) + 4000 * torch.sin(0.013 * t * (t % 97)) + 500 * torch.randn(24000, generator=gen, dtype=torch.float64)
    emit(os.path.join(out, "random"), pack, enc, tp, neg_mean, inv_stddev, voiced)

    if parsed.large:
        large = dict(pack)
        large["ctc.head.weight"] = (torch.randn(70000, DM, generator=gen, dtype=torch.float64) * 3 / math.sqrt(DM)).to(torch.float32).to(torch.float64)
        large["ctc.head.bias"] = (torch.randn(70000, generator=gen, dtype=torch.float64) * 0.1).to(torch.float32).to(torch.float64)
        t = torch.arange(110800, dtype=torch.float64)
        emit(os.path.join(out, "large"), large, enc, tp, neg_mean, inv_stddev, 6000 * torch.sin(0.05 * t) + 4000 * torch.sin(0.013 * t * (t % 97)),
             reference=False)

    # The head fitted on the hello clip's final states: one target per row, the blank after the word.
    hello = espeak_hello()
    samples = hello.round().clamp(-32768, 32767) / 32768
    states = final_states(enc, tp, rounded(pack), features(samples, neg_mean, inv_stddev))
    targets = [PIECES.index(p) for p in HELLO_TARGETS] + [0] * (states.shape[0] - len(HELLO_TARGETS))
    wanted = torch.full((states.shape[0], len(PIECES)), -8.0, dtype=torch.float64)
    wanted[torch.arange(states.shape[0]), torch.tensor(targets)] = 8.0
    design = torch.cat([states, torch.ones(states.shape[0], 1, dtype=torch.float64)], dim=1)
    solution = torch.linalg.lstsq(design, wanted, driver="gelsd").solution
    fitted = dict(pack)
    fitted["ctc.head.weight"] = solution[:DM].T.contiguous().to(torch.float32).to(torch.float64)
    fitted["ctc.head.bias"] = solution[DM].to(torch.float32).to(torch.float64)
    emit(os.path.join(out, "hello"), fitted, enc, tp, neg_mean, inv_stddev, hello)
    with open(os.path.join(out, "hello", "reference.json")) as f:
        assert json.load(f)["text"] == "hello"


if __name__ == "__main__":
    main()
