#!/usr/bin/python3
"""Trains make_pack.py's model to say two espeak-ng clips, and writes what it learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

Starts from the seeded weights of make_pack.py and keeps its front end, audio tokenizer and RVQ
codebooks as they are (the codes are discrete): it trains the speech embeddings, the input-local
transformer, the group projection and the backbone with teacher-forced cross-entropy on "hello
world" and "good morning" (espeak-ng, 1.5 s at 16 kHz) after the request's prompt, ending on
<|im_end|>. OUT is scripts/overfit_training.py's file of the trained tensors (under their pack
names) and the clips. The committed overfit.safetensors beside this script is what it writes;
espeak-ng is needed only to run it again.
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_pack as mp  # noqa: E402
import overfit_training as ot  # noqa: E402

TRAINED = ("speech_embd.", "inlocal.", "speech_group_proj.", "blk.", "output_norm.", "token_embd.", "output.")


def codes_of(samples):
    """The clip's RVQ codes and the smallest gap between a best and second RVQ score."""
    with torch.no_grad():
        codes, margins = mp.rvq(mp.audio_tokenizer(mp.log_mel(samples)))
    return codes, min(min(m) for m in margins)


def prompt_rows(codes):
    audio = mp.input_local(codes)
    ids, start = mp.prompt_ids(audio.shape[0])
    rows = mp.pack["token_embd.weight"][torch.tensor(ids)]
    return torch.cat([rows[:start], audio, rows[start + audio.shape[0]:]])


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    mp.mel_tensors()
    mp.tokenizer_tensors()
    mp.input_local_tensors()
    mp.backbone_tensors()
    clips = ot.spoken_clips(24000)
    codes = {}
    for name, samples in clips.items():
        codes[name], gap = codes_of(torch.from_numpy(samples).to(torch.float64))
        print(name, "smallest RVQ gap", gap, flush=True)
    assert codes["hello"] != codes["morning"]

    params = [k for k in mp.pack if k.startswith(TRAINED)]
    for k in params:
        mp.pack[k] = mp.pack[k].clone().requires_grad_(True)

    def logits(name, ids):
        rows = prompt_rows(codes[name])
        return mp.backbone(torch.cat([rows, mp.pack["token_embd.weight"][torch.tensor(ids)]]))[rows.shape[0] - 1:]

    targets = {name: list(text.encode()) for name, text in ot.CLIPS.items()}
    ot.train_teacher_forced([mp.pack[k] for k in params], logits, targets, mp.SPECIAL["<|im_end|>"], 400, 3e-3)
    ot.write_trained(sys.argv[1], {k: mp.pack[k] for k in params}, clips)


if __name__ == "__main__":
    main()
