#!/usr/bin/python3
"""Recorded embedding sets and cost matrices with their clustering and assignment, for the
diarization tests.

  make_reference.py FOLDER

FOLDER holds speaker/ (the speaker fixtures, ../speaker/make_fixtures.py) and reference.bin, VNNG
records (scripts/vnng.py), fastest axis first:

  "voices"            [32, 60]  the tiny embedder's (../wespeaker/tiny_embedder.safetensors, in torch)
                                embeddings of 20 crops of 1 to 3 s each of enrol_a, enrol_b and heldout_c
  "blobs"             [8, 45]   three seeded Gaussian clusters of 14 points and three lone points
  "labels.<set>.<t>"  [n]       each point's cluster under centroid linkage of the unit vectors,
                                merging while the closest centroids are within t (t = 0.5, 0.7045654963945799, 1.2),
                                clusters numbered in order of first appearance
  "cost.<case>"       [cols, rows]  seeded costs (3 x 5, 5 x 3, 4 x 4, 1 x 6)
  "assigned.<case>"   [rows]    the column each row takes in the assignment of least total cost with
                                distinct columns (-1 for a row left without one)

The linkage is the textbook one (every pair's centroid distance computed again after each merge), the
assignment found by trying every injective map.
"""
import itertools
import os
import sys
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
sys.path.insert(0, os.path.join(HERE, "..", "wespeaker"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_fixtures as fx  # noqa: E402
import vnng  # noqa: E402
import wespeaker_torch as wt  # noqa: E402
from checkpoint_files import read_safetensors  # noqa: E402

THRESHOLDS = [0.5, 0.7045654963945799, 1.2]
COSTS = {"wide": (3, 5), "tall": (5, 3), "square": (4, 4), "row": (1, 6)}


def centroid_linkage(points, threshold):
    x = points / np.linalg.norm(points, axis=1, keepdims=True)
    members = [[i] for i in range(len(x))]
    while len(members) > 1:
        centroids = [x[m].mean(axis=0) for m in members]
        best = min((np.linalg.norm(centroids[a] - centroids[b]), a, b) for a in range(len(members)) for b in range(a + 1, len(members)))
        if best[0] > threshold:
            break
        _, a, b = best
        members[a] += members.pop(b)
    root = {i: min(m) for m in members for i in m}
    order = {}
    return np.array([order.setdefault(root[i], len(order)) for i in range(len(x))], dtype=np.float32)


def best_assignment(cost):
    rows, cols = cost.shape
    best = None
    if rows <= cols:
        for chosen in itertools.permutations(range(cols), rows):
            total = sum(cost[r, c] for r, c in enumerate(chosen))
            best = (total, chosen) if best is None or total < best[0] else best
        return np.array(best[1], dtype=np.float32)
    for chosen in itertools.permutations(range(rows), cols):
        total = sum(cost[r, c] for c, r in enumerate(chosen))
        best = (total, chosen) if best is None or total < best[0] else best
    out = np.full(rows, -1, dtype=np.float32)
    for c, r in enumerate(best[1]):
        out[r] = c
    return out


def voice_embeddings(folder):
    weights = read_safetensors(os.path.join(HERE, "..", "wespeaker", "tiny_embedder.safetensors"))
    tiny = wt.ResNet(blocks=(1, 1, 1, 1), m=8, embed_dim=32)
    tiny.load_state_dict({n[len("resnet."):]: torch.tensor(v) for n, v in weights.items()}, strict=False)
    tiny = tiny.double().eval()
    rng = np.random.default_rng(60)
    out = []
    for name in ("enrol_a.wav", "enrol_b.wav", "heldout_c.wav"):
        with wave.open(os.path.join(folder, name), "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        for _ in range(20):
            length = int(rng.uniform(1.0, 3.0) * fx.RATE)
            start = int(rng.integers(len(pcm) - length))
            with torch.no_grad():
                out.append(tiny(wt.features(torch.tensor(pcm[start:start + length]))[1][None])[0].numpy())
    return np.stack(out)


def main():
    out = sys.argv[1]
    os.makedirs(out)
    fx.write_fixtures(os.path.join(out, "speaker"))
    rng = np.random.default_rng(61)
    centres = rng.standard_normal((3, 8)) * 2
    blobs = np.concatenate([c + 0.3 * rng.standard_normal((14, 8)) for c in centres] + [rng.standard_normal((3, 8)) * 2])
    sets = {"voices": voice_embeddings(os.path.join(out, "speaker")), "blobs": blobs[rng.permutation(len(blobs))]}
    records = []
    for name, points in sets.items():
        records.append((name, [points.shape[1], points.shape[0]], points.astype(np.float32)))
        for t in THRESHOLDS:
            labels = centroid_linkage(points.astype(np.float32).astype(np.float64), t)
            records.append((f"labels.{name}.{t}", [len(labels)], labels))
    for name, (rows, cols) in COSTS.items():
        cost = rng.uniform(0, 1, (rows, cols)).astype(np.float32)
        records.append((f"cost.{name}", [cols, rows], cost))
        records.append((f"assigned.{name}", [rows], best_assignment(cost.astype(np.float64))))
    vnng.write(os.path.join(out, "reference.bin"), records)


if __name__ == "__main__":
    main()
