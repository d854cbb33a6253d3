#!/usr/bin/python3
"""Trains variant a of make_checkpoint.py to say the speaker fixtures' dialogue, and writes what it learnt.

  OMP_NUM_THREADS=2 /usr/bin/python3 train_dialogue.py OUT.safetensors

The extractor stays at its seeded initialisation (make_checkpoint.py rebuilds it from the seed); the
projection, positional convolution, layers and head learn, frame by frame (cross-entropy), an
alignment of dialogue.wav of ../speaker/make_fixtures.py (three turns of two voices) to its three
sentences in capitals without punctuation: each turn's frames shared among its words by their
letters, each word's among its letters (a blank between two equal ones) and a delimiter after it,
delimiters between the turns and blank before and after them. OUT holds the trained tensors under
torchaudio's names. The committed dialogue.safetensors beside this script is what it writes;
espeak-ng is needed only to run it again. It fails unless, with the weights rounded as a pack stores
them, the greedy decode says exactly that text, each word's timed span lies inside the turn that says
it, and each turn's first word starts and last word ends within 0.05 s of the turn.
"""
import json
import os
import sys
import tempfile
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_checkpoint as mc  # noqa: E402
import make_fixtures as fx  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402


def spoken_words(text):
    """The words of a sentence as the vocabulary spells them: capitals and apostrophes."""
    return ["".join(c for c in w.upper() if c in mc.TOKENS) for w in text.split()]


def dialogue():
    with tempfile.TemporaryDirectory() as tmp:
        fx.write_fixtures(os.path.join(tmp, "speaker"))
        with wave.open(os.path.join(tmp, "speaker", "dialogue.wav"), "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        with open(os.path.join(tmp, "speaker", "fixtures.json")) as f:
            turns = json.load(f)["dialogue_turns"]
    return pcm, turns


def frame_targets(frames, turns):
    """The token of each frame of the alignment the model learns."""
    blank, delimiter = 0, mc.TOKENS.index("|")
    stride = 320
    out = [blank] * frames
    spans = [(round(t["start"] * 16000 / stride), round(t["end"] * 16000 / stride)) for t in turns]
    for (first, last), (next_first, _) in zip(spans, spans[1:]):
        out[last:next_first] = [delimiter] * (next_first - last)
    for (first, last), t in zip(spans, turns):
        words = spoken_words(t["text"])
        letters = sum(len(w) + 1 for w in words)
        at = first
        for k, word in enumerate(words):
            width = round((last - first) * (len(word) + 1) / letters) if k + 1 < len(words) else last - at
            tokens = []
            for c in word:
                if tokens and tokens[-1] == c:
                    tokens.append(None)  # a blank between two equal letters
                tokens.append(c)
            per = (width - (1 if k + 1 < len(words) else 0)) / len(tokens)
            for i, c in enumerate(tokens):
                for f in range(at + round(i * per), at + round((i + 1) * per)):
                    out[f] = blank if c is None else mc.TOKENS.index(c)
            if k + 1 < len(words):
                out[at + width - 1] = delimiter
            at += width
    return torch.tensor(out)


def check(model, samples, turns):
    """The greedy text and whether every word's span lies inside its turn."""
    with torch.no_grad():
        logits = mc.run(mc.stored(model), mc.normalised(samples))["logits"]
    spans = mc.greedy_spans(logits)
    words = mc.timed_words(spans, len(samples) / 16000, logits.shape[0])
    expected = [(w, t) for t in turns for w in spoken_words(t["text"])]
    text = mc.greedy_text(spans)
    inside = len(words) == len(expected) and all(
        w == e and t["start"] - 0.02 <= start and end <= t["end"] + 0.02 for (w, start, end, _), (e, t) in zip(words, expected))
    at = 0
    for t in turns:
        n = len(spoken_words(t["text"]))
        turn_words = words[at:at + n]
        at += n
        inside = inside and len(turn_words) == n and abs(turn_words[0][1] - t["start"]) <= 0.05 and abs(turn_words[-1][2] - t["end"]) <= 0.05
    for (w, start, end, _), (e, t) in zip(words, expected):
        if not (t["start"] - 0.02 <= start and end <= t["end"] + 0.02):
            print(f"{w} [{start:.3f}, {end:.3f}] outside its turn [{t['start']:.3f}, {t['end']:.3f}]")
    return text, inside, " ".join(e for e, _ in expected)


def main():
    out = sys.argv[1]
    torch.manual_seed(9)
    samples, turns = dialogue()
    model = mc.variant_a_model().float()
    for p in model.feature_extractor.parameters():
        p.requires_grad_(False)
    trained = [p for n, p in model.named_parameters() if not n.startswith("feature_extractor.")]
    optimiser = torch.optim.Adam(trained, lr=3e-3)
    x = torch.tensor(mc.normalised(samples))[None]
    with torch.no_grad():
        features, lengths = model.feature_extractor(x, None)
    target = frame_targets(features.shape[1], turns)
    model.train()
    for step in range(2000):
        optimiser.zero_grad()
        logits = model.aux(model.encoder(features, lengths))
        loss = torch.nn.functional.cross_entropy(logits[0], target)
        loss.backward()
        optimiser.step()
        if step % 100 == 0:
            print(step, float(loss), flush=True)
    model.eval()
    text, inside, expected = check(model.double(), samples, turns)
    print(text)
    if text != expected or not inside:
        sys.exit("the trained model does not say the dialogue word by word in its turns")
    write_safetensors(out, {n: p.detach().float().numpy() for n, p in model.state_dict().items() if not n.startswith("feature_extractor.")})


if __name__ == "__main__":
    main()
