"""A SentencePiece model file written by hand: one piece message (text, score, type) per piece,
nothing else. The first piece is the unknown piece, pieces in angle brackets are control pieces."""
import struct


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def spm_bytes(pieces):
    body = bytearray()
    for i, p in enumerate(pieces):
        text = p.encode()
        kind = 2 if i == 0 else 3 if p.startswith("<") else 1  # unknown, control, normal
        msg = b"\x0a" + varint(len(text)) + text + b"\x15" + struct.pack("<f", -float(i)) + b"\x18" + varint(kind)
        body += b"\x0a" + varint(len(msg)) + msg
    return bytes(body)


def write_spm(path, pieces):
    with open(path, "wb") as f:
        f.write(spm_bytes(pieces))
