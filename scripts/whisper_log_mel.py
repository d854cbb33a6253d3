"""The Whisper log-mel front end in float64 torch, for the reference scripts of the families that
share it: a 400-point STFT with hop 160 and the f32 periodic Hann window, area-normalised Slaney
filters, log10 floored at 1e-10 and 8 decades below the maximum, scaled as (x + 4) / 4."""
import numpy as np
import torch


def slaney_filters(n_mels):
    """[n_mels, 201] filters over the bins of a 400-point transform at 16 kHz."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = 3.0 * f / 200.0
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), 200.0 * m / 3.0)

    freqs = np.arange(201) * 16000.0 / 400.0
    edges = mel_to_hz(np.arange(n_mels + 2) / (n_mels + 1) * (hz_to_mel(8000.0) - hz_to_mel(0.0)) + hz_to_mel(0.0))
    out = np.zeros((n_mels, 201))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        out[m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (hi - lo)
    return torch.tensor(out)


def log_mel(samples, n_mels, pad_mode="constant", frames=None):
    """[n_mels, frames] of the samples, centred frames padded by `pad_mode`, the last frame dropped.
    With `frames` the audio is first cut or zero-padded to frames * 160 samples."""
    x = torch.as_tensor(samples, dtype=torch.float64)
    if frames is not None:
        x = torch.nn.functional.pad(x[:frames * 160], (0, max(0, frames * 160 - x.shape[0])))
    window = torch.tensor(0.5 - 0.5 * np.cos(np.arange(400) * np.float32(0.015707964)), dtype=torch.float64)
    spec = torch.stft(x, 400, 160, window=window, center=True, pad_mode=pad_mode, return_complex=True)
    mel = slaney_filters(n_mels) @ (spec.abs() ** 2)[:, :-1]
    logs = torch.log10(torch.clamp(mel, min=1e-10))
    logs = torch.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0
