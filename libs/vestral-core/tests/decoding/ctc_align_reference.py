#!/usr/bin/python3
"""Reference CTC forced alignments for the decoding tests, written from the textbook trellis.

  ctc_align_reference.py FOLDER

Writes FOLDER/cases.json: a list of cases, each {"kind", "frames", "vocab", "blank", "emissions"
(frames x vocab log-probabilities, row-major, float32 values), "targets", "score" (the best path's
summed log-probability, null when the frames are too few), "spans" ([first frame, end frame) of each
target token on that path), "log_likelihood" (-torch.nn.functional.ctc_loss, the log of the sum over
every alignment; null where not computed)}.

The trellis has 2L+1 states: blanks at even positions, target token j at 2j+1. A path starts in
state 0 or 1, ends in state 2L or 2L-1, and moves from s to s, s+1, or s+2 when s+2 is a token that
differs from token s (skipping a blank between two different tokens). Ties between paths of equal
score go to the path whose state sequence, read from the last frame back, is lexicographically
largest. Three independent checks run before anything is written:
- for every case with T <= 7 frames and L <= 3 tokens, a brute-force enumeration of every valid
  path gives the same best score and, by the tie rule, the same path as the Viterbi recursion;
- torch's CTC loss: -loss >= the Viterbi score on every case;
- on near one-hot emissions -loss equals the Viterbi score within 1e-6.
"""
import json
import math
import os
import sys

import numpy as np
import torch

NEG = -math.inf


def labels(targets, blank):
    out = []
    for t in targets:
        out += [blank, t]
    return out + [blank]


def may_move(lab, s_from, s_to):
    """Stay, step to the next state, or skip a blank into a token unlike the one before it."""
    step = s_to - s_from
    return step in (0, 1) or (step == 2 and s_to % 2 == 1 and lab[s_to] != lab[s_to - 2])


def viterbi(em, targets, blank):
    """Best score and state path by dynamic programming over the trellis."""
    lab = labels(targets, blank)
    frames, states = em.shape[0], len(lab)
    delta = np.full((frames, states), NEG)
    back = np.zeros((frames, states), dtype=np.int64)
    delta[0, 0] = em[0, lab[0]]
    if states > 1:
        delta[0, 1] = em[0, lab[1]]
    for t in range(1, frames):
        for s in range(states):
            best, arg = NEG, -1
            # Highest predecessor first: a lower one must be strictly better.
            for p in (s, s - 1, s - 2):
                if p < 0 or not may_move(lab, p, s):
                    continue
                if delta[t - 1, p] > best:
                    best, arg = delta[t - 1, p], p
            if arg >= 0 and best > NEG:
                delta[t, s] = best + float(em[t, lab[s]])
                back[t, s] = arg
    ends = [states - 1, states - 2] if states > 1 else [0]
    end = max(ends, key=lambda s: (delta[frames - 1, s], s))
    if delta[frames - 1, end] == NEG:
        return None, None
    path = [end]
    for t in range(frames - 1, 0, -1):
        path.append(back[t, path[-1]])
    return float(delta[frames - 1, end]), path[::-1]


def brute_force(em, targets, blank):
    """Every valid path enumerated; the best score and, among those that reach it, the tie rule's path."""
    lab = labels(targets, blank)
    frames, states = em.shape[0], len(lab)
    best = (NEG, None)

    def walk(t, path, score):
        nonlocal best
        if t == frames:
            if path[-1] >= states - 2:
                key = (score, path[::-1])
                if best[1] is None or key > (best[0], best[1][::-1]):
                    best = (score, list(path))
            return
        options = [0, 1] if t == 0 else [path[-1] + d for d in (0, 1, 2) if path[-1] + d < states and may_move(lab, path[-1], path[-1] + d)]
        for s in options:
            walk(t + 1, path + [s], score + float(em[t, lab[s]]))

    walk(0, [], 0.0)
    return best


def spans_of(path, n):
    spans = [[None, None] for _ in range(n)]
    for t, s in enumerate(path):
        if s % 2 == 1:
            j = s // 2
            if spans[j][0] is None:
                spans[j][0] = t
            spans[j][1] = t + 1
    return spans


def torch_log_likelihood(em, targets, blank):
    log_probs = torch.tensor(em, dtype=torch.float64)[:, None, :]
    loss = torch.nn.functional.ctc_loss(log_probs, torch.tensor([targets]), torch.tensor([em.shape[0]]), torch.tensor([len(targets)]),
                                        blank=blank, reduction="sum", zero_infinity=False)
    return -float(loss)


def log_softmax(x):
    x = x.astype(np.float64)
    m = x.max(axis=1, keepdims=True)
    return (x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))).astype(np.float32)


def needed(targets):
    return len(targets) + sum(1 for a, b in zip(targets, targets[1:]) if a == b)


def case(kind, em, targets, blank=0, likelihood=True):
    em = np.asarray(em, dtype=np.float32)
    score, path = viterbi(em, targets, blank)
    if em.shape[0] < needed(targets):
        assert score is None
    out = {"kind": kind, "frames": int(em.shape[0]), "vocab": int(em.shape[1]), "blank": blank,
           "emissions": [float(v) for v in em.reshape(-1)], "targets": list(targets), "score": score,
           "spans": spans_of(path, len(targets)) if path else None, "log_likelihood": None}
    if score is not None and em.shape[0] <= 7 and len(targets) <= 3:
        brute_score, brute_path = brute_force(em, targets, blank)
        assert brute_score == score, (kind, brute_score, score)
        assert brute_path == path, (kind, brute_path, path)
    if score is not None and likelihood:
        ll = torch_log_likelihood(em, targets, blank)
        assert ll >= score - 1e-9, (kind, ll, score)
        out["log_likelihood"] = ll
    return out


def random_path(rng, frames, targets):
    """A valid state path of `frames` frames: each token's run at least one frame, a blank between equal tokens."""
    runs, least = [], []
    for j, t in enumerate(targets):
        runs += [2 * j, 2 * j + 1]
        least += [1 if j > 0 and targets[j - 1] == t else 0, 1]
    runs.append(2 * len(targets))
    least.append(0)
    lengths = list(least)
    for _ in range(frames - sum(least)):
        lengths[int(rng.integers(0, len(runs)))] += 1
    return [s for s, n in zip(runs, lengths) for _ in range(n)]


def near_one_hot(rng, frames, vocab, targets, eps=1e-9):
    """Rows that put almost all mass on one valid path's labels."""
    lab = labels(targets, 0)
    em = np.full((frames, vocab), math.log(eps / (vocab - 1)))
    for t, s in enumerate(random_path(rng, frames, targets)):
        em[t, lab[s]] = math.log1p(-eps)
    return em


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20270117)
    cases = []
    # Small cases, every one checked by enumeration: integer scores make exact ties common.
    for frames in range(1, 8):
        for length in range(1, 4):
            for trial in range(3):
                targets = [int(v) for v in rng.integers(1, 4, size=length)]
                if trial == 2 and length > 1:
                    targets[1] = targets[0]  # a repeat needs a blank between
                tied = rng.integers(-2, 1, size=(frames, 4)).astype(np.float32)
                cases.append(case("tie", tied, targets, likelihood=False))
                cases.append(case("random", log_softmax(rng.normal(size=(frames, 5)) * 3), targets))
    # A blank other than 0.
    cases.append(case("random", log_softmax(rng.normal(size=(6, 4)) * 2), [0, 1], blank=3))
    # Longer random cases.
    for frames, length, vocab in ((40, 9, 8), (120, 30, 12), (64, 63, 6)):
        targets = [int(v) for v in rng.integers(1, vocab, size=length)]
        while needed(targets) > frames:
            targets.pop()
        cases.append(case("random", log_softmax(rng.normal(size=(frames, vocab)) * 4), targets))
    # Near one-hot: the sum over alignments is the best path's probability.
    for frames, targets in ((12, [1, 2, 2, 3]), (30, [3, 1, 4, 1, 5]), (7, [2, 2, 2])):
        em = near_one_hot(rng, frames, 6, targets)
        c = case("one_hot", em, targets)
        assert abs(c["log_likelihood"] - c["score"]) < 1e-6, (c["log_likelihood"], c["score"])
        cases.append(c)
    with open(os.path.join(folder, "cases.json"), "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
