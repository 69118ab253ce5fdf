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

Each seed also serves an ext4 image through fuse2fs or a squashfs image
through squashfuse (the image named relatively or absolutely on the
server's command line), and runs writing commands of ov_fsproc and
ov_mediaimg with an input on that volume and an output drawn from names of
the served image (itself, a hard or symbolic link, a /proc/self/fd name, a
loop device over a random range of it), the input's own file on the volume
(when the input is read through an overlay whose lower folder is the
volume) and of an unrelated image (itself, its loop, a new name). The
whole served image holds the volume's bytes:

  - an output that reaches the served image is refused (exit 2);
  - one that does not is not refused;
  - the input's bytes are the same after every run.

And it mounts an ext4 volume made on a loop device over a random range of
a file, and runs the commands that write a destination in place (and the
outputs that replace one) on names of the file (itself, links, loops over
random ranges, a loop over the mounted device):

  - a destination whose range meets the mounted range is refused, naming
    the mount;
  - one whose range does not is not refused for being mounted;
  - unmounted, the volume's checker finds it clean and its file unchanged.

And it reads files through an overlay with redirect_dir and metacopy whose
folders and files it renamed and moved through the overlay (some through
an earlier overlay whose upper folder is now a lower layer), keeping which
bottom-layer file holds each one's bytes:

  - a raw copy onto the input's own bottom file is refused;
  - one onto another file's is not refused;
  - the input's bytes are the same after every run.

And it writes names of a file (itself, links, loops over random ranges)
while another process holds one of them: open for writing, mapped shared
and writable, or written by another run stopped once it holds its
destination (see writers_sweep).

Root only (loop devices, mounts); it runs in a mount namespace of its own.
usage: alias_sweep.py OV_FSPROC [FIRST_SEED] [SEEDS]
(ov_mediaimg is taken from OV_FSPROC's folder)
"""
import ctypes
import errno
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import time

FILE_BYTES = 8 << 20
SECTOR = 512


def own_mount_namespace():
    """Moves the sweep into a mount namespace of its own; None, or why not.

    Any process on the machine that makes a mount namespace (unshare -m,
    another test) starts with a copy of every mount there, the sweep's
    volumes among them, and a copy keeps its volume mounted after the sweep
    unmounts it: mounting it again is refused ("already mounted or mount
    point busy"), an overlay layer stays in use. Mounts made here are seen
    by no one else. The test volumes copied in from the machine are let go
    at once, so that the sweep holds no one else's either."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x20000) != 0:  # CLONE_NEWNS
        return "unshare: " + os.strerror(ctypes.get_errno())
    # MS_REC | MS_PRIVATE: nothing mounted here shows in the namespace left.
    if libc.mount(None, b"/", None, 0x4000 | 0x40000, None) != 0:
        return "private mounts: " + os.strerror(ctypes.get_errno())
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            cut = fields.index("-")
            kind, source = fields[cut + 1], fields[cut + 2]
            if (kind.startswith("fuse") or kind == "overlay" or
                    source.startswith(("/dev/loop", "/dev/mapper/", "/dev/dm-"))):
                points.append(fields[4].encode().decode("unicode_escape").encode("latin-1"))
    for point in sorted(points, key=len, reverse=True):
        libc.umount2(point, 2)  # MNT_DETACH
    return None


def released(device, seconds=10):
    """Waits until no mounted volume holds `device` (the kernel claims a
    mounted device exclusively); whether it was released."""
    for _ in range(int(seconds / 0.05)):
        try:
            os.close(os.open(device, os.O_RDONLY | os.O_EXCL))
            return True
        except OSError as e:
            if e.errno != errno.EBUSY:
                return True
        time.sleep(0.05)
    return False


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


def run(line, cwd=None):
    """A shell line of the sweep's own making; its exit status and output."""
    r = subprocess.run(["bash", "-c", line], capture_output=True, text=True, cwd=cwd,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0",
                                PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
    return r.returncode, r.stdout + r.stderr


def q(path):
    return "'" + path.replace("'", "'\\''") + "'"


def unmount(mnt, fuse=False):
    """Unmounts `mnt` if mounted; a volume whose last file was just closed
    may stay busy a moment (the release reaches its server later)."""
    for _ in range(40):
        if not os.path.ismount(mnt):
            return True
        if run(f"fusermount -u {q(mnt)}" if fuse else f"umount {q(mnt)}")[0] == 0:
            return True
        time.sleep(0.25)
    return False


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def names_under(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.join(root, n) for n in dirs + files]
    return sorted(found)


# Writing commands with IN a file on the FUSE volume and OUT the output.
FUSE_COMMANDS = [
    "{F} bitmap {IN} --out {OUT}",
    "{F} list {IN} --filter-out {OUT}",
    "{F} hash {IN} --out {OUT}",
    "{F} copy {IN} {OUT} --type raw",
    "{F} copy {IN} {OUT}",
    "{M} fat --out {OUT} {IN}",
    "{M} build --out {OUT} {T} --special x.bin={IN}",
    "{M} build --out {OUT} {T} --disk {IN}",
]


def fuse_sweep(fsproc, mediaimg, seed):
    rnd = random.Random(seed * 7919 + 1)
    failures = []
    counts = {"refused": 0, "allowed": 0}
    loops = []
    with tempfile.TemporaryDirectory(prefix="alias_sweep_fuse_") as folder:
        content, mnt, tree = (os.path.join(folder, n) for n in ("content", "mnt", "t"))
        for d in (content, mnt, tree):
            os.mkdir(d)
        with open(os.path.join(tree, "t.txt"), "w") as f:
            f.write("t\n")
        run(f"mkfs.ext4 -q -F -O ^metadata_csum {q(content + '/inner.img')} 2M")
        squash = rnd.random() < 0.5
        relative = rnd.random() < 0.5
        served = os.path.join(folder, "served.img")
        if squash:
            made = run(f"mksquashfs {q(content)} {q(served)} -quiet -no-progress")[0] == 0
        else:
            made = run(f"truncate -s {rnd.choice([12, 24, 40])}M {q(served)} && "
                       f"mkfs.ext4 -q -F -d {q(content)} {q(served)}")[0] == 0
        named = "served.img" if relative else served
        server = "squashfuse" if squash else "fuse2fs"
        if not made or run(f"{server} {q(named)} mnt", cwd=folder)[0] != 0:
            return [f"seed {seed}: {server} could not serve the image"], counts
        try:
            apart = os.path.join(folder, "apart.img")
            run(f"truncate -s 4M {q(apart)}")
            size = os.path.getsize(served)
            # output name -> whether it reaches the served image
            outs = {served: True, apart: False, os.path.join(folder, "new.bin"): False,
                    "/proc/self/fd/5": True}
            os.link(served, os.path.join(folder, "hard.img"))
            outs[os.path.join(folder, "hard.img")] = True
            os.symlink("served.img", os.path.join(folder, "soft.img"))
            outs[os.path.join(folder, "soft.img")] = True
            for _ in range(2):
                sectors = size // SECTOR
                offset = rnd.randrange(0, max(1, sectors - 8)) * SECTOR
                args = ["-f", "--show", "-o", str(offset)]
                if rnd.random() < 0.5:
                    args += ["--sizelimit", str(rnd.randrange(1, (size - offset) // SECTOR + 1)
                                                * SECTOR)]
                loop = losetup(*args, served)
                if loop:
                    loops.append(loop)
                    outs[loop] = True
            loop = losetup("-f", "--show", apart)
            if loop:
                loops.append(loop)
                outs[loop] = False
            inner = os.path.join(mnt, "inner.img")
            # An overlay whose lower folder is the FUSE volume: its file is
            # the volume's, reached through a device number of its own.
            ovl, empty = os.path.join(folder, "ovl"), os.path.join(folder, "empty")
            os.mkdir(ovl)
            os.mkdir(empty)
            inputs = [inner]
            if run(f"mount -t overlay overlay -o lowerdir={mnt}:{empty} {q(ovl)}")[0] == 0:
                inputs.append(os.path.join(ovl, "inner.img"))
                # The volume's own file, written under the overlay's.
                outs[inner] = True
            before = file_digest(inner)
            whole = file_digest(served)
            names = names_under(folder)
            for _ in range(8):
                out = rnd.choice(list(outs))
                # The volume's file as output only beside its overlay name (a
                # copy of a file onto itself is a move in place).
                source = inputs[-1] if out == inner else rnd.choice(inputs)
                line = rnd.choice(FUSE_COMMANDS).format(F=fsproc, M=mediaimg, IN=q(source),
                                                         OUT=q(out), T=q(tree))
                code, said = run(line + f" 5<{q(served)}")
                row = f"seed {seed}: {server} ({'relative' if relative else 'absolute'}) {line}"
                if outs[out]:
                    counts["refused"] += 1
                    if code != 2:
                        failures.append(f"{row}: exit {code}, not refused: {said.strip()}")
                else:
                    counts["allowed"] += 1
                    if code == 2:
                        failures.append(f"{row}: refused though apart: {said.strip()}")
                if file_digest(inner) != before:
                    failures.append(row + ": the input's bytes changed")
                if squash and file_digest(served) != whole:
                    failures.append(row + ": the served image changed")
                new = os.path.join(folder, "new.bin")
                if os.path.exists(new):
                    os.unlink(new)
                if names_under(folder) != names:
                    failures.append(row + ": a file was left behind")
                    names = names_under(folder)
        finally:
            for loop in reversed(loops):
                losetup("-d", loop)
            unmount(os.path.join(folder, "ovl"))
            unmount(mnt, fuse=True)
    return failures, counts


# The commands that write a destination DST in place, or replace it.
MOUNTED_COMMANDS = [
    "{F} copy {S} {DST}",
    "{F} copy {S} {DST} --type raw",
    "{F} copy {DST} {DST}",
    "{F} format {DST} --type fat16",
    "{F} label {DST} NEW",
    "{F} label {DST} --dirty",
    "{F} fixup {DST} --keep {K}",
    "{F} replay {DST}",
    "{F} bitmap {S} --out {DST}",
    "{M} fat --out {DST} {T}/t.txt",
    "{M} build --out {DST} {T}",
]
MIB = 1 << 20


def mounted_sweep(fsproc, mediaimg, seed):
    rnd = random.Random(seed * 104729 + 3)
    failures = []
    counts = {"refused": 0, "allowed": 0}
    loops = []
    with tempfile.TemporaryDirectory(prefix="alias_sweep_mounted_") as folder:
        image, mnt, tree = (os.path.join(folder, n) for n in ("disk.img", "mnt", "t"))
        src, keep = os.path.join(folder, "src.img"), os.path.join(folder, "k")
        os.mkdir(mnt)
        os.mkdir(tree)
        with open(os.path.join(tree, "t.txt"), "w") as f:
            f.write("t\n")
        open(keep, "w").close()
        size = 48 * MIB
        run(f"truncate -s {size} {q(image)} && mkfs.ext4 -q -F -O ^metadata_csum {q(src)} 4M")
        m0 = rnd.randrange(0, 17) * MIB
        m1 = m0 + rnd.randrange(16, 25) * MIB
        mounted = losetup("-f", "--show", "-o", str(m0), "--sizelimit", str(m1 - m0), image)
        if mounted is None:
            return [f"seed {seed}: losetup refused"], counts
        loops.append(mounted)
        try:
            if run(f"mkfs.ext4 -q -F -O ^metadata_csum {mounted} && mount {mounted} {q(mnt)} && "
                   f"head -c 200000 /dev/urandom > {q(mnt + '/data')} && sync")[0] != 0:
                return [f"seed {seed}: the volume could not be made or mounted"], counts
            data = file_digest(mnt + "/data")
            # name -> its range of the file
            names = {image: (0, size)}
            os.link(image, os.path.join(folder, "hard.img"))
            names[os.path.join(folder, "hard.img")] = (0, size)
            names[mounted] = (m0, m1)
            over = losetup("-f", "--show", mounted)
            if over:
                loops.append(over)
                names[over] = (m0, m1)
            for _ in range(3):
                a = rnd.randrange(0, size // MIB - 1) * MIB + rnd.choice([0, 4096])
                b = min(size, a + rnd.randrange(1, 20) * MIB)
                loop = losetup("-f", "--show", "-o", str(a), "--sizelimit", str(b - a), image)
                if loop:
                    loops.append(loop)
                    names[loop] = (a, b)
            link = os.path.join(folder, "devlink")
            os.symlink(rnd.choice(loops), link)
            names[link] = names[os.readlink(link)]
            for _ in range(10):
                dst = rnd.choice(list(names))
                a, b = names[dst]
                line = rnd.choice(MOUNTED_COMMANDS).format(F=fsproc, M=mediaimg, S=q(src),
                                                            DST=q(dst), K=q(keep), T=q(tree))
                code, said = run(line)
                row = f"seed {seed}: mounted [{m0},{m1}) {line} (DST [{a},{b}))"
                if a < m1 and m0 < b:
                    counts["refused"] += 1
                    if code != 2 or f"is mounted at {mnt} through {mounted}" not in said:
                        failures.append(f"{row}: exit {code}, not refused naming the mount: "
                                        + said.strip()[:300])
                else:
                    counts["allowed"] += 1
                    if "is mounted at" in said or "held by the kernel" in said:
                        failures.append(f"{row}: refused though apart: {said.strip()[:300]}")
            if not unmount(mnt):
                failures.append(f"seed {seed}: the volume could not be unmounted")
            elif not released(mounted):
                failures.append(f"seed {seed}: {mounted} is still held after its unmount")
            elif run(f"e2fsck -fn {mounted}")[0] != 0:
                failures.append(f"seed {seed}: the mounted volume is damaged after the rows")
            else:
                code, said = run(f"mount -o ro {mounted} {q(mnt)}")
                if code != 0:
                    failures.append(f"seed {seed}: the volume could not be mounted again: "
                                    + said.strip()[:300])
                elif file_digest(mnt + "/data") != data:
                    failures.append(f"seed {seed}: the mounted volume's file changed")
        finally:
            unmount(mnt)
            for loop in reversed(loops):
                losetup("-d", loop)
    return failures, counts


def overlay_sweep(fsproc, mediaimg, seed):
    """Files read through an overlay with redirect_dir and metacopy, whose
    folders and files the seed renames and moves through the overlay (and,
    for some seeds, through an earlier overlay whose upper folder becomes a
    lower layer): the sweep keeps which bottom-layer file holds each one's
    bytes, and raw-copies each read through the overlay onto its own bottom
    file (refused) or another's (not refused), judged by the bytes."""
    rnd = random.Random(seed * 104729 + 3)
    failures = []
    counts = {"refused": 0, "allowed": 0}
    with tempfile.TemporaryDirectory(prefix="alias_overlay_") as folder:
        low, mid, up = (os.path.join(folder, n) for n in ("low", "mid", "up"))
        merged = os.path.join(folder, "merged")
        for n in ("low", "mid", "up", "w1", "w2", "merged"):
            os.mkdir(os.path.join(folder, n))
        # where -> the bottom-layer file holding its bytes
        where = {}
        for i in range(rnd.randrange(3, 7)):
            rel = "/".join(["d%d" % rnd.randrange(3) for _ in range(rnd.randrange(0, 3))] + ["f%d.bin" % i])
            os.makedirs(os.path.dirname(os.path.join(low, rel)), exist_ok=True)
            with open(os.path.join(low, rel), "wb") as f:
                f.write(rnd.randbytes(256 << 10))
            where[rel] = os.path.join(low, rel)
        options = "redirect_dir=on,metacopy=on,index=on"

        def shuffle(steps):
            for _ in range(steps):
                rel = rnd.choice(sorted(where))
                parts = rel.split("/")
                if rnd.random() < 0.3:
                    os.chmod(os.path.join(merged, rel), 0o600)  # metadata alone copied up
                    continue
                # Move a folder of the file or the file itself somewhere new.
                cut = rnd.randrange(1, len(parts) + 1)
                old = "/".join(parts[:cut])
                into = rnd.choice(["", "n%d" % rnd.randrange(3), "n%d/m" % rnd.randrange(2)])
                new = (into + "/" if into else "") + "r%d_%s" % (rnd.randrange(1000), parts[cut - 1])
                os.makedirs(os.path.join(merged, into), exist_ok=True)
                if os.path.exists(os.path.join(merged, new)) or (new + "/").startswith(old + "/"):
                    continue
                os.rename(os.path.join(merged, old), os.path.join(merged, new))
                for key in [k for k in where if k == old or k.startswith(old + "/")]:
                    where[new + key[len(old):]] = where.pop(key)

        stacked = rnd.random() < 0.5
        try:
            if stacked:
                if run(f"mount -t overlay overlay -o lowerdir={low},upperdir={mid},workdir={folder}/w1,"
                       f"{options} {q(merged)}")[0] != 0:
                    return ["seed %d: overlay with redirects cannot be mounted" % seed], counts
                shuffle(rnd.randrange(1, 5))
                unmount(merged)
            lower = f"{mid}:{low}" if stacked else low
            if run(f"mount -t overlay overlay -o lowerdir={lower},upperdir={up},workdir={folder}/w2,"
                   f"{options} {q(merged)}")[0] != 0:
                return ["seed %d: overlay with redirects cannot be mounted" % seed], counts
            shuffle(rnd.randrange(1, 6))
            for rel in sorted(where):
                own = where[rel]
                others = [v for v in where.values() if v != own]
                target = own if not others or rnd.random() < 0.5 else rnd.choice(others)
                before = file_digest(own)
                r = subprocess.run([fsproc, "copy", os.path.join(merged, rel), target, "--type", "raw"],
                                   capture_output=True, text=True,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
                row = f"seed {seed}: copy merged/{rel} -> {target} exit {r.returncode}"
                if target == own:
                    counts["refused"] += 1
                    if r.returncode != 2:
                        failures.append(row + ": the input's own bottom file was not refused")
                else:
                    counts["allowed"] += 1
                    if r.returncode == 2:
                        failures.append(row + ": refused, though the files differ: " +
                                        (r.stderr.splitlines() or [""])[0])
                if file_digest(own) != before:
                    failures.append(row + ": the input's bytes changed")
        finally:
            unmount(merged)
    return failures, counts


# Commands that write a destination DST in place, or replace it whole.
HELD_COMMANDS = [
    "{F} copy {S} {DST} --type raw",
    "{F} copy {S} {DST}",
    "{F} format {DST} --type fat16",
    "{F} label {DST} NEW",
    "{F} bitmap {S} --out {DST}",
    "{M} fat --out {DST} {T}/t.txt",
]


def pid_of_child(pid):
    """The first child of process `pid`; None while it has none."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


# A process that maps the first page of argv[1] shared and writable and
# closes its descriptor (through the C library: Python's own mmap keeps a
# copy of the descriptor), says "mapped" and sleeps.
MAP_HOLDER = """
import ctypes, os, sys, time
c = ctypes.CDLL(None)
c.mmap.restype = ctypes.c_void_p
c.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                   ctypes.c_long]
f = os.open(sys.argv[1], os.O_RDWR)
p = c.mmap(None, 4096, 3, 1, f, 0)
os.close(f)
print("mapped" if p not in (None, 2**64 - 1) else "failed", flush=True)
time.sleep(60)
"""


def judge(device):
    """The native checker's verdict on the volume on `device`: True clean,
    False damaged, None for a kind no checker here judges."""
    kind = run(f"blkid -p -o value -s TYPE {q(device)}")[1].strip()
    checker = {"ext2": "e2fsck -fn", "ext3": "e2fsck -fn", "ext4": "e2fsck -fn",
               "vfat": "fsck.fat -n"}.get(kind)
    if checker is None:
        return None
    return run(f"{checker} {q(device)}")[0] == 0


def writers_sweep(fsproc, mediaimg, seed):
    """Destinations written while another process holds them: a process
    with a name of the file open for writing (sleep 60 <> NAME) or mapped
    shared and writable (its descriptor closed), or another
    run writing a loop device over a random range of it, stopped once it
    holds its destination. A third command writes a random name of the file
    (itself, links, loops over random ranges). The sweep knows each name's
    range apart from the program:

      - a destination whose bytes the holder may write (ranges that meet, or
        either names the whole file) is refused (exit 1), naming the holding
        process as it holds the file (open, or mapped, for writing); so is one that a loop device the holding run claims
        exclusively meets (it claims every one over its destination);
      - a loop device over a range apart from all that is not refused, and
        what it writes with exit 0 its native checker finds clean (a label
        judged on a volume that was clean before it);
      - a refused run leaves the file as it was;
      - the holding run, let go on, ends with exit 0 and its destination
        holds the source's bytes;
      - no run changes its source or ends by a signal or a sanitizer's
        report."""
    rnd = random.Random(seed * 15485863 + 5)
    failures = []
    counts = {"refused": 0, "allowed": 0, "checked": 0}
    for how in ("run", "sleep", "mapping"):
        counts[how + " refused"] = counts[how + " allowed"] = 0
    loops = []
    with tempfile.TemporaryDirectory(prefix="alias_writers_") as folder:
        image, tree = os.path.join(folder, "disk.img"), os.path.join(folder, "t")
        src = os.path.join(folder, "src.img")
        os.mkdir(tree)
        with open(os.path.join(tree, "t.txt"), "w") as f:
            f.write("t\n")
        size = 24 * MIB
        run(f"truncate -s {size} {q(image)} && mkfs.ext4 -q -F -O ^metadata_csum {q(src)} 4M")
        # name -> its range of the file; the whole file's names hold it all
        names = {image: (0, size)}
        os.link(image, os.path.join(folder, "hard.img"))
        names[os.path.join(folder, "hard.img")] = (0, size)
        os.symlink("disk.img", os.path.join(folder, "soft.img"))
        names[os.path.join(folder, "soft.img")] = (0, size)
        try:
            for _ in range(4):
                a = rnd.randrange(0, size // MIB - 4) * MIB
                b = min(size, a + rnd.randrange(4, 10) * MIB)
                loop = losetup("-f", "--show", "-o", str(a), "--sizelimit", str(b - a), image)
                if loop:
                    loops.append(loop)
                    names[loop] = (a, b)
                    run(f"mkfs.ext4 -q -F -O ^metadata_csum {loop}")
            if not loops:
                return [f"seed {seed}: losetup refused"], counts
            for _ in range(8):
                kind = rnd.random()
                running, mapping = kind < 0.4, kind >= 0.7
                holder = rnd.choice(loops if running else list(names))
                if running:
                    line = f"{fsproc} copy {q(src)} {q(holder)} --type raw"
                    # strace stops the run (SIGSTOP) just after its first
                    # write, once it holds its destination: a delay let a
                    # loaded machine see it only after it had ended.
                    account = os.path.join(folder, "strace.out")
                    if os.path.exists(account):
                        os.unlink(account)
                    proc = subprocess.Popen(
                        ["bash", "-c", f"exec strace -f -o {q(account)} -e trace=pwrite64 "
                         "-e inject=pwrite64:signal=SIGSTOP:when=1 " + line],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                        start_new_session=True,
                        env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
                    inode = os.stat(image).st_ino
                    program = None
                    for _ in range(24000):
                        # The program is asked for once it holds its lock and
                        # strace has stopped it (strace's first child may be
                        # a probe of its own).
                        with open("/proc/locks") as f:
                            locked = f":{inode} " in f.read()
                        try:
                            with open(account) as f:
                                stopped = "--- stopped by SIGSTOP ---" in f.read()
                        except FileNotFoundError:
                            stopped = False
                        if locked and stopped:
                            program = pid_of_child(proc.pid)
                            break
                        if proc.poll() is not None:
                            break
                        time.sleep(0.005)
                    if proc.poll() is not None or not program:
                        # The run too: strace killed would leave it stopped,
                        # holding its destination.
                        os.killpg(proc.pid, 9)
                        said = proc.communicate()[0]
                        failures.append(f"seed {seed}: the holding run {line} ended first: "
                                        + said.strip()[-300:])
                        continue
                    pid = program
                elif mapping:
                    proc = subprocess.Popen(["python3", "-c", MAP_HOLDER, holder],
                                            stdout=subprocess.PIPE, text=True)
                    pid = proc.pid
                    if proc.stdout.readline() != "mapped\n":
                        failures.append(f"seed {seed}: {holder} could not be mapped")
                        proc.kill()
                        proc.wait()
                        continue
                else:
                    proc = subprocess.Popen(["bash", "-c", f"exec sleep 60 <> {q(holder)}"])
                    pid = proc.pid
                    for _ in range(400):
                        try:
                            if os.readlink(f"/proc/{pid}/fd/0") in (holder, os.path.realpath(holder)):
                                break
                        except OSError:
                            pass
                        time.sleep(0.01)
                dst = rnd.choice(list(names))
                h0, h1 = names[holder]
                d0, d1 = names[dst]
                whole_file = not dst.startswith("/dev/")
                line = rnd.choice(HELD_COMMANDS).format(F=fsproc, M=mediaimg, S=q(src),
                                                         DST=q(dst), T=q(tree))
                # What the holding run wrote before its stop reaches the file
                # late (the loop device's cache is written back in its own
                # time): it is taken first, not counted to the row.
                os.sync()
                before = digest(image, 0, size)
                source = file_digest(src)
                clean_before = line.split()[1] != "label" or judge(dst) in (None, True)
                code, said = run(line)
                how = "run" if running else "mapping" if mapping else "sleep"
                row = (f"seed {seed}: {how} holding {holder} [{h0},{h1}), "
                       f"{line} (DST [{d0},{d1}))")
                # A run holds every loop device over its destination's bytes
                # exclusively (so that none is mounted meanwhile): one that
                # meets DST's range too holds DST back, named as well.
                claimed = running and any(
                    a < h1 and h0 < b and a < d1 and d0 < b
                    for name, (a, b) in names.items() if name.startswith("/dev/"))
                if code not in (0, 1, 2) or "Sanitizer" in said or "runtime error:" in said:
                    failures.append(f"{row}: exit {code}, crashed: {said.strip()[-300:]}")
                if file_digest(src) != source:
                    failures.append(row + ": the source changed")
                if whole_file or claimed or (h0 < d1 and d0 < h1) or (h0, h1) == (0, size):
                    counts["refused"] += 1
                    counts[how + " refused"] += 1
                    # Held by another: a file refused (1); held by the
                    # kernel through a claimed loop device: a usage error (2).
                    if code not in (1, 2) or "refused" not in said:
                        failures.append(f"{row}: exit {code}, not refused: {said.strip()[:300]}")
                    elif f"(process {pid})" not in said:
                        failures.append(f"{row}: refused without naming the holder: "
                                        + said.strip()[:300])
                    elif not running and (f" is mapped for writing in python3 (process {pid})"
                                          if mapping else
                                          f" is open for writing in sleep (process {pid})") \
                            not in said:
                        failures.append(f"{row}: the holder named as it does not hold the file: "
                                        + said.strip()[:300])
                    elif digest(image, 0, size) != before:
                        failures.append(row + ": refused, yet the file changed")
                else:
                    counts["allowed"] += 1
                    counts[how + " allowed"] += 1
                    if code == 2 or (code == 1 and "refused" in said):
                        failures.append(f"{row}: refused though apart: {said.strip()[:300]}")
                    elif code == 0 and clean_before and " bitmap " not in line:
                        verdict = judge(dst)
                        counts["checked"] += verdict is not None
                        if verdict is False:
                            failures.append(f"{row}: exit 0, but its checker fails "
                                            f"{dst}: {said.strip()[-300:]}")
                if running:
                    try:
                        os.kill(pid, 18)  # SIGCONT
                    except ProcessLookupError:
                        failures.append(f"{row}: the holding run ended while it was stopped")
                    said = proc.communicate()[0]
                    if proc.returncode != 0:
                        failures.append(f"{row}: the holding run, let go on, ended with exit "
                                        f"{proc.returncode}: {said.strip()[-300:]}")
                    elif digest(image, h0, h0 + os.path.getsize(src)) != file_digest(src):
                        failures.append(f"{row}: the holding run ended with exit 0, but its "
                                        "destination does not hold the source's bytes")
                else:
                    proc.kill()
                    proc.wait()
        finally:
            for loop in reversed(loops):
                losetup("-d", loop)
    return failures, counts


def main():
    if len(sys.argv) < 2 or os.geteuid() != 0:
        sys.exit(__doc__)
    why = own_mount_namespace()
    if why:
        sys.exit(f"the sweep needs a mount namespace of its own: {why}")
    fsproc = os.path.abspath(sys.argv[1])
    mediaimg = os.path.join(os.path.dirname(fsproc), "ov_mediaimg")
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    seeds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    total = {"refused": 0, "allowed": 0, "same": 0}
    fuse = {"refused": 0, "allowed": 0}
    mounted = {"refused": 0, "allowed": 0}
    overlay = {"refused": 0, "allowed": 0}
    writers = {"refused": 0, "allowed": 0, "checked": 0}
    for how in ("run", "sleep", "mapping"):
        writers[how + " refused"] = writers[how + " allowed"] = 0
    failing = 0
    for seed in range(first, first + seeds):
        failures, counts = sweep(fsproc, seed)
        for key in total:
            total[key] += counts[key]
        for more, into in ((fuse_sweep, fuse), (mounted_sweep, mounted), (overlay_sweep, overlay),
                           (writers_sweep, writers)):
            found, counts = more(fsproc, mediaimg, seed)
            failures += found
            for key in into:
                into[key] += counts[key]
        for failure in failures:
            print(failure)
        failing += 1 if failures else 0
    print(f"{seeds - failing} passed, {failing} failed")
    print(f"rows: {total['refused']} meeting (refused), {total['allowed']} apart (not refused), "
          f"{total['same']} one device (moves in place)")
    print(f"FUSE rows: {fuse['refused']} reaching the served image (refused), "
          f"{fuse['allowed']} apart (not refused)")
    print(f"mounted rows: {mounted['refused']} meeting the mounted range (refused), "
          f"{mounted['allowed']} apart (not refused)")
    print(f"overlay rows: {overlay['refused']} onto the input's own bottom file (refused), "
          f"{overlay['allowed']} onto another's (not refused)")
    print(f"writer rows: {writers['refused']} onto what the holder may write or its loops hold "
          f"(refused, naming the holder), {writers['allowed']} apart (not refused), "
          f"{writers['checked']} of these judged by their checker; by holder: " +
          ", ".join(f"{how} {writers[how + ' refused']}/{writers[how + ' allowed']}"
                    for how in ("run", "sleep", "mapping")) + " (refused/not refused)")
    sys.exit(1 if failing else 0)


if __name__ == "__main__":
    main()
