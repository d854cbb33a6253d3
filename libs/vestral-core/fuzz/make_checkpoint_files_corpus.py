#!/usr/bin/python3
"""Writes the seed corpus of the checkpoint files fuzz target into checkpoint_files_corpus/: inputs
whose parts, cut at 0x1e, are a vocab.json, a tokenizer_config.json, a merges.txt and a cmvn.txt,
with small pieces of the tiny Whisper fixture's tokenizer files."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "..", "..", "shared", "fixtures", "tiny-whisper")
SEP = b"\x1e"


def fixture_pieces(count):
    with open(os.path.join(FIXTURE, "vocab.json"), encoding="utf-8") as f:
        vocab = {text: id for text, id in json.load(f).items() if id < count}
    with open(os.path.join(FIXTURE, "merges.txt"), encoding="utf-8") as f:
        merges = [next(f) for _ in range(count // 2)]
    return vocab, "".join(merges)


def added(tokens):
    return {"added_tokens_decoder": {str(id): {"content": text, "special": True} for id, text in tokens}}


def seed(*parts):
    return SEP.join(p if isinstance(p, bytes) else p.encode() for p in parts)


VOCAB, MERGES = fixture_pieces(48)
CMVN = "[\n 2 4 6 2\n 4 16 40 0 ]\n"
KALDI_CMVN = " [\n  -1.5e2 3.25 +.5e1 1e3\u3000 10\r\n\n  1e4 2E1 7. 2e5 0 ]"

SEEDS = {
    "fixture_tokenizer": seed(json.dumps(VOCAB, ensure_ascii=False), json.dumps(added([(48, "<|endoftext|>"), (50, "<|en|>")])), MERGES, CMVN),
    "vocab_only": seed(json.dumps(VOCAB)),
    "sparse_ids": seed('{"a":0,"b":3}', '{"added_tokens_decoder":{"5":{"content":"<eos>"}}}'),
    "merges_comments": seed('{"\u0120t":0,"h":1,"\u0120th":2}', "{}", "#version: 0.2\n\n  \u0120t h \r\n# note\n\u0120 t\n", KALDI_CMVN),
    "cmvn_words": seed('{"x":0}', "{}", "a b", "[ inf -INF 1 \n NaN 1e999 2 ]\n, 3, +7 , 0"),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "checkpoint_files_corpus", name), "wb") as f:
            f.write(data)
