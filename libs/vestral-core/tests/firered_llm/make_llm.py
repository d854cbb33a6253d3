#!/usr/bin/python3
"""A seeded FireRed LLM speech adapter and its float64 torch reference.

  make_llm.py FOLDER

FOLDER gets reference.bin (VNNG records, see scripts/vnng.py): the adapter's four tensors under
their pack names ("adapter.linear1.weight" [D*K, L], ...), and per frame count F in FRAMES the
encoder rows "rows.F" (D x F) and the adapter output "adapter.F" (L x F // K). The adapter stacks
K consecutive frames into one row (the frames after the last whole group are dropped), then
applies Linear, ReLU and Linear, as the published model's projector does.
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402

D, K, L = 16, 4, 32
FRAMES = (7, 13)

torch.set_default_dtype(torch.float64)


class Projector(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear1 = torch.nn.Linear(D * K, L)
        self.relu = torch.nn.ReLU()
        self.linear2 = torch.nn.Linear(L, L)

    def forward(self, x):
        frames = x.size(0) // K * K
        stacked = x[:frames].contiguous().view(frames // K, D * K)
        return self.linear2(self.relu(self.linear1(stacked)))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(7)
    projector = Projector()
    records = [(f"adapter.{name}", p) for name, p in projector.named_parameters()]
    for frames in FRAMES:
        rows = torch.randn(frames, D)
        with torch.no_grad():
            records += [(f"rows.{frames}", rows), (f"adapter.{frames}", projector(rows))]
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records)


if __name__ == "__main__":
    main(sys.argv[1])
