#!/usr/bin/python3
"""Trains make_checkpoint.py's model to say two espeak-ng clips, and writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Starts from the seeded weights of make_checkpoint.py and trains every tensor but the positional
table (and the tied head the import ignores) with teacher-forced cross-entropy on the speaker
transcripts of "hello world" and "good morning" (espeak-ng, 1.5 s at 16 kHz) after the request's
prompt, ending on <|im_end|>. The forward pass is make_checkpoint.py's reference with the matrices
rounded to half precision as the import stores them (the rounding passes the gradient through).
OUT is scripts/overfit_training.py's file of the trained tensors (under the checkpoint's names)
and the clips. The committed overfit.safetensors beside this script is what it writes; espeak-ng
is needed only to run it again.
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402

FIXED = ("model.whisper_encoder.embed_positions.weight", "lm_head.weight")
SECONDS = 1.5


def as_tensor(a):
    return a if torch.is_tensor(a) else torch.tensor(a)


def seeded_trainable():
    """make_checkpoint.py's seeded weights as float64 leaves, all but FIXED trained, with the
    reference reading stored weights differentiably."""
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    mc.f64 = lambda a: as_tensor(a).double()
    mc.half = lambda a: as_tensor(a).half().double()
    seeded = mc.weights(torch.Generator().manual_seed(77))
    return {k: torch.tensor(v, dtype=torch.float64, requires_grad=k not in FIXED) for k, v in seeded.items()}


def main():
    params = seeded_trainable()
    clips = ot.spoken_clips(int(SECONDS * 16000))
    targets = {name: mc.text_ids(f"[0.00][S01]{text}[{SECONDS:.2f}]") for name, text in ot.CLIPS.items()}

    def logits(name, ids):
        rows = mc.clip_rows(params, torch.from_numpy(clips[name]).double())
        prompt, pads = mc.request_prompt(rows.shape[0])
        embedded = mc.half(params["model.language_model.embed_tokens.weight"])[prompt]
        spliced = torch.cat([embedded[:pads[0]], rows, embedded[pads[-1] + 1:]])
        forced = mc.half(params["model.language_model.embed_tokens.weight"])[ids]
        return mc.language_model(params, torch.cat([spliced, forced]))[2][len(prompt) - 1:]

    ot.train_teacher_forced(params.values(), logits, targets, 258, 300, 3e-3)
    ot.write_trained(sys.argv[1], {k: p for k, p in params.items() if k not in FIXED}, clips)


if __name__ == "__main__":
    main()
