#!/usr/bin/env python3
"""Writes a benchmark tree: 2,000 files of mixed sizes (a few large ones, the rest log-normal), each distinct.

usage: make_tree.py ROOT --seed N --total-mib N --large MIB,MIB,... [--random-kib N]

Every 64 KiB block of content holds --random-kib KiB of random bytes and the rest repetitive text, so the
compression ratio of an archive of the tree is predictable (64 means incompressible).
"""
import argparse
import os
import random

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--total-mib", type=int, required=True)
parser.add_argument("--large", required=True, help="sizes in MiB of the large files, comma separated")
parser.add_argument("--random-kib", type=int, default=64)
parser.add_argument("--files", type=int, default=2000)
args = parser.parse_args()

rng = random.Random(args.seed)
mib = 1024 * 1024
large = [int(size) for size in args.large.split(",")]
total = args.total_mib * mib
rest = total - sum(large) * mib
weights = [rng.lognormvariate(0, 1.5) for _ in range(args.files - len(large))]
scale = rest / sum(weights)
sizes = [m * mib for m in large] + [int(w * scale) for w in weights]
sizes[-1] += total - sum(sizes)
rng.shuffle(sizes)

random_bytes = args.random_kib * 1024
text = b"".join(b"tile %d sprite %d frame %d\n" % (i % 97, i % 13, i) for i in range(4000))
text = text[: 64 * 1024 - random_bytes]
pattern = bytearray()
for _ in range(64):  # 4 MiB of 64 KiB blocks
    pattern += rng.randbytes(random_bytes) + text

for i, size in enumerate(sizes):
    folder = os.path.join(args.root, f"group{i % 8}", f"sub{i % 40}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:04}.bin"), "wb") as out:
        head = i.to_bytes(4, "little")[: max(0, min(4, size))]  # every file distinct
        out.write(head)
        left = size - len(head)
        offset = (i * 65536) % len(pattern)
        while left > 0:
            part = pattern[offset : offset + min(left, len(pattern) - offset)]
            out.write(part)
            left -= len(part)
            offset = 0
