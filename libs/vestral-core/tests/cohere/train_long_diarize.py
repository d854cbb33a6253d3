#!/usr/bin/python3
"""Trains make_checkpoint.py's seeded model, under the diarize prompt, to label the speakers of the
90 s two-voice recording ../moss_td/train_chunks.py lays out, window by window as a file
transcription cuts it for this family (30 s), and writes its checkpoint folder.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_long_diarize.py [OUT_DIR]

The recording is built from the turns committed in ../moss_td/chunks.safetensors ("a" then "b" in
its first window, nothing but the noise floor in its second, "b" again 1 s into its third). Each
window's target has its own speaker numbers: the first labels a as <|spltoken1|> and b as
<|spltoken2|>, the third labels b as <|spltoken1|>; every turn is put between the time pieces of
its start and end, and the quiet window says nothing. Training is make_checkpoint.py's overfit
(Adam, teacher-forced, gain and noise on the audio); the weights are then rounded to f16 and each
window greedily decoded to its target, or nothing is written. OUT_DIR (default overfit_long_diarize
beside this script) gets config.json, generation_config.json, tokenizer.json and model.safetensors;
the committed folder is what this script writes.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_checkpoint as mc  # noqa: E402

sys.path.append(os.path.join(HERE, "..", "moss_td"))  # after this folder: it has a make_checkpoint.py too
import train_chunks as tc  # noqa: E402
from overfit_training import read_trained  # noqa: E402  (../../../../scripts, put on the path by train_chunks)

WINDOW = 30 * mc.RATE
TEXTS = {"a1": "the quick brown fox jumps over the lazy dog", "b1": "not yet i still have to check the numbers",
         "b2": "then let us look at them together"}
# Per window, its turns and the chunk-local speaker number of each.
WINDOWS = [[("a1", 1), ("b1", 2)], [], [("b2", 1)]]


def targets(spans):
    """Per window its pieces: a turn is <|t:start|><|spltokenN|> words <|t:end|>, then end of text."""
    out = []
    for w, turns in enumerate(WINDOWS):
        offset = w * WINDOW / mc.RATE
        pieces = []
        for name, speaker in turns:
            start, end = spans[name]
            pieces += [f"<|t:{start - offset:.2f}|>", f"<|spltoken{speaker}|>"] + ["\u2581" + word for word in TEXTS[name].split()]
            pieces.append(f"<|t:{end - offset:.2f}|>")
        out.append(pieces)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "overfit_long_diarize")
    torch.manual_seed(653)
    _, clips = read_trained(os.path.join(HERE, "..", "moss_td", "chunks.safetensors"))
    x, spans = tc.layout(clips)
    wanted = targets(spans)
    print(wanted, flush=True)
    pieces = list(mc.SPECIALS) + list(dict.fromkeys(p for t in wanted for p in t if p not in mc.SPECIALS))
    pieces += mc.PIECES[len(pieces):]
    assert len(pieces) == len(mc.PIECES), len(pieces)
    ids = [[pieces.index(p) for p in t] + [mc.EOT] for t in wanted]
    windows = [torch.from_numpy(x[w * WINDOW:(w + 1) * WINDOW]) for w in range(len(WINDOWS))]
    prompt = mc.DIARIZE_PROMPT
    params, trained = mc.seeded_trainable()
    opt = torch.optim.Adam(trained, lr=2e-3)
    for step in range(int(os.environ.get("STEPS", "300"))):
        opt.zero_grad()
        encode, decoder = mc.model(mc.Trained(params))
        loss = 0.0
        for samples, target in zip(windows, ids):
            noisy = samples * (0.5 + torch.rand(1, dtype=torch.float64).item()) + 1e-4 * torch.randn(samples.shape, dtype=torch.float64)
            rows = encode(mc.logmel(noisy, mc.WINDOW, mc.FILTERS))
            loss = loss + sum(torch.nn.functional.cross_entropy(decoder.forward(prompt + target[:k], rows)[None], torch.tensor([token]))
                              for k, token in enumerate(target))
        loss.backward()
        opt.step()
        if step % 25 == 0:
            print(step, float(loss), flush=True)
    rounded = mc.Trained({n: t.detach().half().double() for n, t in params.items()})
    with torch.no_grad():
        encode, decoder = mc.model(rounded)
        for samples, target in zip(windows, ids):
            rows = encode(mc.logmel(samples.float(), mc.WINDOW, mc.FILTERS))
            tokens, margins = mc.dec.greedy(decoder, rows, prompt, mc.EOT, mc.budget(rows.shape[0]))
            print(f"loss {float(loss):.4f} -> {[pieces[t] for t in tokens]} smallest margin {min(margins):.2f}", flush=True)
            assert tokens == target[:-1], (tokens, target)
    mc.write_folder(folder, rounded, pieces)


if __name__ == "__main__":
    main()
