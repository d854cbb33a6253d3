"""An independent torch model of the pyannote segmentation network, for the test scripts.

The waveform [B, 1, S] goes through an instance norm with affine; a sinc band-pass filterbank (2F
kernels of 251 taps from F learnt low cut-offs and band widths, stride 10), its absolute value,
max-pool 3, instance norm, leaky ReLU 0.01; then each further Conv1d block (convolution, max-pool 3,
instance norm, leaky ReLU); a stacked bidirectional LSTM over the frames; linear layers with leaky
ReLU; and the classifier with a log-softmax over the powerset classes. Module names give the
published state-dict names.

The filterbank's kernels are built twice: in numpy (float64, for the reference) and in torch (so a
trainer can learn the bands). Both follow the same formulas: low = 50 + |low_hz_|, high =
clamp(low + 50 + |band_hz_|, 50, 8000), n = 2π·t/16000 for t = −125…−1, the left half of a
symmetric Hamming window of 251 taps; even kernel = (sin(high·n) − sin(low·n))/(n/2)·window
mirrored around 2·band, odd kernel = (cos(low·n) − cos(high·n))/(n/2)·window mirrored with a sign
change around 0; every kernel divided by 2·band.
"""
import itertools
import math

import numpy as np
import torch

RATE = 16000
KERNEL = 251
HALF = (KERNEL - 1) // 2
MIN_LOW, MIN_BAND = 50.0, 50.0


def powerset_classes(speakers, per_frame):
    """The classes in order: sets by size, each size in combinations order."""
    return [set(c) for k in range(per_frame + 1) for c in itertools.combinations(range(speakers), k)]


def mel_bands(bands):
    """The usual initialisation: cut-offs on a mel grid from 30 Hz to 7900 Hz."""
    mel = np.linspace(2595 * np.log10(1 + 30 / 700), 2595 * np.log10(1 + (RATE / 2 - 100) / 700), bands + 1)
    hz = 700 * (10 ** (mel / 2595) - 1)
    return hz[:-1] - MIN_LOW, np.diff(hz) - MIN_BAND


def sinc_kernels_numpy(low_hz, band_hz):
    """[2F, 251] float64 kernels: the F even ones, then the F odd ones."""
    low = MIN_LOW + np.abs(np.asarray(low_hz, dtype=np.float64).reshape(-1))
    high = np.clip(low + MIN_BAND + np.abs(np.asarray(band_hz, dtype=np.float64).reshape(-1)), MIN_LOW, RATE / 2)
    band = (high - low)[:, None]
    n = 2 * math.pi * np.arange(-HALF, 0, dtype=np.float64) / RATE
    window = 0.54 - 0.46 * np.cos(2 * math.pi * np.arange(HALF) / (KERNEL - 1))
    even = (np.sin(high[:, None] * n) - np.sin(low[:, None] * n)) / (n / 2) * window
    odd = (np.cos(low[:, None] * n) - np.cos(high[:, None] * n)) / (n / 2) * window
    even = np.concatenate([even, 2 * band, even[:, ::-1]], axis=1)
    odd = np.concatenate([odd, np.zeros_like(band), -odd[:, ::-1]], axis=1)
    return np.concatenate([even, odd], axis=0) / np.concatenate([2 * band, 2 * band], axis=0)


class Filterbank(torch.nn.Module):
    def __init__(self, bands):
        super().__init__()
        low, band = mel_bands(bands)
        self.low_hz_ = torch.nn.Parameter(torch.tensor(low, dtype=torch.float32)[:, None])
        self.band_hz_ = torch.nn.Parameter(torch.tensor(band, dtype=torch.float32)[:, None])
        # The trainer's buffers a published checkpoint carries beside the bands.
        self.register_buffer("window_", torch.tensor(0.54 - 0.46 * np.cos(2 * math.pi * np.arange(HALF) / (KERNEL - 1)), dtype=torch.float32))
        self.register_buffer("n_", torch.tensor(2 * math.pi * np.arange(-HALF, 0) / RATE, dtype=torch.float32)[None])

    def kernels(self):
        """[2F, 1, 251] in the parameters' precision, differentiable."""
        low = MIN_LOW + self.low_hz_.abs()
        high = torch.clamp(low + MIN_BAND + self.band_hz_.abs(), MIN_LOW, RATE / 2)
        band = high - low
        n = self.n_.to(low.dtype)
        window = self.window_.to(low.dtype)
        even = (torch.sin(high * n) - torch.sin(low * n)) / (n / 2) * window
        odd = (torch.cos(low * n) - torch.cos(high * n)) / (n / 2) * window
        even = torch.cat([even, 2 * band, even.flip(1)], dim=1)
        odd = torch.cat([odd, torch.zeros_like(band), -odd.flip(1)], dim=1)
        return (torch.cat([even, odd]) / torch.cat([2 * band, 2 * band]))[:, None]


class Sincnet(torch.nn.Module):
    def __init__(self, bands, convs):
        super().__init__()
        self.wav_norm1d = torch.nn.InstanceNorm1d(1, affine=True)
        first = torch.nn.Module()
        first.filterbank = Filterbank(bands)
        layers, widths, cin = [first], [2 * bands], 2 * bands
        for width, k in convs:
            layers.append(torch.nn.Conv1d(cin, width, k))
            widths.append(width)
            cin = width
        self.conv1d = torch.nn.ModuleList(layers)
        self.norm1d = torch.nn.ModuleList([torch.nn.InstanceNorm1d(w, affine=True) for w in widths])

    def forward(self, waveform, kernels=None, taps=None):
        x = self.wav_norm1d(waveform)
        if taps is not None:
            taps["waveform"] = x
        for i, (conv, norm) in enumerate(zip(self.conv1d, self.norm1d)):
            if i == 0:
                k = conv.filterbank.kernels() if kernels is None else kernels
                x = torch.abs(torch.nn.functional.conv1d(x, k, stride=10))
            else:
                x = conv(x)
            x = torch.nn.functional.leaky_relu(norm(torch.nn.functional.max_pool1d(x, 3, 3)), 0.01)
            if taps is not None:
                taps[f"block.{i}"] = x
        return x


class PyanNet(torch.nn.Module):
    def __init__(self, bands=40, convs=((60, 5), (60, 5)), hidden=128, layers=4, linear=(128, 128), speakers=3, per_frame=2):
        super().__init__()
        self.sincnet = Sincnet(bands, convs)
        self.lstm = torch.nn.LSTM(convs[-1][0], hidden, layers, bidirectional=True, batch_first=True)
        widths = [2 * hidden] + list(linear)
        self.linear = torch.nn.ModuleList([torch.nn.Linear(a, b) for a, b in zip(widths, widths[1:])])
        self.classifier = torch.nn.Linear(widths[-1], len(powerset_classes(speakers, per_frame)))

    def forward(self, waveform, kernels=None, taps=None):
        """[B, F, classes] log-probabilities of [B, 1, S] waveforms."""
        x = self.sincnet(waveform, kernels, taps).transpose(1, 2)
        x, _ = self.lstm(x)
        if taps is not None:
            taps["lstm"] = x
        for i, layer in enumerate(self.linear):
            x = torch.nn.functional.leaky_relu(layer(x), 0.01)
            if taps is not None:
                taps[f"linear.{i}"] = x
        return torch.log_softmax(self.classifier(x), dim=-1)
