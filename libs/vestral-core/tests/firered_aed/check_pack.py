#!/usr/bin/python3
"""Reads imported FireRed AED packs with its own GGUF reader and checks each against the folder it
came from: every firered.* value (derived from the checkpoint's shapes, dict.txt and cmvn.txt),
the token list, and every tensor's name, ggml dims and storage type under the pack's quantization.

  check_pack.py FOLDER MODE=PACK...      (MODE: none, q8_0, q3_k or q4_k)

Exits 0 when everything matches, else prints the differences and exits 1."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from gguf_reader import F16, F32, Q4_K, Q8_0, finish, read_gguf, safetensors_shapes, tensor_problems  # noqa: E402

Q3_K = 11
VECTOR, REL_POS, LINEAR, POINTWISE, TABLE = "vector", "rel_pos", "linear", "pointwise", "table"
TOP = {
    "encoder.input_preprocessor.conv.0.weight": ("enc.subsample.conv1.weight", TABLE),
    "encoder.input_preprocessor.conv.0.bias": ("enc.subsample.conv1.bias", VECTOR),
    "encoder.input_preprocessor.conv.2.weight": ("enc.subsample.conv2.weight", TABLE),
    "encoder.input_preprocessor.conv.2.bias": ("enc.subsample.conv2.bias", VECTOR),
    "encoder.input_preprocessor.out.weight": ("enc.subsample.out.weight", LINEAR),
    "encoder.input_preprocessor.out.bias": ("enc.subsample.out.bias", VECTOR),
    "encoder.positional_encoding.pe": ("enc.pos_enc.pe", TABLE),
    "decoder.positional_encoding.pe": ("dec.pos_enc.pe", TABLE),
    "decoder.tgt_word_emb.weight": ("dec.tok_emb.weight", TABLE),
    "decoder.tgt_word_prj.weight": ("dec.out_proj.weight", LINEAR),
    "decoder.layer_norm_out.weight": ("dec.out_norm.weight", VECTOR),
    "decoder.layer_norm_out.bias": ("dec.out_norm.bias", VECTOR),
}
ENCODER = {"mhsa.layer_norm_q": "attn.norm_q", "mhsa.layer_norm_k": "attn.norm_k", "mhsa.layer_norm_v": "attn.norm_v",
           "conv.pre_layer_norm": "conv.norm", "conv.batch_norm": "conv.ln", "layer_norm": "out_norm"}
ENCODER_MATRICES = {"mhsa.w_qs": "attn.q", "mhsa.w_ks": "attn.k", "mhsa.w_vs": "attn.v", "mhsa.fc": "attn.out", "mhsa.linear_pos": "attn.pos"}
DECODER = {"self_attn_norm": "self_attn.norm", "cross_attn_norm": "cross_attn.norm", "mlp_norm": "ffn.norm"}
DECODER_LINEARS = {"w_qs": "q", "w_ks": "k", "w_vs": "v", "fc": "out"}


def encoder_suffix(suffix):
    for f in ("ffn1", "ffn2"):
        for src, dst, kind in ((".net.0.weight", ".norm.weight", VECTOR), (".net.0.bias", ".norm.bias", VECTOR),
                               (".net.1.weight", ".up.weight", LINEAR), (".net.1.bias", ".up.bias", VECTOR),
                               (".net.4.weight", ".down.weight", LINEAR), (".net.4.bias", ".down.bias", VECTOR)):
            if suffix == f + src:
                return f + dst, kind
    for src, dst in ENCODER.items():
        for part in ("weight", "bias"):
            if suffix == f"{src}.{part}":
                return f"{dst}.{part}", VECTOR
    for src, dst in ENCODER_MATRICES.items():
        if suffix == src + ".weight":
            return dst + ".weight", LINEAR
    fixed = {"mhsa.pos_bias_u": ("attn.pos_bias_u", REL_POS), "mhsa.pos_bias_v": ("attn.pos_bias_v", REL_POS),
             "conv.pointwise_conv1.weight": ("conv.pw1.weight", POINTWISE), "conv.pointwise_conv2.weight": ("conv.pw2.weight", POINTWISE),
             "conv.depthwise_conv.weight": ("conv.dw.weight", TABLE)}
    return fixed.get(suffix)


def decoder_suffix(suffix):
    for src, dst in DECODER.items():
        for part in ("weight", "bias"):
            if suffix == f"{src}.{part}":
                return f"{dst}.{part}", VECTOR
    m = re.fullmatch(r"(self_attn|cross_attn)\.(w_qs|w_ks|w_vs|fc)\.(weight|bias)", suffix)
    if m and not (m[2] == "w_ks" and m[3] == "bias"):
        return f"{m[1]}.{DECODER_LINEARS[m[2]]}.{m[3]}", LINEAR if m[3] == "weight" else VECTOR
    m = re.fullmatch(r"mlp\.(w_1|w_2)\.(weight|bias)", suffix)
    if m:
        return f"ffn.{'up' if m[1] == 'w_1' else 'down'}.{m[2]}", LINEAR if m[2] == "weight" else VECTOR
    return None


def pack_tensor(name):
    """(pack name, kind) of a checkpoint tensor, None for one the pack leaves out."""
    if name.startswith("ctc."):
        return None
    if name in TOP:
        return TOP[name]
    m = re.fullmatch(r"(encoder|decoder)\.layer_stack\.(\d+)\.(.+)", name)
    mapped = m and (encoder_suffix if m[1] == "encoder" else decoder_suffix)(m[3])
    assert mapped, f"no pack name for {name}"
    return f"{m[1][:3]}.blk.{int(m[2])}.{mapped[0]}", mapped[1]


def storage(pack_name, kind, dims, mode):
    if kind in (VECTOR, REL_POS):
        return F32
    if kind == TABLE or mode == "none" or dims[0] % 32 != 0:
        return F16
    if pack_name.startswith("enc.") or dims[0] % 256 != 0:
        return Q8_0
    return {"q8_0": Q8_0, "q3_k": Q3_K, "q4_k": Q4_K}[mode]


def pack_dims(kind, shape):
    if kind == REL_POS:
        return [shape[0] * shape[1]]
    if kind in (LINEAR, POINTWISE):
        return [shape[1], shape[0]]
    dims = list(reversed(shape))
    # GGUF stores no trailing unit axes (the [1, len, d] position tables read [d, len]).
    while len(dims) > 1 and dims[-1] == 1:
        dims.pop()
    return dims


def read_dict(folder):
    tokens = {}
    with open(os.path.join(folder, "dict.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.strip():
                token, index = re.fullmatch(r"(.*)\s(\S*)", line).groups()
                tokens[int(index)] = " " if token == "<space>" else token
    return [tokens[i] for i in range(len(tokens))]


def layer_count(shapes, prefix, suffix):
    n = 0
    while f"{prefix}.{n}.{suffix}" in shapes:
        n += 1
    return n


def expected_keys(shapes, tokens, feature_dim):
    prj, u, ffn = shapes["decoder.tgt_word_prj.weight"], shapes["encoder.layer_stack.0.mhsa.pos_bias_u"], shapes["encoder.layer_stack.0.ffn1.net.1.weight"]
    channels, width = shapes["encoder.input_preprocessor.conv.0.weight"][0], ((feature_dim - 1) // 2 - 1) // 2
    return {
        "firered.encoder.n_layers": layer_count(shapes, "encoder.layer_stack", "mhsa.w_qs.weight"), "firered.encoder.d_model": prj[1],
        "firered.encoder.n_heads": u[0], "firered.encoder.head_dim": u[1], "firered.encoder.ffn_dim": ffn[0],
        "firered.encoder.conv_kernel": shapes["encoder.layer_stack.0.conv.depthwise_conv.weight"][2], "firered.encoder.subsample_channels": channels,
        "firered.encoder.subsample_out_dim": channels * width, "firered.encoder.feature_dim": feature_dim,
        "firered.encoder.pe_len": shapes["encoder.positional_encoding.pe"][1],
        "firered.decoder.n_layers": layer_count(shapes, "decoder.layer_stack", "self_attn.w_qs.weight"),
        "firered.decoder.ffn_dim": shapes["decoder.layer_stack.0.mlp.w_1.weight"][0], "firered.decoder.pe_len": shapes["decoder.positional_encoding.pe"][1],
        "firered.vocab_size": len(tokens), "firered.sos_token_id": tokens.index("<sos>"), "firered.eos_token_id": tokens.index("<eos>"),
        "firered.pad_token_id": tokens.index("<pad>"), "firered.audio.sample_rate": 16000, "firered.audio.n_fft": 512,
        "firered.audio.frame_length_ms": 25, "firered.audio.frame_shift_ms": 10, "firered.audio.n_mels": feature_dim,
    }


def check(folder, mode, pack):
    keys, tensors = read_gguf(pack)
    shapes = safetensors_shapes(os.path.join(folder, "model.safetensors"))
    tokens = read_dict(folder)
    with open(os.path.join(folder, "cmvn.txt")) as f:
        feature_dim = len(f.read().replace("[", " ").split("\n", 2)[1].split()) - 1
    want = expected_keys(shapes, tokens, feature_dim)
    present = {k: v for k, v in keys.items() if k.startswith("firered.")}
    problems = [f"{mode}: {k} is {present.get(k)}, expected {want.get(k)}" for k in sorted(set(want) | set(present)) if want.get(k) != present.get(k)]
    if keys.get("tokenizer.ggml.tokens") != tokens:
        problems.append(f"{mode}: tokenizer.ggml.tokens {keys.get('tokenizer.ggml.tokens')}, expected {tokens}")
    expected = {"frontend.cmvn.neg_mean": ([feature_dim], F32), "frontend.cmvn.inv_stddev": ([feature_dim], F32),
                "firered.mel_filters": ([feature_dim, 257], F32)}
    for name, shape in shapes.items():
        mapped = pack_tensor(name)
        if mapped:
            dims = pack_dims(mapped[1], shape)
            expected[mapped[0]] = (dims, storage(mapped[0], mapped[1], dims, mode))
    return problems + [f"{mode}: {line}" for line in tensor_problems(expected, tensors)]


def main():
    folder, problems = sys.argv[1], []
    for arg in sys.argv[2:]:
        mode, pack = arg.split("=", 1)
        problems += check(folder, mode, pack)
    finish(problems)


if __name__ == "__main__":
    main()
