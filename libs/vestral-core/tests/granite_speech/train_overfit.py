#!/usr/bin/python3
"""Trains make_checkpoint.py's random language-model folder to say two espeak-ng clips, and writes
what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, 16 kHz) after the
request's prompt, each text ended by <|end_of_text|>, over every tensor of the checkpoint but the
batch norms' running statistics; of the token matrices only the rows of the prompt's and the
texts' ids are trained and kept, the rest are zero, so each step's logits are those ids' and a 0
for every other. OUT is scripts/overfit_training.py's file of the trained tensors, those rows and
the clips. The committed overfit.safetensors beside this script is what it writes; espeak-ng is
needed only to run it again."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402

EMBED, HEAD = "language_model.model.embed_tokens.weight", "language_model.lm_head.weight"


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    w = mc.random_language_model(mc.checkpoint(np.random.default_rng(75)))
    used = sorted(set(mc.prompt_ids(0) + [mc.EOT]).union(*(text.encode() for text in ot.CLIPS.values())))
    index = {t: i for i, t in enumerate(used)}
    fixed = (".batch_norm.running_", "num_batches_tracked")
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=not any(f in n for f in fixed)) for n, v in w.items() if n not in (EMBED, HEAD)}
    rows = {n: torch.tensor(w[n][used].astype(np.float64), requires_grad=True) for n in (EMBED, HEAD)}
    clips = ot.spoken_clips()
    targets = {name: list(text.encode()) for name, text in ot.CLIPS.items()}

    def logits(name, ids):
        """Every position's logits over the kept ids and one 0 for the others, from the prompt's last."""
        _, hidden = mc.encoder(mc.frontend(clips[name]), params)
        audio = mc.projector(hidden, params)
        prompt = mc.prompt_ids(audio.shape[0])
        at = prompt.index(mc.AUDIO)
        embedded = rows[EMBED][[index[t] for t in prompt + ids if t != mc.AUDIO]]
        seq = torch.cat([embedded[:at], audio, embedded[at:]])
        head = torch.cat([rows[HEAD], torch.zeros(1, seq.shape[1], dtype=torch.float64)])
        return mc.language_model(dict(params, **{HEAD: head}), seq, len(prompt) - 1)

    ot.train_teacher_forced(list(params.values()) + list(rows.values()), logits, targets, mc.EOT, 600, 1e-2, used)
    ot.write_trained(sys.argv[1], params, clips, used, rows)


if __name__ == "__main__":
    main()
