#!/usr/bin/python3
"""The wav2vec2 checkpoint folder that says the speaker fixtures' dialogue, and the fixtures beside it.

  make_dialogue_checkpoint.py FOLDER

FOLDER holds config.json, vocab.json and model.safetensors of variant a of make_checkpoint.py, all
but its seeded extractor replaced by what train_dialogue.py learnt (dialogue.safetensors beside this
script); speaker/, the speaker fixtures (../speaker/make_fixtures.py); and transcripts.json:
"dialogue_turns", the dialogue's turns [{"speaker", "start", "end", "text"}] with each text as the
model says it (capitals and apostrophes, words between single spaces).
"""
import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import make_fixtures as fx  # noqa: E402
import train_dialogue as td  # noqa: E402
from checkpoint_files import read_safetensors  # noqa: E402


def main():
    folder = sys.argv[1]
    model = mc.variant_a_model()
    trained = read_safetensors(os.path.join(HERE, "dialogue.safetensors"))
    with torch.no_grad():
        for name, p in model.state_dict().items():
            if name in trained:
                p.copy_(torch.tensor(trained[name], dtype=torch.float64))
    mc.write_folder(folder, mc.VARIANTS["a"], model)
    fx.write_fixtures(os.path.join(folder, "speaker"))
    with open(os.path.join(folder, "speaker", "fixtures.json")) as f:
        turns = json.load(f)["dialogue_turns"]
    for t in turns:
        t["text"] = " ".join(td.spoken_words(t["text"]))
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"dialogue_turns": turns}, f)


if __name__ == "__main__":
    main()
