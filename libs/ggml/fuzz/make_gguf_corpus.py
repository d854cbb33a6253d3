#!/usr/bin/python3
"""Writes seed files for the GGUF fuzz targets into the folder given (this folder's corpus/ by
default): an empty tensor beside a full one, block-quantized rows with a four-dimensional tensor,
every metadata value kind with a wider alignment, and an empty quantized tensor whose other dims
multiply to 2^62. The fuzzer mutates shapes, types, offsets and
lengths from these."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
F32, F16, Q8_0 = 0, 1, 8
ROW_BYTES = {F32: lambda n: 4 * n, F16: lambda n: 2 * n, Q8_0: lambda n: n // 32 * 34}


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def value(kind, v):
    if kind == "str":
        return struct.pack("<I", 8) + text(v)
    if kind == "strs":
        return struct.pack("<IIQ", 9, 8, len(v)) + b"".join(text(s) for s in v)
    if kind == "u32s":
        return struct.pack("<IIQ", 9, 4, len(v)) + b"".join(struct.pack("<I", x) for x in v)
    code, fmt = {"u32": (4, "<I"), "f32": (6, "<f"), "bool": (7, "<B"), "u64": (10, "<Q")}[kind]
    return struct.pack("<I", code) + struct.pack(fmt, v)


def gguf(kvs, tensors, alignment=32):
    """kvs: (key, kind, value); tensors: (name, ne, type)."""
    out = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs))
    out += b"".join(text(k) + value(kind, v) for k, kind, v in kvs)
    data, offset = b"", 0
    for n, (name, ne, kind) in enumerate(tensors):
        out += text(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<q", d) for d in ne)
        out += struct.pack("<IQ", kind, offset)
        rows = 1
        for d in ne[1:]:
            rows *= d
        size = ROW_BYTES[kind](ne[0]) * rows
        body = bytes((n * 31 + i) % 251 for i in range(size))
        body += b"\0" * (-len(body) % alignment)
        data += body
        offset += len(body)
    out += b"\0" * (-len(out) % alignment)
    return out + data


SEEDS = {
    "empty_tensor.gguf": gguf([], [("empty", [0, 8], F32), ("full", [8], F32)]),
    "quantized_rows.gguf": gguf([("general.architecture", "str", "whisper")],
                                [("q", [64, 2], Q8_0), ("h", [4, 1, 1, 2], F16)]),
    "every_value_kind.gguf": gguf([("general.alignment", "u32", 64), ("tokens", "strs", ["a", "", "bc"]),
                                   ("ids", "u32s", [1, 2, 3]), ("scale", "f32", 0.5), ("flag", "bool", 1),
                                   ("count", "u64", 1 << 40)],
                                  [("w", [16, 2], F32)], alignment=64),
    "empty_rows.gguf": gguf([], [("empty", [0, 1 << 31, 1 << 31], Q8_0), ("q", [32], Q8_0)]),
}

if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for name, body in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body)
