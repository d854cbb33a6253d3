#!/usr/bin/python3
"""Seeded wav2vec2-style CTC checkpoint folders in the Hugging Face layout and their torch reference.

  make_checkpoint.py FOLDER

FOLDER holds variant a, and a sub-folder per other variant, each with config.json, vocab.json and
model.safetensors:

  a   wav2vec2: group norm in the first extractor layer, post-norm layers, no conv bias, K 16
  b   HuBERT (names under "hubert."): layer norm in every extractor layer, pre-norm layers, conv bias
  c5  data2vec-audio: a stack of three positional convolutions of width 5
  c4  the same with width 4

(H 32, 2 layers, 2 heads, ffn 64, vocab 32: <pad> <s> </s> <unk> | A-Z '), the clips hello.wav and
morning.wav (espeak-ng's "hello world" and "good morning", kept in overfit.safetensors beside this
script) and reference.bin (VNNG records, scripts/vnng.py) per variant v: "fe.v" (the extractor output,
512 x frames), "fp.v" (the feature projection, H x frames), "layer.v.i" (each layer's output),
"logits.v" (V x frames), all of the normalised hello.wav, "logits.b.raw" (variant b's logits of hello.wav
as it is, for a preprocessor that does not normalise), and transcripts.json: variant a's greedy
decode of each clip (its text, token spans and timed words) and each other variant's greedy text of
hello.wav ("v/hello.wav"), with the smallest top-1 margins relative to the largest logit
("min_margin.clip" of variant a's clips, "min_margin.v" of the others' hello.wav; seeded so that variant
b's is above twice the f16 tolerance). Variant a is
seeded, then all but its extractor is replaced by what train_overfit.py learnt (overfit.safetensors),
so it says both clips. The independent reference is torchaudio's
wav2vec2 model (data2vec's positional stack is a module of its own here), evaluated in float64
on the weights as the pack stores them (kernels and matrices in half precision) with the inputs
of the convolutions rounded to half precision, as the engine's im2col columns are.
"""
import json
import math
import os
import sys

import numpy as np
import torch
from torchaudio.models import wav2vec2_model

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402
from checkpoint_files import read_safetensors, write_float_wav, write_safetensors  # noqa: E402

H, LAYERS, HEADS, FFN, GROUPS = 32, 2, 2, 64, 4
TOKENS = ["<pad>", "<s>", "</s>", "<unk>", "|"] + [chr(c) for c in range(ord("A"), ord("Z") + 1)] + ["'"]
V = len(TOKENS)
VARIANTS = {
    "a": dict(model_type="wav2vec2", prefix="wav2vec2.", norm="group", stable=False, bias=False, kernel=16, depth=1),
    "b": dict(model_type="hubert", prefix="hubert.", norm="layer", stable=True, bias=True, kernel=16, depth=1),
    "c5": dict(model_type="data2vec-audio", prefix="data2vec_audio.", norm="layer", stable=False, bias=True, kernel=5, depth=3),
    "c4": dict(model_type="data2vec-audio", prefix="data2vec_audio.", norm="layer", stable=False, bias=True, kernel=4, depth=3),
}


def half(t):
    return t.to(torch.float16).to(torch.float64)


class Data2VecPositionalStack(torch.nn.Module):
    """conv -> drop the last frame when the width is even -> LayerNorm without affine -> GELU, per layer."""

    def __init__(self, kernel, depth):
        super().__init__()
        self.kernel = kernel
        self.layers = torch.nn.ModuleList()
        for _ in range(depth):
            layer = torch.nn.Module()
            layer.conv = torch.nn.Conv1d(H, H, kernel, padding=kernel // 2, groups=GROUPS)
            self.layers.append(layer)

    def forward(self, x):  # [B, T, H]
        x = x.transpose(1, 2)
        for layer in self.layers:
            x = layer.conv(x)
            if self.kernel % 2 == 0:
                x = x[:, :, :-1]
            x = torch.nn.functional.layer_norm(x.transpose(1, 2), (H,), eps=1e-5).transpose(1, 2)
            x = torch.nn.functional.gelu(x)
        return x.transpose(1, 2)


def build(spec, generator):
    model = wav2vec2_model(
        extractor_mode="group_norm" if spec["norm"] == "group" else "layer_norm", extractor_conv_layer_config=None,
        extractor_conv_bias=spec["bias"], encoder_embed_dim=H, encoder_projection_dropout=0.0,
        encoder_pos_conv_kernel=spec["kernel"], encoder_pos_conv_groups=GROUPS, encoder_num_layers=LAYERS,
        encoder_num_heads=HEADS, encoder_attention_dropout=0.0, encoder_ff_interm_features=FFN,
        encoder_ff_interm_dropout=0.0, encoder_dropout=0.0, encoder_layer_norm_first=spec["stable"],
        encoder_layer_drop=0.0, aux_num_out=V)
    if spec["depth"] > 1:
        model.encoder.transformer.pos_conv_embed = Data2VecPositionalStack(spec["kernel"], spec["depth"])
    with torch.no_grad():
        for name, p in model.named_parameters():
            noise = torch.randn(p.shape, generator=generator)
            if "layer_norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * noise)
            elif name.endswith("bias"):
                p.copy_(0.1 * noise)
            elif name.endswith("weight_g"):
                p.mul_(1.0 + 0.1 * noise)
            elif name.startswith("feature_extractor.") and name.endswith("conv.weight"):
                p.mul_(1.7)  # keeps the activations of the 512-channel stack near unit size
    return model.eval()


def variant_a_model():
    """Variant a as seeded: train_overfit.py trains all of it but the extractor."""
    torch.manual_seed(20261227)  # torchaudio's own initialisation draws from the global generator
    return build(VARIANTS["a"], torch.Generator().manual_seed(20261227)).double()


def hf_name(name, prefix):
    """torchaudio's parameter name under the Hugging Face checkpoint's."""
    if name.startswith("aux."):
        return "lm_head." + name[4:]
    name = name.replace("encoder.transformer.", "encoder.").replace("encoder.feature_projection.", "feature_projection.")
    return prefix + name


def stored(model):
    """The model with its kernels and matrices rounded as the pack stores them (half precision)."""
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2 and not name.endswith("weight_g"):
                p.copy_(half(p))
        # The pack holds the folded positional kernel in half precision.
        conv = getattr(model.encoder.transformer.pos_conv_embed, "conv", None)
        if conv is not None:
            folded = torch._weight_norm(conv.weight_v, conv.weight_g, 2)
            conv.weight_v.copy_(half(folded))
            conv.weight_g.copy_(torch.norm_except_dim(conv.weight_v, 2, 2))
    return model


def run(model, samples):
    """The taps of the normalised clip: extractor, projection, each layer, logits ([frames, width])."""
    taps = {}
    handles = []
    for module in model.modules():
        if isinstance(module, torch.nn.Conv1d):
            handles.append(module.register_forward_pre_hook(lambda m, args: (half(args[0]),)))
    t = model.encoder.transformer
    handles.append(model.feature_extractor.register_forward_hook(lambda m, args, out: taps.__setitem__("fe", out[0][0])))
    handles.append(model.encoder.feature_projection.register_forward_hook(lambda m, args, out: taps.__setitem__("fp", out[0])))
    for i, layer in enumerate(t.layers):
        handles.append(layer.register_forward_hook(lambda m, args, out, i=i: taps.__setitem__(f"layer.{i}", (out[0] if isinstance(out, tuple) else out)[0])))
    with torch.no_grad():
        logits, _ = model(torch.tensor(samples, dtype=torch.float64)[None])
    taps["logits"] = logits[0]
    for h in handles:
        h.remove()
    return taps


def greedy_spans(logits):
    """[start frame, end frame (exclusive), id, mean top-1 probability] of each run of one non-blank argmax."""
    probs = torch.softmax(logits, dim=1)
    ids = [int(i) for i in torch.argmax(logits, dim=1)]
    spans = []
    for k, t in enumerate(ids):
        if k > 0 and ids[k - 1] == t:
            continue
        end = k + 1
        while end < len(ids) and ids[end] == t:
            end += 1
        if t != 0:
            spans.append([k, end, t, float(probs[k:end, t].mean())])
    return spans


def timed_words(spans, duration, frames):
    """[word, start s, end s, mean confidence] of the letters between delimiters, timed by frame share."""
    words, letters = [], []
    for span in spans + [[frames, frames, TOKENS.index("|"), 0.0]]:
        if TOKENS[span[2]] != "|":
            letters.append(span)
            continue
        if letters:
            words.append(["".join(TOKENS[t] for _, _, t, _ in letters), letters[0][0] * duration / frames,
                          letters[-1][1] * duration / frames, sum(p for _, _, _, p in letters) / len(letters)])
        letters = []
    return words


def greedy_text(spans):
    text = "".join(TOKENS[t] for _, _, t, _ in spans if TOKENS[t] not in ("<s>", "</s>", "<pad>", "<unk>"))
    return " ".join(text.replace("|", " ").split())


def min_margin(logits):
    top = torch.topk(logits, 2, dim=1).values
    return float((top[:, 0] - top[:, 1]).min() / logits.abs().max())


def normalised(samples):
    x = samples.astype(np.float64)
    mean = x.sum() / len(x)
    var = ((x - mean) ** 2).sum() / len(x)
    return ((x - mean) / math.sqrt(var + 1e-7)).astype(np.float32)


def write_folder(out, spec, model):
    """The Hugging Face checkpoint folder of the model: config.json, vocab.json, model.safetensors."""
    os.makedirs(out, exist_ok=True)
    data2vec = spec["depth"] > 1
    config = {"model_type": spec["model_type"], "hidden_size": H, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
              "intermediate_size": FFN, "vocab_size": V, "pad_token_id": 0, "num_conv_pos_embedding_groups": GROUPS,
              "feat_extract_norm": spec["norm"], "do_stable_layer_norm": spec["stable"], "conv_bias": spec["bias"],
              "num_conv_pos_embeddings": spec["depth"] if data2vec else spec["kernel"],
              "conv_dim": [512] * 7, "conv_kernel": [10, 3, 3, 3, 3, 2, 2], "conv_stride": [5, 2, 2, 2, 2, 2, 2]}
    if data2vec:
        config["conv_pos_kernel_size"] = spec["kernel"]
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(out, "vocab.json"), "w") as f:
        json.dump({t: i for i, t in enumerate(TOKENS)}, f)
    weights = {hf_name(n, spec["prefix"]): p.detach().numpy().astype(np.float32) for n, p in model.state_dict().items()}
    write_safetensors(os.path.join(out, "model.safetensors"), weights)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    torch.set_num_threads(max(1, int(os.environ.get("OMP_NUM_THREADS", "1"))))
    generator = torch.Generator().manual_seed(20261249)
    torch.manual_seed(20261227)
    trained = read_safetensors(os.path.join(HERE, "overfit.safetensors"))
    clips = {name[5:]: value for name, value in trained.items() if name.startswith("clip.")}
    for name, value in clips.items():
        write_float_wav(os.path.join(folder, name + ".wav"), value)
    samples = normalised(clips["hello"])
    records = []
    transcripts = {}
    for variant, spec in VARIANTS.items():
        if variant == "a":
            model = variant_a_model()
            with torch.no_grad():
                for name, p in model.state_dict().items():
                    if name in trained:
                        p.copy_(torch.tensor(trained[name], dtype=torch.float64))
        else:
            model = build(spec, generator).double()
        write_folder(folder if variant == "a" else os.path.join(folder, variant), spec, model)
        kept = stored(model)
        taps = run(kept, samples)
        for name, value in taps.items():
            records.append((f"{name.split('.')[0]}.{variant}" + (f".{name.split('.')[1]}" if "." in name else ""),
                            [value.shape[1], value.shape[0]], value.numpy()))
        if variant == "b":  # as a preprocessor with do_normalize false hands it over
            raw = run(kept, clips["hello"].astype(np.float32))["logits"]
            records.append(("logits.b.raw", [raw.shape[1], raw.shape[0]], raw.numpy()))
        if variant == "a":
            for name, clip in clips.items():
                logits = taps["logits"] if name == "hello" else run(model, normalised(clip))["logits"]
                spans = greedy_spans(logits)
                transcripts[name + ".wav"] = greedy_text(spans)
                transcripts["min_margin." + name] = min_margin(logits)
                transcripts["spans." + name] = spans
                transcripts["words." + name] = timed_words(spans, len(clip) / 16000, logits.shape[0])
        else:
            transcripts[variant + "/hello.wav"] = greedy_text(greedy_spans(taps["logits"]))
            transcripts["min_margin." + variant] = min_margin(taps["logits"])
    with open(os.path.join(folder, "transcripts.json"), "w") as f:
        json.dump(transcripts, f)
    vnng.write(os.path.join(folder, "reference.bin"), records)


if __name__ == "__main__":
    main()
