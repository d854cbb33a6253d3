#!/usr/bin/python3
"""Writes the audio front ends' reference data: inputs (seeded noise, chirps, a synthetic spoken
phrase) and the outputs that independent implementations (numpy, torch, torchaudio) give for them.

Run with Debian's interpreter and one thread:
    OMP_NUM_THREADS=1 /usr/bin/python3 scripts/audio_frontend_goldens.py OUT_DIR
With --numpy-only, only the numpy references are written, from the inputs already in OUT_DIR
(the speech input needs espeak-ng and sox, the torch references need torch and torchaudio).

Every file is raw little-endian data: *.f32 float32, *.f64 float64 (complex values interleaved).
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

LINEAR_WIDTHS = [8, 9, 16]
LINEAR_ROWS, LINEAR_OUTS = 3, 5
RFFT_LENGTHS = [1, 2, 3, 5, 7, 400, 401, 512, 960, 1009, 2048]
FRAMER_LENGTHS = [0, 1, 3, 159, 160, 399, 400, 16000]
FRAMER_N_FFT, FRAMER_HOP = 400, 160
PHRASE = "The quick brown fox jumps over the lazy dog while seven wizards quietly hum."


def write(out, name, array):
    array.tofile(os.path.join(out, name))


def read_f32(out, name):
    return np.fromfile(os.path.join(out, name), dtype="<f4")


def seeded_inputs(out):
    rng = np.random.default_rng(20261217)
    for n in RFFT_LENGTHS:
        write(out, f"rfft_{n}.in.f32", rng.standard_normal(n).astype("<f4"))
    t = np.arange(16000) / 16000.0
    chirp = np.sin(2 * np.pi * (50.0 * t + 3000.0 * t * t))
    write(out, "framer_input.f32", (0.5 * chirp + 0.1 * rng.standard_normal(16000)).astype("<f4"))
    write(out, "framer_window.f32", rng.uniform(0.1, 1.0, FRAMER_N_FFT).astype("<f4"))
    for width in LINEAR_WIDTHS:
        write(out, f"linear_{width}.x.f32", rng.standard_normal(LINEAR_ROWS * width).astype("<f4"))
        write(out, f"linear_{width}.w.f32", rng.standard_normal(LINEAR_OUTS * width).astype("<f4"))


def speech_input(out):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "phrase.wav")
        raw = os.path.join(tmp, "phrase.raw")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "170", "-w", wav, PHRASE], check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", raw],
                       check=True)
        speech = np.fromfile(raw, dtype="<f4").astype(np.float64)
    rng = np.random.default_rng(7)
    speech = speech / max(1e-9, np.abs(speech).max()) * 0.6 + 0.01 * rng.standard_normal(speech.size)
    write(out, "speech.f32", speech.astype("<f4"))


def reflect_pad(x, pad):
    n = x.size
    left = [x[min(n - 1, pad - i)] for i in range(pad)]
    right = [x[min(n - 1, max(n - 2 - k, 0))] for k in range(pad)]
    return np.concatenate([np.array(left, dtype=x.dtype), x, np.array(right, dtype=x.dtype)])


def frame_power(x, window, n_fft, hop, mode):
    pad = n_fft // 2
    padded = reflect_pad(x, pad) if mode == "reflect" else np.concatenate([np.zeros(pad), x, np.zeros(pad)])
    frames = (padded.size - n_fft) // hop + 1
    rows = [np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * window)) ** 2 for t in range(frames)]
    return np.array(rows)


SLANEY_F64 = (66.66666666666667, 14.999999999999998, 0.06875177742094912)


def slaney_f64(n_fft, n_mels, sr, f_min, f_max):
    """Scalar libm log and exp: numpy's vector forms may differ in the last bit between CPUs."""
    step, brk, logstep = SLANEY_F64

    def mel(f):
        return brk + math.log(f / 1000.0) / logstep if f >= 1000.0 else f / step

    def hz(m):
        return 1000.0 * math.exp((m - brk) * logstep) if m >= brk else step * m

    n_bins = n_fft // 2 + 1
    freq = np.array([(k * float(sr)) / n_fft for k in range(n_bins)])
    lo, hi = mel(float(f_min)), mel(float(f_max))
    points = n_mels + 2
    h = np.array([hz(lo + (i * (hi - lo)) / (points - 1)) for i in range(points)])
    fdiff = np.diff(h)
    out = np.zeros((n_mels, n_bins))
    for m in range(n_mels):
        lower = -(h[m] - freq) / fdiff[m]
        upper = (h[m + 2] - freq) / fdiff[m + 1]
        out[m] = np.maximum(np.minimum(lower, upper), 0.0) * (2.0 / (h[m + 2] - h[m]))
    return out.astype("<f4")


def linear_f32(x, w, blocked):
    """x @ w.T in float32, each sum in the stated order: blocks of eight summed on their own first."""
    out = np.zeros((x.shape[0], w.shape[0]), dtype=np.float32)
    width = x.shape[1]
    whole = width // 8 * 8 if blocked else 0
    for i in range(x.shape[0]):
        for k in range(w.shape[0]):
            products = [np.float32(x[i, l] * w[k, l]) for l in range(width)]
            total = np.float32(0.0)
            for start in range(0, whole, 8):
                block = products[start]
                for p in products[start + 1:start + 8]:
                    block = np.float32(block + p)
                total = np.float32(total + block)
            for p in products[whole:]:
                total = np.float32(total + p)
            out[i, k] = total
    return out


def numpy_references(out):
    for width in LINEAR_WIDTHS:
        x = read_f32(out, f"linear_{width}.x.f32").reshape(LINEAR_ROWS, width)
        w = read_f32(out, f"linear_{width}.w.f32").reshape(LINEAR_OUTS, width)
        write(out, f"linear_{width}.blocked.f32", linear_f32(x, w, True).astype("<f4"))
        write(out, f"linear_{width}.running.f32", linear_f32(x, w, False).astype("<f4"))
    for n in RFFT_LENGTHS:
        x = read_f32(out, f"rfft_{n}.in.f32").astype(np.float64)
        spectrum = np.fft.rfft(x)
        write(out, f"rfft_{n}.out.f64", np.stack([spectrum.real, spectrum.imag], axis=1).astype("<f8"))
    signal = read_f32(out, "framer_input.f32").astype(np.float64)
    window = read_f32(out, "framer_window.f32").astype(np.float64)
    for mode in ("reflect", "zero"):
        for n in FRAMER_LENGTHS:
            if n == 0:
                continue
            power = frame_power(signal[:n], window, FRAMER_N_FFT, FRAMER_HOP, mode)
            write(out, f"framer_{mode}_{n}.f32", power.astype("<f4"))
    write(out, "mel_slaney_f64_512x80.f32", slaney_f64(512, 80, 16000, 0, 8000))


def torch_references(out):
    import torch
    import torchaudio
    torch.set_num_threads(1)
    mels = torchaudio.functional.melscale_fbanks
    write(out, "mel_slaney_400x80.f32", mels(201, 0.0, 8000.0, 80, 16000, "slaney", "slaney").T.numpy().astype("<f4"))
    write(out, "mel_slaney_400x128.f32", mels(201, 0.0, 8000.0, 128, 16000, "slaney", "slaney").T.numpy().astype("<f4"))
    write(out, "mel_htk_512x80.f32", mels(257, 0.0, 8000.0, 80, 16000, None, "htk").T.numpy().astype("<f4"))
    banks, _ = torchaudio.compliance.kaldi.get_mel_banks(80, 512, 16000.0, 20.0, 8000.0, 100.0, -500.0, 1.0)
    banks = torch.nn.functional.pad(banks, (0, 1))  # the Nyquist bin, outside every filter
    write(out, "mel_htk_mel_axis_512x80.f32", banks.numpy().astype("<f4"))

    speech = torch.from_numpy(read_f32(out, "speech.f32").copy())
    audio = torch.nn.functional.pad(speech, (0, 480000 - speech.numel()))
    window = torch.hann_window(400)
    stft = torch.stft(audio, 400, 160, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = stft[..., :-1].abs() ** 2
    for n_mels in (80, 128):
        filters = mels(201, 0.0, 8000.0, n_mels, 16000, "slaney", "slaney").T
        logmel = torch.clamp(filters @ power, min=1e-10).log10()
        logmel = (torch.maximum(logmel, logmel.max() - 8.0) + 4.0) / 4.0
        write(out, f"whisper_logmel_{n_mels}.f32", logmel.numpy().astype("<f4"))

    for window_type in ("povey", "hamming"):
        fbank = torchaudio.compliance.kaldi.fbank(
            (speech * 32768.0).unsqueeze(0), dither=0.0, snip_edges=True, low_freq=20.0, high_freq=8000.0,
            num_mel_bins=80, use_energy=False, window_type=window_type, sample_frequency=16000.0)
        write(out, f"fbank_{window_type}.f32", fbank.numpy().astype("<f4"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--numpy-only", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if not args.numpy_only:
        seeded_inputs(args.out)
        speech_input(args.out)
        torch_references(args.out)
    numpy_references(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
