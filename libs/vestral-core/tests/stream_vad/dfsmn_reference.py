#!/usr/bin/python3
"""Seeded random Stream-VAD weights, features and the DFSMN's probabilities in float64.

    dfsmn_reference.py OUT_DIR SEED FRAMES

Writes weights.safetensors (the blob layout), features.f32 (FRAMES x 80, frame-major),
probabilities.f64 (FRAMES) and caches.f64 (8 x 19 x 128: the last 19 inputs of every memory
layer, oldest first; the first memory layer, then blocks 0 to 6).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
import stream_vad_blob  # noqa: E402

IN, HID, MEM, TAPS, BLOCKS = 80, 256, 128, 20, 7


def random_weights(rng):
    def signed(shape, scale):
        return (rng.uniform(0.2, 1.0, shape) * rng.choice([-1.0, 1.0], shape) * scale).astype(np.float32)

    w = {"dfsmn.fc1.weight": signed((HID, IN), 0.15), "dfsmn.fc1.bias": signed((HID,), 0.1),
         "dfsmn.fc2.weight": signed((MEM, HID), 0.1), "dfsmn.fc2.bias": signed((MEM,), 0.1),
         "dfsmn.fsmn1.lookback": signed((MEM, TAPS), 0.1)}
    for i in range(BLOCKS):
        p = "dfsmn.block%d." % i
        w[p + "fc1.weight"] = signed((HID, MEM), 0.1)
        w[p + "fc1.bias"] = signed((HID,), 0.1)
        w[p + "fc2.weight"] = signed((MEM, HID), 0.06)
        w[p + "lookback"] = signed((MEM, TAPS), 0.1)
    w["dfsmn.dnn.weight"] = signed((HID, MEM), 0.1)
    w["dfsmn.dnn.bias"] = signed((HID,), 0.1)
    w["out.weight"] = signed((1, HID), 0.1)
    w["out.bias"] = signed((1,), 0.1)
    w["frontend.cmvn.mean"] = np.full(IN, 12.0, np.float32)
    w["frontend.cmvn.inv_stddev"] = np.full(IN, 0.25, np.float32)
    return w


def memory_layer(x, lookback):
    """x: T x 128 inputs; tap 19 weights the current frame, tap 0 the frame 19 steps back."""
    t = x.shape[0]
    padded = np.vstack([np.zeros((TAPS - 1, MEM)), x])
    out = x.copy()
    for k in range(TAPS):
        out += padded[k:k + t] * lookback[:, k]
    return out, padded[-(TAPS - 1):]


def dfsmn(w, feats):
    f = {k: v.astype(np.float64) for k, v in w.items()}
    relu = lambda v: np.maximum(v, 0.0)
    a = relu(feats @ f["dfsmn.fc1.weight"].T + f["dfsmn.fc1.bias"])
    p = relu(a @ f["dfsmn.fc2.weight"].T + f["dfsmn.fc2.bias"])
    h, cache = memory_layer(p, f["dfsmn.fsmn1.lookback"])
    caches = [cache]
    for i in range(BLOCKS):
        b = "dfsmn.block%d." % i
        u = relu(h @ f[b + "fc1.weight"].T + f[b + "fc1.bias"])
        z = u @ f[b + "fc2.weight"].T
        m, cache = memory_layer(z, f[b + "lookback"])
        caches.append(cache)
        h = m + h
    d = relu(h @ f["dfsmn.dnn.weight"].T + f["dfsmn.dnn.bias"])
    y = d @ f["out.weight"].T + f["out.bias"]
    return 1.0 / (1.0 + np.exp(-y[:, 0])), np.stack(caches)


def main():
    out, seed, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    w = random_weights(rng)
    feats = rng.standard_normal((frames, IN)).astype(np.float32)
    probs, caches = dfsmn(w, feats.astype(np.float64))
    os.makedirs(out, exist_ok=True)
    values = {k: v.reshape(-1).tolist() for k, v in w.items()}
    values["hparams"] = stream_vad_blob.HPARAMS
    with open(os.path.join(out, "weights.safetensors"), "wb") as f:
        f.write(stream_vad_blob.blob_bytes(values))
    feats.tofile(os.path.join(out, "features.f32"))
    probs.astype(np.float64).tofile(os.path.join(out, "probabilities.f64"))
    caches.astype(np.float64).tofile(os.path.join(out, "caches.f64"))


if __name__ == "__main__":
    main()
