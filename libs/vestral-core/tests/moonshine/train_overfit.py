#!/usr/bin/python3
"""Trains make_checkpoint.py's checkpoint without the chain to say two espeak-ng clips, and writes
what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Teacher-forced cross-entropy on "hello world" and "good morning" (espeak-ng, 16 kHz) after [bos],
each text ended by [eos], over every tensor of the checkpoint, in the pieces of
make_checkpoint.OVERFIT_PIECES. OUT is scripts/overfit_training.py's file of the trained tensors
and the clips. The committed overfit.safetensors beside this script is what it writes; espeak-ng
is needed only to run it again."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import overfit_training as ot  # noqa: E402


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    w = mc.full_scale(mc.weights(np.random.default_rng(20261219)))
    params = {n: torch.tensor(v.astype(np.float64), requires_grad=True) for n, v in w.items()}
    clips = ot.spoken_clips()
    targets = {name: mc.overfit_ids(text) for name, text in ot.CLIPS.items()}
    ot.train_teacher_forced(params.values(), lambda name, ids: mc.decoder_logits(params, mc.encoder(params, clips[name])[1], [mc.BOS] + ids),
                            targets, mc.EOS, 300, 3e-3)
    ot.write_trained(sys.argv[1], params, clips)


if __name__ == "__main__":
    main()
