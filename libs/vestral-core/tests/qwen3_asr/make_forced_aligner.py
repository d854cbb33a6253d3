#!/usr/bin/python3
"""A seeded Qwen3 forced-aligner checkpoint folder in the Hugging Face layout and its float64 torch
reference.

  make_forced_aligner.py FOLDER

FOLDER gets the Qwen3-ASR fixture's files (make_checkpoint.py's audio encoder and language model,
its layers' output projections at full scale) with the head replaced by a timestamp head of
CLASSES rows and config.json's thinker_config naming classify_num, timestamp_token_id and
timestamp_segment_time (the head hand-built so the classes are WANTED); the audio chirp_1_0.wav (1 s, inside the 16 x 80 ms grid) and
chirp_2_0.wav (2 s, past it); and reference.bin (VNNG) for the 1 s clip and TRANSCRIPT, per
weight storage s (f16 or q8_0): "<s>.enc" (encoder rows), "<s>.logits" (one row of classes per
<timestamp>), "<s>.margins" (each row's top-1 minus top-2), "<s>.classes" and "<s>.ms" (the
repaired milliseconds, two per piece); transcript.json holds TRANSCRIPT and each word's
[start, end] in seconds.

The prompt is the aligner's: audio start, one pad per encoder row, audio end, then each word's
tokens followed by two <timestamp>. The reference rounds every matrix as the import stores it
(f16, or q8_0 for block rows when quantized) and keeps the key/value history in f32."""
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_checkpoint as asr  # noqa: E402
from make_checkpoint import audio_ref, llm_ref, nn_goldens, write_float_wav  # noqa: E402
from whisper_log_mel import log_mel  # noqa: E402

CLASSES, SEGMENT_MS, TIMESTAMP, MAX_POS = 16, 80, 151671, 64
TRANSCRIPT = "Hello, world qz!"
PIECES = ["Hello", "world", "qz"]
# The head is built on the reference's hidden rows so each <timestamp> picks its class by a clear
# margin; the third runs backwards (the one longest rising run leaves it out), for the repair.
WANTED = [1, 3, 14, 5, 7, 12]
STORAGES = ("f16", "q8_0")  # the import's quantization 0 and 1
DECODER = (True, asr.D, asr.HEADS, asr.KV_HEADS, asr.HEAD_DIM, asr.FFN, CLASSES, asr.LAYERS, False)


def piece_ids(piece):
    """Byte ids, "qz" its one merged token (the fixture's only merge)."""
    out, data, i = [], piece.encode(), 0
    while i < len(data):
        if data[i:i + 2] == b"qz":
            out.append(asr.QZ)
            i += 2
        else:
            out.append(data[i])
            i += 1
    return out


def prompt(rows):
    ids = [asr.AUDIO_START] + [asr.AUDIO_PAD] * rows + [asr.AUDIO_END]
    stamps = []
    for piece in PIECES:
        ids += piece_ids(piece)
        for _ in range(2):
            stamps.append(len(ids))
            ids.append(TIMESTAMP)
    return ids, stamps


def repair(values):
    """Keeps a longest non-decreasing subsequence; a gap of at most two values takes its nearer kept
    neighbour (the left one on a tie), a longer gap is spread evenly between its neighbours, and a
    gap at either end takes the one neighbour it has."""
    n = len(values)
    best, parent = [1] * n, [-1] * n
    for i in range(n):
        for j in range(i):
            if values[j] <= values[i] and best[j] + 1 > best[i]:
                best[i], parent[i] = best[j] + 1, j
    end = max(range(n), key=lambda i: (best[i], i))
    kept = set()
    while end != -1:
        kept.add(end)
        end = parent[end]
    out = list(values)
    i = 0
    while i < n:
        if i in kept:
            i += 1
            continue
        j = i
        while j < n and j not in kept:
            j += 1
        left = out[i - 1] if i > 0 else None
        right = values[j] if j < n else None
        gap = j - i
        for k in range(i, j):
            if left is None or right is None:
                out[k] = right if left is None else left
            elif gap <= 2:
                out[k] = left if k - i + 1 <= j - k else right
            else:
                out[k] = left + (right - left) * (k - i + 1) / (gap + 1)
        i = j
    return out


def run(w, storage, samples):
    """The encoder rows, the decoder's hidden rows over the whole prompt, the <timestamp> positions
    and the language model's weights, every matrix rounded as `storage` keeps it."""
    A, W = asr.audio_weights(w, storage), asr.llm_weights(w, storage)
    _, enc = audio_ref.encoder(A, log_mel(samples, asr.N_MELS))
    ids, stamps = prompt(enc.shape[0])
    assert len(ids) <= MAX_POS
    rows = W["embed"][ids].clone()
    rows[1:1 + enc.shape[0]] = enc
    hidden, _ = llm_ref.forward(DECODER, W, rows, "f32", "f32")
    return enc, hidden, stamps, W


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    torch.set_num_threads(1)
    rng = np.random.default_rng(20261229)
    w = asr.random_language_model(asr.weights(rng), rng)
    w["thinker.lm_head.weight"] = np.zeros((CLASSES, asr.D), dtype=np.float32)
    config = {
        "architectures": ["Qwen3ASRForConditionalGeneration"],
        "thinker_config": {
            "audio_config": {"num_mel_bins": asr.N_MELS, "encoder_layers": asr.AUDIO_LAYERS, "d_model": asr.AUDIO_D,
                             "encoder_attention_heads": asr.AUDIO_HEADS, "encoder_ffn_dim": asr.AUDIO_FFN, "output_dim": asr.D},
            "text_config": {"num_hidden_layers": asr.LAYERS, "hidden_size": asr.D, "num_attention_heads": asr.HEADS,
                            "num_key_value_heads": asr.KV_HEADS, "head_dim": asr.HEAD_DIM, "vocab_size": asr.VOCAB,
                            "max_position_embeddings": MAX_POS, "intermediate_size": asr.FFN, "rope_theta": asr.ROPE_BASE},
            "audio_token_id": asr.AUDIO_PAD, "audio_start_token_id": asr.AUDIO_START, "audio_end_token_id": asr.AUDIO_END,
            "classify_num": CLASSES, "timestamp_token_id": TIMESTAMP, "timestamp_segment_time": SEGMENT_MS,
        },
    }
    clips = {"1_0": asr.chirp(rng, 1.0), "2_0": asr.chirp(rng, 2.0)}
    llm_ref.ROPE_BASE = asr.ROPE_BASE
    _, hidden, stamps, W = run(w, "f16", clips["1_0"])
    normed = torch.stack([llm_ref.rms(hidden[p], llm_ref.t(W["output_norm"])) for p in stamps]).numpy()
    target = rng.standard_normal((len(stamps), CLASSES))
    target[np.arange(len(stamps)), WANTED] = 8.0
    w["thinker.lm_head.weight"] = (np.linalg.pinv(normed) @ target).T.astype(np.float32)
    asr.write_folder(folder, config, w)
    for name, samples in clips.items():
        write_float_wav(os.path.join(folder, f"chirp_{name}.wav"), samples)
    records = []
    for storage in STORAGES:
        enc, hidden, stamps, W = run(w, storage, clips["1_0"])
        logits = torch.stack([llm_ref.logits_of(DECODER, W, hidden[p]) for p in stamps])
        top = torch.topk(logits, 2, dim=1).values
        classes = torch.argmax(logits, dim=1)
        assert classes.tolist() == WANTED
        ms = repair([float(c) * SEGMENT_MS for c in classes])
        records += [(f"{storage}.enc", enc), (f"{storage}.logits", logits), (f"{storage}.margins", top[:, 0] - top[:, 1]),
                    (f"{storage}.classes", classes.double()), (f"{storage}.ms", torch.tensor(ms, dtype=torch.float64))]
    nn_goldens.write(os.path.join(folder, "reference.bin"), records)
    with open(os.path.join(folder, "transcript.json"), "w") as f:
        json.dump({"text": TRANSCRIPT, "words": [[ms[2 * i] / 1000.0, ms[2 * i + 1] / 1000.0] for i in range(len(PIECES))]}, f)


if __name__ == "__main__":
    main()
