"""Independent reference of the resampling to 16 kHz: torchaudio's Kaiser-windowed sinc.

  resample_reference.py IN.f32 RATE OUT.f32 [IN.f32 RATE OUT.f32 ...]

Each IN holds little-endian float32 samples at RATE; OUT receives them at 16 kHz.
"""
import sys

import numpy as np
import torch
import torchaudio.functional as F

torch.set_num_threads(1)
args = sys.argv[1:]
for at in range(0, len(args), 3):
    path_in, rate, path_out = args[at], int(args[at + 1]), args[at + 2]
    x = torch.from_numpy(np.fromfile(path_in, dtype="<f4").astype(np.float64))
    # librosa's "kaiser_best" filter: far sharper than the decoder's own.
    y = F.resample(x, rate, 16000, lowpass_filter_width=64, rolloff=0.9475, resampling_method="kaiser_window",
                   beta=14.769656459379492)
    y.numpy().astype("<f4").tofile(path_out)
