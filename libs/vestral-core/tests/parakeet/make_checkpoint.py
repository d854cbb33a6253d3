#!/usr/bin/python3
"""Seeded FastConformer encoders (a CTC one with linear biases, a TDT one without) and their
reference outputs, computed with torch in double precision from the published architecture:
depthwise-striding subsampling by 8, Transformer-XL relative-position self-attention over
positions T'-1 … -(T'-1) with the left-pad relative shift, GLU/depthwise/eval-BatchNorm/SiLU
convolution module, half-step SiLU feed-forwards and post layer norm.

Weights the pack stores in f16 on the device (the subsampling depthwise kernels, and the layer
depthwise kernels once BatchNorm is folded in) are chosen so those values are exact in f16: the
stored depthwise kernel is an f16 value divided by its channel's BatchNorm scale.

Writes one file per variant beside this script (or into --out; --references-only writes nothing else) ("VNNG" records, as scripts/nn_goldens.py): every
pack tensor under its pack name with ggml dims (fastest first), the mel inputs "mel.{T}", the
states "state.{T}.{k}" (k = 0 after the scaled projection, then after each layer) and the head
output "out.{T}" (for CTC also "out16.{T}" and "out8.{T}", the head output of the weights an F16 pack
and a quantizing import store).

Also writes two checkpoint folders (config.json, tokenizer.json, model.safetensors under the
checkpoint names) for the kernel's end-to-end tests: overfit_ctc/, a CTC encoder trained with
torch.nn.CTCLoss on two espeak-ng clips (committed beside it), and random_tdt/, a seeded TDT
model with a clip and the transcript the reference front end, encoder and greedy decoder give.

Run with /usr/bin/python3 (espeak-ng on the path); the committed files are what this script writes.
"""
import argparse
import math
import os
import json
import struct
import subprocess
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from nn_goldens import write  # noqa: E402

H, LAYERS, HEADS, FFN, KERNEL, MELS, CHANNELS, VOCAB, JOINT = 32, 2, 4, 64, 9, 80, 16, 33, 32
HEAD_DIM = H // HEADS
FRAMES = [1, 8, 9, 100, 101]
EPS = 1e-5


class Pack:
    """Seeded f32 tensors under pack names (torch shapes; the file reverses them)."""

    def __init__(self, seed):
        self.gen = torch.Generator().manual_seed(seed)
        self.records = []
        self.values = {}

    def put(self, name, t):
        t = t.to(torch.float32)
        self.records.append((name, t))
        self.values[name] = t.to(torch.float64)
        return self.values[name]

    def rand(self, name, *shape, scale=1.0, offset=0.0):
        return self.put(name, torch.randn(*shape, generator=self.gen) * scale + offset)

    def half_exact(self, *shape, scale):
        return (torch.randn(*shape, generator=self.gen) * scale).to(torch.float16).to(torch.float32)

    def linear(self, name, n_out, n_in, bias):
        w = self.rand(name + ".weight", n_out, n_in, scale=1.0 / math.sqrt(n_in))
        b = self.rand(name + ".bias", n_out, scale=0.1) if bias else torch.zeros(n_out, dtype=torch.float64)
        return w, b

    def norm(self, name):
        return (self.rand(name + ".weight", H, scale=0.1, offset=1.0), self.rand(name + ".bias", H, scale=0.1))


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, EPS)


def make_encoder(pack, biases, head_name, head_width):
    p = {}
    for i in (0, 2, 5):
        if i == 0:
            w = pack.rand("enc.sub.layers.0.weight", CHANNELS, 1, 3, 3, scale=0.5)
        else:
            w = pack.put(f"enc.sub.layers.{i}.weight", pack.half_exact(CHANNELS, 1, 3, 3, scale=0.4))
        p[i] = (w, pack.rand(f"enc.sub.layers.{i}.bias", CHANNELS, scale=0.1))
        if i:
            j = i + 1
            p[j] = (pack.rand(f"enc.sub.layers.{j}.weight", CHANNELS, CHANNELS, 1, 1, scale=1.0 / math.sqrt(CHANNELS)),
                    pack.rand(f"enc.sub.layers.{j}.bias", CHANNELS, scale=0.1))
    flat = CHANNELS * ((MELS - 1) // 8 + 1)
    p["linear"] = pack.linear("enc.sub.linear", H, flat, True)
    layers = []
    for n in range(LAYERS):
        q = f"enc.blk.{n}."
        L = {}
        L["ff1.norm"] = pack.norm(q + "ff1.norm")
        L["ff1.up"] = pack.linear(q + "ff1.up", FFN, H, biases)
        L["ff1.down"] = pack.linear(q + "ff1.down", H, FFN, biases)
        L["attn.norm"] = pack.norm(q + "attn.norm")
        for x in ("q", "k", "v", "out"):
            L["attn." + x] = pack.linear(q + "attn." + x, H, H, biases)
        L["attn.pos"] = (pack.rand(q + "attn.pos.weight", H, H, scale=1.0 / math.sqrt(H)),)
        L["u"] = pack.rand(q + "attn.pos_bias_u", HEADS, HEAD_DIM, scale=0.2)
        L["v"] = pack.rand(q + "attn.pos_bias_v", HEADS, HEAD_DIM, scale=0.2)
        L["conv.norm"] = pack.norm(q + "conv.norm")
        L["conv.pw1"] = pack.linear(q + "conv.pw1", 2 * H, H, biases)
        # Folded kernel exact in f16; the pack stores it unfolded.
        folded = pack.half_exact(H, 1, KERNEL, scale=0.3)
        gamma = (torch.randn(H, generator=pack.gen) * 0.2 + 1.0).to(torch.float32)
        var = (torch.rand(H, generator=pack.gen) + 0.5).to(torch.float32)
        scale = gamma / torch.sqrt(var + torch.tensor(EPS, dtype=torch.float32))
        dw = pack.put(q + "conv.dw.weight", folded / scale[:, None, None])
        dw_b = pack.rand(q + "conv.dw.bias", H, scale=0.1) if biases else torch.zeros(H, dtype=torch.float64)
        L["conv.dw"] = (dw, dw_b)
        L["bn"] = (pack.put(q + "conv.bn.weight", gamma), pack.rand(q + "conv.bn.bias", H, scale=0.1),
                   pack.rand(q + "conv.bn.mean", H, scale=0.1), pack.put(q + "conv.bn.var", var))
        L["conv.pw2"] = pack.linear(q + "conv.pw2", H, H, biases)
        L["ff2.norm"] = pack.norm(q + "ff2.norm")
        L["ff2.up"] = pack.linear(q + "ff2.up", FFN, H, biases)
        L["ff2.down"] = pack.linear(q + "ff2.down", H, FFN, biases)
        L["out.norm"] = pack.norm(q + "out.norm")
        layers.append(L)
    head = pack.linear(head_name, head_width, H, True)
    return p, layers, head


def relative_positions(frames):
    inv = torch.tensor([10000.0 ** (-2.0 * i / H) for i in range(H // 2)], dtype=torch.float64)
    pos = torch.arange(frames - 1, -frames, -1, dtype=torch.float64)
    angles = pos[:, None] * inv[None, :]
    pe = torch.zeros(2 * frames - 1, H, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(angles)
    pe[:, 1::2] = torch.cos(angles)
    return pe


def rel_shift(x):
    # x [heads, T, 2T-1]: pad one zero column on the left, fold, drop the first row.
    h, t, p = x.shape
    x = torch.nn.functional.pad(x, (1, 0))
    x = x.view(h, p + 1, t)[:, 1:].reshape(h, t, p)
    return x[:, :, :t]


def attention(L, x, pe):
    t = x.shape[0]
    lin = lambda name, y: y @ L[name][0].T + L[name][1]
    q = lin("attn.q", x).view(t, HEADS, HEAD_DIM)
    k = lin("attn.k", x).view(t, HEADS, HEAD_DIM).transpose(0, 1)
    v = lin("attn.v", x).view(t, HEADS, HEAD_DIM).transpose(0, 1)
    p = (pe @ L["attn.pos"][0].T).view(-1, HEADS, HEAD_DIM).transpose(0, 1)
    q_u = (q + L["u"]).transpose(0, 1)
    q_v = (q + L["v"]).transpose(0, 1)
    ac = q_u @ k.transpose(1, 2)
    bd = rel_shift(q_v @ p.transpose(1, 2))
    scores = torch.softmax((ac + bd) / math.sqrt(HEAD_DIM), dim=-1)
    ctx = (scores @ v).transpose(0, 1).reshape(t, H)
    return lin("attn.out", ctx)


def conv_module(L, x):
    y = x @ L["conv.pw1"][0].T + L["conv.pw1"][1]
    y = torch.nn.functional.glu(y, dim=-1).T[None]  # [1, H, T]
    y = torch.nn.functional.conv1d(y, L["conv.dw"][0], L["conv.dw"][1], padding=(KERNEL - 1) // 2, groups=H)
    gamma, beta, mean, var = L["bn"]
    y = torch.nn.functional.batch_norm(y, mean, var, gamma, beta, training=False, eps=EPS)
    y = torch.nn.functional.silu(y)[0].T
    return y @ L["conv.pw2"][0].T + L["conv.pw2"][1]


def ffn(L, which, x):
    y = layer_norm(x, *L[which + ".norm"])
    y = torch.nn.functional.silu(y @ L[which + ".up"][0].T + L[which + ".up"][1])
    return y @ L[which + ".down"][0].T + L[which + ".down"][1]


def encode(sub, layers, head, mel, scale_input):
    x = mel[None, None]  # [1, 1, T, F]: time is the height
    x = torch.relu(torch.nn.functional.conv2d(x, sub[0][0], sub[0][1], stride=2, padding=1))
    x = torch.nn.functional.conv2d(x, sub[2][0], sub[2][1], stride=2, padding=1, groups=CHANNELS)
    x = torch.relu(torch.nn.functional.conv2d(x, sub[3][0], sub[3][1]))
    x = torch.nn.functional.conv2d(x, sub[5][0], sub[5][1], stride=2, padding=1, groups=CHANNELS)
    x = torch.relu(torch.nn.functional.conv2d(x, sub[6][0], sub[6][1]))
    _, c, t, f = x.shape
    x = x[0].transpose(0, 1).reshape(t, c * f)
    x = x @ sub["linear"][0].T + sub["linear"][1]
    if scale_input:
        x = x * math.sqrt(H)
    states = [x]
    pe = relative_positions(t)
    for L in layers:
        x = x + 0.5 * ffn(L, "ff1", x)
        x = x + attention(L, layer_norm(x, *L["attn.norm"]), pe)
        x = x + conv_module(L, layer_norm(x, *L["conv.norm"]))
        x = x + 0.5 * ffn(L, "ff2", x)
        x = layer_norm(x, *L["out.norm"])
        states.append(x)
    return states, x @ head[0].T + head[1]


MATRICES = ("ff1.up", "ff1.down", "attn.q", "attn.k", "attn.v", "attn.out", "attn.pos", "conv.pw1", "conv.pw2", "ff2.up", "ff2.down")


def half(t):
    return t.to(torch.float32).to(torch.float16).to(torch.float64)


def with_f16_matrices(sub, layers, head):
    """The weights as an F16 pack stores them: every matrix the graph multiplies rounded to f16."""
    sub = dict(sub)
    sub["linear"] = (half(sub["linear"][0]), sub["linear"][1])
    layers = [{k: ((half(v[0]),) + tuple(v[1:]) if k in MATRICES else v) for k, v in L.items()} for L in layers]
    return sub, layers, (half(head[0]), head[1])


def q8_0(t):
    """Q8_0 as stored: blocks of 32 along the input axis, codes round(x / d) with d = max|x| / 127,
    the scale kept in f16."""
    blocks = t.to(torch.float32).contiguous().reshape(-1, 32)
    d = blocks.abs().amax(dim=1, keepdim=True) / 127
    codes = torch.where(d > 0, blocks / torch.where(d > 0, d, torch.ones_like(d)), torch.zeros_like(blocks))
    codes = torch.sign(codes) * torch.floor(codes.abs() + 0.5)
    return (codes * d.to(torch.float16).to(torch.float32)).reshape(t.shape).to(torch.float64)


# The matrices a quantizing CTC import stores as Q8_0 (the pointwise kernels and the subsampling stay f32).
Q8_MATRICES = tuple(m for m in MATRICES if not m.startswith("conv."))


def with_q8_0_matrices(sub, layers, head):
    """The weights as a quantizing CTC import stores them: its Q8_0 matrices and the head."""
    layers = [{k: ((q8_0(v[0]),) + tuple(v[1:]) if k in Q8_MATRICES else v) for k, v in L.items()} for L in layers]
    return sub, layers, (q8_0(head[0]), head[1])


def variant(seed, biases, head_name, head_width, scale_input, path, f16_outputs=False):
    pack = Pack(seed)
    sub, layers, head = make_encoder(pack, biases, head_name, head_width)
    # Squeeze the 1x1 convolution kernels of the layers into matrices, as the pack stores them.
    records = [(n, t.reshape(t.shape[0], -1) if ".conv.pw" in n and t.dim() == 3 else t) for n, t in pack.records]
    gen = torch.Generator().manual_seed(seed + 1)
    for frames in FRAMES:
        mel = torch.randn(frames, MELS, generator=gen).to(torch.float32)
        records.append((f"mel.{frames}", mel))
        states, out = encode(sub, layers, head, mel.to(torch.float64), scale_input)
        for k, s in enumerate(states):
            records.append((f"state.{frames}.{k}", s))
        records.append((f"out.{frames}", out))
        if f16_outputs:
            _, out16 = encode(*with_f16_matrices(sub, layers, head), mel.to(torch.float64), scale_input)
            records.append((f"out16.{frames}", out16))
            _, out8 = encode(*with_q8_0_matrices(sub, layers, head), mel.to(torch.float64), scale_input)
            records.append((f"out8.{frames}", out8))
    write(path, records)


PRED, DURATIONS, MAX_SYMBOLS, TDT_FRAMES = 32, 5, 10, 12


def predictor_and_joint(pack):
    """Seeded predictor (embedding, two LSTM layers) and joint weights under pack names."""
    pack.rand("dec.embed.weight", VOCAB, PRED, scale=1.0)
    shapes = {"w_ih": (4 * PRED, PRED), "w_hh": (4 * PRED, PRED), "b_ih": (4 * PRED,), "b_hh": (4 * PRED,)}
    for l in range(2):
        for short, shape in shapes.items():
            pack.rand(f"dec.lstm.{l}.{short}", *shape, scale=0.3)
    pack.linear("joint.pred", JOINT, PRED, True)
    pack.linear("joint.out", VOCAB + DURATIONS, JOINT, True)


class TdtDecoder:
    """The predictor as torch.nn.LSTM (gates i, f, g, o), the joint, and greedy token-and-duration
    decoding written out: finite-only choices with the highest index winning ties, durations
    0..D-1, the symbol limit, softmax confidence."""

    def __init__(self, values):
        self.v = values
        self.lstm = torch.nn.LSTM(PRED, PRED, num_layers=2).double()
        with torch.no_grad():
            for l in range(2):
                for name, short in (("weight_ih", "w_ih"), ("weight_hh", "w_hh"), ("bias_ih", "b_ih"), ("bias_hh", "b_hh")):
                    getattr(self.lstm, f"{name}_l{l}").copy_(values[f"dec.lstm.{l}.{short}"])

    def step(self, token, state):
        out, state = self.lstm(self.v["dec.embed.weight"][token].view(1, 1, PRED), state)
        return out.view(PRED), state

    def zero(self):
        return (torch.zeros(2, 1, PRED, dtype=torch.float64), torch.zeros(2, 1, PRED, dtype=torch.float64))

    def greedy(self, enc):
        """[(start, end, token, confidence)] and the smallest top-two gap of any choice, relative
        to the largest logit of its joint output."""
        def choose(values):
            best = None
            for i, v in enumerate(values.tolist()):
                if math.isfinite(v) and (best is None or v >= values[best].item()):
                    best = i
            return best

        def gap(values, largest):
            top = torch.topk(values, 2).values
            return ((top[0] - top[1]) / largest).item()

        frames, blank, v = enc.shape[0], VOCAB - 1, self.v
        with torch.no_grad():
            out, state = self.step(blank, self.zero())
            projected = out @ v["joint.pred.weight"].T + v["joint.pred.bias"]
            tokens, t, margin = [], 0, math.inf
            while t < frames:
                symbols, advance = 0, 1
                while True:
                    logits = torch.relu(enc[t] + projected) @ v["joint.out.weight"].T + v["joint.out.bias"]
                    largest = logits.abs().max()
                    margin = min(margin, gap(logits[:VOCAB], largest), gap(logits[VOCAB:], largest))
                    token, duration = choose(logits[:VOCAB]), choose(logits[VOCAB:])
                    if token != blank:
                        conf = torch.softmax(logits[:VOCAB], dim=0)[token].item()
                        tokens.append([t, min(frames, t + duration), token, conf])
                        out, state = self.step(token, state)
                        projected = out @ v["joint.pred.weight"].T + v["joint.pred.bias"]
                    if duration != 0:
                        advance = duration
                        break
                    symbols += 1
                    if symbols >= MAX_SYMBOLS:
                        break
                t += advance
        return tokens, margin


def tdt_decoder(path):
    """The predictor's outputs for a token sequence and the greedy decoding of seeded encoder
    features, beside the weights."""
    gen = torch.Generator().manual_seed(642)
    pack = Pack(643)
    predictor_and_joint(pack)
    records = list(pack.records)
    decoder = TdtDecoder(pack.values)
    sequence = [VOCAB - 1, 3, 17, 0, 31, 3]
    state, outs = decoder.zero(), []
    with torch.no_grad():
        for token in sequence:
            out, state = decoder.step(token, state)
            outs.append(out)
    records.append(("lstm.tokens", torch.tensor(sequence, dtype=torch.float32)))
    records.append(("lstm.outputs", torch.stack(outs)))
    enc = (torch.randn(TDT_FRAMES, JOINT, generator=gen) * 2.0).to(torch.float32)
    records.append(("tdt.encoder", enc))
    tokens, _ = decoder.greedy(enc.to(torch.float64))
    records.append(("tdt.tokens", torch.tensor(tokens, dtype=torch.float64).reshape(-1, 4)))
    write(path, records)


def slaney_mel(n_mels, n_fft=512, rate=16000.0):
    """Slaney-scale triangles over the FFT bins, each scaled to unit area ([n_mels, bins])."""
    def to_mel(f):
        return torch.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + torch.log(f / 1000.0) * 27.0 / math.log(6.4))

    def to_hz(m):
        return torch.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * torch.exp((m - 15.0) * math.log(6.4) / 27.0))

    edges = to_hz(torch.linspace(0.0, to_mel(torch.tensor(rate / 2, dtype=torch.float64)).item(), n_mels + 2, dtype=torch.float64))
    bins = torch.linspace(0.0, rate / 2, n_fft // 2 + 1, dtype=torch.float64)
    lower = (bins[None, :] - edges[:-2, None]) / (edges[1:-1] - edges[:-2])[:, None]
    upper = (edges[2:, None] - bins[None, :]) / (edges[2:] - edges[1:-1])[:, None]
    return torch.clamp(torch.minimum(lower, upper), min=0.0) * (2.0 / (edges[2:] - edges[:-2]))[:, None]


def logmel(samples, n_mels=MELS):
    """The front end the packs declare: pre-emphasis 0.97, 400-sample periodic Hann in a 512-point
    frame, hop 160, reflected ends, power, Slaney mels, ln(x + 2^-24), per-mel normalisation with
    the population deviation. samples: f64 [n]; returns [frames, n_mels]."""
    y = torch.cat([samples[:1], samples[1:] - 0.97 * samples[:-1]])
    window = torch.zeros(512, dtype=torch.float64)
    window[56:456] = torch.hann_window(400, periodic=True, dtype=torch.float64)
    frames = torch.stft(y, 512, 160, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = frames.real ** 2 + frames.imag ** 2  # [bins, frames]
    x = torch.log(slaney_mel(n_mels) @ power + 2.0 ** -24).T
    mean = x.mean(0, keepdim=True)
    std = torch.sqrt(((x - mean) ** 2).mean(0, keepdim=True)) + 1e-5
    return (x - mean) / std


# Pack layer suffix -> checkpoint layer suffix, as the published checkpoints name them.
LAYER_NAMES = {
    "ff1.norm": "norm_feed_forward1", "ff1.up": "feed_forward1.linear1", "ff1.down": "feed_forward1.linear2",
    "attn.norm": "norm_self_att", "attn.q": "self_attn.q_proj", "attn.k": "self_attn.k_proj", "attn.v": "self_attn.v_proj",
    "attn.out": "self_attn.o_proj", "attn.pos": "self_attn.relative_k_proj", "attn.pos_bias_u": "self_attn.bias_u",
    "attn.pos_bias_v": "self_attn.bias_v", "conv.norm": "norm_conv", "conv.pw1": "conv.pointwise_conv1",
    "conv.dw": "conv.depthwise_conv", "conv.pw2": "conv.pointwise_conv2", "ff2.norm": "norm_feed_forward2",
    "ff2.up": "feed_forward2.linear1", "ff2.down": "feed_forward2.linear2", "out.norm": "norm_out",
}
BN_NAMES = {"weight": "weight", "bias": "bias", "mean": "running_mean", "var": "running_var"}
OTHER_NAMES = {"ctc.head": "ctc_head", "enc.proj": "encoder_projector", "joint.pred": "decoder.decoder_projector",
               "joint.out": "joint.head", "dec.embed": "decoder.embedding"}
LSTM_NAMES = {"w_ih": "weight_ih", "w_hh": "weight_hh", "b_ih": "bias_ih", "b_hh": "bias_hh"}


def checkpoint_name(name):
    if name.startswith("enc.sub."):
        return "encoder.subsampling." + name[len("enc.sub."):]
    if name.startswith("dec.lstm."):
        _, _, layer, kind = name.split(".")
        return f"decoder.lstm.{LSTM_NAMES[kind]}_l{layer}"
    if name.startswith("enc.blk."):
        layer, rest = name[len("enc.blk."):].split(".", 1)
        if rest.startswith("conv.bn."):
            return f"encoder.layers.{layer}.conv.norm.{BN_NAMES[rest[len('conv.bn.'):]]}"
        stem, _, kind = rest.rpartition(".")
        if rest in LAYER_NAMES:
            stem, kind = rest, ""
        return f"encoder.layers.{layer}.{LAYER_NAMES[stem]}" + ("." + kind if kind else "")
    stem, kind = name.rsplit(".", 1)
    return f"{OTHER_NAMES[stem]}.{kind}"


def write_folder(path, pack, config, tokens):
    """A checkpoint folder: config.json, a Unigram tokenizer.json and f32 model.safetensors under
    checkpoint names (the layers' pointwise kernels as [out, in, 1], as the checkpoints keep them)."""
    os.makedirs(path, exist_ok=True)
    header, blobs, offset = {}, [], 0
    for name, t in pack.records:
        t = pack.values[name].detach().to(torch.float32)
        if ".conv.pw" in name and name.endswith(".weight"):
            t = t.reshape(*t.shape, 1)
        data = t.contiguous().numpy().astype("<f4").tobytes()
        header[checkpoint_name(name)] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(os.path.join(path, "model.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(path, "tokenizer.json"), "w") as f:
        json.dump({"model": {"type": "Unigram", "vocab": {t: i for i, t in enumerate(tokens)}}}, f, indent=1, ensure_ascii=False)


def encoder_config(scale_input=None):
    c = {"hidden_size": H, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": FFN,
         "conv_kernel_size": KERNEL, "num_mel_bins": MELS, "subsampling_factor": 8, "subsampling_conv_channels": CHANNELS}
    if scale_input is not None:
        c["scale_input"] = scale_input
    return c


def spoken(text):
    """espeak-ng's voice of `text`, resampled from 22050 Hz to 16 kHz with a windowed sinc, as PCM16."""
    raw = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "130", "--stdout", text], check=True, capture_output=True).stdout
    at = raw.index(b"data") + 8
    x = torch.tensor(list(struct.unpack("<%dh" % ((len(raw) - at) // 2), raw[at:at + (len(raw) - at) // 2 * 2])), dtype=torch.float64)
    n = int(len(x) * 16000 / 22050)
    taps = torch.arange(-24, 25, dtype=torch.float64)
    centre = torch.floor(torch.arange(n, dtype=torch.float64) * 22050 / 16000)
    frac = torch.arange(n, dtype=torch.float64) * 22050 / 16000 - centre
    idx = (centre[:, None] + taps[None, :]).long()
    d = taps[None, :] - frac[:, None]
    cutoff = 7600.0 / 22050  # cycles per input sample
    h = 2 * cutoff * torch.sinc(2 * cutoff * d) * (0.5 + 0.5 * torch.cos(math.pi * d / 25))
    y = (x[idx.clamp(0, len(x) - 1)] * h * ((idx >= 0) & (idx < len(x)))).sum(1)
    return torch.clamp(torch.round(y), -32768, 32767).to(torch.int16)


def write_wav(path, pcm):
    data = pcm.numpy().astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


OVERFIT_TOKENS = ["\u2581hel", "lo", "\u2581wor", "ld", "\u2581go", "od", "\u2581mor", "ning", "<blk>"]
OVERFIT_CLIPS = {"hello_world.wav": ("hello world", [0, 1, 2, 3]), "good_morning.wav": ("good morning", [4, 5, 6, 7])}


def overfit_ctc(path):
    """A CTC encoder trained with torch.nn.CTCLoss on two espeak-ng clips until greedy decoding of
    each gives its text with a wide margin, written as a checkpoint folder beside the clips."""
    torch.manual_seed(650)
    pack = Pack(650)
    sub, layers, head = make_encoder(pack, True, "ctc.head", len(OVERFIT_TOKENS))
    trained = [t for n, t in pack.values.items() if not (n.endswith(".bn.mean") or n.endswith(".bn.var"))]
    for t in trained:
        t.requires_grad_(True)
    os.makedirs(path, exist_ok=True)
    clips = []
    for file, (text, ids) in OVERFIT_CLIPS.items():
        pcm = spoken(text)
        write_wav(os.path.join(path, file), pcm)
        clips.append((pcm.to(torch.float64) / 32768.0, torch.tensor(ids)))
    ctc = torch.nn.CTCLoss(blank=len(OVERFIT_TOKENS) - 1)
    opt = torch.optim.Adam(trained, lr=3e-3)
    for step in range(400):
        opt.zero_grad()
        loss = 0.0
        for samples, ids in clips:
            gain = 0.5 + torch.rand(1, dtype=torch.float64).item()
            noisy = samples * gain + 1e-3 * torch.randn(samples.shape, dtype=torch.float64)
            _, out = encode(sub, layers, head, logmel(noisy), True)
            logp = torch.log_softmax(out, -1)[:, None, :]
            loss = loss + ctc(logp, ids[None], torch.tensor([out.shape[0]]), torch.tensor([len(ids)]))
        loss.backward()
        opt.step()
    with torch.no_grad():
        for samples, ids in clips:
            _, out = encode(sub, layers, head, logmel(samples), True)
            best = out.argmax(-1).tolist()
            decoded = [b for i, b in enumerate(best) if b != len(OVERFIT_TOKENS) - 1 and (i == 0 or best[i - 1] != b)]
            top2 = torch.topk(torch.log_softmax(out, -1), 2, -1).values
            print(f"overfit: loss {loss.item():.4f} tokens {decoded} smallest margin {(top2[:, 0] - top2[:, 1]).min().item():.2f}")
            assert decoded == ids.tolist()
    for t in trained:
        t.requires_grad_(False)
    config = {"model_type": "parakeet_ctc", "encoder_config": encoder_config(), "vocab_size": len(OVERFIT_TOKENS),
              "pad_token_id": len(OVERFIT_TOKENS) - 1}
    write_folder(path, pack, config, OVERFIT_TOKENS)


# The TDT tensors a default (unquantized) import stores in f16; the rest stay f32.
TDT_F16 = tuple(f".{m}.weight" for m in ("ff1.up", "ff1.down", "attn.q", "attn.k", "attn.v", "attn.out", "attn.pos", "ff2.up", "ff2.down")) + \
    ("enc.proj.weight", "joint.pred.weight", "joint.out.weight", "dec.embed.weight", ".w_ih", ".w_hh")


def random_tdt(path, clip):
    """A seeded TDT checkpoint folder whose f16-stored weights are exact in f16, a dithered copy of
    `clip` and the reference transcript of it (text, words with times in seconds). The first seed
    whose every token and duration choice wins by 1 % of its largest logit (five times the f16
    tolerance), and whose text has two words or more of three tokens or more, is kept."""
    samples = torch.tensor(list(struct.unpack("<%dh" % (os.path.getsize(clip) // 2 - 22), open(clip, "rb").read()[44:])), dtype=torch.float64)
    for seed in range(660, 760):
        pack = Pack(seed)
        sub, layers, head = make_encoder(pack, False, "enc.proj", JOINT)
        predictor_and_joint(pack)
        for name, t in pack.values.items():
            if name.endswith(TDT_F16):
                t.copy_(half(t))
        gen = torch.Generator().manual_seed(seed)
        pcm = torch.clamp(torch.round(samples + 40.0 * torch.randn(samples.shape, generator=gen, dtype=torch.float64)), -32768, 32767)
        with torch.no_grad():
            _, enc = encode(sub, layers, head, logmel(pcm / 32768.0), False)
        tokens, margin = TdtDecoder(pack.values).greedy(enc)
        pieces = fixture_tokens()
        text = "".join(pieces[t[2]] for t in tokens).replace("\u2581", " ").strip()
        if margin > 0.01 and len(text.split()) >= 2 and len({t[2] for t in tokens}) >= 3 and len(tokens) <= 2 * enc.shape[0]:
            break
    else:
        raise RuntimeError("no seed gives a clear TDT transcript")
    seconds, frames = len(pcm) / 16000.0, enc.shape[0]
    words = []
    for start, end, token, _ in tokens:
        piece = pieces[token]
        if piece.startswith("\u2581") or not words:
            words.append({"word": piece.lstrip("\u2581"), "start": start * seconds / frames, "end": end * seconds / frames})
        else:
            words[-1]["word"] += piece
            words[-1]["end"] = max(words[-1]["end"], end * seconds / frames)
    print(f"random tdt: seed {seed} margin {margin:.3f} text {text!r}")
    config = {"encoder_config": encoder_config(False), "vocab_size": VOCAB, "blank_token_id": VOCAB - 1, "decoder_hidden_size": PRED,
              "num_decoder_layers": 2, "durations": list(range(DURATIONS)), "max_symbols_per_step": MAX_SYMBOLS}
    write_folder(path, pack, config, pieces)
    write_wav(os.path.join(path, "clip.wav"), pcm.to(torch.int16))
    with open(os.path.join(path, "transcript.json"), "w") as f:
        json.dump({"text": text, "words": words}, f, indent=1)


def fixture_tokens():
    """Sixteen word-initial pieces, sixteen inner ones, then the blank."""
    letters = [chr(ord("a") + i) for i in range(16)]
    return ["\u2581" + c for c in letters] + letters + ["<blk>"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    # The folders' training takes most of the run; the check of the committed references skips it.
    parser.add_argument("--references-only", action="store_true")
    args = parser.parse_args()
    here = args.out
    os.makedirs(here, exist_ok=True)
    variant(640, True, "ctc.head", VOCAB, True, os.path.join(here, "encoder_ctc.bin"), f16_outputs=True)
    variant(641, False, "enc.proj", JOINT, False, os.path.join(here, "encoder_tdt.bin"))
    tdt_decoder(os.path.join(here, "tdt_decoder.bin"))
    if args.references_only:
        return
    overfit_ctc(os.path.join(here, "overfit_ctc"))
    random_tdt(os.path.join(here, "random_tdt"), os.path.join(here, "overfit_ctc", "hello_world.wav"))


if __name__ == "__main__":
    main()
