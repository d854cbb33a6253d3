#!/usr/bin/python3
"""Trains make_checkpoint.py's random language-model folder to say two espeak-ng clips, and writes
what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, en-us, 16 kHz) after
the request's prompt, each text ended by <|end_of_text|>, over every tensor of the checkpoint; of
the token rows only those of USED (the prompt's and the texts' ids) are kept, the rest are zero, so
each step's logits are those of USED and a 0 for every other id. OUT holds the trained tensors
under the checkpoint's names but the two token matrices, which are "rows.embed" and "rows.head"
(the rows of USED, in its order), "rows.ids" (USED) and the clips as "clip.<name>" (f32 samples).
The committed overfit.safetensors beside this script is what it writes; espeak-ng is needed only
to run it again."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
from checkpoint_files import espeak_clip, write_safetensors  # noqa: E402

CLIPS = {"hello": "hello world", "morning": "good morning"}
EMBED, HEAD = "language_model.model.embed_tokens.weight", "language_model.lm_head.weight"


def main():
    out = sys.argv[1]
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    w = mc.random_language_model(mc.checkpoint(np.random.default_rng(75)))
    used = sorted(set(mc.prompt_ids(0) + [mc.EOT] + [b for text in CLIPS.values() for b in text.encode()]))
    index = {t: i for i, t in enumerate(used)}
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=".batch_norm.running_" not in n and "num_batches_tracked" not in n) for n, v in w.items() if n not in (EMBED, HEAD)}
    rows = {n: torch.tensor(w[n][used].astype(np.float64), requires_grad=True) for n in (EMBED, HEAD)}
    clips = {name: espeak_clip(text).to(torch.float32).numpy() for name, text in CLIPS.items()}
    targets = {name: list(text.encode()) for name, text in CLIPS.items()}

    def logits(name, ids):
        """Every position's logits over USED and one 0 for the other ids, from the prompt's last."""
        _, hidden = mc.encoder(mc.frontend(clips[name]), params)
        audio = mc.projector(hidden, params)
        prompt = mc.prompt_ids(audio.shape[0])
        at = prompt.index(mc.AUDIO)
        text = [t for t in prompt + ids if t != mc.AUDIO]
        embedded = rows[EMBED][[index[t] for t in text]]
        seq = torch.cat([embedded[:at], audio, embedded[at:]])
        head = torch.cat([rows[HEAD], torch.zeros(1, seq.shape[1], dtype=torch.float64)])
        return mc.language_model(dict(params, **{HEAD: head}), seq)[len(prompt) - 1:]

    optimiser = torch.optim.Adam([p for p in params.values() if p.requires_grad] + list(rows.values()), lr=1e-2)
    for step in range(600):
        optimiser.zero_grad()
        loss = 0
        for name, ids in targets.items():
            wanted = torch.tensor([index[t] for t in ids + [mc.EOT]])
            loss = loss + torch.nn.functional.cross_entropy(logits(name, ids), wanted)
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)
    with torch.no_grad():
        for name, ids in targets.items():
            picked = [used[i] if i < len(used) else -1 for i in logits(name, ids).argmax(dim=1).tolist()]
            print("teacher-forced", name, picked == ids + [mc.EOT], flush=True)

    tensors = {n: p.detach().numpy().astype(np.float32) for n, p in params.items()}
    tensors["rows.embed"] = rows[EMBED].detach().numpy().astype(np.float32)
    tensors["rows.head"] = rows[HEAD].detach().numpy().astype(np.float32)
    tensors["rows.ids"] = np.array(used, dtype=np.float32)
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
