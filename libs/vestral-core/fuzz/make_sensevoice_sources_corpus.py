#!/usr/bin/python3
"""Writes the seed corpus of the SenseVoice sources fuzz target into sensevoice_sources_corpus/: a
SentencePiece model laid out as the trainer writes one (pieces with scores and types, a trainer and
a normalizer spec), the bare pieces the checkpoint script writes, an am.mvn and a config.yaml."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sensevoice"))
from spm_writer import spm_bytes, varint  # noqa: E402

PIECES = ["<unk>", "<s>", "</s>", "<|en|>", "<|zh|>", "<|Speech|>", "\u2581hello", "\u2581world", "你好", "<0x41>"]


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def trained_model():
    trainer = field(1, b"corpus.txt") + field(2, b"m") + b"\x18\x02" + b"\x20" + varint(len(PIECES)) + b"\x35" + struct.pack("<f", 0.9995)
    normalizer = field(1, b"nmt_nfkc") + field(2, bytes(range(16))) + b"\x18\x01" + b"\x20\x01"
    return spm_bytes(PIECES) + field(2, trainer) + field(3, normalizer)


AM_MVN = ("<Nnet>\n<Splice> 560 560\n[ 0 ]\n<AddShift> 4 4\n<LearnRateCoef> 0 [ -8.3 -9.1 -1e1 -12.25 ]\n"
          "<Rescale> 4 4\n<LearnRateCoef> 0 [ 0.15 0.2 2.5E-1 0.3 ]\n</Nnet>\n")
CONFIG = ("encoder: SenseVoiceEncoderSmall\nencoder_conf:\n    output_size: 512\n    attention_heads: 4\n"
          "    linear_units: 2048\n# the decoder's own heads\ndecoder_conf:\n    attention_heads: 8\n")

SEEDS = {"trained.bpe.model": trained_model(), "hand.bpe.model": spm_bytes(PIECES[:4]), "am.mvn": AM_MVN.encode(),
         "config.yaml": CONFIG.encode()}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "sensevoice_sources_corpus", name), "wb") as f:
            f.write(data)
