#!/usr/bin/python3
"""Golden vectors for the element-type tests, computed independently with numpy from the published
block layouts. Writes the fixture to stdout; run it with Debian's /usr/bin/python3:

    /usr/bin/python3 make_quant_golden.py > quant_golden.txt

Line formats (all numbers hexadecimal):
    fp16 <f32 bits> <f16 bits>
    bf16 <f32 bits> <bf16 bits>
    dequant <type> <block bytes> <f32 bits of each value, comma separated>
    quant <type> <f32 bits of each input, comma separated> <block bytes>
"""
import struct
import sys

import numpy as np

RNG = np.random.default_rng(20240611)
QK_K = 256


def f32_bits(values):
    return ",".join(f"{int(b):08x}" for b in np.asarray(values, dtype=np.float32).view(np.uint32))


def half(value):
    return np.float32(np.float16(value))


def f16_bytes(value):
    return np.array([value], dtype=np.float16).tobytes()


def random_scale():
    return np.float16(RNG.uniform(-2.0, 2.0))


def rand_bytes(n):
    return RNG.integers(0, 256, size=n, dtype=np.uint8)


# ---- dequantisation, one function per layout ----

def deq_q4_0(b):
    d = np.frombuffer(b[0:2], dtype=np.float16).astype(np.float32)[0]
    qs = np.frombuffer(b[2:18], dtype=np.uint8)
    lo = (qs & 0x0F).astype(np.int32) - 8
    hi = (qs >> 4).astype(np.int32) - 8
    return np.concatenate([lo, hi]).astype(np.float32) * d


def deq_q8_0(b):
    d = np.frombuffer(b[0:2], dtype=np.float16).astype(np.float32)[0]
    return np.frombuffer(b[2:34], dtype=np.int8).astype(np.float32) * d


def scale_min_k4(scales):
    """The eight 6-bit (scale, min) pairs packed in 12 bytes."""
    s = scales.astype(np.int32)
    sc, mn = np.zeros(8, np.int32), np.zeros(8, np.int32)
    sc[:4] = s[0:4] & 63
    mn[:4] = s[4:8] & 63
    sc[4:] = (s[8:12] & 0x0F) | ((s[0:4] >> 6) << 4)
    mn[4:] = (s[8:12] >> 4) | ((s[4:8] >> 6) << 4)
    return sc, mn


def deq_q4_k(b):
    d, dmin = np.frombuffer(b[0:4], dtype=np.float16).astype(np.float32)
    sc, mn = scale_min_k4(np.frombuffer(b[4:16], dtype=np.uint8))
    qs = np.frombuffer(b[16:144], dtype=np.uint8).reshape(4, 32)
    out = []
    for j in range(4):
        out.append(d * sc[2 * j] * (qs[j] & 0x0F) - dmin * mn[2 * j])
        out.append(d * sc[2 * j + 1] * (qs[j] >> 4) - dmin * mn[2 * j + 1])
    return np.concatenate(out).astype(np.float32)


def deq_q5_k(b):
    d, dmin = np.frombuffer(b[0:4], dtype=np.float16).astype(np.float32)
    sc, mn = scale_min_k4(np.frombuffer(b[4:16], dtype=np.uint8))
    qh = np.frombuffer(b[16:48], dtype=np.uint8).astype(np.int32)
    qs = np.frombuffer(b[48:176], dtype=np.uint8).reshape(4, 32).astype(np.int32)
    out = []
    for j in range(4):
        low = (qs[j] & 0x0F) + ((qh >> (2 * j)) & 1) * 16
        high = (qs[j] >> 4) + ((qh >> (2 * j + 1)) & 1) * 16
        out.append(d * sc[2 * j] * low - dmin * mn[2 * j])
        out.append(d * sc[2 * j + 1] * high - dmin * mn[2 * j + 1])
    return np.concatenate(out).astype(np.float32)


def deq_q6_k(b):
    ql = np.frombuffer(b[0:128], dtype=np.uint8).astype(np.int32)
    qh = np.frombuffer(b[128:192], dtype=np.uint8).astype(np.int32)
    scales = np.frombuffer(b[192:208], dtype=np.int8).astype(np.float32)
    d = np.frombuffer(b[208:210], dtype=np.float16).astype(np.float32)[0]
    values = np.zeros(QK_K, np.int32)
    for half_block in range(2):
        l_lo = ql[64 * half_block:64 * half_block + 32]
        l_hi = ql[64 * half_block + 32:64 * half_block + 64]
        h = qh[32 * half_block:32 * half_block + 32]
        base = 128 * half_block
        values[base + 0:base + 32] = (l_lo & 0x0F) | (((h >> 0) & 3) << 4)
        values[base + 32:base + 64] = (l_hi & 0x0F) | (((h >> 2) & 3) << 4)
        values[base + 64:base + 96] = (l_lo >> 4) | (((h >> 4) & 3) << 4)
        values[base + 96:base + 128] = (l_hi >> 4) | (((h >> 6) & 3) << 4)
    per_element_scale = np.repeat(scales, 16)
    return (d * per_element_scale * (values - 32)).astype(np.float32)


def deq_q3_k(b):
    hmask = np.frombuffer(b[0:32], dtype=np.uint8).astype(np.int32)
    qs = np.frombuffer(b[32:96], dtype=np.uint8).astype(np.int32)
    sb = np.frombuffer(b[96:108], dtype=np.uint8).astype(np.int32)
    d = np.frombuffer(b[108:110], dtype=np.float16).astype(np.float32)[0]
    scales = np.zeros(16, np.int32)
    for j in range(16):
        low = sb[j] & 0x0F if j < 8 else sb[j - 8] >> 4
        high = (sb[8 + j % 4] >> (2 * (j // 4))) & 3
        scales[j] = (low | (high << 4)) - 32
    out = np.zeros(QK_K, np.float32)
    for e in range(QK_K):
        n, within = divmod(e, 128)
        shift_index, l = divmod(within, 32)
        q = (qs[32 * n + l] >> (2 * shift_index)) & 3
        has_high = (hmask[l] >> (4 * n + shift_index)) & 1
        out[e] = d * scales[e // 16] * (q - (0 if has_high else 4))
    return out


def deq_q8_k(b):
    d = np.frombuffer(b[0:4], dtype=np.float32)[0]
    return np.frombuffer(b[4:260], dtype=np.int8).astype(np.float32) * d


# ---- random blocks with finite scales ----

def block_q4_0():
    return f16_bytes(random_scale()) + rand_bytes(16).tobytes()


def block_q8_0():
    return f16_bytes(random_scale()) + rand_bytes(32).tobytes()


def block_q4_k():
    return f16_bytes(random_scale()) + f16_bytes(random_scale()) + rand_bytes(140).tobytes()


def block_q5_k():
    return f16_bytes(random_scale()) + f16_bytes(random_scale()) + rand_bytes(172).tobytes()


def block_q6_k():
    return rand_bytes(208).tobytes() + f16_bytes(random_scale())


def block_q3_k():
    return rand_bytes(108).tobytes() + f16_bytes(random_scale())


def block_q8_k():
    qs = RNG.integers(-127, 128, size=QK_K).astype(np.int8)
    bsums = qs.astype(np.int32).reshape(16, 16).sum(axis=1).astype(np.int16)
    return struct.pack("<f", RNG.uniform(-0.1, 0.1)) + qs.tobytes() + bsums.tobytes()


DEQUANT = [
    ("q4_0", block_q4_0, deq_q4_0),
    ("q8_0", block_q8_0, deq_q8_0),
    ("q3_K", block_q3_k, deq_q3_k),
    ("q4_K", block_q4_k, deq_q4_k),
    ("q5_K", block_q5_k, deq_q5_k),
    ("q6_K", block_q6_k, deq_q6_k),
    ("q8_K", block_q8_k, deq_q8_k),
]


# ---- the deterministic reference quantisers ----

def round_half_away(v):
    return np.sign(v) * np.floor(np.abs(v) + np.float32(0.5))


def quant_q8_0(x):
    x = x.astype(np.float32)
    amax = np.max(np.abs(x))
    d = np.float32(amax / np.float32(127))
    inv = np.float32(1) / d if d != 0 else np.float32(0)
    q = round_half_away((x * inv).astype(np.float32)).astype(np.int8)
    return f16_bytes(d) + q.tobytes()


def quant_q4_0(x):
    x = x.astype(np.float32)
    extreme = x[np.argmax(np.abs(x))]
    d = np.float32(extreme / np.float32(-8))
    inv = np.float32(1) / d if d != 0 else np.float32(0)
    lo = np.minimum(15, np.trunc((x[:16] * inv).astype(np.float32) + np.float32(8.5))).astype(np.uint8)
    hi = np.minimum(15, np.trunc((x[16:] * inv).astype(np.float32) + np.float32(8.5))).astype(np.uint8)
    return f16_bytes(d) + (lo | (hi << 4)).astype(np.uint8).tobytes()


def quant_q8_k(x):
    x = x.astype(np.float32)
    extreme = x[np.argmax(np.abs(x))]
    iscale = np.float32(np.float32(-127) / extreme)
    q = np.minimum(127, np.rint((iscale * x).astype(np.float32))).astype(np.int8)
    bsums = q.astype(np.int32).reshape(16, 16).sum(axis=1).astype(np.int16)
    return struct.pack("<f", np.float32(1) / iscale) + q.tobytes() + bsums.tobytes()


QUANT = [("q8_0", 32, quant_q8_0), ("q4_0", 32, quant_q4_0), ("q8_K", QK_K, quant_q8_k)]


def bf16_round(value):
    """Nearest bfloat16 by comparing the two neighbours in double precision, ties to even; the
    neighbour past the largest finite value stands for 2^128, so overflow rounds to infinity."""
    bits = int(np.array([value], np.float32).view(np.uint32)[0])
    if np.isnan(value):
        return (bits >> 16) | 0x40

    def as_float(b):
        magnitude = 2.0 ** 128 if (b >> 23) & 0xFF == 0xFF else float(np.array([b & 0x7FFFFFFF], np.uint32).view(np.float32)[0])
        return -magnitude if b & 0x80000000 else magnitude

    low = bits & 0xFFFF0000
    high = low + 0x10000
    v = float(value)
    d_low, d_high = abs(v - as_float(low)), abs(as_float(high) - v)
    if d_low < d_high or (d_low == d_high and ((low >> 16) & 1) == 0):
        return low >> 16
    return high >> 16


def main():
    out = sys.stdout
    specials = [0.0, -0.0, 1.0, -2.5, 65504.0, 65519.0, 65520.0, 1e10, -1e10, 6.1035156e-05, 6.0e-08, 2.98e-08,
                2.9802322e-08, 1e-9, 0.1, 1.0009765625, 1.00048828125, 1.00146484375, float("inf"), float("-inf")]
    values = np.array(specials + list(RNG.normal(0, 100, 40)) + list(RNG.normal(0, 1e-5, 20)), dtype=np.float32)
    for v in values:
        bits = int(np.array([v], np.float32).view(np.uint32)[0])
        out.write(f"fp16 {bits:08x} {int(np.array([v], np.float16).view(np.uint16)[0]):04x}\n")
    for v in list(values) + [np.float32(1.00390625), np.float32(1.01171875), np.float32(3.4e38)]:
        bits = int(np.array([v], np.float32).view(np.uint32)[0])
        if np.isinf(v):
            continue
        out.write(f"bf16 {bits:08x} {bf16_round(np.float32(v)):04x}\n")
    for name, make, deq in DEQUANT:
        for _ in range(2):
            block = make()
            out.write(f"dequant {name} {block.hex()} {f32_bits(deq(block))}\n")
    for name, n, quant in QUANT:
        for scale in (1.0, 0.01):
            x = (RNG.normal(0, scale, n)).astype(np.float32)
            out.write(f"quant {name} {f32_bits(x)} {quant(x).hex()}\n")


if __name__ == "__main__":
    with np.errstate(over="ignore"):
        main()
