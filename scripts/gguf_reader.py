"""A GGUF reader of its own for the import tests: the key-value table and each tensor's name,
ggml dims and storage type, read from the file's header without the engine's code."""
import json
import struct
import sys

F32, F16, Q8_0, Q4_K = 0, 1, 8, 12
SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        value = struct.unpack_from(fmt, self.data, self.at)[0]
        self.at += struct.calcsize(fmt)
        return value

    def string(self):
        n = self.take("<Q")
        text = self.data[self.at:self.at + n].decode()
        self.at += n
        return text

    def value(self, kind):
        if kind == 8:
            return self.string()
        if kind == 9:
            inner, n = self.take("<I"), self.take("<Q")
            return [self.value(inner) for _ in range(n)]
        return self.take(SCALARS[kind])


def read_gguf_with_offsets(path):
    """Returns ({key: value}, {tensor name: (ggml dims, type, byte offset in the file)}, file bytes)."""
    with open(path, "rb") as f:
        r = Reader(f.read())
    assert r.data[:4] == b"GGUF", "not a GGUF file"
    r.at = 4
    r.take("<I")
    n_tensors, n_kv = r.take("<Q"), r.take("<Q")
    keys = {}
    for _ in range(n_kv):
        key = r.string()
        keys[key] = r.value(r.take("<I"))
    entries = []
    for _ in range(n_tensors):
        name = r.string()
        dims = [r.take("<Q") for _ in range(r.take("<I"))]
        entries.append((name, dims, r.take("<I"), r.take("<Q")))
    align = keys.get("general.alignment", 32)
    start = (r.at + align - 1) // align * align
    return keys, {name: (dims, kind, start + offset) for name, dims, kind, offset in entries}, r.data


def read_gguf(path):
    """Returns ({key: value}, {tensor name: (ggml dims, type)})."""
    keys, tensors, _ = read_gguf_with_offsets(path)
    return keys, {name: (dims, kind) for name, (dims, kind, _) in tensors.items()}


def safetensors_shapes(path):
    """{tensor name: shape} of one safetensors file."""
    with open(path, "rb") as f:
        header = json.loads(f.read(struct.unpack("<Q", f.read(8))[0]))
    return {k: v["shape"] for k, v in header.items() if k != "__metadata__"}


def tensor_problems(expected, present):
    """A line for each tensor whose (dims, type) differs between the two tables."""
    return [f"tensor {name}: pack has {present.get(name)}, expected {expected.get(name)}"
            for name in sorted(set(expected) | set(present)) if expected.get(name) != present.get(name)]


def finish(problems):
    """Prints the first differences and exits 1; returns when there are none."""
    if problems:
        print("\n".join(problems[:8]))
        sys.exit(1)
