"""The Stream-VAD weights blob: safetensors layout, one-line JSON header in table order.

Shared by the trainer (stream_vad_train.py), which writes the embedded blob, and the tests'
DFSMN reference.
"""
import json
import struct

import numpy as np

IN, HID, MEM, TAPS, BLOCKS = 80, 256, 128, 20, 7
HPARAMS = [8, 1, HID, MEM, TAPS, 1, 0, 1, IN, 1]


def tensor_table():
    """(name, dtype, shape) in blob order."""
    t = [("dfsmn.fc1.weight", "F32", [HID, IN]), ("dfsmn.fc1.bias", "F32", [HID]),
         ("dfsmn.fc2.weight", "F32", [MEM, HID]), ("dfsmn.fc2.bias", "F32", [MEM]),
         ("dfsmn.fsmn1.lookback", "F32", [MEM, TAPS])]
    for i in range(BLOCKS):
        p = "dfsmn.block%d." % i
        t += [(p + "fc1.weight", "F32", [HID, MEM]), (p + "fc1.bias", "F32", [HID]),
              (p + "fc2.weight", "F32", [MEM, HID]), (p + "lookback", "F32", [MEM, TAPS])]
    t += [("dfsmn.dnn.weight", "F32", [HID, MEM]), ("dfsmn.dnn.bias", "F32", [HID]),
          ("out.weight", "F32", [1, HID]), ("out.bias", "F32", [1]),
          ("frontend.cmvn.mean", "F32", [IN]), ("frontend.cmvn.inv_stddev", "F32", [IN]),
          ("hparams", "I32", [10])]
    return t


def count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def blob_bytes(values):
    """values: name -> flat sequence of numbers (row-major); missing F32 tensors are zeros."""
    header, data = {}, bytearray()
    for name, dtype, shape in tensor_table():
        n = count(shape)
        v = values.get(name, [0.0] * n)
        if len(v) != n:
            raise ValueError("%s holds %d values, expected %d" % (name, len(v), n))
        begin = len(data)
        data += struct.pack("<%d%s" % (n, "f" if dtype == "F32" else "i"), *v)
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [begin, len(data)]}
    text = json.dumps(header, separators=(", ", ": ")).encode()
    return struct.pack("<Q", len(text)) + text + bytes(data)


def read_blob(blob):
    """name -> numpy array (row-major, the header's shape) of a blob's tensors."""
    (size,) = struct.unpack("<Q", blob[:8])
    header, data = json.loads(blob[8:8 + size]), blob[8 + size:]
    out = {}
    for name, info in header.items():
        begin, end = info["data_offsets"]
        dtype = "<f4" if info["dtype"] == "F32" else "<i4"
        out[name] = np.frombuffer(data[begin:end], dtype=dtype).reshape(info["shape"])
    return out
