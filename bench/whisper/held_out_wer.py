#!/usr/bin/python3
"""Held-out word error rate of the trained Whisper fixture (shared/fixtures/tiny-whisper): a seeded
set of espeak-ng clips the model never heard, transcribed by the kernel over loopback HTTP and by an
independent PyTorch greedy decode of the same checkpoint. Prints WER and exact clips per kind and in
all for both, and every clip whose two texts differ. Exits 1 when the kernel differs from the
reference on a clip whose reference decode is clear (relative top-1 margin over MARGIN at every
step); a difference on a close clip is reported only, since a rounding can flip it.

usage: held_out_wer.py [--build DIR] [--fixture DIR] [--clips N] [--seed S] [--threads T]
"""
import argparse
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import urllib.request
import uuid
import wave
from pathlib import Path

# Torch's matrix products here go through OpenBLAS, whose idle threads spin: one thread costs a
# tenth of the CPU time for the same speed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "scripts"), str(ROOT / "libs/vestral-core/tests/whisper")]
import torch  # noqa: E402
import torchaudio  # noqa: E402

import whisper_reference as ref  # noqa: E402
from greedy_steps import greedy, relative_margin  # noqa: E402
from whisper_log_mel import log_mel  # noqa: E402

MARGIN = 2e-3
RATE = 16000
PROMPT = [50258, 50259, 50359, 50363]  # startoftranscript, en, transcribe, notimestamps
END = 50257
BUDGET = 224
KINDS = (("digits", 40), ("number", 20), ("sentence", 40))

# Sentence words: the words of the fixture's sample transcripts (what was spoken and what the model
# wrote), each a single token of its vocabulary; grouped so the sentences read like its training texts.
WORDS = {
    "det": "a the this that some my her our every".split(),
    "adj": "old blue tall soft slow big".split(),
    "noun": "boat book sun cake coat shoe hat duck letter paper river key rain school milk stone clock song snake ship table king mountain".split(),
    "verb": "looks sleeps eats makes loves".split(),
    "prep": "into over in".split(),
    "lead": "yes never".split(),
}
SHAPES = [
    "noun verb", "det noun verb", "det adj noun verb", "lead det noun", "det noun verb prep det noun",
    "det adj noun verb prep det noun", "lead det adj noun", "noun noun noun", "det noun verb det adj noun",
    "lead det noun verb prep det noun",
]
# The English voices of espeak-ng's own data (no mbrola), and its voice variants.
VOICES = "en-gb en-us en-gb-scotland en-gb-x-gbclan en-gb-x-rp en-gb-x-gbcwmd en-029 en-us-nyc".split()

ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def number_words(n):
    """10-9999 as the fixture's training texts write them: "three hundred and forty seven"."""
    words = []
    if n >= 1000:
        words += [ONES[n // 1000], "thousand"]
    if n % 1000 >= 100:
        words += [ONES[n % 1000 // 100], "hundred"]
    rest = n % 100
    if rest:
        if words:
            words.append("and")
        words += [ONES[rest]] if rest < 20 else [TENS[rest // 10]] + ([ONES[rest % 10]] if rest % 10 else [])
    return " ".join(words)


def text_of(kind, rng):
    if kind == "digits":
        return " ".join(str(rng.randrange(10)) for _ in range(rng.randint(3, 8)))
    if kind == "number":
        return number_words(rng.randint(10, 9999))
    words = [rng.choice(WORDS[slot]) for slot in rng.choice(SHAPES).split()]
    return " ".join(words[:7])


def variants():
    out = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True, check=True).stdout
    return sorted({line.split()[4] for line in out.splitlines()[1:]})


def speak(text, voice, rate, pitch, path):
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-w", str(path), text], check=True)
    with wave.open(str(path)) as w:
        got = torch.from_numpy(np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0)
        return torchaudio.functional.resample(got, w.getframerate(), RATE).numpy()


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(samples * 32767.0), -32768, 32767).astype(np.int16).tobytes())


def make_clips(folder, seed, count):
    """The first `count` clips of the set for `seed`: (kind, text, path); drawn again until 1-5 s long."""
    rng = random.Random(seed)
    noise = np.random.default_rng(seed)
    kinds = [kind for kind, n in KINDS for _ in range(n)]
    rng.shuffle(kinds)
    voice_variants = variants()
    clips = []
    for i, kind in enumerate(kinds[:count]):
        while True:
            text = text_of(kind, rng)
            voice = rng.choice(VOICES) + "+" + rng.choice(voice_variants).removeprefix("!v/")
            speech = speak(text, voice, rng.randint(130, 200), rng.randint(30, 70), folder / "raw.wav")
            speech *= rng.uniform(0.3, 0.9) / max(1e-9, np.abs(speech).max())
            pad = [np.zeros(int(RATE * rng.uniform(0.05, 0.4))) for _ in range(2)]
            audio = np.concatenate([pad[0], speech, pad[1]])
            if 1.0 <= len(audio) / RATE <= 5.0:
                break
        snr = rng.uniform(20, 45)
        audio += noise.standard_normal(len(audio)) * np.sqrt(np.mean(speech ** 2) / 10 ** (snr / 10))
        path = folder / f"{i:03d}_{kind}.wav"
        write_wav(path, audio)
        clips.append((kind, text, path))
    return clips


# --- the kernel ---------------------------------------------------------------------------------

def post(port, route, body, content_type="application/json"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{route}", data=body, headers={"Content-Type": content_type})
    with urllib.request.urlopen(req, timeout=600) as reply:
        return json.loads(reply.read())


def multipart(fields, file_path):
    boundary = uuid.uuid4().hex
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode() for k, v in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_path.name}"\r\n'
                 f"Content-Type: audio/wav\r\n\r\n".encode() + file_path.read_bytes() + b"\r\n")
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


class Kernel:
    """The kernel serving on a free loopback port with its own home folder."""

    def __init__(self, exe, home, args):
        env = dict(os.environ, VESTRAL_HOME=str(home))
        self.proc = subprocess.Popen([str(exe), "serve", "--addr", "127.0.0.1:0", "--backend", "native", *args],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        found = re.search(r"serving http://127\.0\.0\.1:(\d+) ", line)
        if not found:
            self.stop()
            sys.exit(f"the kernel did not start: {line!r}")
        self.port = int(found[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def kernel_texts(exe, fixture, clips, threads):
    """The kernel's text of every clip: import the fixture into a fresh home, make it the default,
    serve its pack and post each clip to the transcription route."""
    with tempfile.TemporaryDirectory() as home:
        bare = Kernel(exe, home, ["--no-model"])
        try:
            model = post(bare.port, "/v1/models/local/import", json.dumps({"path": str(fixture)}).encode())["installed"]["model_id"]
            pack = post(bare.port, "/v1/models/default", json.dumps({"id": model}).encode())["pack"]["path"]
        finally:
            bare.stop()
        kernel = Kernel(exe, home, ["--model-pack", pack])
        try:
            fields = {"model": model, "response_format": "json"}
            if threads:
                fields["inference_threads"] = str(threads)
            return [post(kernel.port, "/v1/audio/transcriptions", *multipart(fields, path))["text"] for _, _, path in clips]
        finally:
            kernel.stop()


# --- the reference ------------------------------------------------------------------------------

def byte_decoder():
    """The GPT-2 byte-to-unicode table reversed: a token's letters back to its bytes."""
    kept = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    letters = kept[:]
    for b in range(256):
        if b not in kept:
            kept.append(b)
            letters.append(256 + len(letters) - 188)
    return {chr(c): b for b, c in zip(kept, letters)}


class Reference:
    """Greedy decode of the checkpoint in f32 with erf GELU, on the log-mel of the fixture's front end."""

    def __init__(self, fixture):
        self.cfg = json.loads((fixture / "config.json").read_text())
        self.W = ref.read_safetensors(str(fixture / "model.safetensors"))
        self.v = ref.Variant(tight=False)
        vocab = json.loads((fixture / "vocab.json").read_text())
        self.pieces = {i: t for t, i in vocab.items()}
        self.bytes_of = byte_decoder()

    def encode(self, mel):
        W, v, e = self.W, self.v, "model.encoder."
        h = v.gelu(ref.conv(v, mel, W[e + "conv1.weight"], W[e + "conv1.bias"], 1))
        h = v.gelu(ref.conv(v, h, W[e + "conv2.weight"], W[e + "conv2.bias"], 2)).T
        x = h + W[e + "embed_positions.weight"][: h.shape[0]]
        for i in range(self.cfg["encoder_layers"]):
            x = ref.block(v, W, f"{e}layers.{i}.", x, self.cfg["encoder_attention_heads"])[0]
        return ref.layer_norm(x, W[e + "layer_norm.weight"], W[e + "layer_norm.bias"])

    def next_logits(self, encoded, tokens):
        W, v, d = self.W, self.v, "model.decoder."
        y = W[d + "embed_tokens.weight"][tokens] + W[d + "embed_positions.weight"][: len(tokens)]
        for i in range(self.cfg["decoder_layers"]):
            y = ref.block(v, W, f"{d}layers.{i}.", y, self.cfg["decoder_attention_heads"], memory=encoded, causal=True)[0]
        y = ref.layer_norm(y[-1:], W[d + "layer_norm.weight"], W[d + "layer_norm.bias"])
        return (y @ W[d + "embed_tokens.weight"].T)[0]

    def transcribe(self, path):
        """The text and the smallest relative top-1 margin over the decode's steps."""
        with wave.open(str(path)) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0
        mel = log_mel(samples, self.cfg["num_mel_bins"], pad_mode="reflect", frames=3000).float()
        with torch.no_grad():
            encoded = self.encode(mel)
            ids, steps, _ = greedy(lambda got: self.next_logits(encoded, PROMPT + got), {END}, BUDGET)
        text = bytes(self.bytes_of[c] for i in ids for c in self.pieces[i]).decode("utf-8", "replace").strip()
        return text, min(relative_margin(row) for row, _ in steps)


# --- scoring ------------------------------------------------------------------------------------

def word_errors(said, heard):
    """Substitutions, deletions and insertions between the word lists (Levenshtein)."""
    row = list(range(len(heard) + 1))
    for i, s in enumerate(said, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (s != h))
    return row[-1]


def score_lines(name, clips, texts):
    lines = []
    for kind in [k for k, _ in KINDS] + ["all"]:
        chosen = [(t, got) for (k, t, _), got in zip(clips, texts) if kind in ("all", k)]
        if not chosen:
            continue
        words = sum(len(t.split()) for t, _ in chosen)
        errors = sum(word_errors(t.split(), got.split()) for t, got in chosen)
        exact = sum(t == got for t, got in chosen)
        lines.append(f"{name:9} {kind:8} WER {100.0 * errors / words:5.1f} % ({errors}/{words} words)  exact {exact}/{len(chosen)}")
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--fixture", type=Path, default=ROOT.parent / "shared/fixtures/tiny-whisper")
    p.add_argument("--clips", type=int, default=100, help="the first N clips of the set (a quick check)")
    p.add_argument("--seed", type=int, default=20261230)
    p.add_argument("--threads", type=int, default=0, help="the kernel's inference threads (0: its own count)")
    a = p.parse_args()
    for need in (a.fixture / "model.safetensors", a.build / "bin/vestral"):
        if not need.is_file():
            sys.exit(f"{need} is missing (see --fixture and --build)")
    with tempfile.TemporaryDirectory() as folder:
        clips = make_clips(Path(folder), a.seed, a.clips)
        kernel = kernel_texts(a.build / "bin/vestral", a.fixture, clips, a.threads)
        reference = Reference(a.fixture)
        decoded = [reference.transcribe(path) for _, _, path in clips]
        digest = hashlib.sha256(b"".join(path.read_bytes() for _, _, path in clips)).hexdigest()[:16]
    print(f"{len(clips)} clips, seed {a.seed}, audio sha256 {digest}")
    for line in score_lines("kernel", clips, kernel) + score_lines("reference", clips, [t for t, _ in decoded]):
        print(line)
    failed = 0
    for (kind, said, path), got, (want, margin) in zip(clips, kernel, decoded):
        if got != want:
            clear = margin > MARGIN
            failed += clear
            print(f"{'DIFFERS' if clear else 'differs (close)'} {path.name} margin {margin:.2e}\n"
                  f"  spoken    {said}\n  kernel    {got}\n  reference {want}")
    clear_clips = sum(margin > MARGIN for _, margin in decoded)
    print(f"{failed} difference(s) on the {clear_clips} clear clips of {len(clips)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
