"""The files a test script's seeded checkpoint folder holds: f32 safetensors, float WAV clips and
the byte symbols of byte-level BPE vocabularies."""
import json
import struct

import numpy as np


def write_safetensors(path, tensors, separators=None):
    """`tensors` by name (a dict, or (name, value) pairs in file order), numpy arrays or torch
    tensors; `separators` as json.dumps takes them, for headers other readers match as text."""
    header, offset, blobs = {}, 0, []
    for name, value in tensors.items() if hasattr(tensors, "items") else tensors:
        if hasattr(value, "detach"):
            value = value.detach().float().numpy()
        data = np.ascontiguousarray(value, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(value.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=separators).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    """The f32 tensors of a file write_safetensors wrote, by name."""
    with open(path, "rb") as f:
        data = f.read()
    length = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    return {name: np.frombuffer(body[e["data_offsets"][0]:e["data_offsets"][1]], dtype="<f4").reshape(e["shape"])
            for name, e in header.items() if name != "__metadata__"}


def byte_symbols():
    """GPT-2's printable stand-ins for the 256 bytes, in byte order."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    chars, extra = [], 0
    for b in range(256):
        if b in printable:
            chars.append(chr(b))
        else:
            chars.append(chr(256 + extra))
            extra += 1
    return chars


def write_float_wav(path, samples, rate=16000):
    data = np.asarray(samples, dtype="<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHHH", 18, 3, 1, rate, rate * 4, 4, 32, 0))
        f.write(b"fact" + struct.pack("<II", 4, len(samples)))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def espeak_clip(text, samples=16000):
    """espeak-ng saying `text` at 16 kHz as float64 samples, cut or zero-padded to `samples`."""
    import subprocess
    import tempfile
    import wave

    import torch
    import torchaudio

    with tempfile.TemporaryDirectory() as tmp:
        path = tmp + "/clip.wav"
        subprocess.run(["espeak-ng", "-w", path, text], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = torch.frombuffer(bytearray(w.readframes(w.getnframes())), dtype=torch.int16).to(torch.float64) / 32768
    pcm = torchaudio.functional.resample(pcm, rate, 16000)[:samples]
    return torch.cat([pcm, torch.zeros(samples - pcm.shape[0], dtype=torch.float64)])
