"""Independent reference for backend pack digests and image identities.

Writes, into the folder given as the last argument: tiny PE32+ and PE32 DLLs built with MinGW, a
copy of the PE32+ one signed with a throw-away certificate, an ELF shared object, and
reference.json with the digests computed here with hashlib, struct and pefile for those files
and for generated catalog entries, materialized file lists and bundle contracts.
"""
import hashlib
import json
import os
import random
import struct
import subprocess
import sys

import pefile

out = os.path.abspath(sys.argv[-1])
os.makedirs(out, exist_ok=True)
work = os.path.join(out, "work")
os.makedirs(work, exist_ok=True)


def run(*args):
    subprocess.run(args, check=True, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


source = os.path.join(work, "fixture.c")
with open(source, "w") as f:
    f.write("#ifdef _WIN32\n__declspec(dllexport)\n#endif\nint fixture_add(int a, int b) { return a + b; }\n")
run("x86_64-w64-mingw32-gcc", "-shared", "-O1", "-s", "-o", os.path.join(out, "pe64.dll"), source)
run("i686-w64-mingw32-gcc", "-shared", "-O1", "-s", "-o", os.path.join(out, "pe32.dll"), source)
run("gcc", "-shared", "-fPIC", "-O1", "-s", "-o", os.path.join(out, "libfixture.so"), source)

# The unsigned PE32+ image gets a zero CheckSum, so its identity is its plain digest.
pe = pefile.PE(os.path.join(out, "pe64.dll"))
pe.OPTIONAL_HEADER.CheckSum = 0
pe.write(os.path.join(out, "pe64.dll"))
pe.close()

run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
    "-days", "2", "-subj", "/CN=fixture")
run("osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", os.path.join(out, "pe64.dll"),
    "-out", os.path.join(out, "pe64-signed.dll"))


def pe_identity(data):
    image = pefile.PE(data=data, fast_load=True)
    checksum = image.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    security = image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    entry = security.get_file_offset()
    table, size = security.VirtualAddress, security.Size
    end = table if (table or size) else len(data)
    fed = data[:checksum] + bytes(4) + data[checksum + 4:entry] + bytes(8) + data[entry + 8:end]
    if table or size:
        fed += data[table + size:]
    return {"image_sha256": hashlib.sha256(fed).hexdigest(), "image_size_bytes": len(fed),
            "magic": image.OPTIONAL_HEADER.Magic}


images = {}
for name in ("pe64.dll", "pe32.dll", "pe64-signed.dll", "libfixture.so"):
    with open(os.path.join(out, name), "rb") as f:
        data = f.read()
    record = {"sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
    if name.endswith(".dll"):
        record.update(pe_identity(data))
    images[name] = record

# ---- digests over generated records ----
rng = random.Random(84)


def le64(v):
    return struct.pack("<Q", v)


def framed(text):
    b = text.encode("utf-8")
    return le64(len(b)) + b


def hexes(n, upper=False):
    s = "".join(rng.choice("0123456789abcdef") for _ in range(n))
    return s.upper() if upper else s


VENDORS = {"cpu": "cpu", "vulkan": "vulkan", "hip": "hip", "cuda": "cuda"}
ROLES = {"runtime": 0, "plugin": 1, "archive": 2}


def fingerprint(entry):
    b = framed(entry["id"]) + framed(VENDORS.get(entry["vendor"], "unknown")) + framed(entry["version"])
    b += framed(entry["host_abi"]["fingerprint"]) + framed(entry.get("min_driver_api") or "")
    for t in entry.get("targets", []):
        b += framed(t)
    for f in entry["files"]:
        b += framed(f["filename"]) + framed(f["sha256"]) + framed(f.get("extract_subdir") or "")
        b += framed(f.get("extracted_tree_sha256") or "") + le64(f["size_bytes"])
        b += bytes([ROLES.get(f.get("role", "runtime"), 0xFF)])
    return hashlib.sha256(b).hexdigest()


def catalog_entry(i):
    entry = {"id": "pack-%d-\u00e9" % i, "vendor": ["cuda", "hip", "vulkan", "cpu", "metal"][i % 5],
             "version": "%d.%d.%d" % (i, i + 1, i * 7), "display_name": "Pack %d" % i, "min_cli_version": "1.0",
             "description": "entry %d" % i,
             "host_abi": {"schema_version": 3, "fingerprint": hexes(64), "target": "x86_64-pc-windows-msvc",
                          "crt": "msvc-md", "ggml_backend_api_version": 3, "ggml_revision": hexes(40),
                          "ggml_headers_sha256": hexes(64), "vestral_ffi_sha256": hexes(64)},
             "targets": ["sm_%d" % (80 + k) for k in range(i % 3)], "files": []}
    if i % 3 == 0:
        entry["min_driver_api"] = "12.%d" % i
    elif i % 3 == 1:
        entry["min_driver_api"] = None
    for k in range(1 + i % 3):
        role = ["plugin", "runtime", "archive", "Plugin"][(i + k) % 4]
        f = {"filename": "lib%d_%d.dll" % (i, k), "url": "https://cdn.invalid/%d" % k, "sha256": hexes(64, k == 1),
             "size_bytes": [0, 7, 2**64 - 1, 123456789012][(i + k) % 4], "role": role}
        if role == "archive":
            f["extract_subdir"] = "sub%d" % k
            f["extracted_tree_sha256"] = hexes(64)
        entry["files"].append(f)
    return entry


fingerprints = [{"entry": e, "expected": fingerprint(e)} for e in (catalog_entry(i) for i in range(10))]


def tree(files):
    b = b"vestral-backend-tree-v1\x00"
    for f in sorted(files, key=lambda f: f["relative_path"].encode("utf-8")):
        b += framed(f["relative_path"]) + le64(f["size_bytes"]) + f["sha256"].encode("utf-8")
    return hashlib.sha256(b).hexdigest()


paths = ["a/b", "a.b", "lib", "lib/x", "b", "caf\u00e9/z", "cafe/z", "A", "lib/x/y", "z.so.1"]
trees = []
for i in range(6):
    chosen = rng.sample(paths, i + 1) if i else []
    files = [{"relative_path": p, "sha256": hexes(64, rng.random() < 0.3), "size_bytes": rng.choice([0, 1, 2**64 - 1, 4096])}
             for p in chosen]
    trees.append({"files": files, "expected": tree(files)})


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def contract(fp, files):
    b = framed("vestral-bundle-contract-v1") + framed(fp)
    for f in sorted(files, key=lambda f: (ascii_lower(f["filename"]).encode("utf-8"), f["provider"].encode("utf-8"))):
        b += framed(ascii_lower(f["filename"])) + framed(ascii_lower(f["provider"])) + framed(f["image_sha256"])
        b += le64(f["image_size_bytes"])
    return hashlib.sha256(b).hexdigest()


names = [("ggml.dll", "host"), ("GGML-base.dll", "host"), ("ggml-cpu-haswell.dll", "cpu"), ("ggml-cpu.dll", "cpu"),
         ("Ggml-Cpu-X64.dll", "cpu"), ("ggml-cpu.dll", "Cpu")]
contracts = []
for i in range(4):
    chosen = rng.sample(names, 3 + i % 3)
    files = [{"filename": n, "provider": p, "sha256": hexes(64), "size_bytes": 1, "image_sha256": hexes(64),
              "image_size_bytes": rng.choice([1, 2**64 - 1, 65536])} for n, p in chosen]
    fp = hexes(64)
    contracts.append({"host_abi_fingerprint": fp, "files": files, "expected": contract(fp, files)})

with open(os.path.join(out, "reference.json"), "w") as f:
    json.dump({"images": images, "fingerprints": fingerprints, "trees": trees, "contracts": contracts}, f, indent=1)
