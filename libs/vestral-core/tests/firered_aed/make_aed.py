#!/usr/bin/python3
"""A seeded FireRed AED checkpoint folder and its float64 torch reference.

  make_aed.py FOLDER

FOLDER gets model.safetensors (d 32, 4 heads of 8, ffn 64, kernel 3, 8 subsampling channels,
80 features, encoder table 1599, decoder table 64, 2 encoder and 2 decoder layers, and a ctc head
the importer skips), dict.txt (characters with <sos> <eos> <pad> <unk> <space>), cmvn.txt and
reference.bin (VNNG records, see scripts/vnng.py), per frame count F in FRAMES:
"feat.F" (the normalised features fed to the encoder, D × F), "enc.F.0" (after the subsampling
projection) and "enc.F.<i>" (after each conformer layer, d × T); for F = 100 "forced.logits"
(the decoder's logits at every position of FORCED, V × len), "q8_0.enc.100.<i>" and
"q8_0.forced.logits" (the same with the matrices a q8_0 import quantizes rounded as Q8_0 stores
them, the decoder over those encoder rows) and "greedy.tokens" (the greedy ids
from <sos> as floats, <eos> excluded, within min(table - 1, T)) with "greedy.logits" (each step's
logits).

FOLDER/overfit is the same model with what train_overfit.py learnt (overfit.safetensors beside this
script): its weights, its cmvn.txt, the clips hello.wav and morning.wav it says, and their texts in
transcripts.json.

The reference rounds what the pack and the engine round: matrices, kernels and tables to f16,
the inputs of the two subsampling convolutions to f16 (their columns are half precision) and the
decoder's self-attention keys and values to f16 (the resident planes are half precision).
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import write_float_wav, write_safetensors  # noqa: E402
import greedy_steps  # noqa: E402
from overfit_training import read_trained  # noqa: E402

D_MODEL, HEADS, FFN, KERNEL, CHANNELS, FEATS = 32, 4, 64, 3, 8, 80
HEAD_DIM = D_MODEL // HEADS
ENC_PE, DEC_PE, ENC_LAYERS, DEC_LAYERS, DEC_FFN = 1599, 64, 2, 2, 64
SPECIALS = ["<sos>", "<eos>", "<pad>", "<unk>", "<space>"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
VOCAB = SPECIALS + list(LETTERS)
V = len(VOCAB)
SOS, EOS = 0, 1
FRAMES = (7, 8, 100, 2998)
FORCED = [SOS, 7, 8, 4, 9, 10]
W2 = ((FEATS - 1) // 2 - 1) // 2

torch.set_default_dtype(torch.float64)


def f16(x):
    return torch.as_tensor(x).to(torch.float16).to(torch.float64)


def checkpoint(rng):
    w = {}

    def take(name, shape, scale, offset=0.0):
        w[name] = (rng.standard_normal(shape) * scale + offset).astype(np.float32)

    def norm(prefix, width):
        take(prefix + ".weight", (width,), 0.1, 1.0)
        take(prefix + ".bias", (width,), 0.1)

    p = "encoder.input_preprocessor."
    take(p + "conv.0.weight", (CHANNELS, 1, 3, 3), 1.0 / 3)
    take(p + "conv.0.bias", (CHANNELS,), 0.1)
    take(p + "conv.2.weight", (CHANNELS, CHANNELS, 3, 3), 1.0 / math.sqrt(9 * CHANNELS))
    take(p + "conv.2.bias", (CHANNELS,), 0.1)
    take(p + "out.weight", (D_MODEL, CHANNELS * W2), 1.0 / math.sqrt(CHANNELS * W2))
    take(p + "out.bias", (D_MODEL,), 0.1)
    w["encoder.positional_encoding.pe"] = sinusoid_table(ENC_PE, relative=True)[None].astype(np.float32)
    for i in range(ENC_LAYERS):
        p = f"encoder.layer_stack.{i}."
        for f in ("ffn1", "ffn2"):
            norm(p + f + ".net.0", D_MODEL)
            take(p + f + ".net.1.weight", (FFN, D_MODEL), 1.0 / math.sqrt(D_MODEL))
            take(p + f + ".net.1.bias", (FFN,), 0.1)
            take(p + f + ".net.4.weight", (D_MODEL, FFN), 1.0 / math.sqrt(FFN))
            take(p + f + ".net.4.bias", (D_MODEL,), 0.1)
        for n in ("q", "k", "v"):
            norm(p + f"mhsa.layer_norm_{n}", D_MODEL)
        for n in ("w_qs", "w_ks", "w_vs", "fc", "linear_pos"):
            take(p + f"mhsa.{n}.weight", (D_MODEL, D_MODEL), 1.0 / math.sqrt(D_MODEL))
        take(p + "mhsa.pos_bias_u", (HEADS, HEAD_DIM), 0.3)
        take(p + "mhsa.pos_bias_v", (HEADS, HEAD_DIM), 0.3)
        norm(p + "conv.pre_layer_norm", D_MODEL)
        take(p + "conv.pointwise_conv1.weight", (4 * D_MODEL, D_MODEL, 1), 1.0 / math.sqrt(D_MODEL))
        take(p + "conv.depthwise_conv.weight", (2 * D_MODEL, 1, KERNEL), 1.0 / math.sqrt(KERNEL))
        norm(p + "conv.batch_norm", 2 * D_MODEL)
        take(p + "conv.pointwise_conv2.weight", (D_MODEL, 2 * D_MODEL, 1), 1.0 / math.sqrt(2 * D_MODEL))
        norm(p + "layer_norm", D_MODEL)
    take("decoder.tgt_word_emb.weight", (V, D_MODEL), 0.3)
    w["decoder.positional_encoding.pe"] = sinusoid_table(DEC_PE, relative=False)[None].astype(np.float32)
    for i in range(DEC_LAYERS):
        p = f"decoder.layer_stack.{i}."
        for a in ("self_attn", "cross_attn"):
            norm(p + a + "_norm", D_MODEL)
            for n in ("w_qs", "w_ks", "w_vs", "fc"):
                take(p + f"{a}.{n}.weight", (D_MODEL, D_MODEL), 1.0 / math.sqrt(D_MODEL))
                if n != "w_ks":
                    take(p + f"{a}.{n}.bias", (D_MODEL,), 0.1)
        norm(p + "mlp_norm", D_MODEL)
        take(p + "mlp.w_1.weight", (DEC_FFN, D_MODEL), 1.0 / math.sqrt(D_MODEL))
        take(p + "mlp.w_1.bias", (DEC_FFN,), 0.1)
        take(p + "mlp.w_2.weight", (D_MODEL, DEC_FFN), 1.0 / math.sqrt(DEC_FFN))
        take(p + "mlp.w_2.bias", (D_MODEL,), 0.1)
    norm("decoder.layer_norm_out", D_MODEL)
    take("decoder.tgt_word_prj.weight", (V, D_MODEL), 1.0 / math.sqrt(D_MODEL))
    take("ctc.ctc_lo.weight", (V, D_MODEL), 0.1)
    return w


def sinusoid_table(length, relative):
    """Rows of interleaved sin, cos; a relative table runs over offsets (length-1)/2 … -(length-1)/2."""
    positions = np.arange(length, dtype=np.float64)
    if relative:
        positions = (length - 1) / 2 - positions
    inv = np.exp(np.arange(0, D_MODEL, 2, dtype=np.float64) * -(math.log(10000.0) / D_MODEL))
    table = np.zeros((length, D_MODEL))
    table[:, 0::2] = np.sin(positions[:, None] * inv)
    table[:, 1::2] = np.cos(positions[:, None] * inv)
    return table


def q8_0(x):
    """Rows in blocks of 32 along the input: one f16 scale max|x| / 127 each, values rounded to it."""
    rows = x.reshape(x.shape[0], -1, 32)
    scale = f16(rows.abs().amax(dim=-1, keepdim=True) / 127.0)
    q = torch.where(scale > 0, torch.round(rows / torch.where(scale > 0, scale, torch.ones_like(scale))), torch.zeros_like(rows))
    return (q * scale).reshape(x.shape)


def quantized_q8_0(name, shape):
    """Whether a q8_0 import stores the tensor as Q8_0: a matrix whose input width is a multiple of 32."""
    matrix = (len(shape) == 2 and name not in STORED_AS_TABLES) or (len(shape) == 3 and shape[2] == 1)
    return matrix and name.endswith(".weight") and shape[1] % 32 == 0


STORED_AS_TABLES = ("decoder.tgt_word_emb.weight",)


class Reference:
    def __init__(self, w, storage="f16"):
        self.w = {k: torch.from_numpy(v.astype(np.float64)) for k, v in w.items()}
        for name in list(self.w):
            if storage == "q8_0" and quantized_q8_0(name, WEIGHT_SHAPES[name]):
                self.w[name] = q8_0(self.w[name].reshape(WEIGHT_SHAPES[name][0], -1)).reshape(WEIGHT_SHAPES[name])
            elif self.stored_f16(name):
                self.w[name] = f16(self.w[name])

    @staticmethod
    def stored_f16(name):
        if name.endswith(("pos_bias_u", "pos_bias_v")) or name.startswith("ctc."):
            return False
        return name.endswith(".pe") or (name.endswith(".weight") and len(WEIGHT_SHAPES[name]) >= 2)

    def ln(self, x, prefix):
        return torch.nn.functional.layer_norm(x, x.shape[-1:], self.w[prefix + ".weight"], self.w[prefix + ".bias"], 1e-5)

    def lin(self, x, name, bias=None):
        y = x @ self.w[name].T
        return y + self.w[bias] if bias else y

    def encoder(self, feats):
        """feats [F, D] → the taps, each [T, d]."""
        frames = feats.shape[0]
        x = torch.cat([feats, torch.zeros(6, FEATS)])[None, None]
        p = "encoder.input_preprocessor."
        x = torch.relu(torch.nn.functional.conv2d(f16(x), self.w[p + "conv.0.weight"], self.w[p + "conv.0.bias"], stride=2))
        x = torch.relu(torch.nn.functional.conv2d(f16(x), self.w[p + "conv.2.weight"], self.w[p + "conv.2.bias"], stride=2))
        _, c, t, w2 = x.shape
        x = x[0].permute(1, 0, 2).reshape(t, c * w2)
        x = self.lin(x, p + "out.weight", p + "out.bias")
        valid = (((frames - 3) // 2) - 2) // 2 + 1
        offsets = torch.arange(t - 1, -t, -1, dtype=torch.float64)
        inv = torch.pow(torch.tensor(10000.0), -torch.arange(0, D_MODEL, 2, dtype=torch.float64) / D_MODEL)
        pos = torch.zeros(2 * t - 1, D_MODEL)
        pos[:, 0::2] = torch.sin(offsets[:, None] * inv)
        pos[:, 1::2] = torch.cos(offsets[:, None] * inv)
        mask = torch.zeros(t)
        mask[valid:] = -math.inf
        taps = [x]
        for i in range(ENC_LAYERS):
            x = self.block(x, pos, mask, f"encoder.layer_stack.{i}.")
            taps.append(x)
        return taps

    def ffn_half(self, x, p):
        h = self.ln(x, p + ".net.0")
        h = torch.nn.functional.silu(self.lin(h, p + ".net.1.weight", p + ".net.1.bias"))
        return x + 0.5 * self.lin(h, p + ".net.4.weight", p + ".net.4.bias")

    def block(self, x, pos, mask, p):
        t = x.shape[0]
        x = self.ffn_half(x, p + "ffn1")
        a = p + "mhsa."
        q = self.lin(self.ln(x, a + "layer_norm_q"), a + "w_qs.weight").view(t, HEADS, HEAD_DIM)
        k = self.lin(self.ln(x, a + "layer_norm_k"), a + "w_ks.weight").view(t, HEADS, HEAD_DIM)
        v = self.lin(self.ln(x, a + "layer_norm_v"), a + "w_vs.weight").view(t, HEADS, HEAD_DIM)
        r = self.lin(pos, a + "linear_pos.weight").view(2 * t - 1, HEADS, HEAD_DIM)
        q_u = (q + self.w[a + "pos_bias_u"]).transpose(0, 1)
        q_v = (q + self.w[a + "pos_bias_v"]).transpose(0, 1)
        ac = q_u @ k.permute(1, 2, 0)
        bd_raw = q_v @ r.permute(1, 2, 0)  # [H, T, 2T-1], column n is offset (T-1) - n
        i = torch.arange(t)[:, None]
        j = torch.arange(t)[None, :]
        bd = bd_raw[:, i, (t - 1) - i + j]
        scores = (ac + bd) / math.sqrt(HEAD_DIM) + mask
        ctx = torch.softmax(scores, dim=-1) @ v.transpose(0, 1)
        x = x + self.lin(ctx.transpose(0, 1).reshape(t, D_MODEL), a + "fc.weight")
        c = p + "conv."
        g = self.ln(x, c + "pre_layer_norm") @ self.w[c + "pointwise_conv1.weight"][:, :, 0].T
        g = g[:, : 2 * D_MODEL] * torch.sigmoid(g[:, 2 * D_MODEL:])
        g = torch.nn.functional.conv1d(g.T[None], self.w[c + "depthwise_conv.weight"], padding=(KERNEL - 1) // 2, groups=2 * D_MODEL)[0].T
        g = torch.nn.functional.silu(self.ln(g, c + "batch_norm"))
        x = x + g @ self.w[c + "pointwise_conv2.weight"][:, :, 0].T
        x = self.ffn_half(x, p + "ffn2")
        return self.ln(x, p + "layer_norm")

    def attend(self, q, k, v):
        n = q.shape[0]
        q = q.view(n, HEADS, HEAD_DIM).transpose(0, 1)
        k = k.view(-1, HEADS, HEAD_DIM).transpose(0, 1)
        v = v.view(-1, HEADS, HEAD_DIM).transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(HEAD_DIM)
        if n > 1:
            scores = scores + torch.triu(torch.full((n, n), -math.inf), 1)
        return (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, D_MODEL)

    def decoder(self, tokens, memory):
        """Logits at every position of `tokens` [len] over encoder rows `memory` [T, d]."""
        n = len(tokens)
        x = self.w["decoder.tgt_word_emb.weight"][tokens] * math.sqrt(D_MODEL) + self.w["decoder.positional_encoding.pe"][0, :n]
        for i in range(DEC_LAYERS):
            p = f"decoder.layer_stack.{i}."
            h = self.ln(x, p + "self_attn_norm")
            s = p + "self_attn."
            q = self.lin(h, s + "w_qs.weight", s + "w_qs.bias")
            k = f16(self.lin(h, s + "w_ks.weight"))
            v = f16(self.lin(h, s + "w_vs.weight", s + "w_vs.bias"))
            x = x + self.lin(self.attend(q, k, v), s + "fc.weight", s + "fc.bias")
            h = self.ln(x, p + "cross_attn_norm")
            s = p + "cross_attn."
            q = self.lin(h, s + "w_qs.weight", s + "w_qs.bias")
            k = self.lin(memory, s + "w_ks.weight")
            v = self.lin(memory, s + "w_vs.weight", s + "w_vs.bias")
            ctx = self.attend_unmasked(q, k, v)
            x = x + self.lin(ctx, s + "fc.weight", s + "fc.bias")
            h = self.ln(x, p + "mlp_norm")
            h = torch.nn.functional.gelu(self.lin(h, p + "mlp.w_1.weight", p + "mlp.w_1.bias"), approximate="tanh")
            x = x + self.lin(h, p + "mlp.w_2.weight", p + "mlp.w_2.bias")
        x = self.ln(x, "decoder.layer_norm_out")
        return x @ self.w["decoder.tgt_word_prj.weight"].T

    def attend_unmasked(self, q, k, v):
        n = q.shape[0]
        q = q.view(n, HEADS, HEAD_DIM).transpose(0, 1)
        k = k.view(-1, HEADS, HEAD_DIM).transpose(0, 1)
        v = v.view(-1, HEADS, HEAD_DIM).transpose(0, 1)
        return (torch.softmax(q @ k.transpose(1, 2) / math.sqrt(HEAD_DIM), -1) @ v).transpose(0, 1).reshape(n, D_MODEL)


WEIGHT_SHAPES = {}


def greedy(ref, memory):
    """Ids from <sos> within min(table - 1, frames), <eos> excluded and the repeat guard applied,
    and each step's logits."""
    tokens, steps, _ = greedy_steps.greedy(lambda generated: ref.decoder([SOS] + generated, memory)[-1], {EOS},
                                           min(DEC_PE - 1, memory.shape[0]))
    return tokens, [row for row, _ in steps]


def fbank(samples):
    """Kaldi's 80-bin Povey filterbank of 16 kHz f32 samples in the 16-bit range, [frames, 80]."""
    import torchaudio

    wave = torch.from_numpy(np.array(samples, dtype=np.float32))[None] * 32768.0
    return torchaudio.compliance.kaldi.fbank(wave, num_mel_bins=FEATS, frame_length=25, frame_shift=10, dither=0.0, window_type="povey",
                                             sample_frequency=16000).double()


def read_cmvn(path):
    """The mean and the inverse deviation a cmvn.txt gives, as the engine reads them."""
    with open(path) as f:
        rows = f.read().replace("[", " ").replace("]", " ").split("\n")
    sums = np.array([float(v) for v in rows[1].split()])
    squares = np.array([float(v) for v in rows[2].split()])
    count = sums[-1]
    mean = sums[:-1] / count
    var = np.maximum(squares[:-1] / count - mean * mean, 1e-20)
    return mean, 1.0 / np.sqrt(var)


def normalised(feats, cmvn):
    mean, inv_std = cmvn
    return (feats - torch.from_numpy(mean)) * torch.from_numpy(inv_std)


def clip_reference(folder, ref):
    t = np.arange(24000) / 16000.0
    # Broadband noise keeps every band well above the rounding noise of an f32 spectrum.
    noise = np.random.default_rng(5).standard_normal(t.size) * 0.02
    samples = (0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t) + 0.05 * np.sin(2 * np.pi * 2500 * t) + noise).astype(np.float32)
    write_float_wav(os.path.join(folder, "chirp.wav"), samples)
    write_float_wav(os.path.join(folder, "tiny.wav"), samples[:800])
    feats = normalised(fbank(samples), read_cmvn(os.path.join(folder, "cmvn.txt")))
    tokens, _ = greedy(ref, ref.encoder(feats)[-1])
    return tokens, feats


def write_cmvn(path, mean, std, count=1000):
    with open(path, "w") as f:
        f.write(" [\n  " + " ".join(f"{m * count:.6f}" for m in mean) + f" {count}\n")
        f.write("  " + " ".join(f"{(s * s + m * m) * count:.6f}" for m, s in zip(mean, std)) + " 0 ]\n")


def write_dict(path):
    with open(path, "w") as f:
        for i, token in enumerate(VOCAB):
            f.write(f"{token} {i}\n")


def overfit_model(seeded):
    """The seeded model with train_overfit.py's tensors, its CMVN (mean, deviation) and its clips by
    name."""
    trained, clips = read_trained(os.path.join(HERE, "overfit.safetensors"))
    weights = dict(seeded)
    weights.update({k: v for k, v in trained.items() if k in seeded})
    return weights, (trained["cmvn.mean"].astype(np.float64), trained["cmvn.std"].astype(np.float64)), clips


def overfit_folder(folder, seeded):
    """The seeded model with train_overfit.py's tensors, CMVN and clips."""
    os.makedirs(folder, exist_ok=True)
    weights, (mean, std), clips = overfit_model(seeded)
    write_safetensors(os.path.join(folder, "model.safetensors"), weights)
    write_dict(os.path.join(folder, "dict.txt"))
    write_cmvn(os.path.join(folder, "cmvn.txt"), mean, std)
    texts = {"hello.wav": "hello world", "morning.wav": "good morning"}
    for name in texts:
        write_float_wav(os.path.join(folder, name), clips[name[:-4]])
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump(texts, f)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(71)
    w = checkpoint(rng)
    WEIGHT_SHAPES.update({k: v.shape for k, v in w.items()})
    write_safetensors(os.path.join(folder, "model.safetensors"), w)
    write_dict(os.path.join(folder, "dict.txt"))
    overfit_folder(os.path.join(folder, "overfit"), w)
    mean = rng.standard_normal(FEATS) * 2.0
    std = np.exp(rng.standard_normal(FEATS) * 0.2) * 3.0
    count = 1000
    write_cmvn(os.path.join(folder, "cmvn.txt"), mean, std, count)

    ref = Reference(w)
    records = []
    clip_tokens, clip_feats = clip_reference(folder, ref)
    records.append(("clip.feat", clip_feats))
    text = "".join(" " if VOCAB[t] == "<space>" else VOCAB[t] for t in clip_tokens).strip()
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump({"chirp.wav": text}, f)
    memory = None
    for frames in FRAMES:
        feats = torch.from_numpy(rng.standard_normal((frames, FEATS)).astype(np.float32).astype(np.float64))
        records.append((f"feat.{frames}", feats))
        taps = ref.encoder(feats)
        for i, tap in enumerate(taps):
            records.append((f"enc.{frames}.{i}", tap))
        if frames == 100:
            memory = taps[-1]
    records.append(("forced.logits", ref.decoder(FORCED, memory)))
    quantized = Reference(w, "q8_0")
    taps = quantized.encoder(records[[name for name, _ in records].index("feat.100")][1])
    for i, tap in enumerate(taps):
        records.append((f"q8_0.enc.100.{i}", tap))
    records.append(("q8_0.forced.logits", quantized.decoder(FORCED, taps[-1])))
    tokens, steps = greedy(ref, memory)
    records.append(("greedy.tokens", torch.tensor(tokens, dtype=torch.float64)))
    records.append(("greedy.logits", torch.stack(steps)))
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records)


if __name__ == "__main__":
    main(sys.argv[1])
