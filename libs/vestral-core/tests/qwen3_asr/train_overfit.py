#!/usr/bin/python3
"""Trains make_checkpoint.py's random-head checkpoint to say two espeak-ng clips, and writes what
it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, 16 kHz) after the
request's prompt, each text ended by <|im_end|>, over every tensor of the checkpoint; of the token
matrices only the rows of the prompt's and the texts' ids are trained and kept, the rest are zero,
so each step's logits are those ids' and a 0 for every other. OUT is scripts/overfit_training.py's
file of the trained tensors, those rows and the clips. The committed overfit.safetensors beside
this script is what it writes; espeak-ng is needed only to run it again."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402

EMBED, HEAD = "thinker.model.embed_tokens.weight", "thinker.lm_head.weight"


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    mc.llm_ref.ROPE_BASE = mc.ROPE_BASE
    w = mc.random_language_model(mc.weights(np.random.default_rng(20261219)), np.random.default_rng(0))
    used = sorted(set(mc.prompt_ids(1)).union(*(mc.byte_ids(text) for text in ot.CLIPS.values())))
    index = {t: i for i, t in enumerate(used)}
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=True) for n, v in w.items() if n not in (EMBED, HEAD)}
    rows = {n: torch.tensor(w[n][used].astype(np.float64), requires_grad=True) for n in (EMBED, HEAD)}
    clips = ot.spoken_clips(18000)
    mels = {name: mc.log_mel(samples, mc.N_MELS) for name, samples in clips.items()}
    config = (True, mc.D, mc.HEADS, mc.KV_HEADS, mc.HEAD_DIM, mc.FFN, mc.VOCAB, mc.LAYERS, False)
    targets = {name: mc.byte_ids(text) for name, text in ot.CLIPS.items()}

    def logits(name, text_ids):
        """Every position's logits over the kept ids and one 0 for the others, after the prompt."""
        W = mc.llm_weights(dict(params, **rows), "f32")
        _, enc = mc.audio_ref.encoder(mc.audio_weights(params, "f32"), mels[name])
        ids = mc.prompt_ids(enc.shape[0])
        start = ids.index(mc.AUDIO_PAD)
        seq = rows[EMBED][[index[i] for i in ids + text_ids]]
        seq = torch.cat([seq[:start], enc, seq[start + enc.shape[0]:]])
        hidden, _ = mc.llm_ref.forward(config, W, seq, "f32", "f32")
        normed = mc.llm_ref.rms(hidden[len(ids) - 1:], mc.llm_ref.t(W["output_norm"]))
        return torch.cat([normed @ rows[HEAD].T, torch.zeros(normed.shape[0], 1, dtype=torch.float64)], dim=1)

    ot.train_teacher_forced(list(params.values()) + list(rows.values()), logits, targets, mc.IM_END, 400, 3e-3, used)
    ot.write_trained(sys.argv[1], params, clips, used, rows)


if __name__ == "__main__":
    main()
