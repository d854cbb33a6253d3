#!/usr/bin/python3
"""A seeded tiny Cohere Transcribe decoder and its reference outputs, computed with torch in double
precision: token plus absolute position embedding and a layer norm, pre-norm transformer layers
(causal self-attention whose keys and values are rounded to f16 as the engine caches them,
cross-attention over the encoder rows, ReLU feed-forward), a final layer norm and the output head;
greedy decoding with the degenerate-repeat guard.

Weights come from the counter-based generator of ../qwen_decoder, rounded to f16; only the recipes
and the outputs are written (through scripts/nn_goldens.py's writer).

  make_text_decoder.py [--out DIR]

Output decoder.bin: per weight "dims.<name>" (ggml dims as the pack lists them) and
"recipe.<name>" (stream, scale, offset); "rows" (encoder rows [D, F]), "prompt", "forced";
"tf.k" (logits after the prompt and k forced tokens); "tap.<name>" (the prompt step's layer-0
states and final state, [D, prompt]); "greedy" (tokens) and "margins" (top-1 minus runner-up at
each greedy step)."""
import argparse
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qwen_decoder"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import greedy_steps  # noqa: E402
from make_decoder import splitmix  # noqa: E402
from nn_goldens import write  # noqa: E402

D, HEADS, FFN, LAYERS, VOCAB, CTX, FRAMES = 48, 4, 96, 2, 64, 128, 13
HEAD_DIM = D // HEADS
EPS = 1e-5
EOT = 3
PROMPT = [4, 7, 9, 11, 13, 13, 15, 17, 19]
FORCED = [20, 21, 5, 40, 63, 2]
BUDGET = 64  # min(max(4 x FRAMES, 64), 512) within CTX - len(PROMPT)
SUFFIXES = ["attn_ln", "attn_q", "attn_k", "attn_v", "attn_o", "cross_ln", "cross_q", "cross_k", "cross_v", "cross_o", "ffn_ln", "ffn_up",
            "ffn_down"]


class Weights:
    def __init__(self):
        self.records = []
        self.values = {}

    def put(self, name, dims, scale, offset=0.0, torch_shape=None):
        """dims as the pack lists them; the tensor comes back in torch order (or torch_shape)."""
        stream = len(self.values) + 1
        n = int(np.prod(dims))
        v = (splitmix(stream, n) * np.float32(scale) + np.float32(offset)).astype(np.float16).astype(np.float32)
        self.records.append(("dims." + name, torch.tensor([float(x) for x in dims])))
        self.records.append(("recipe." + name, torch.tensor([float(stream), scale, offset])))
        t = torch.from_numpy(v.reshape(torch_shape or list(reversed(dims)))).double()
        self.values[name] = t
        return t

    def linear(self, name, n_in, n_out):
        w = self.put(name + ".weight", [n_in, n_out], 1.0 / math.sqrt(n_in))
        b = self.put(name + ".bias", [n_out], 0.1)
        return lambda x: x @ w.T + b

    def norm(self, name, n=D):
        w = self.put(name + ".weight", [n], 0.1, 1.0)
        b = self.put(name + ".bias", [n], 0.1)
        return lambda x: torch.nn.functional.layer_norm(x, (n,), w, b, EPS)


def attention(q, k, v, causal):
    heads = lambda t: t.reshape(t.shape[0], HEADS, HEAD_DIM).transpose(0, 1)
    s = heads(q) @ heads(k).transpose(1, 2) / math.sqrt(HEAD_DIM)
    if causal:
        n = q.shape[0]
        s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
    return (torch.softmax(s, dim=-1) @ heads(v)).transpose(0, 1).reshape(q.shape[0], D)


class Decoder:
    def __init__(self, w):
        # Tables list the row count first; their bytes are rows of D values.
        self.emb = w.put("dec.emb.weight", [VOCAB, D], 1.0, torch_shape=[VOCAB, D])
        self.pos = w.put("dec.pos.weight", [CTX, D], 0.5, torch_shape=[CTX, D])
        self.emb_ln = w.norm("dec.emb_ln")
        self.layers = []
        for n in range(LAYERS):
            p = "dec.blk.%d." % n
            layer = {}
            for s in SUFFIXES:
                if s.endswith("_ln"):
                    layer[s] = w.norm(p + s)
                elif s == "ffn_up":
                    layer[s] = w.linear(p + s, D, FFN)
                elif s == "ffn_down":
                    layer[s] = w.linear(p + s, FFN, D)
                else:
                    layer[s] = w.linear(p + s, D, D)
            self.layers.append(layer)
        self.out_ln = w.norm("dec.out_ln")
        self.head = w.linear("dec.head", D, VOCAB)

    def forward(self, tokens, rows, taps=None):
        n = len(tokens)
        tok, pos = self.emb[tokens], self.pos[:n]
        x = self.emb_ln(tok + pos)
        if taps is not None:
            taps.update(token_state=tok, position_state=pos, emb_ln=x)
        for i, l in enumerate(self.layers):
            a = l["attn_ln"](x)
            q, k, v = l["attn_q"](a), l["attn_k"](a), l["attn_v"](a)
            # The self-attention cache holds f16 keys and values.
            x = x + l["attn_o"](attention(q, k.half().double(), v.half().double(), True))
            after_sa = x
            c = l["cross_ln"](x)
            x = x + l["cross_o"](attention(l["cross_q"](c), l["cross_k"](rows), l["cross_v"](rows), False))
            after_ca = x
            x = x + l["ffn_down"](torch.relu(l["ffn_up"](l["ffn_ln"](x))))
            if taps is not None and i == 0:
                taps.update(l0_attn_norm=a, l0_q_proj=q, l0_k_proj=k, l0_v_proj=v, h0_after_sa=after_sa, h0_after_ca=after_ca, h0_after_ffn=x)
        x = self.out_ln(x)
        if taps is not None:
            taps.update(final_state=x)
        return self.head(x[-1])


def greedy(dec, rows, prompt=PROMPT, eot=EOT, budget=BUDGET):
    """The kept tokens and each step's top-1 minus runner-up."""
    tokens, steps, _ = greedy_steps.greedy(lambda generated: dec.forward(prompt + generated, rows), {eot}, budget)
    return tokens, [float(top[0] - top[1]) for top in (torch.topk(row, 2).values for row, _ in steps)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=HERE)
    out_dir = parser.parse_args().out
    w = Weights()
    dec = Decoder(w)
    records = list(w.records)
    rows = torch.from_numpy(splitmix(5000, FRAMES * D).reshape(FRAMES, D)).double()
    records.append(("rows", rows))
    records.append(("prompt", torch.tensor([float(t) for t in PROMPT])))
    records.append(("forced", torch.tensor([float(t) for t in FORCED])))
    taps = {}
    for k in range(len(FORCED) + 1):
        logits = dec.forward(PROMPT + FORCED[:k], rows, taps if k == 0 else None)
        records.append(("tf.%d" % k, logits))
    for name, t in taps.items():
        records.append(("tap." + name, t))
    tokens, margins = greedy(dec, rows)
    records.append(("greedy", torch.tensor([float(t) for t in tokens])))
    records.append(("margins", torch.tensor(margins)))
    write(os.path.join(out_dir, "decoder.bin"), records)


if __name__ == "__main__":
    main()
