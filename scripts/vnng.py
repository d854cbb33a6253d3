"""The reference tensor files the engine's tests read.

"VNNG", u32 record count, then per record: u32 name length, name, u32 rank, u64 dims fastest
first, and the values as little-endian f32.
"""

import struct

import numpy as np


def write(path, records):
    """Writes (name, dims fastest first, values) records."""
    with open(path, "wb") as f:
        f.write(b"VNNG")
        f.write(struct.pack("<I", len(records)))
        for name, dims, values in records:
            f.write(struct.pack("<I", len(name)))
            f.write(name.encode())
            f.write(struct.pack("<I", len(dims)))
            f.write(struct.pack("<%dQ" % len(dims), *dims))
            f.write(np.asarray(values).astype("<f4").tobytes())


def write_tensors(path, records):
    """Writes (name, torch tensor) records, the tensor's last dimension fastest."""
    write(path, [(name, list(reversed(t.shape)), t.detach().to("cpu").float().contiguous().numpy()) for name, t in records])
