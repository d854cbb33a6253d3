#!/usr/bin/python3
"""Writes the seed corpus of the safetensors fuzz target into safetensors_corpus/: small weights
files shaped like the checkpoints users import (a Whisper-like F32 file, mixed dtypes with a batch
norm counter, an empty tensor, an entry written as an array, a dtype of unknown width)."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH = {"F32": 4, "F16": 2, "BF16": 2, "U8": 1, "I64": 8, "F8_E8M0": 1}


def payload(dtype, count, seed):
    if dtype == "F32":
        return b"".join(struct.pack("<f", (seed + i) * 0.125 - 1) for i in range(count))
    if dtype == "F16":
        return b"".join(struct.pack("<e", (seed + i) * 0.25 - 2) for i in range(count))
    if dtype == "BF16":
        return b"".join(struct.pack("<f", (seed + i) * 0.5 - 3)[2:] for i in range(count))
    return bytes((seed + i) % 251 for i in range(count * WIDTH[dtype]))


def weights_file(tensors, metadata=None, as_array=()):
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for n, (name, dtype, shape) in enumerate(tensors):
        count = 1
        for d in shape:
            count *= d
        body = payload(dtype, count, n)
        entry = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(body)]}
        header[name] = [entry["dtype"], entry["shape"], entry["data_offsets"]] if name in as_array else entry
        data += body
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


SEEDS = {
    "whisper_like": weights_file([("model.encoder.conv1.weight", "F32", [4, 2, 3]), ("model.encoder.conv1.bias", "F32", [4]),
                                  ("model.encoder.embed_positions.weight", "F32", [3, 4]),
                                  ("model.decoder.embed_tokens.weight", "F32", [5, 4]),
                                  ("model.decoder.layer_norm.weight", "F32", [4])], {"format": "pt"}),
    "mixed_dtypes": weights_file([("enc.w", "F16", [2, 4]), ("enc.b", "BF16", [4]), ("bn.running_mean", "F32", [2]),
                                  ("bn.num_batches_tracked", "I64", []), ("mask", "U8", [3])]),
    "empty_tensor": weights_file([("a", "F32", [0, 3]), ("b", "F16", [2])]),
    "array_entry": weights_file([("w", "F32", [2]), ("v", "BF16", [2])], as_array=("v",)),
    "unknown_width": weights_file([("scales", "F8_E8M0", [4]), ("w", "F32", [1])], {"format": "pt", "note": "x"}),
}

if __name__ == "__main__":
    for name, image in SEEDS.items():
        with open(os.path.join(HERE, "safetensors_corpus", name + ".safetensors"), "wb") as f:
            f.write(image)
