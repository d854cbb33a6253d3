#!/usr/bin/python3
"""Trains make_checkpoint.py's random-head checkpoint to say two espeak-ng clips, and writes what
it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, en-us, 16 kHz) after
the request's prompt, each text ended by <|im_end|>, over every tensor of the checkpoint; of the
token rows only those of USED (the prompt's and the texts' ids) are kept, the rest are zero, so
each step's logits are those of USED and a 0 for every other id. OUT holds the trained tensors
under the checkpoint's names but the two token matrices, which are "rows.embed" and "rows.head"
(the rows of USED, in its order), "rows.ids" (USED) and the clips as "clip.<name>" (f32
samples). The committed overfit.safetensors beside this script is what it writes; espeak-ng is
needed only to run it again."""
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
EMBED, HEAD = "thinker.model.embed_tokens.weight", "thinker.lm_head.weight"


def used_ids():
    ids = set(mc.prompt_ids(1))
    for text in CLIPS.values():
        ids.update(mc.byte_ids(text))
    return sorted(ids)


def main():
    out = sys.argv[1]
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    mc.llm_ref.ROPE_BASE = mc.ROPE_BASE
    w = mc.random_language_model(mc.weights(np.random.default_rng(20261219)), np.random.default_rng(0))
    used = used_ids()
    index = {t: i for i, t in enumerate(used)}
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=True) for n, v in w.items() if n not in (EMBED, HEAD)}
    rows = {n: torch.tensor(w[n][used].astype(np.float64), requires_grad=True) for n in (EMBED, HEAD)}
    clips = {name: espeak_clip(text, 18000).numpy().astype(np.float32) for name, text in CLIPS.items()}
    mels = {name: mc.log_mel(samples, mc.N_MELS) for name, samples in clips.items()}
    config = (True, mc.D, mc.HEADS, mc.KV_HEADS, mc.HEAD_DIM, mc.FFN, mc.VOCAB, mc.LAYERS, False)

    def logits(name, text_ids):
        """Every position's logits over USED and one 0 for the other ids, after the prompt."""
        A = mc.audio_weights(params, "f32")
        W = mc.llm_weights(dict(params, **rows), "f32")
        _, enc = mc.audio_ref.encoder(A, mels[name])
        ids = mc.prompt_ids(enc.shape[0])
        start = ids.index(mc.AUDIO_PAD)
        seq = rows[EMBED][[index[i] for i in ids + text_ids]]
        seq = torch.cat([seq[:start], enc, seq[start + enc.shape[0]:]])
        hidden, _ = mc.llm_ref.forward(config, W, seq, "f32", "f32")
        normed = mc.llm_ref.rms(hidden[len(ids) - 1:], mc.llm_ref.t(W["output_norm"]))
        return torch.cat([normed @ rows[HEAD].T, torch.zeros(normed.shape[0], 1, dtype=torch.float64)], dim=1)

    optimiser = torch.optim.Adam(list(params.values()) + list(rows.values()), lr=3e-3)
    targets = {name: mc.byte_ids(text) for name, text in CLIPS.items()}
    for step in range(400):
        optimiser.zero_grad()
        loss = 0
        for name, ids in targets.items():
            wanted = torch.tensor([index[i] for i in ids + [mc.IM_END]])
            loss = loss + torch.nn.functional.cross_entropy(logits(name, ids), wanted)
        loss.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)
    with torch.no_grad():
        for name, ids in targets.items():
            picked = [used[i] if i < len(used) else -1 for i in logits(name, ids).argmax(dim=1).tolist()]
            print("teacher-forced", name, picked == ids + [mc.IM_END], flush=True)

    tensors = {n: p.detach().numpy().astype(np.float32) for n, p in params.items()}
    tensors["rows.embed"] = rows[EMBED].detach().numpy().astype(np.float32)
    tensors["rows.head"] = rows[HEAD].detach().numpy().astype(np.float32)
    tensors["rows.ids"] = np.array(used, dtype=np.float32)
    for name, samples in clips.items():
        tensors["clip." + name] = samples
    write_safetensors(out, tensors)


if __name__ == "__main__":
    main()
