#!/usr/bin/python3
"""A seeded tiny Cohere Transcribe checkpoint folder, as the checkpoint importer reads it, with a
test clip and the text the torch reference decodes from it.

The model is make_encoder.py's conformer encoder (2 layers, d 32, 4 heads, kernel 9, 16 mels,
256 subsampling channels) and make_text_decoder.py's transformer decoder (2 layers, d 48, 4 heads,
inner 96, 128 positions, 64 tokens), their weights drawn from the same counter-based generator and
rounded to f16; the front end is pre-emphasis, a centred zero-padded 512-point STFT of a 400-sample
Hann window every 160 samples without its last frame, a triangular mel filterbank, ln(x + 2^-24)
and per-band normalisation with the unbiased deviation.

  make_checkpoint.py [--out DIR]

Writes DIR/checkpoint/ (config.json, generation_config.json, tokenizer.json, model.safetensors),
DIR/clip.wav (1 s, 16 kHz PCM16) and DIR/clip.json (the reference's tokens and text), and
DIR/overfit/, the same model trained on two espeak-ng clips (committed in it) until it says them,
and DIR/overfit_diarize/, the same model trained under the diarize prompt on dialogue.wav (committed
in it: two voices of the speaker fixtures, ../speaker/make_fixtures.py, one sentence each) until it
labels both speakers' turns and times the change between them.
Run with /usr/bin/python3 (espeak-ng on the path); the committed files are what this script writes."""
import argparse
import json
import math
import os
import struct
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_encoder as enc  # noqa: E402
import make_text_decoder as dec  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402
from make_decoder import splitmix  # noqa: E402  (../qwen_decoder, put on the path by make_encoder)

RATE, N_FFT, WIN, HOP = 16000, 512, 400, 160
SPECIALS = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>", "<|nopnc|>", "<|startofcontext|>",
            "<|en|>", "<|emo:undefined|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|itn|>", "<|timestamp|>", "<|diarize|>"]
PIECES = SPECIALS + ["\u2581w%d" % i for i in range(len(SPECIALS), dec.VOCAB)]
EOT = PIECES.index("<|endoftext|>")
START = PIECES.index("<|startofcontext|>")
PROMPT = [PIECES.index(p) for p in ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
                                    "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]]

ENCODER_SUFFIXES = {
    "ff1.norm": "norm_feed_forward1", "ff1.up": "feed_forward1.linear1", "ff1.down": "feed_forward1.linear2", "attn.norm": "norm_self_att",
    "attn.q": "self_attn.linear_q", "attn.k": "self_attn.linear_k", "attn.v": "self_attn.linear_v", "attn.out": "self_attn.linear_out",
    "attn.pos": "self_attn.linear_pos", "conv.norm": "norm_conv", "conv.pw1": "conv.pointwise_conv1", "conv.dw": "conv.depthwise_conv",
    "conv.pw2": "conv.pointwise_conv2", "ff2.norm": "norm_feed_forward2", "ff2.up": "feed_forward2.linear1", "ff2.down": "feed_forward2.linear2",
    "out_norm": "norm_out",
}
ENCODER_WHOLE = {"attn.pos_bias_u": "self_attn.pos_bias_u", "attn.pos_bias_v": "self_attn.pos_bias_v", "conv.bn.weight": "conv.batch_norm.weight",
                 "conv.bn.bias": "conv.batch_norm.bias", "conv.bn.mean": "conv.batch_norm.running_mean", "conv.bn.var": "conv.batch_norm.running_var"}
DECODER_SUFFIXES = {
    "attn_ln": "layer_norm_1", "attn_q": "first_sub_layer.query_net", "attn_k": "first_sub_layer.key_net", "attn_v": "first_sub_layer.value_net",
    "attn_o": "first_sub_layer.out_projection", "cross_ln": "layer_norm_2", "cross_q": "second_sub_layer.query_net",
    "cross_k": "second_sub_layer.key_net", "cross_v": "second_sub_layer.value_net", "cross_o": "second_sub_layer.out_projection",
    "ffn_ln": "layer_norm_3", "ffn_up": "third_sub_layer.dense_in", "ffn_down": "third_sub_layer.dense_out",
}
FIXED = {"enc.pre.out": "encoder.pre_encode.out", "enc.proj": "encoder_decoder_proj", "dec.emb_ln": "transf_decoder._embedding.layer_norm",
         "dec.out_ln": "transf_decoder._decoder.final_layer_norm", "dec.head": "log_softmax.mlp.layer0"}


class Weights(dec.Weights):
    """The decoder script's weights; encoder tensors come back in f32 as the encoder script uses them."""

    def put(self, name, dims, scale, offset=0.0, torch_shape=None):
        t = super().put(name, dims, scale, offset, torch_shape)
        return t if name.startswith("dec.") else t.float()

    def linear(self, name, n_in, n_out):
        w = self.put(name + ".weight", [n_in, n_out], 1.0 / math.sqrt(n_in)).double()
        b = self.put(name + ".bias", [n_out], 0.1).double()
        return lambda x: x @ w.T + b

    def norm(self, name, n=dec.D):
        w = self.put(name + ".weight", [n], 0.1, 1.0).double()
        b = self.put(name + ".bias", [n], 0.1).double()
        return lambda x: torch.nn.functional.layer_norm(x, (n,), w, b, dec.EPS)


def checkpoint_name(pack):
    if pack.startswith("enc.pre.conv."):
        return "encoder.pre_encode.conv." + pack[len("enc.pre.conv."):]
    if pack == "dec.emb.weight":
        return "transf_decoder._embedding.token_embedding.weight"
    if pack == "dec.pos.weight":
        return "transf_decoder._embedding.position_embedding.pos_enc"
    stem, leaf = pack.rsplit(".", 1)
    if stem in FIXED:
        return FIXED[stem] + "." + leaf
    block, n, rest = pack.split(".", 2)[0], pack.split(".")[2], pack.split(".", 3)[3]
    if block == "enc":
        if rest in ENCODER_WHOLE:
            return "encoder.layers.%s.%s" % (n, ENCODER_WHOLE[rest])
        stem, leaf = rest.rsplit(".", 1)
        return "encoder.layers.%s.%s.%s" % (n, ENCODER_SUFFIXES[stem], leaf)
    stem, leaf = rest.rsplit(".", 1)
    return "transf_decoder._decoder.layers.%s.%s.%s" % (n, DECODER_SUFFIXES[stem], leaf)


def mel_filterbank():
    """Triangular filters over n_fft/2 + 1 bins, evenly spaced on the mel scale."""
    bins = N_FFT // 2 + 1
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(RATE / 2), enc.MELS + 2))
    freqs = np.linspace(0, RATE / 2, bins)
    fb = np.zeros((enc.MELS, bins))
    for m in range(enc.MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return torch.from_numpy(fb.astype(np.float32))


def logmel(samples, window, fb):
    x = samples.double()
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    pad = (N_FFT - WIN) // 2
    frame_window = torch.nn.functional.pad(window.double(), (pad, N_FFT - WIN - pad))
    stft = torch.stft(y, N_FFT, HOP, window=frame_window, center=True, pad_mode="constant", return_complex=True)
    power = stft.abs() ** 2  # [bins, frames]
    power = power[:, :-1]
    v = torch.log(fb.double() @ power + 2.0 ** -24).T  # [frames, mels]
    mean = v.mean(dim=0)
    std = v.std(dim=0, unbiased=True) + float(np.float32(1e-5))
    return (v - mean) / std


WINDOW = torch.hann_window(WIN, periodic=False, dtype=torch.float32)
FILTERS = mel_filterbank()


class Trained(Weights):
    """The same model over given tensors, trainable leaves or their f16 rounding, by pack name."""

    def __init__(self, params):
        super().__init__()
        self.params = params

    def put(self, name, dims, scale, offset=0.0, torch_shape=None):
        self.values[name] = self.params[name]
        return self.params[name]


def model(w):
    """(encoder, decoder) over w's tensors; the encoder maps log-mel [T, 16] to rows [S, 48]."""
    front = enc.subsampling(w)
    blocks = [enc.block(w, n) for n in range(enc.LAYERS)]
    proj = w.linear("enc.proj", enc.D, enc.DEC)
    decoder = dec.Decoder(w)

    def encode(mel):
        x = front(mel)
        for b in blocks:
            x = b(x)
        return proj(x)

    return encode, decoder


def write_folder(folder, w, pieces):
    os.makedirs(folder, exist_ok=True)
    tensors = [("preprocessor.featurizer.window", WINDOW), ("preprocessor.featurizer.fb", FILTERS.reshape(1, enc.MELS, N_FFT // 2 + 1))]
    for name, t in w.values.items():
        if name in ("enc.pre.conv.3.weight", "enc.pre.conv.6.weight"):
            t = t.reshape(enc.CHANNELS, enc.CHANNELS, 1, 1)
        tensors.append((checkpoint_name(name), t))
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors, separators=(",", ":"))
    config = {
        "vocab_size": dec.VOCAB,
        "encoder": {"n_layers": enc.LAYERS, "d_model": enc.D, "n_heads": enc.HEADS, "ff_expansion_factor": enc.FFN // enc.D,
                    "conv_kernel_size": enc.KERNEL},
        "preprocessor": {"sample_rate": RATE, "features": enc.MELS, "n_fft": N_FFT, "window_size": 0.025, "window_stride": 0.01},
        "transf_decoder": {"config_dict": {"num_layers": dec.LAYERS, "hidden_size": dec.D, "num_attention_heads": dec.HEADS,
                                           "max_sequence_length": dec.CTX, "inner_size": dec.FFN}},
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"decoder_start_token_id": START}, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"model": {"type": "Unigram", "vocab": {p: i for i, p in enumerate(pieces)}}}, f, ensure_ascii=False)


def write_wav(path, pcm):
    data = pcm.astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def budget(frames):
    return min(max(4 * frames, 64), 512, dec.CTX - len(PROMPT))


def transcribe(encode, decoder, pcm, pieces):
    rows = encode(logmel(torch.from_numpy(pcm.astype(np.float32) / 32768.0), WINDOW, FILTERS))
    tokens, margins = dec.greedy(decoder, rows, PROMPT, EOT, budget(rows.shape[0]))
    words = [pieces[i] for i in tokens if not (pieces[i].startswith("<") and pieces[i].endswith(">"))]
    return tokens, "".join(words).replace("\u2581", " ").strip(), min(margins)


OVERFIT_PIECES = SPECIALS + ["\u2581hello", "\u2581world", "\u2581good", "\u2581morning"] + PIECES[len(SPECIALS) + 4:]
OVERFIT_CLIPS = {"hello_world.wav": "hello world", "good_morning.wav": "good morning"}


def spoken(text, seed):
    """espeak-ng's voice of `text`, resampled from 22050 Hz to 16 kHz by linear interpolation and
    dithered (its silences are digital zeros, whose log-mel no recording has), as PCM16."""
    raw = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "130", "--stdout", text], check=True, capture_output=True).stdout
    at = raw.index(b"data") + 8
    x = np.frombuffer(raw[at:at + (len(raw) - at) // 2 * 2], dtype="<i2").astype(np.float64)
    t = np.arange(int(len(x) * RATE / 22050)) * 22050 / RATE
    y = np.interp(t, np.arange(len(x)), x) + 30.0 * splitmix(seed, len(t))
    return np.clip(np.round(y), -32768, 32767).astype("<i2")


def seeded_trainable():
    """The seeded weights as float64 leaves, and those training moves (all but the batch norms' statistics)."""
    seeded = Weights()
    model(seeded)
    params = {n: t.detach().double().clone() for n, t in seeded.values.items()}
    trained = [t for n, t in params.items() if not n.endswith((".bn.mean", ".bn.var"))]
    for t in trained:
        t.requires_grad_(True)
    return params, trained


def overfit(folder):
    """The seeded model trained with Adam on two espeak-ng clips, teacher-forced over the prompt,
    each clip's words and end-of-text, until greedy decoding of each gives its text; written with
    its weights rounded to f16 beside the clips."""
    torch.manual_seed(651)
    params, trained = seeded_trainable()
    os.makedirs(folder, exist_ok=True)
    clips = []
    for seed, (file, text) in enumerate(OVERFIT_CLIPS.items(), 7100):
        pcm = spoken(text, seed)
        write_wav(os.path.join(folder, file), pcm)
        target = [OVERFIT_PIECES.index("\u2581" + word) for word in text.split()] + [EOT]
        clips.append((torch.from_numpy(pcm.astype(np.float64) / 32768.0), target, text, pcm))
    opt = torch.optim.Adam(trained, lr=2e-3)
    for step in range(300):
        opt.zero_grad()
        encode, decoder = model(Trained(params))
        loss = 0.0
        for samples, target, _, _ in clips:
            noisy = samples * (0.5 + torch.rand(1, dtype=torch.float64).item()) + 1e-3 * torch.randn(samples.shape, dtype=torch.float64)
            rows = encode(logmel(noisy, WINDOW, FILTERS))
            for k, token in enumerate(target):
                logits = decoder.forward(PROMPT + target[:k], rows)
                loss = loss + torch.nn.functional.cross_entropy(logits[None], torch.tensor([token]))
        loss.backward()
        opt.step()
    rounded = Trained({n: t.detach().half().double() for n, t in params.items()})
    with torch.no_grad():
        encode, decoder = model(rounded)
        for _, target, text, pcm in clips:
            tokens, got, margin = transcribe(encode, decoder, pcm, OVERFIT_PIECES)
            print(f"overfit: loss {loss.item():.4f} {text!r} -> {got!r} smallest margin {margin:.2f}")
            assert tokens == target[:-1], (tokens, target)
    write_folder(folder, rounded, OVERFIT_PIECES)


DIALOGUE = [("a", "the quick brown fox jumps over the lazy dog"), ("b", "not yet i still have to check the numbers")]
DIARIZE_WORDS = list(dict.fromkeys(word for _, text in DIALOGUE for word in text.split()))
DIARIZE_PROMPT = PROMPT[:-1] + [PIECES.index("<|diarize|>")]


def dialogue():
    """The two voices' turns, 0.3 s apart from the ends and 0.6 s from each other, dithered, as PCM16."""
    sys.path.insert(0, os.path.join(HERE, "..", "speaker"))
    import make_fixtures as mf
    gap = np.zeros(int(0.3 * RATE))
    turns = [mf.speak(voice, text) for voice, text in DIALOGUE]
    x = np.concatenate([gap, turns[0], gap, gap, turns[1], gap]) * 32767
    x = x + 30.0 * splitmix(7200, len(x))
    return np.clip(np.round(x), -32768, 32767).astype("<i2"), 0.6 + len(turns[0]) / RATE


def overfit_diarize(folder):
    """The seeded model trained as `overfit` is, under the diarize prompt, on the dialogue's speaker
    pieces, words and the time piece of the change between its turns."""
    torch.manual_seed(652)
    params, trained = seeded_trainable()
    os.makedirs(folder, exist_ok=True)
    pcm, change = dialogue()
    time_piece = f"<|t:{change:.1f}|>"
    pieces = SPECIALS + ["\u2581" + w for w in DIARIZE_WORDS] + ["<|spltoken1|>", "<|spltoken2|>", time_piece]
    pieces += PIECES[len(pieces):]
    write_wav(os.path.join(folder, "dialogue.wav"), pcm)
    words = [[pieces.index("\u2581" + w) for w in text.split()] for _, text in DIALOGUE]
    target = [pieces.index("<|spltoken1|>")] + words[0] + [pieces.index(time_piece), pieces.index("<|spltoken2|>")]
    target += words[1] + [EOT]
    samples = torch.from_numpy(pcm.astype(np.float64) / 32768.0)
    opt = torch.optim.Adam(trained, lr=2e-3)
    for step in range(int(os.environ.get("STEPS", "300"))):
        opt.zero_grad()
        encode, decoder = model(Trained(params))
        noisy = samples * (0.5 + torch.rand(1, dtype=torch.float64).item()) + 1e-3 * torch.randn(samples.shape, dtype=torch.float64)
        rows = encode(logmel(noisy, WINDOW, FILTERS))
        loss = sum(torch.nn.functional.cross_entropy(decoder.forward(DIARIZE_PROMPT + target[:k], rows)[None], torch.tensor([token]))
                   for k, token in enumerate(target))
        loss.backward()
        opt.step()
        if step % 50 == 0:
            print(step, float(loss), flush=True)
    rounded = Trained({n: t.detach().half().double() for n, t in params.items()})
    with torch.no_grad():
        encode, decoder = model(rounded)
        rows = encode(logmel(torch.from_numpy(pcm.astype(np.float32) / 32768.0), WINDOW, FILTERS))
        tokens, margins = dec.greedy(decoder, rows, DIARIZE_PROMPT, EOT, budget(rows.shape[0]))
        print(f"overfit_diarize: loss {loss.item():.4f} -> {[pieces[t] for t in tokens]} smallest margin {min(margins):.2f}")
        assert tokens == target[:-1], (tokens, target)
    write_folder(folder, rounded, pieces)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=HERE)
    out_dir = parser.parse_args().out

    w = Weights()
    encode, decoder = model(w)
    write_folder(os.path.join(out_dir, "checkpoint"), w, PIECES)

    # One second of two tones and noise, as PCM16.
    t = np.arange(RATE) / RATE
    wave = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 1250 * t) + 0.05 * splitmix(7003, RATE)
    pcm = np.clip(np.round(wave * 32767), -32768, 32767).astype("<i2")
    write_wav(os.path.join(out_dir, "clip.wav"), pcm)
    tokens, text, margin = transcribe(encode, decoder, pcm, PIECES)
    with open(os.path.join(out_dir, "clip.json"), "w") as f:
        json.dump({"tokens": tokens, "text": text, "min_margin": margin}, f)
    overfit(os.path.join(out_dir, "overfit"))
    overfit_diarize(os.path.join(out_dir, "overfit_diarize"))


if __name__ == "__main__":
    main()
