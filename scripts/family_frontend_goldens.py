#!/usr/bin/python3
"""Writes the reference data of the model-family front ends, from the inputs already in OUT_DIR
(speech.f32, fbank_hamming.f32, fbank_povey.f32, written by audio_frontend_goldens.py).

    OMP_NUM_THREADS=1 /usr/bin/python3 scripts/family_frontend_goldens.py OUT_DIR

Every file is raw little-endian float32.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_frontend_goldens import frame_power, read_f32, slaney_f64, write  # noqa: E402

FBANK_WIDTH = 80


def granite(out, speech):
    import torch
    import torchaudio
    torch.set_num_threads(1)
    mel = torchaudio.transforms.MelSpectrogram(16000, n_fft=512, win_length=400, hop_length=160, n_mels=80,
                                               mel_scale="htk", norm=None, center=True, pad_mode="reflect")
    spec = mel(torch.from_numpy(speech.copy())).T  # frames x 80
    logmel = torch.clamp(spec, min=1e-10).log10()
    logmel = torch.maximum(logmel, logmel.max() - 8.0) * 0.25 + 1.0
    rows = logmel.shape[0] // 2
    write(out, "granite_speech.f32", logmel[:2 * rows].reshape(rows, 160).numpy().astype("<f4"))


def parakeet(out, speech, n_mels, name):
    x = speech.astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    n = np.arange(400)
    window = np.zeros(512)
    window[56:456] = 0.5 - 0.5 * np.cos(2 * np.pi * n / 400)
    power = frame_power(y, window, 512, 160, "reflect")
    filters = slaney_f64(512, n_mels, 16000, 0, 8000).astype(np.float64)
    v = np.log(power @ filters.T + 2.0 ** -24)
    v = (v - v.mean(axis=0)) / (v.std(axis=0, ddof=0) + 1e-5)
    write(out, f"parakeet_{n_mels}_{name}.f32", v.astype("<f4"))


def zero_center_drop_last_power(x, window, n_fft, hop):
    centred = np.zeros(n_fft)
    offset = (n_fft - window.size) // 2
    centred[offset:offset + window.size] = window
    return frame_power(x, centred, n_fft, hop, "zero")[:-1]


def qwen(out, speech):
    """Pack window and filters (n_bins rows of n_mels weights), f64 projection, Whisper-style log10."""
    n_fft, hop, n_mels = 400, 160, 80
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)).astype(np.float32)
    filters = np.ascontiguousarray(slaney_f64(n_fft, n_mels, 16000, 0, 8000).T)  # n_bins x n_mels
    write(out, "qwen_window.f32", window)
    write(out, "qwen_filters.f32", filters.astype("<f4"))
    x = speech.astype(np.float64)
    power = zero_center_drop_last_power(x, window.astype(np.float64), n_fft, hop)

    import torch
    torch.set_num_threads(1)
    stft = torch.stft(torch.from_numpy(x), n_fft, hop, window=torch.from_numpy(window.astype(np.float64)), center=True,
                      pad_mode="constant", return_complex=True)
    torch_power = (stft.abs() ** 2).T.numpy()[:-1]
    assert np.allclose(power, torch_power, rtol=1e-9, atol=1e-9), "numpy and torch framing disagree"

    mel = (power @ filters.astype(np.float64)).astype(np.float32).T  # n_mels x frames
    logmel = np.where(mel > 1e-10, np.log10(np.maximum(mel, 1e-30)), -10.0)
    logmel = (np.maximum(logmel, logmel.max() - 8.0) + 4.0) * 0.25
    write(out, "qwen_speech.f32", logmel.astype("<f4"))


def cohere(out, speech):
    """A 400-sample symmetric window centred in 512, filters as n_mels rows of n_bins weights, ddof 1."""
    n_fft, win, hop, n_mels = 512, 400, 160, 128
    window = np.hanning(win).astype(np.float32)
    filters = slaney_f64(n_fft, n_mels, 16000, 0, 8000)  # n_mels x n_bins
    write(out, "cohere_window.f32", window)
    write(out, "cohere_filters.f32", filters.astype("<f4"))
    x = speech.astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    power = zero_center_drop_last_power(y, window.astype(np.float64), n_fft, hop)
    v = np.log(power @ filters.astype(np.float64).T + 2.0 ** -24)
    v = (v - v.mean(axis=0)) / (v.std(axis=0, ddof=1) + np.float64(np.float32(1e-5)))
    write(out, "cohere_speech.f32", v.astype("<f4"))


def dolphin(out, speech):
    """Periodic Hann 400 centred in 512, reflected ends, f64 Slaney filters, ln(max(E, 1e-10))."""
    n = np.arange(400)
    window = np.zeros(512)
    window[56:456] = 0.5 - 0.5 * np.cos(2 * np.pi * n / 400)
    power = frame_power(speech.astype(np.float64), window, 512, 160, "reflect")
    filters = slaney_f64(512, 80, 16000, 0, 8000).astype(np.float64)
    write(out, "dolphin_speech.f32", np.log(np.maximum(power @ filters.T, 1e-10)).astype("<f4"))
    rng = np.random.default_rng(112)
    mean = rng.uniform(-15.0, 0.0, FBANK_WIDTH).astype(np.float32)
    istd = rng.uniform(0.1, 1.5, FBANK_WIDTH).astype(np.float32)
    write(out, "dolphin_cmvn_mean.f32", mean)
    write(out, "dolphin_cmvn_istd.f32", istd)
    frames = read_f32(out, "fbank_povey.f32").reshape(-1, FBANK_WIDTH)
    write(out, "dolphin_cmvn_povey.f32", ((frames - mean) * istd).astype("<f4"))


def mimo(out, speech):
    """Magnitude spectrum, reflected ends, filters as n_bins rows of n_mels weights, ln(max(e, clip))."""
    n_fft, hop, n_mels, clip = 960, 240, 128, np.float32(1e-7)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)).astype(np.float32)
    filters = np.ascontiguousarray(slaney_f64(n_fft, n_mels, 24000, 0, 12000).T)  # n_bins x n_mels
    write(out, "mimo_window.f32", window)
    write(out, "mimo_filters.f32", filters.astype("<f4"))
    magnitude = np.sqrt(frame_power(speech.astype(np.float64), window.astype(np.float64), n_fft, hop, "reflect"))
    energy = (magnitude @ filters.astype(np.float64)).astype(np.float32).T  # n_mels x frames
    write(out, "mimo_speech.f32", np.log(np.maximum(energy, clip)).astype("<f4"))


def lfr(out, fbank):
    frames = fbank.reshape(-1, FBANK_WIDTH)
    t = frames.shape[0]
    rows = -(-t // 6)
    index = np.clip(6 * np.arange(rows)[:, None] - 3 + np.arange(7)[None, :], 0, t - 1)
    write(out, "lfr_hamming.f32", frames[index].reshape(rows, 7 * FBANK_WIDTH).astype("<f4"))


def cmvn(out, fbank):
    rng = np.random.default_rng(111)
    neg_mean = rng.uniform(-12.0, 2.0, FBANK_WIDTH).astype(np.float32)
    inv_stddev = rng.uniform(0.1, 1.5, FBANK_WIDTH).astype(np.float32)
    write(out, "cmvn_neg_mean.f32", neg_mean)
    write(out, "cmvn_inv_stddev.f32", inv_stddev)
    frames = fbank.reshape(-1, FBANK_WIDTH)
    write(out, "cmvn_povey.f32", ((frames + neg_mean) * inv_stddev).astype("<f4"))


def main():
    out = sys.argv[1]
    speech = read_f32(out, "speech.f32")
    granite(out, speech)
    for n_mels in (80, 128):
        parakeet(out, speech, n_mels, "speech")
    onset = speech[:1600].copy()
    onset[0] = np.float32(0.9)
    write(out, "parakeet_onset.in.f32", onset.astype("<f4"))
    parakeet(out, onset, 80, "onset")
    qwen(out, speech)
    cohere(out, speech)
    dolphin(out, speech)
    mimo(out, speech)
    lfr(out, read_f32(out, "fbank_hamming.f32"))
    cmvn(out, read_f32(out, "fbank_povey.f32"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
