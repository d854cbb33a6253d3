#!/usr/bin/python3
"""Trains make_checkpoint.py's folder with the wide head rows to say two espeak-ng clips, and
writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, 16 kHz) after the
request's prompt, each text ended by <|im_end|>, over every tensor of the folder. OUT is
scripts/overfit_training.py's file of the trained tensors (under the pack's names) and the clips.
The committed overfit.safetensors beside this script is what it writes; espeak-ng is needed only
to run it again."""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    pack, _ = mc.make_weights()
    params = {n: t.clone().requires_grad_(True) for n, t in mc.random_head(pack).items()}
    clips = ot.spoken_clips()
    inputs = {name: mc.frontend(samples) for name, samples in clips.items()}
    targets = {name: mc.encode(text) for name, text in ot.CLIPS.items()}

    def logits(name, ids):
        rows, prompt = mc.prompt_rows(params, inputs[name])
        return mc.qwen3(params, torch.cat([rows, params["token_embd.weight"][ids]]))[prompt - 1:]

    ot.train_teacher_forced(params.values(), logits, targets, mc.IM_END, 300, 3e-3)
    ot.write_trained(sys.argv[1], params, clips)


if __name__ == "__main__":
    main()
