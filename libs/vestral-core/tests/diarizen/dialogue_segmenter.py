#!/usr/bin/python3
"""The DiariZen checkpoint of the published geometry that segments the speaker fixtures' dialogue.

  OMP_NUM_THREADS=4 /usr/bin/python3 dialogue_segmenter.py FOLDER

Every weight is drawn from a fixed seed (diarizen_torch.seeded, as the import test's published
checkpoint) but the head: the projection, its layer norm and the classifier come from
dialogue_head.safetensors beside this script, which train_dialogue_head.py trained on that seeded
network. FOLDER gets model.safetensors under the published names and wavlm_config.json, the
folder a user's import reads.
"""
import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import diarizen_torch as dz  # noqa: E402
from checkpoint_files import read_safetensors, write_safetensors  # noqa: E402
from make_reference import PUBLISHED  # noqa: E402

SEED = 29
HEAD = os.path.join(HERE, "dialogue_head.safetensors")
# The layers the head file holds: the projection, its layer norm and the classifier.
TRAINED = ("proj.", "lnorm.", "classifier.")


def seeded_network():
    """The published network from SEED, its matrices rounded to the f16 the pack stores them in."""
    model = dz.seeded(dz.DiariZen(PUBLISHED), SEED)
    with torch.no_grad():
        for p in model.parameters():
            if p.dim() >= 2:
                p.copy_(p.half().float())
    return model


def main():
    out = sys.argv[1]
    torch.set_grad_enabled(False)
    model = seeded_network()
    head = read_safetensors(HEAD)
    state = model.state_dict()
    for name, value in head.items():
        state[name].copy_(torch.tensor(value.copy()))
    os.makedirs(out, exist_ok=True)
    write_safetensors(os.path.join(out, "model.safetensors"), {n: v.float() for n, v in dz.state_dict_published(model).items()})
    with open(os.path.join(out, "wavlm_config.json"), "w") as f:
        json.dump(PUBLISHED, f)


if __name__ == "__main__":
    main()
