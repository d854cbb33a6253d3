#!/usr/bin/python3
"""Lists the tensors of a GGUF file as "name dims type" lines (dims innermost first, comma
separated), read with nothing but the file format: the checkpoint tests hold the importer's packs
against it. Run with /usr/bin/python3."""
import struct
import sys

TYPES = {0: "F32", 1: "F16", 8: "Q8_0", 11: "Q3_K", 12: "Q4_K"}
SCALAR_BYTES = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}


def main(path):
    data = open(path, "rb").read()
    if data[:4] != b"GGUF":
        sys.exit("not a GGUF file")
    tensors, entries = struct.unpack_from("<QQ", data, 8)
    at = 24

    def text(at):
        (n,) = struct.unpack_from("<Q", data, at)
        return data[at + 8:at + 8 + n].decode(), at + 8 + n

    def skip(kind, at):
        if kind == 8:
            return text(at)[1]
        if kind == 9:
            item, n = struct.unpack_from("<IQ", data, at)
            at += 12
            for _ in range(n):
                at = skip(item, at)
            return at
        return at + SCALAR_BYTES[kind]

    for _ in range(entries):
        _, at = text(at)
        (kind,) = struct.unpack_from("<I", data, at)
        at = skip(kind, at + 4)
    for _ in range(tensors):
        name, at = text(at)
        (rank,) = struct.unpack_from("<I", data, at)
        dims = struct.unpack_from("<%dQ" % rank, data, at + 4)
        at += 4 + 8 * rank
        (kind,) = struct.unpack_from("<I", data, at)
        at += 12
        print(name, ",".join(str(d) for d in dims), TYPES.get(kind, str(kind)))


if __name__ == "__main__":
    main(sys.argv[1])
