#!/usr/bin/python3
"""Trains a small BPE SentencePiece model (Debian's python3-sentencepiece) with this family's tags as
control pieces and byte fallback, and writes into --out:
  trained.bpe.model   the trainer's file
  trained.pieces      sentencepiece's own list of its pieces, one a line, in id order
  hand.bpe.model      the same pieces through the hand-written writer the checkpoint script uses
Fails unless sentencepiece reads the hand-written file back as the same pieces."""
import argparse
import io
import os
import sys

import sentencepiece as spm

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spm_writer import spm_bytes  # noqa: E402

CORPUS = ["hello world", "hello there", "the quick brown fox", "good morning", "你好世界", "こんにちは"] * 30
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(CORPUS), model_writer=model, vocab_size=340, model_type="bpe",
                                   control_symbols=TAGS, byte_fallback=True, character_coverage=1.0, num_threads=1,
                                   minloglevel=2)
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
    hand = spm_bytes(pieces)
    again = spm.SentencePieceProcessor(model_proto=hand)
    if [again.id_to_piece(i) for i in range(again.get_piece_size())] != pieces:
        sys.exit("sentencepiece reads the hand-written model as other pieces")
    with open(os.path.join(out, "trained.bpe.model"), "wb") as f:
        f.write(model.getvalue())
    with open(os.path.join(out, "hand.bpe.model"), "wb") as f:
        f.write(hand)
    with open(os.path.join(out, "trained.pieces"), "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(p + "\n" for p in pieces))


if __name__ == "__main__":
    main()
