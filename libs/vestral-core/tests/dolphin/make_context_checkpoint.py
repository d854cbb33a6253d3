#!/usr/bin/python3
"""The cn_dialect checkpoint of make_checkpoint.py at width 768 with a hotword context module, and
its float64 torch reference with and without hotwords.

  make_context_checkpoint.py FOLDER

FOLDER gets units.txt, model.safetensors, clip.wav (0.64 s), transcripts.json ({"plain", "hotwords":
text, "phrases": the hotword phrases}) and reference.bin (VNNG records): "enc" (the encoder's rows),
"tokens.k" (phrase k's ids), "rows" (the context rows), "biased" (the encoder rows biased by them),
"nbest.k" and "ctc_score" (the prefix beam over the unbiased rows), "att_score" and "att_score.hot"
(their attention scores over the plain and the biased rows). As make_checkpoint.py's reference, it
rounds every tensor of rank two or more, and the synthesised position tables, to f16.
"""
import json
import os
import sys

import numpy as np
import torch

import make_checkpoint as mc
import make_hotwords as mh

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

# The width the context module is built for; the rest of the model stays as small as it can.
mc.D, mc.HEADS = mh.W, 4
mc.HD = mc.D // mc.HEADS


def context_module(rng, vocab_size):
    """make_hotwords.py's tensors (the embedding over the whole vocabulary), uniform around their
    offsets; a strong combiner, so that biased rows would change the CTC beam beyond recognition."""
    out = {}
    for name, shape, scale, offset in mh.TENSORS:
        if name.endswith("word_embedding.weight"):
            shape = (vocab_size, mh.W)
        if name == "context_module.combiner.weight":
            scale *= 400
        out[name] = (scale * (rng.random(shape) - 0.5) + offset).astype(np.float32)
    return out


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    torch.set_default_dtype(torch.float64)
    rng = np.random.default_rng(20261228)
    wave = mc.write_clip(folder, rng, 10240, 300, 1500, False)
    vocab = mc.vocabulary("cn_dialect")
    mc.write_units(folder, vocab)
    feats = mc.features("cn_dialect", wave.astype(np.float64))
    w = mc.weights(rng, feats)
    w.update(context_module(rng, len(vocab)))
    write_safetensors(os.path.join(folder, "model.safetensors"), w)
    t = mc.stored_tensors(w)
    records = []
    memory = mc.encoder(feats, t, "cn_dialect", records, "wide")
    records = [("enc", memory)]
    nbest = mc.prefix_beam(torch.log_softmax(mc.lin(memory, "ctc.ctc_lo", t), dim=-1).numpy(), 0)
    for k, (ids, _) in enumerate(nbest):
        records.append((f"nbest.{k}", torch.tensor([float(i) for i in ids] or [-1.0])))
    records.append(("ctc_score", torch.tensor([c for _, c in nbest])))
    # One phrase of two vocabulary characters, one with a character the vocabulary lacks (<unk>).
    chars = [v for v in vocab if len(v) == 1]
    phrases = [chars[0] + chars[1], chars[2] + "Q"]
    tokens = [[vocab.index(ch) if ch in vocab else vocab.index("<unk>") for ch in p] for p in phrases]
    for k, ids in enumerate(tokens):
        records.append((f"tokens.{k}", torch.tensor([float(i) for i in ids])))
    ctx = mh.context_rows(t, tokens)
    biased = mh.biased_rows(t, memory, ctx)
    records += [("rows", ctx), ("biased", biased)]
    prompt, eos = mc.prompt(vocab, "cn_dialect", "zh"), vocab.index("<eos>")
    texts = {"phrases": phrases}
    for tag, rows in (("plain", memory), ("hotwords", biased)):
        scored = mc.rescore(nbest, rows, t, prompt, eos)
        records.append(("att_score" + (".hot" if tag == "hotwords" else ""), torch.tensor([s for _, _, s in scored])))
        texts[tag] = mc.pieces_to_text(sorted(scored, key=lambda s: (-s[2], s[0]))[0][0], vocab)
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records)
    with open(os.path.join(folder, "transcripts.json"), "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
