"""Independent reference of the capture conversion: interleaved PCM16 at any rate and channel
count to 16 kHz mono PCM16 by the same downmix and linear interpolation, in NumPy float32.

  resample_reference.py IN.raw RATE CHANNELS OUT.raw
"""
import sys

import numpy as np


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + np.float32(0.5))


def main():
    path_in, rate, channels, path_out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    pcm = np.fromfile(path_in, dtype="<i2")
    pcm = pcm[: len(pcm) - len(pcm) % channels].reshape(-1, channels).astype(np.float32)
    mono = np.clip(round_half_away(pcm.sum(axis=1, dtype=np.float32) / np.float32(channels)), -32768, 32767)
    if rate == 16000:
        out = mono
    else:
        p = (mono.astype(np.float64) / 32767.0).astype(np.float32)
        step = rate / 16000.0
        positions = np.arange(0.0, len(p) - 1, step)
        i = np.floor(positions).astype(np.int64)
        j = np.minimum(i + 1, len(p) - 1)
        frac = (positions - i).astype(np.float32)
        v = np.clip(p[i] + (p[j] - p[i]) * frac, np.float32(-1), np.float32(1)) * np.float32(32767)
        out = np.clip(round_half_away(v), -32768, 32767)
    out.astype("<i2").tofile(path_out)


main()
