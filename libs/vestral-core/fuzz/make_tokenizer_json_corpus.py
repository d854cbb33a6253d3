#!/usr/bin/python3
"""Writes the seed corpus of the tokenizer.json fuzz target into tokenizer_json_corpus/: inputs whose
parts, cut at 0x1e, are a tokenizer.json, a vocab.json, a merges.txt and an added_tokens.json, built
from small pieces of the tiny Whisper fixture, and a Cohere-like and a Parakeet-like tokenizer.json."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "..", "..", "shared", "fixtures", "tiny-whisper")
SEP = b"\x1e"
COUNT = 40
SPECIALS = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"]

with open(os.path.join(FIXTURE, "vocab.json"), encoding="utf-8") as f:
    VOCAB = {text: id for text, id in json.load(f).items() if id < COUNT}
with open(os.path.join(FIXTURE, "merges.txt"), encoding="utf-8") as f:
    MERGES = [next(f).rstrip("\n") for _ in range(12)]
ADDED = {text: COUNT + i for i, text in enumerate(SPECIALS)}


def tokenizer_json(array_merges=False):
    pairs = [m for m in MERGES if not m.startswith("#")]
    added = [{"id": id, "content": text, "special": True, "normalized": False} for text, id in ADDED.items()]
    return json.dumps({"version": "1.0", "added_tokens": added,
                       "model": {"type": "BPE", "vocab": VOCAB, "merges": [m.split(" ") for m in pairs] if array_merges else pairs},
                       "post_processor": {"type": "TemplateProcessing", "special_tokens": {"<|endoftext|>": {"id": "<|endoftext|>", "ids": [COUNT]}}}},
                      ensure_ascii=False)


def seed(*parts):
    return SEP.join(p if isinstance(p, bytes) else p.encode() for p in parts)


FILES = (json.dumps({**VOCAB, **ADDED}, ensure_ascii=False), "\n".join(MERGES) + "\n")
SEEDS = {
    "whisper_tokenizer_json": seed(tokenizer_json()),
    "whisper_array_merges": seed(tokenizer_json(array_merges=True)),
    "whisper_files_added_map": seed("", *FILES, json.dumps(ADDED)),
    "whisper_files_added_list": seed("{}", *FILES, json.dumps([{"id": id, "content": text} for text, id in ADDED.items()])),
    "cohere_vocab": seed(json.dumps({"model": {"type": "BPE", "vocab": {"<|endoftext|>": 0, "<|en|>": 1, "\u2581a": 2, "\u2581the": 5}}})),
    "parakeet_added": seed(json.dumps({"added_tokens": [{"id": 3, "content": "<blk>"}], "model": {"vocab": {"<unk>": 0, "\u2581a": 1, "b": 2}}})),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "tokenizer_json_corpus", name), "wb") as f:
            f.write(data)
