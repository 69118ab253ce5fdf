#!/usr/bin/env python3
"""A seeded sweep of random damage to the tree of a ReiserFS volume, each
damaged copy judged by reiserfsck --check and by `ov_fsproc check`.

  reiserfs_damage_sweep.py --image PRISTINE --fsproc OV_FSPROC --seeds A:B
                           [--work DIR] [--copy] [--quiet]

For each seed in [A, B) a copy of PRISTINE (which reiserfsck must find
clean) gets one damage drawn from the seed: a field of a stat data, of a
directory entry head, of an item head (its key among them), of a block
head or of an internal node, an indirect item's block number, or a byte of
an entry's name; the value is random, a small change of the old one, zero,
all ones, or the same field of another item. Each seed prints one line:

  seed=N what=... fsck=clean|damaged ours=<verdict> <message> class=...

with class one of "clean" (both clean), "agreed" (both name damage),
"miss" (reiserfsck names damage, ours is clean) and "refused" (reiserfsck
is clean, ours is not); with --copy a miss is also copied to a new file,
and "wrote" is added when that copy ended with result 0x0. The last lines
count them (seeds=, clean=, agreed=, misses=, refusals=,
writes_over_damage=). Exit status 1 when any seed is a miss or a refusal.

Written from the on-disk format, independently of the processor under test;
leaves and entries are found with reiserfs_leaf_items.py.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reiserfs_leaf_items as leaf_items  # noqa: E402

SB_AT = 65536


def fsck(image):
    """(damaged, the first line that names what reiserfsck found)."""
    run = subprocess.run("echo Yes | reiserfsck --check '%s'" % image, shell=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
    out = run.stdout + run.stderr
    clean = run.returncode == 0 and "No corruptions found" in out
    said = ""
    pattern = (r"(vpf-|bad_|wrong|points|pointes|not properly|corrupt|should|cannot|Bad |"
               r"broken|differ|not correct|must be|is not|too big)")
    for line in re.split(r"[\r\n]", out):
        found = re.search(pattern, line)
        if found:
            said = line[max(0, found.start() - 40):found.start() + 120].strip()
            break
    return not clean, said


def ours(fsproc, image):
    run = subprocess.run([fsproc, "check", image], capture_output=True, text=True)
    keys = dict(l.split("=", 1) for l in run.stdout.splitlines() if "=" in l)
    return keys.get("verdict", "none"), keys.get("message", "")


def copy_succeeds(fsproc, image):
    target = image + ".new"
    if os.path.exists(target):
        os.unlink(target)
    run = subprocess.run([fsproc, "copy", image, target], capture_output=True, text=True)
    made = "result=0x0" in run.stdout
    if os.path.exists(target):
        os.unlink(target)
    return made


class Tree:
    """Every node of the tree under the root with its level, and every item
    of the leaves with where its head and body lie in the image."""

    def __init__(self, path):
        with open(path, "rb") as f:
            f.seek(SB_AT)
            sb = f.read(204)
            self.root = struct.unpack_from("<I", sb, 8)[0]
            self.bs = struct.unpack_from("<H", sb, 44)[0]
            self.nodes, self.items = [], []
            self.walk(f, self.root)

    def walk(self, f, block):
        f.seek(block * self.bs)
        node = f.read(self.bs)
        level, count = struct.unpack_from("<HH", node, 0)
        self.nodes.append((block, level, count))
        if level > 1:
            for i in range(count + 1):
                self.walk(f, struct.unpack_from("<I", node, 24 + 16 * count + 8 * i)[0])
            return
        for i in range(count):
            head = block * self.bs + 24 + 24 * i
            key = node[24 + 24 * i:40 + 24 * i]
            cnt, length, loc, version = struct.unpack_from("<HHHH", node, 40 + 24 * i)
            self.items.append({
                "type": leaf_items.key_type(key, version), "head": head,
                "body": block * self.bs + loc, "length": length, "count": cnt,
                "bytes": node[loc:loc + length], "version": version})


def value_for(rng, old, width, others):
    """A new value for a field of `width` bytes that held `old`."""
    top = (1 << (8 * width)) - 1
    choice = rng.randrange(6)
    if choice == 0:
        new = rng.randrange(top + 1)
    elif choice == 1:
        new = (old + rng.choice([-3, -2, -1, 1, 2, 3])) & top
    elif choice == 2:
        new = 0
    elif choice == 3:
        new = top
    elif choice == 4 and others:
        new = rng.choice(others)
    else:
        new = old ^ (1 << rng.randrange(8 * width))
    return new if new != old else old ^ 1


def read_field(image, at, width):
    with open(image, "rb") as f:
        f.seek(at)
        return int.from_bytes(f.read(width), "little")


def write_field(image, at, width, value):
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(value.to_bytes(width, "little"))


def fields_of(tree, kind):
    """(what, offset in the image, width) of every field of one kind."""
    out = []
    for it in tree.items:
        if kind == "stat" and it["type"] == 0:
            if it["length"] == 44:
                layout = [("mode", 0, 2), ("links", 4, 4), ("size", 8, 8), ("blocks", 36, 4),
                          ("first word", 0, 4)]
            else:
                layout = [("mode", 0, 2), ("links", 2, 2), ("size", 8, 4), ("blocks", 24, 4)]
            out += [("stat " + n, it["body"] + o, w) for n, o, w in layout]
        elif kind == "entry" and it["type"] == 3:
            for e in range(min(it["count"], it["length"] // 16)):
                out += [("entry " + n, it["body"] + 16 * e + o, w) for n, o, w in
                        [("offset", 0, 4), ("dirid", 4, 4), ("objectid", 8, 4),
                         ("location", 12, 2), ("state", 14, 2)]]
        elif kind == "item":
            out += [("item " + n, it["head"] + o, w) for n, o, w in
                    [("dirid", 0, 4), ("objectid", 4, 4), ("offset", 8, 4), ("type", 12, 4),
                     ("count", 16, 2), ("length", 18, 2), ("location", 20, 2),
                     ("version", 22, 2)]]
        elif kind == "pointer" and it["type"] == 1:
            out += [("indirect pointer", it["body"] + 4 * p, 4) for p in range(it["length"] // 4)]
        elif kind == "name" and it["type"] == 3:
            count = min(it["count"], it["length"] // 16)
            end = it["length"]
            for e in range(count):
                loc = struct.unpack_from("<H", it["bytes"], 16 * e + 12)[0]
                if 16 * count <= loc < end:
                    name = it["bytes"][loc:end].rstrip(b"\0")
                    out += [("entry name byte", it["body"] + loc + i, 1) for i in range(len(name))]
                end = loc
    if kind == "block":
        for block, level, _ in tree.nodes:
            out += [("block " + n, block * tree.bs + o, w) for n, o, w in
                    [("level", 0, 2), ("items", 2, 2), ("free space", 4, 2)]]
    elif kind == "internal":
        for block, level, count in tree.nodes:
            if level > 1:
                base = block * tree.bs
                out += [("internal key", base + 24 + 16 * k + o, 4)
                        for k in range(count) for o in (0, 4, 8, 12)]
                out += [("internal child", base + 24 + 16 * count + 8 * c, 4)
                        for c in range(count + 1)]
    return out


KINDS = ["stat"] * 4 + ["entry"] * 4 + ["item"] * 3 + ["pointer", "name", "block", "internal"]


def damage(image, seed):
    rng = random.Random(seed)
    tree = Tree(image)
    for _ in range(20):
        kind = rng.choice(KINDS)
        fields = fields_of(tree, kind)
        if fields:
            break
    what, at, width = rng.choice(fields)
    others = [read_field(image, a, w) for n, a, w in rng.sample(fields, min(8, len(fields)))
              if n == what]
    old = read_field(image, at, width)
    new = value_for(rng, old, width, others)
    write_field(image, at, width, new)
    return "%s@%d:%#x->%#x" % (what.replace(" ", "_"), at, old, new)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--fsproc", required=True)
    p.add_argument("--seeds", required=True, help="A:B, the seeds A to B-1")
    p.add_argument("--work", default="/tmp")
    p.add_argument("--copy", action="store_true")
    p.add_argument("--quiet", action="store_true", help="print only misses and refusals")
    a = p.parse_args()
    first, last = (int(x) for x in a.seeds.split(":"))
    damaged, said = fsck(a.image)
    if damaged:
        raise SystemExit("the pristine image is not clean: " + said)
    image = os.path.join(a.work, "sweep-%d.img" % os.getpid())
    counts = {"clean": 0, "agreed": 0, "miss": 0, "refused": 0, "wrote": 0}
    try:
        for seed in range(first, last):
            subprocess.run(["cp", "--sparse=always", a.image, image], check=True)
            what = damage(image, seed)
            hurt, said = fsck(image)
            verdict, message = ours(a.fsproc, image)
            refused = verdict != "clean"
            cls = {(False, False): "clean", (True, True): "agreed", (True, False): "miss",
                   (False, True): "refused"}[(hurt, refused)]
            counts[cls] += 1
            extra = ""
            if cls == "miss" and a.copy and copy_succeeds(a.fsproc, image):
                counts["wrote"] += 1
                extra = " wrote"
            if not a.quiet or cls in ("miss", "refused"):
                print("seed=%d what=%s fsck=%s [%s] ours=%s [%s] class=%s%s" %
                      (seed, what, "damaged" if hurt else "clean", said, verdict, message, cls,
                       extra), flush=True)
    finally:
        for f in (image, image + ".new"):
            if os.path.exists(f):
                os.unlink(f)
    for name, count in [("seeds", last - first), ("clean", counts["clean"]),
                        ("agreed", counts["agreed"]), ("misses", counts["miss"]),
                        ("refusals", counts["refused"]), ("writes_over_damage", counts["wrote"])]:
        print("%s=%d" % (name, count))
    return 1 if counts["miss"] or counts["refused"] else 0


if __name__ == "__main__":
    sys.exit(main())
