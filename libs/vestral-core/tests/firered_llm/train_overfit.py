#!/usr/bin/python3
"""Trains an adapter and a Qwen2 behind FireRed AED's overfit conformer to say its two espeak-ng
clips, and writes what they learnt.

  OMP_NUM_THREADS=4 /usr/bin/python3 train_overfit.py OUT.safetensors

The conformer is make_aed.py's seeded one with what ../firered_aed/train_overfit.py learnt (its
overfit.safetensors, with the CMVN and the clips "hello world" and "good morning"), kept as it is.
A seeded adapter and a seeded Qwen2 of make_llm_checkpoint.py's shape are trained with
teacher-forced cross-entropy on each clip's text after the request's ChatML prompt, ending on
<|im_end|>: the adapter, every layer, the final norm, and the embedding and head rows of the
tokens the prompts and texts hold (every other row is zero). The forward pass is
make_llm_checkpoint.py's reference with the matrices rounded to half precision as the import
stores them (the rounding passes the gradient through). OUT is scripts/overfit_training.py's file
of the adapter and layers under the checkpoint's names and the kept rows of the embedding and the
head. The committed overfit.safetensors beside this script is what it writes.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "firered_aed"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "scripts"))
import make_aed  # noqa: E402
import make_llm  # noqa: E402
import make_llm_checkpoint as mlc  # noqa: E402
import overfit_training as ot  # noqa: E402
from greedy_steps import greedy  # noqa: E402

EMBED, HEAD = "model.embed_tokens.weight", "lm_head.weight"


def half(t):
    return t.half().double()


def main():
    torch.manual_seed(5)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    aed, cmvn, clips = mlc.aed_overfit()
    encoder = {k: v for k, v in aed.items() if k.startswith("encoder.")}
    make_aed.WEIGHT_SHAPES.update({k: v.shape for k, v in encoder.items()})
    rows = {name: make_aed.Reference(encoder).encoder(make_aed.normalised(make_aed.fbank(clips[name]), cmvn))[-1] for name in ot.CLIPS}

    rng = np.random.default_rng(79)
    adapter = mlc.seeded_adapter(rng)
    qwen2 = mlc.seeded_qwen2(rng)
    targets = {name: list(text.encode()) + [mlc.IM_END] for name, text in ot.CLIPS.items()}
    ids = sorted(set(mlc.prompt_ids(1)[0]) | {t for target in targets.values() for t in target})
    params = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in {**adapter, **qwen2}.items() if k not in (EMBED, HEAD)}
    kept = {EMBED: torch.tensor(qwen2[EMBED][ids], requires_grad=True), HEAD: torch.tensor(qwen2[HEAD][ids] * 0.1, requires_grad=True)}
    index = {t: i for i, t in enumerate(ids)}
    others = float(np.log(mlc.ROWS - len(ids)))  # the zero logits of every other row

    def stored(p):
        """The Qwen2 under make_llm.py's pack names, matrices rounded as the import stores them."""
        w = {}
        for name, value in p.items():
            if name.startswith("model.layers."):
                _, _, n, rest = name.split(".", 3)
                module, kind = rest.rsplit(".", 1)
                w[f"llm.blk.{n}.{mlc.PACK_NAMES[module]}.{kind}"] = half(value) if value.dim() == 2 else value
        w["llm.out_norm.weight"] = p["model.norm.weight"]
        return w

    def speech(p, name):
        r = rows[name]
        stacked = r[:r.shape[0] // mlc.K * mlc.K].reshape(-1, make_aed.D_MODEL * mlc.K)
        h = torch.relu(stacked @ half(p["encoder_projector.linear1.weight"]).T + p["encoder_projector.linear1.bias"])
        return h @ half(p["encoder_projector.linear2.weight"]).T + p["encoder_projector.linear2.bias"]

    def inputs(p, r, name, tokens):
        s = speech(p, name)
        prompt, start = mlc.prompt_ids(s.shape[0])
        x = half(r[EMBED])[[index[t] for t in prompt + tokens]]
        return torch.cat([x[:start], s, x[start + s.shape[0]:]]), len(prompt)

    def loss(name, target):
        x, n = inputs(params, kept, name, target[:-1])
        logits = make_llm.qwen2_final_rows(stored(params), x)[n - 1:] @ half(kept[HEAD]).T
        total = torch.logaddexp(torch.logsumexp(logits, -1), torch.tensor(others))
        return (total - logits[torch.arange(len(target)), [index[t] for t in target]]).mean()

    ot.train(list(params.values()) + list(kept.values()), lambda: sum(loss(name, target) for name, target in targets.items()), 400, 3e-3)

    p, r = ({k: v.detach().float().double() for k, v in d.items()} for d in (params, kept))
    with torch.no_grad():
        for name, text in ot.CLIPS.items():
            x, _ = inputs(p, r, name, [])
            said, steps, _ = greedy(lambda t: make_llm.qwen2_final_rows(stored(p), torch.cat([x, half(r[EMBED])[t]]))[-1] @ half(r[HEAD]).T,
                                    {index[mlc.IM_END]}, 64)
            top = [torch.cat([row, torch.zeros(1)]).topk(2).values for row, _ in steps]  # every other row says 0
            print(name, bytes(ids[t] for t in said).decode(errors="replace") == text, "smallest margin", min(float(t[0] - t[1]) for t in top))
    ot.write_trained(sys.argv[1], params, {}, ids, kept)


if __name__ == "__main__":
    main()
