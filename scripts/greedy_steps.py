"""Greedy decoding as the engine's seq2seq loop ends it, for the request references of the test
scripts: each step's logit row, the argmax (ties to the lowest id), a stop id ends the decode, and
a tail stuck on one n-gram (8 copies of one token, 6 of two, 4 of three to eight) is cut back to
its first copy and ends it too; so does the family's step budget."""
import numpy as np
import torch

STOPPED, REPEATED, BUDGET = "stop", "repeat", "budget"


def degenerate_repeat(generated):
    """The kept length when the tail of `generated` repeats one n-gram too often, else None."""
    for n in range(1, 9):
        needed = 8 if n == 1 else 6 if n == 2 else 4
        if len(generated) < n * needed:
            continue
        tail = generated[-n:]
        copies = 1
        while (copies + 1) * n <= len(generated) and generated[len(generated) - (copies + 1) * n:][:n] == tail:
            copies += 1
        if copies >= needed:
            return len(generated) - (copies - 1) * n
    return None


def greedy(step_logits, stop_ids, budget):
    """step_logits(generated ids) -> the next row (a 1-D tensor). Returns the kept ids, every
    step's (row, picked id) and how the decode ended."""
    generated, steps = [], []
    while len(steps) < budget:
        row = step_logits(generated).clone()  # not a view that holds a whole matrix
        token = int(torch.argmax(row))
        steps.append((row, token))
        if token in stop_ids:
            return generated, steps, STOPPED
        generated.append(token)
        kept = degenerate_repeat(generated)
        if kept is not None:
            return generated[:kept], steps, REPEATED
    return generated, steps, BUDGET


def relative_margin(row):
    """The top-1 margin over the largest magnitude of the row."""
    top = torch.topk(row, 2).values
    return float((top[0] - top[1]) / row.abs().max())


def step_records(prefix, steps):
    """VNNG records (scripts/vnng.py) of a decode: "<prefix>.tokens" (the picked id of every step,
    the stop id last), "<prefix>.margins" (each step's relative top-1 margin) and
    "<prefix>.logits.<step>"."""
    records = [(prefix + ".tokens", [len(steps)], np.array([t for _, t in steps], dtype=np.float64)),
               (prefix + ".margins", [len(steps)], np.array([relative_margin(r) for r, _ in steps]))]
    for i, (row, _) in enumerate(steps):
        records.append((f"{prefix}.logits.{i}", [row.shape[0]], row.detach().numpy()))
    return records
