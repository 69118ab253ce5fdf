#!/usr/bin/env python3
"""Writes a file tree for the resize and check benchmarks to put on a volume.

  make_file_tree.py DIR --dirs D --files F --max-bytes M [--filler-mib X]

DIR/a_filler/fNNNN: X files of 1 MiB, first in name order, so that a volume
built from the tree in that order holds them below everything else (removed
afterwards, they leave the rest of the data where a shrink must move it).
DIR/dNNN/fNNNNNN: F files spread evenly over D directories, file k of
directory d holding (d * 131 + k * 977) % M + 1 bytes. Content is
pseudo-random and the same on every run.
"""
import argparse
import os
import random


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--dirs", type=int, required=True)
    p.add_argument("--files", type=int, required=True)
    p.add_argument("--max-bytes", type=int, required=True)
    p.add_argument("--filler-mib", type=int, default=0)
    a = p.parse_args()
    r = random.Random(55)
    if a.filler_mib:
        os.makedirs(os.path.join(a.dir, "a_filler"), exist_ok=True)
        for i in range(a.filler_mib):
            with open(os.path.join(a.dir, "a_filler", "f%04d" % i), "wb") as f:
                f.write(r.randbytes(1 << 20))
    for d in range(a.dirs):
        path = os.path.join(a.dir, "d%03d" % d)
        os.makedirs(path, exist_ok=True)
        for k in range(a.files // a.dirs + (1 if d < a.files % a.dirs else 0)):
            with open(os.path.join(path, "f%06d" % k), "wb") as f:
                f.write(r.randbytes((d * 131 + k * 977) % a.max_bytes + 1))


if __name__ == "__main__":
    main()
