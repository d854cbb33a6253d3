#!/usr/bin/python3
"""A seeded FireRed LLM speech adapter and Qwen2 decoder with their float64 torch references.

  make_llm.py FOLDER

FOLDER gets reference.bin (VNNG records, see scripts/vnng.py): the adapter's four tensors under
their pack names ("adapter.linear1.weight" [D*K, L], ...), and per frame count F in FRAMES the
encoder rows "rows.F" (D x F) and the adapter output "adapter.F" (L x F // K). The adapter stacks
K consecutive frames into one row (the frames after the last whole group are dropped), then
applies Linear, ReLU and Linear, as the published model's projector does.

The decoder (2 layers, width 32, 4 query and 2 key-value heads of 8, ffn 64, vocabulary 260, RoPE
base 1e6, q/k/v biases, untied head) is stored under its pack names ("llm.blk.N.attn_q.weight",
..., "llm.tok_emb.weight", "llm.lm_head.weight"). "prompt.ids" holds the prompt (as floats) with
SPEECH placeholder ids from SPEECH_START, "speech.rows" the rows spliced over them, "forced.ids"
the STEPS tokens fed after the prompt, and "forced.logits" (V x (STEPS + 1)) the logits after the
prompt and after each fed token.
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import vnng  # noqa: E402

D, K, L = 16, 4, 32
FRAMES = (7, 13)
LAYERS, WIDTH, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB, ROPE_BASE, EPS = 2, 32, 4, 2, 8, 64, 260, 1e6, 1e-6
SPEECH, SPEECH_START, PROMPT, STEPS = 5, 6, 20, 16

torch.set_default_dtype(torch.float64)


class Projector(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear1 = torch.nn.Linear(D * K, L)
        self.relu = torch.nn.ReLU()
        self.linear2 = torch.nn.Linear(L, L)

    def forward(self, x):
        frames = x.size(0) // K * K
        stacked = x[:frames].contiguous().view(frames // K, D * K)
        return self.linear2(self.relu(self.linear1(stacked)))


def qwen2_weights():
    w = {}
    q, kv = HEADS * HEAD_DIM, KV_HEADS * HEAD_DIM
    for n in range(LAYERS):
        p = f"llm.blk.{n}."
        w[p + "attn_norm.weight"] = 1 + 0.1 * torch.randn(WIDTH)
        for name, out in (("attn_q", q), ("attn_k", kv), ("attn_v", kv)):
            w[p + name + ".weight"] = 0.2 * torch.randn(out, WIDTH)
            w[p + name + ".bias"] = 0.1 * torch.randn(out)
        w[p + "attn_out.weight"] = 0.2 * torch.randn(WIDTH, q)
        w[p + "ffn_norm.weight"] = 1 + 0.1 * torch.randn(WIDTH)
        w[p + "ffn_gate.weight"] = 0.2 * torch.randn(FFN, WIDTH)
        w[p + "ffn_up.weight"] = 0.2 * torch.randn(FFN, WIDTH)
        w[p + "ffn_down.weight"] = 0.2 * torch.randn(WIDTH, FFN)
    w["llm.tok_emb.weight"] = torch.randn(VOCAB, WIDTH)
    w["llm.out_norm.weight"] = 1 + 0.1 * torch.randn(WIDTH)
    w["llm.lm_head.weight"] = 0.3 * torch.randn(VOCAB, WIDTH)
    return w


def rms(x, weight):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * weight


def rope(x, positions):
    half = HEAD_DIM // 2
    inv = ROPE_BASE ** (-torch.arange(0, half, dtype=torch.float64) * 2 / HEAD_DIM)
    angles = positions[:, None].double() * inv[None, :]
    cos, sin = torch.cat([angles.cos()] * 2, -1), torch.cat([angles.sin()] * 2, -1)
    rotated = torch.cat([-x[..., half:], x[..., :half]], -1)
    return x * cos[:, None, :] + rotated * sin[:, None, :]


def qwen2_logits(w, rows):
    """Causal Qwen2 over embedded rows [T, WIDTH]; the logits of every position [T, VOCAB]."""
    return qwen2_final_rows(w, rows) @ w["llm.lm_head.weight"].T


def qwen2_final_rows(w, rows):
    """The rows the head multiplies: the last layer's output, RMS-normalised [T, WIDTH]."""
    t = rows.shape[0]
    positions = torch.arange(t)
    mask = torch.full((t, t), float("-inf")).triu(1)
    x = rows
    for n in range(LAYERS):
        p = f"llm.blk.{n}."
        h = rms(x, w[p + "attn_norm.weight"])
        q = (h @ w[p + "attn_q.weight"].T + w[p + "attn_q.bias"]).view(t, HEADS, HEAD_DIM)
        k = (h @ w[p + "attn_k.weight"].T + w[p + "attn_k.bias"]).view(t, KV_HEADS, HEAD_DIM)
        v = (h @ w[p + "attn_v.weight"].T + w[p + "attn_v.bias"]).view(t, KV_HEADS, HEAD_DIM)
        q, k = rope(q, positions), rope(k, positions)
        group = HEADS // KV_HEADS
        k, v = k.repeat_interleave(group, 1), v.repeat_interleave(group, 1)
        scores = torch.einsum("qhd,khd->hqk", q, k) / HEAD_DIM ** 0.5 + mask
        attended = torch.einsum("hqk,khd->qhd", scores.softmax(-1), v).reshape(t, HEADS * HEAD_DIM)
        x = x + attended @ w[p + "attn_out.weight"].T
        h = rms(x, w[p + "ffn_norm.weight"])
        gate = torch.nn.functional.silu(h @ w[p + "ffn_gate.weight"].T)
        x = x + (gate * (h @ w[p + "ffn_up.weight"].T)) @ w[p + "ffn_down.weight"].T
    return rms(x, w["llm.out_norm.weight"])


def decoder_records():
    torch.manual_seed(11)
    w = qwen2_weights()
    prompt = torch.randint(0, 256, (PROMPT,))
    prompt[SPEECH_START:SPEECH_START + SPEECH] = 259
    speech = torch.randn(SPEECH, WIDTH)
    forced = torch.randint(0, 256, (STEPS,))
    rows = w["llm.tok_emb.weight"][torch.cat([prompt, forced])].clone()
    rows[SPEECH_START:SPEECH_START + SPEECH] = speech
    logits = qwen2_logits(w, rows)[PROMPT - 1:PROMPT + STEPS]
    return list(w.items()) + [("prompt.ids", prompt.double()), ("speech.rows", speech), ("forced.ids", forced.double()),
                              ("forced.logits", logits)]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(7)
    projector = Projector()
    records = [(f"adapter.{name}", p) for name, p in projector.named_parameters()]
    for frames in FRAMES:
        rows = torch.randn(frames, D)
        with torch.no_grad():
            records += [(f"rows.{frames}", rows), (f"adapter.{frames}", projector(rows))]
    vnng.write_tensors(os.path.join(folder, "reference.bin"), records + decoder_records())


if __name__ == "__main__":
    main(sys.argv[1])
