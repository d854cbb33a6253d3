#!/usr/bin/python3
"""Writes a Stream-VAD weights blob: safetensors layout, one-line JSON header in table order.

    stream_vad_blob.py standin OUT   the embedded stand-in: a constructed energy detector

The stand-in is not a trained detector: a constructed one that scores the normalised energy of
the low mel bands (up to about 600 Hz) against that of the top bands, holds it over the
20-frame lookback of the first memory layer and maps it to a probability. Voiced speech lifts
the low bands; silence and flat noise do not. It proves the plumbing (blob, graph, streaming
step), not the accuracy of a real detector. A converted checkpoint in the same layout is
embedded with -DVESTRAL_STREAM_VAD_BLOB=/path/to/blob.
"""
import json
import struct
import sys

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


def standin_values():
    v = {"hparams": HPARAMS}
    # CMVN of typical 16 kHz speech filterbanks: means rise and deviations narrow with frequency.
    v["frontend.cmvn.mean"] = [10.42 + (16.10 - 10.42) * d / (IN - 1) for d in range(IN)]
    v["frontend.cmvn.inv_stddev"] = [0.2495 - (0.2495 - 0.218) * d / (IN - 1) for d in range(IN)]
    # Channel 0 carries the low bands' energy over the top bands' above a threshold.
    fc1 = [0.0] * (HID * IN)
    fc1[:LOW_BANDS] = [1.0 / LOW_BANDS] * LOW_BANDS
    fc1[IN - HIGH_BANDS:IN] = [-HIGH_BAND_WEIGHT / HIGH_BANDS] * HIGH_BANDS
    v["dfsmn.fc1.weight"] = fc1
    fc1_b = [0.0] * HID
    fc1_b[0] = -STANDIN_THRESHOLD
    v["dfsmn.fc1.bias"] = fc1_b
    fc2 = [0.0] * (MEM * HID)
    fc2[0] = 1.0
    v["dfsmn.fc2.weight"] = fc2
    # The first memory layer adds a tenth of the last 20 frames: it bridges the pauses between
    # words and holds on for 200 ms after speech.
    look = [0.0] * (MEM * TAPS)
    look[:TAPS] = [STANDIN_HOLD] * TAPS
    v["dfsmn.fsmn1.lookback"] = look
    dnn = [0.0] * (HID * MEM)
    dnn[0] = 1.0
    v["dfsmn.dnn.weight"] = dnn
    out = [0.0] * HID
    out[0] = STANDIN_GAIN
    v["out.weight"] = out
    v["out.bias"] = [STANDIN_OFFSET]
    return v


# Measured on espeak-ng phrases: their spans score about 0.95 on average, while silence and
# white noise at -30 or -40 dBFS leave the detector idle.
LOW_BANDS, HIGH_BANDS, HIGH_BAND_WEIGHT = 20, 20, 0.5
STANDIN_THRESHOLD = 0.3
STANDIN_HOLD = 0.1
STANDIN_GAIN = 4.0
STANDIN_OFFSET = -2.0  # an idle detector says 0.12

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "standin":
        sys.exit("usage: stream_vad_blob.py standin OUT")
    with open(sys.argv[2], "wb") as f:
        f.write(blob_bytes(standin_values()))
