"""Random tree layouts from a seed, and their making and reading back.

A layout is a list of entries in the order they are made (a folder before
what it holds, a file before its other names): folders, regular files with
holes, hard links, symbolic links of every length up to the format's limit,
character and block devices, FIFOs, sockets, extended attributes, a big
folder (thousands of names, so that directories take their tree forms) and a
deep chain of folders. What a file system cannot hold is left out through
its Caps.

The same layout is made on the host (a folder for mkfs -d, a mounted
volume) by `materialize`, or in the test guest by the busybox script of
`guest_script`. A volume is read back by `manifest` (a mounted tree on the
host) or the guest's `GUEST_MANIFEST` shell function, into the same text
form, so that a source and its copy compare line for line.
"""
import hashlib
import os
import socket
import stat

BLOCK = 4096


class Caps:
    """What a file system holds; limits of its names and links."""

    def __init__(self, **kw):
        self.hardlinks = True
        self.symlink_max = 4095      # longest symbolic link target
        self.devices = True
        self.fifos = True
        self.sockets = True
        self.xattrs = True
        self.xattr_value_max = 3000
        self.xattr_total_max = 1 << 20  # bytes of names and values on one object
        # The chance that one file or folder gets a crowd of attributes
        # (hundreds: XFS then keeps them in a B-tree of leaf blocks under a
        # node block), a share of them removed again at times (holes in the
        # leaves). Off unless a module turns it on: a layout that never
        # draws it is the same layout as before, seed for seed.
        self.xattr_crowd = 0.0
        self.holes = True
        self.owners = True           # uid, gid and permission bits kept
        self.max_name = 255          # bytes of a name
        self.max_path = 3500         # bytes of a whole path
        self.case_insensitive = False
        self.name_chars = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                           "._-+,=@~ ")
        self.big_dir = (500, 6000)   # names in the big folder
        self.big_dir_chance = 0.5
        # The big folder's names: a shared stem and a number ("stem12"), or
        # the number first ("12stem", so that FAT's short names of them
        # differ in their first characters and mtools need not search for
        # free numeric tails, which costs it the square of the names).
        self.number_first = False
        self.deep = (8, 40)          # folders in the deep chain
        self.data_bytes = 24 << 20   # most file data a layout holds
        self.files = (5, 60)
        self.largest_file = 3 << 20
        self.ascii_only = False
        self.dev_major_max = 4095
        self.dev_minor_max = (1 << 20) - 1
        for k, v in kw.items():
            if not hasattr(self, k):
                raise AttributeError(k)
            setattr(self, k, v)


class Entry:
    def __init__(self, path, kind, **kw):
        self.path = path          # relative to the root, "/"-separated
        self.kind = kind          # dir file link symlink chr blk fifo sock
        self.size = 0
        self.segments = []        # (offset, length) of data; the rest are holes
        self.content_seed = 0
        self.target = None        # link: the first name; symlink: the target text
        self.major = self.minor = 0
        self.mode = 0o644
        self.uid = self.gid = 0
        self.xattrs = []          # (name, value bytes)
        self.xattrs_dropped = []  # names of `xattrs` removed again once set
        for k, v in kw.items():
            setattr(self, k, v)

    def content(self, segment):
        """The bytes of one data segment, the same for every run."""
        import random
        offset, length = segment
        return random.Random("%d:%d" % (self.content_seed, offset)).randbytes(length)


class Layout:
    def __init__(self, entries, notes):
        self.entries = entries
        self.notes = notes        # what the layout holds, for the result line

    def data_bytes(self):
        return sum(l for e in self.entries for _, l in e.segments)

    def count(self):
        return len(self.entries)


def _name(rng, caps, taken, longest=None):
    longest = min(longest or caps.max_name, caps.max_name)
    chars = caps.name_chars
    for _ in range(100):
        r = rng.random()
        if r < 0.6:
            n = rng.randint(1, min(12, longest))
        elif r < 0.9:
            n = rng.randint(1, min(60, longest))
        else:
            n = rng.randint(max(1, longest - 5), longest)
        name = "".join(rng.choice(chars) for _ in range(n)).strip(" .")
        if not caps.ascii_only and rng.random() < 0.1 and len(name.encode()) + 4 <= longest:
            name += rng.choice(["\u00e9", "\u00df", "\u4e2d", "\u0416"])
        key = name.lower() if caps.case_insensitive else name
        if name and name not in (".", "..") and key not in taken and \
                len(name.encode()) <= longest:
            taken.add(key)
            return name
    raise RuntimeError("no free name")


SYMLINK_LENGTHS = [1, 2, 59, 60, 61, 64, 127, 128, 129, 155, 156, 200, 255, 256, 257, 300, 511,
                   512, 513, 700, 992, 1000, 1020, 1022, 1023, 1024, 1025, 2000, 3000, 4000,
                   4094, 4095]


def _symlink_target(rng, caps):
    lengths = [n for n in SYMLINK_LENGTHS if n <= caps.symlink_max]
    n = rng.choice(lengths) if rng.random() < 0.7 else rng.randint(1, caps.symlink_max)
    chars = "abcdefghijklmnopqrstuvwxyz0123456789._-"
    out = []
    while len(out) < n:
        out.append("/" if out and out[-1] != "/" and rng.random() < 0.08 and len(out) < n - 1
                   else rng.choice(chars))
    return "".join(out)


def _file_size(rng, caps):
    r = rng.random()
    if r < 0.1:
        return 0
    if r < 0.3:
        return rng.randint(1, 100)
    if r < 0.5:
        return rng.randint(100, 4096)
    top = caps.largest_file
    if r < 0.75:
        return rng.randint(4096, max(4096, min(65536, top)))
    if r < 0.95:
        return rng.randint(min(65536, top), max(65536, min(1 << 20, top)))
    return rng.randint(min(1 << 20, top), max(1 << 20, top)) if top > 1 << 20 else top


def _segments(rng, size, caps):
    """Data segments of a file: whole, or with holes between block-aligned
    pieces (and often a hole at the end)."""
    if size == 0:
        return []
    if not caps.holes or size < 3 * BLOCK or rng.random() < 0.7:
        return [(0, size)]
    blocks = (size + BLOCK - 1) // BLOCK
    segs = []
    at = 0 if rng.random() < 0.5 else rng.randint(1, max(1, blocks // 3))
    while at < blocks:
        length = rng.randint(1, max(1, blocks // 4))
        end = min(blocks, at + length)
        segs.append((at * BLOCK, min(size, end * BLOCK) - at * BLOCK))
        at = end + rng.randint(1, max(1, blocks // 4))
    return segs


def make_layout(rng, caps, seed):
    entries = []
    notes = []
    taken = {"": set()}
    dirs = [""]

    def join(parent, name):
        return name if not parent else parent + "/" + name

    def add_dir(parent, name=None):
        if not room(parent):
            return None
        name = name or free_name(parent)
        path = join(parent, name)
        if len(path.encode()) > caps.max_path:
            return None
        taken[path] = set()
        mode = rng.choice([0o755, 0o700, 0o775, 0o1777, 0o2755]) if caps.owners else 0o755
        entries.append(Entry(path, "dir", mode=mode, uid=_owner(rng, caps), gid=_owner(rng, caps)))
        dirs.append(path)
        return path

    def room(parent):
        """The longest name a new entry of `parent` may have within the
        path limit (0: none fits)."""
        left = caps.max_path - len(parent.encode()) - 1
        return min(caps.max_name, left) if left >= 8 else 0

    def free_name(parent, longest=None):
        return _name(rng, caps, taken[parent], min(longest or caps.max_name, room(parent)))

    for _ in range(rng.randint(1, 15)):
        parent = rng.choice(dirs)
        if room(parent):
            add_dir(parent)

    if rng.random() < 0.5:
        depth = rng.randint(*caps.deep)
        parent = rng.choice(dirs)
        made = 0
        for _ in range(depth):
            if room(parent) < 12:
                break
            p = add_dir(parent, free_name(parent, 12))
            if p is None:
                break
            parent = p
            made += 1
        notes.append("deep=%d" % made)

    files = []
    budget = caps.data_bytes
    for i in range(rng.randint(*caps.files)):
        parent = rng.choice(dirs)
        if not room(parent):
            continue
        size = min(_file_size(rng, caps), max(0, budget))
        segs = _segments(rng, size, caps)
        budget -= sum(l for _, l in segs)
        e = Entry(join(parent, free_name(parent)), "file", size=size, segments=segs,
                  content_seed=seed * 100003 + i,
                  mode=rng.choice([0o644, 0o600, 0o755, 0o4755, 0o444]) if caps.owners else 0o644,
                  uid=_owner(rng, caps), gid=_owner(rng, caps))
        entries.append(e)
        files.append(e)

    if caps.hardlinks and files:
        for _ in range(rng.randint(0, 6)):
            target = rng.choice(files)
            parent = rng.choice(dirs)
            if room(parent):
                entries.append(Entry(join(parent, free_name(parent)), "link", target=target.path))

    if caps.symlink_max:
        for _ in range(rng.randint(1, 10)):
            parent = rng.choice(dirs)
            if room(parent):
                entries.append(Entry(join(parent, free_name(parent)), "symlink",
                                     target=_symlink_target(rng, caps),
                                     uid=_owner(rng, caps), gid=_owner(rng, caps)))

    specials = []
    if caps.devices:
        specials += ["chr", "blk"]
    if caps.fifos:
        specials.append("fifo")
    if caps.sockets:
        specials.append("sock")
    for _ in range(rng.randint(0, 5) if specials else 0):
        kind = rng.choice(specials)
        parent = rng.choice(dirs)
        if not room(parent):
            continue
        e = Entry(join(parent, free_name(parent, 40 if kind == "sock" else None)), kind,
                  mode=0o644, uid=_owner(rng, caps), gid=_owner(rng, caps))
        if kind in ("chr", "blk"):
            e.major = min(caps.dev_major_max, rng.choice([1, 7, 8, 254, 4095, rng.randint(0, 4095)]))
            e.minor = min(caps.dev_minor_max, rng.choice([0, 3, 255, 256, 65535,
                                                          rng.randint(0, (1 << 20) - 1)]))
        entries.append(e)

    if caps.xattrs:
        holders = [e for e in entries if e.kind in ("file", "dir")]
        for _ in range(rng.randint(0, 8) if holders else 0):
            e = rng.choice(holders)
            name = "user." + "".join(rng.choice("abcdefghij_0123456789")
                                     for _ in range(rng.randint(1, 40)))
            big = rng.random() < 0.2
            size = rng.randint(100, caps.xattr_value_max) if big else rng.randint(0, 100)
            held = sum(len(n) + len(v) + 32 for n, v in e.xattrs)
            if name not in [n for n, _ in e.xattrs] and \
                    held + len(name) + size + 32 <= caps.xattr_total_max:
                e.xattrs.append((name, rng.randbytes(size)))

    if caps.big_dir and rng.random() < caps.big_dir_chance:
        parent = rng.choice(dirs[:4])
        big = add_dir(parent)
        if big is not None:
            count = rng.randint(*caps.big_dir)
            longest = min(caps.max_name, room(big), rng.choice([8, 20, 40, 100, caps.max_name]))
            prefix = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                             for _ in range(rng.randint(1, max(1, longest - 6))))
            linked = files and caps.hardlinks and rng.random() < 0.3
            for i in range(count):
                path = big + "/" + (str(i) + prefix if caps.number_first else prefix + str(i))
                if linked:
                    entries.append(Entry(path, "link", target=files[0].path))
                else:
                    entries.append(Entry(path, "file", mode=0o644))
            notes.append("big=%d" % count)
    if caps.xattr_crowd:
        crowd = _xattr_crowd(entries, caps, seed)
        if crowd:
            notes.append(crowd)
    notes.insert(0, "entries=%d" % len(entries))
    notes.insert(1, "data=%d" % (caps.data_bytes - budget))
    return Layout(entries, notes)


def _xattr_crowd(entries, caps, seed):
    """Gives one file or folder 150-600 attributes (values of 0-200 bytes,
    a few of up to the format's largest, kept in blocks of their own), and
    at times removes a share of them again; the note for the result line,
    or None. Drawn from a source of its own, so that the rest of the
    layout, and whatever a module draws after it, stay as they were."""
    import random
    rng = random.Random("%d:xattr-crowd" % seed)
    if rng.random() >= caps.xattr_crowd:
        return None
    holders = [e for e in entries if e.kind in ("file", "dir")]
    if not holders:
        return None
    e = rng.choice(holders)
    have = {n for n, _ in e.xattrs}
    count = rng.randint(150, 600)
    for i in range(count):
        # Names of many lengths (and so many hashes); the number keeps
        # them apart.
        name = "user.%s%d" % ("".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_")
                                      for _ in range(rng.randint(1, 60))), i)
        if name in have:
            continue
        have.add(name)
        r = rng.random()
        if r < 0.05:
            size = rng.randint(min(1000, caps.xattr_value_max), caps.xattr_value_max)
        elif r < 0.15:
            size = 0
        else:
            size = rng.randint(1, 200)
        e.xattrs.append((name, rng.randbytes(size)))
    dropped = 0
    if rng.random() < 0.5:
        share = rng.uniform(0.1, 0.6)
        e.xattrs_dropped = [n for n, _ in e.xattrs if rng.random() < share]
        dropped = len(e.xattrs_dropped)
    return "crowd=%d-%d@%s" % (len(e.xattrs), dropped, e.kind)


def _owner(rng, caps):
    if not caps.owners:
        return 0
    return rng.choice([0, 0, 0, 1, 100, 1000, 65534, 65535, 70000, rng.randint(1, 1 << 20)])


# ---------------------------------------------------------------------------
# Making a layout on the host

def materialize(layout, root, caps, owners=True):
    """Makes the layout's entries under `root` (a folder, or a mounted
    volume)."""
    for e in layout.entries:
        p = os.path.join(root, e.path)
        if e.kind == "dir":
            os.mkdir(p)
        elif e.kind == "file":
            with open(p, "wb") as f:
                for seg in e.segments:
                    f.seek(seg[0])
                    f.write(e.content(seg))
                f.truncate(e.size)
        elif e.kind == "link":
            os.link(os.path.join(root, e.target), p)
        elif e.kind == "symlink":
            os.symlink(e.target, p)
        elif e.kind in ("chr", "blk"):
            os.mknod(p, (stat.S_IFCHR if e.kind == "chr" else stat.S_IFBLK) | 0o644,
                     os.makedev(e.major, e.minor))
        elif e.kind == "fifo":
            os.mkfifo(p)
        elif e.kind == "sock":
            here = os.getcwd()
            os.chdir(os.path.dirname(p))
            try:
                s = socket.socket(socket.AF_UNIX)
                s.bind(os.path.basename(p))
                s.close()
            finally:
                os.chdir(here)
        for name, value in e.xattrs:
            os.setxattr(p, name, value, follow_symlinks=False)
        for name in e.xattrs_dropped:
            os.removexattr(p, name, follow_symlinks=False)
        if e.kind in ("link", "xattrs-only"):
            continue
        if owners and caps.owners:
            os.lchown(p, e.uid, e.gid)
            if e.kind != "symlink":
                os.chmod(p, e.mode)
    # Folders' modes last: a folder without write permission is still filled.


# ---------------------------------------------------------------------------
# Reading a tree back

def manifest(root, xattrs=True, owners=True, skip=("lost+found",)):
    """The tree under `root` as sorted text lines: type, path, and what the
    type holds (a file's size and md5, a link's target, a device's numbers,
    permission bits and owners, extended attributes), then the groups of
    names that share one file."""
    lines = []
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in skip]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            st = os.lstat(full)
            fmt = stat.S_IFMT(st.st_mode)
            head = "%s" % rel
            if owners:
                head += " mode=%o uid=%d gid=%d" % (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
            if fmt == stat.S_IFDIR:
                line = "dir " + head
            elif fmt == stat.S_IFREG:
                line = "file %s size=%d md5=%s" % (head, st.st_size, _md5(full))
            elif fmt == stat.S_IFLNK:
                line = "symlink %s -> %s" % (rel, os.readlink(full))
            elif fmt in (stat.S_IFCHR, stat.S_IFBLK):
                line = "%s %s dev=%d:%d" % ("chr" if fmt == stat.S_IFCHR else "blk", head,
                                            os.major(st.st_rdev), os.minor(st.st_rdev))
            elif fmt == stat.S_IFIFO:
                line = "fifo " + head
            elif fmt == stat.S_IFSOCK:
                line = "sock " + head
            else:
                line = "other " + head
            if xattrs:
                try:
                    names = sorted(n for n in os.listxattr(full, follow_symlinks=False)
                                   if n.startswith("user."))
                except OSError:
                    names = []
                for n in names:
                    v = os.getxattr(full, n, follow_symlinks=False)
                    line += " xattr:%s=%s" % (n, hashlib.md5(v).hexdigest()[:12])
            lines.append(line)
            if fmt != stat.S_IFDIR and st.st_nlink > 1:
                inodes.setdefault(st.st_ino, []).append(rel)
    for group in sorted(sorted(g) for g in inodes.values()):
        lines.append("names " + " | ".join(group))
    return "\n".join(sorted(lines)) + "\n"


def _md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def first_difference(a, b):
    """The first line where two manifests differ, for a result line."""
    la, lb = a.splitlines(), b.splitlines()
    sa, sb = set(la), set(lb)
    only_a = [l for l in la if l not in sb]
    only_b = [l for l in lb if l not in sa]
    return "source: %s / copy: %s (%d/%d lines differ)" % (
        (only_a[:1] or ["-"])[0][:160], (only_b[:1] or ["-"])[0][:160], len(only_a), len(only_b))


# ---------------------------------------------------------------------------
# Making a layout in the test guest (busybox sh)

def _sq(text):
    return "'" + text.replace("'", "'\\''") + "'"


def guest_script(layout, caps, mount_point="/mnt"):
    """busybox shell lines that make the layout under `mount_point`. File
    contents come from `yes` of a token per file, so that they are the same
    in every run; holes are left by dd's seek."""
    out = ["cd %s" % mount_point]
    big = {}
    for e in layout.entries:
        if e.kind == "xattrs-only":
            continue
        # A big folder's names are made by a loop rather than a line each.
        head, _, tail = e.path.rpartition("/")
        if e.kind == "file" and e.size == 0 and not e.xattrs and tail and tail[-1].isdigit():
            stem = tail.rstrip("0123456789")
            key = (head, stem)
            if key in big or (head and stem and _is_big(layout, head, stem)):
                big.setdefault(key, 0)
                big[key] += 1
                continue
        # "./" and "--" keep a name or target that begins with "-" from
        # being read as an option.
        p = _sq("./" + e.path)
        if e.kind == "dir":
            out.append("mkdir %s" % p)
        elif e.kind == "file":
            token = "t%x" % e.content_seed
            out.append(": > %s" % p)
            for off, length in e.segments:
                first = off // BLOCK
                out.append("yes %s | head -c %d | dd of=%s bs=%d seek=%d conv=notrunc 2>/dev/null"
                           % (token, length, p, BLOCK, first))
            out.append("truncate -s %d %s" % (e.size, p))
        elif e.kind == "link":
            out.append("ln %s %s" % (_sq("./" + e.target), p))
        elif e.kind == "symlink":
            out.append("ln -s -- %s %s" % (_sq(e.target), p))
        elif e.kind in ("chr", "blk"):
            out.append("mknod %s %s %d %d" % (p, "c" if e.kind == "chr" else "b", e.major, e.minor))
        elif e.kind == "fifo":
            out.append("mkfifo %s" % p)
        if e.kind not in ("link",) and caps.owners:
            out.append("chown -h %d:%d %s" % (e.uid, e.gid, p))
            if e.kind != "symlink":
                out.append("chmod %o %s" % (e.mode, p))
    for (head, stem), count in big.items():
        out.append("i=0; while [ $i -lt %d ]; do : > %s$i; i=$((i+1)); done"
                   % (count, _sq(head + "/" + stem)))
    out.append("cd /")
    return "\n".join(out) + "\n"


def _is_big(layout, head, stem):
    n = 0
    for e in layout.entries:
        if e.kind == "file" and e.path.startswith(head + "/" + stem):
            n += 1
            if n > 50:
                return True
    return False


# The guest's reading of a mounted tree, printed in the form of `manifest`
# (xattrs left out: busybox reads none). One stat and one md5sum for all the
# files, since every process costs much under emulation.
GUEST_MANIFEST = r"""manifest() {
  ( cd "$1" && {
    find . -mindepth 1 ! -path './lost+found*' -print0 |
      xargs -0 -r stat -c '%F|%n|%a|%u|%g|%s|%t|%T|%h|%i'
    find . -mindepth 1 ! -path './lost+found*' -type f -print0 | xargs -0 -r md5sum
    find . -mindepth 1 ! -path './lost+found*' -type l | while IFS= read -r p; do
      echo "L|$p|$(readlink "$p")"; done
  } )
}
"""


def parse_guest_manifest(text, owners=True):
    """The guest's raw lines turned into the text `manifest` makes."""
    md5 = {}
    stats = []
    links = []
    for line in text.splitlines():
        if line.startswith("L|"):
            _, path, target = line.split("|", 2)
            links.append((path, target))
        elif "|" in line:
            stats.append(line.split("|"))
        elif "  " in line:
            digest, path = line.split("  ", 1)
            md5[path] = digest
    out = []
    inodes = {}
    kinds = {"directory": "dir", "regular file": "file", "regular empty file": "file",
             "character special file": "chr", "block special file": "blk", "fifo": "fifo",
             "socket": "sock"}
    for f in stats:
        if len(f) < 10:
            continue
        kind, path, mode, uid, gid, size, major, minor, nlink, ino = f[:10]
        if kind == "symbolic link":
            continue
        rel = os.path.normpath(path)
        kind = kinds.get(kind, "other")
        head = rel
        if owners:
            head += " mode=%o uid=%s gid=%s" % (int(mode, 8), uid, gid)
        if kind == "dir":
            out.append("dir " + head)
        elif kind == "file":
            out.append("file %s size=%s md5=%s" % (head, size, md5.get(path, "?")))
        elif kind in ("chr", "blk"):
            out.append("%s %s dev=%d:%d" % (kind, head, int(major, 16), int(minor, 16)))
        else:
            out.append("%s %s" % (kind, head))
        if kind != "dir" and int(nlink) > 1:
            inodes.setdefault(ino, []).append(rel)
    for path, target in links:
        out.append("symlink %s -> %s" % (os.path.normpath(path), target))
    for group in sorted(sorted(g) for g in inodes.values()):
        out.append("names " + " | ".join(group))
    return "\n".join(sorted(out)) + "\n"
