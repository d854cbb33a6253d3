"""What the tiny models the family tests train on two espeak-ng clips share: the clips and their
texts, Adam on the family's loss, and the file a train_overfit.py writes and its make_checkpoint.py
reads back: the trained tensors, the clips as "clip.<name>" (f32 samples) and, for a vocabulary
too large to commit, only the rows of the token matrices the prompt and the texts use ("rows.ids",
and "rows.<matrix>" with those rows in that order; the other rows are zero)."""
import numpy as np
import torch

from checkpoint_files import espeak_clip, read_safetensors, write_safetensors

CLIPS = {"hello": "hello world", "morning": "good morning"}


def spoken_clips(samples=16000):
    """espeak-ng's clips at 16 kHz as f32 samples, cut or zero-padded to `samples`."""
    return {name: espeak_clip(text, samples).to(torch.float32).numpy() for name, text in CLIPS.items()}


def train(parameters, loss, steps, lr):
    """Adam on `loss()` over the parameters that require a gradient."""
    optimiser = torch.optim.Adam([p for p in parameters if p.requires_grad], lr=lr)
    for step in range(steps):
        optimiser.zero_grad()
        value = loss()
        value.backward()
        optimiser.step()
        if step % 50 == 0:
            print(step, float(value), flush=True)


def train_teacher_forced(parameters, logits, targets, stop, steps, lr, kept=None):
    """Adam on the cross-entropy of `logits(name, ids)` (the rows of the positions from the
    prompt's last on) against each clip's ids then `stop`, then whether each row's argmax is the id
    it should be. With `kept` (the kept token ids) a row is over those ids and one more for all the
    others."""
    index = {t: i for i, t in enumerate(kept)} if kept else None
    wanted = {name: torch.tensor([index[t] if index else t for t in ids + [stop]]) for name, ids in targets.items()}
    train(parameters, lambda: sum(torch.nn.functional.cross_entropy(logits(name, ids), wanted[name]) for name, ids in targets.items()),
          steps, lr)
    with torch.no_grad():
        for name, ids in targets.items():
            print("teacher-forced", name, logits(name, ids).argmax(dim=1).tolist() == wanted[name].tolist(), flush=True)


def write_trained(out, tensors, clips, ids=None, rows=None):
    """`tensors` and, with `ids`, the token matrices `rows` holds (their rows of `ids`) by name."""
    written = {n: t.detach().numpy().astype(np.float32) if torch.is_tensor(t) else t for n, t in tensors.items()}
    if ids is not None:
        written["rows.ids"] = np.array(ids, dtype=np.float32)
        written.update({"rows." + n: r.detach().numpy().astype(np.float32) for n, r in rows.items()})
    written.update({"clip." + name: samples for name, samples in clips.items()})
    write_safetensors(out, written)


def read_trained(path, vocab_size=None):
    """The checkpoint tensors of a file write_trained wrote, the token matrices whole again (each
    `vocab_size` rows), and its clips."""
    trained = read_safetensors(path)
    weights = {n: v for n, v in trained.items() if not n.startswith(("rows.", "clip."))}
    if "rows.ids" in trained:
        ids = trained["rows.ids"].astype(np.int64)
        for name in (n[len("rows."):] for n in trained if n.startswith("rows.") and n != "rows.ids"):
            rows = trained["rows." + name]
            weights[name] = np.zeros((vocab_size, rows.shape[1]), dtype=np.float32)
            weights[name][ids] = rows
    return weights, {n[len("clip."):]: v for n, v in trained.items() if n.startswith("clip.")}
