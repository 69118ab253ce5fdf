#!/usr/bin/env python3
"""Seeded sweep of the claim "an output never shares bytes with an input".

Each seed attaches loop devices over one file at random offsets and size
limits, some over earlier loops, adds a symbolic link to one of them, and
runs raw copies (ov_fsproc copy IN OUT --type raw) between random pairs of
these names. The sweep knows each name's range of the file from the loop
parameters it chose, apart from the program, and judges by the bytes:

  - the input's bytes of the file are the same after every run;
  - a copy between two names whose ranges meet is refused (exit 2), unless
    both name one device or the file itself (a move in place);
  - a copy between ranges that do not meet is not refused.

Root only (loop devices); not run in CI.
usage: alias_sweep.py OV_FSPROC [FIRST_SEED] [SEEDS]
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

FILE_BYTES = 8 << 20
SECTOR = 512


def losetup(*args):
    r = subprocess.run(["losetup", *args], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def digest(path, start, end):
    with open(path, "rb") as f:
        f.seek(start)
        return hashlib.sha256(f.read(end - start)).hexdigest()


def sweep(fsproc, seed):
    rnd = random.Random(seed)
    failures = []
    counts = {"refused": 0, "allowed": 0, "same": 0}
    with tempfile.TemporaryDirectory(prefix="alias_sweep_") as folder:
        image = os.path.join(folder, "x.img")
        with open(image, "wb") as f:
            f.write(rnd.randbytes(FILE_BYTES))
        # name -> (range of the file, what holds it: the file or a loop)
        names = {image: ((0, FILE_BYTES), "file")}
        loops = []
        try:
            for _ in range(4):
                over = rnd.choice([image] + loops)
                (base, end), _ = names[over]
                size = end - base
                if size < 2 * SECTOR:
                    continue
                offset = rnd.randrange(0, size // SECTOR - 1) * SECTOR
                limit = rnd.choice([0, rnd.randrange(1, (size - offset) // SECTOR + 1) * SECTOR])
                args = ["-f", "--show", "-o", str(offset)]
                if limit:
                    args += ["--sizelimit", str(limit)]
                loop = losetup(*args, over)
                if loop is None:
                    continue
                loops.append(loop)
                start = base + offset
                stop = min(start + limit, end) if limit else end
                # A loop device holds whole sectors.
                stop = start + (stop - start) // SECTOR * SECTOR
                names[loop] = ((start, stop), loop)
            if loops:
                link = os.path.join(folder, "link")
                target = rnd.choice(loops)
                os.symlink(target, link)
                names[link] = names[target]
            paths = list(names)
            for _ in range(10):
                src, dst = rnd.sample(paths, 2)
                (a0, a1), src_holder = names[src]
                (b0, b1), dst_holder = names[dst]
                before = digest(image, a0, a1)
                whole = digest(image, 0, FILE_BYTES)
                r = subprocess.run(
                    [fsproc, "copy", src, dst, "--type", "raw"],
                    capture_output=True,
                    text=True,
                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
                )
                meet = a0 < b1 and b0 < a1
                same = src_holder == dst_holder
                row = f"seed {seed}: copy {src} [{a0},{a1}) -> {dst} [{b0},{b1}) exit {r.returncode}"
                if same:
                    counts["same"] += 1
                elif meet:
                    counts["refused"] += 1
                    if r.returncode != 2:
                        failures.append(row + ": ranges meet but the copy was not refused")
                    elif digest(image, 0, FILE_BYTES) != whole:
                        failures.append(row + ": refused, yet the file changed")
                else:
                    counts["allowed"] += 1
                    if r.returncode == 2:
                        failures.append(row + ": refused, though the ranges do not meet: "
                                        + r.stderr.splitlines()[0])
                if not same and digest(image, a0, a1) != before:
                    failures.append(row + ": the input's bytes changed")
        finally:
            for loop in reversed(loops):
                losetup("-d", loop)
    return failures, counts


def main():
    if len(sys.argv) < 2 or os.geteuid() != 0:
        sys.exit(__doc__)
    fsproc = sys.argv[1]
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    seeds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    total = {"refused": 0, "allowed": 0, "same": 0}
    failing = 0
    for seed in range(first, first + seeds):
        failures, counts = sweep(fsproc, seed)
        for key in total:
            total[key] += counts[key]
        for failure in failures:
            print(failure)
        failing += 1 if failures else 0
    print(f"{seeds - failing} passed, {failing} failed")
    print(f"rows: {total['refused']} meeting (refused), {total['allowed']} apart (not refused), "
          f"{total['same']} one device (moves in place)")
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
