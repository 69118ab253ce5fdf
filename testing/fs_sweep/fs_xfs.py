"""XFS version 4 (no CRCs) and 5 for the sweep.

Volumes: mkfs.xfs with a prototype file (folders, files, symbolic links,
devices, FIFOs) and the kernel's driver through a loop mount for the rest
(hard links, sockets, extended attributes, holes), or the kernel for all;
random block sizes, directory block sizes, inode sizes, allocation group
counts, file types in entries or not (version 4), ASCII case-insensitive
names (-n version=ci), and user/group(/project) quotas. A share of the
layouts gives one file or folder hundreds of attributes, some removed again,
so that its attribute fork takes its node form with holes in its leaves (the
guest's volumes get them from xfs_db on the host, as busybox sets none).
Some then pass through xfs_admin (-L, -U) or xfs_repair, which rewrite the
superblocks or the log their own way.
Read back through a read-only loop mount. Checker: xfs_repair -n (exit 1 on
damage, 2 when the log must be replayed first).

Damage, one field at a time, through xfs_db -x `write -d` (which recomputes
the CRC on version 5 and skips the verifiers), with the field and its value
taken from xfs_db's own print of the structure: inode cores and their forks
(extents, short-form folders, in-inode symbolic links and attributes),
folder blocks of every form (one-block, data, leaf, node, free index),
remote symbolic link blocks, every block of an attribute fork (node blocks'
hashes and pointers, leaf blocks' links, counts, used bytes, holes, entries
and names, remote value headers), the cores of free inodes of allocated
chunks, every superblock (primary and secondary), the AG headers (AGF, AGI,
AGFL), the free-space, inode, reverse-map and reference-count B-trees, quota
records, and the log (a zeroed sector). On version 5 also the log sequence
number a metadata block carries (AG headers, B-tree blocks, folder,
attribute and symbolic-link blocks), set near the log's head: a sector
before it, at it, past it, or in the next cycle. Seconds of timestamps are
left alone (xfs_repair checks none); nanoseconds are damaged.
"""
import os
import re

import core
import guest
import judge
import layout as lay
import mounts
from core import SweepError

# The geometry fields of a superblock, which every secondary copy repeats.
GEOMETRY = {"blocksize", "dblocks", "rblocks", "rextents", "logstart", "rootino", "rbmino",
            "rsumino", "rextsize", "agblocks", "agcount", "rbmblocks", "logblocks",
            "versionnum", "sectsize", "inodesize", "inopblock", "blocklog", "sectlog",
            "inodelog", "inopblog", "agblklog", "rextslog", "imax_pct", "inoalignmt", "unit",
            "width", "dirblklog", "logsectlog", "logsectsize", "logsunit", "features2",
            "bad_features2", "features_compat", "features_ro_compat", "features_incompat",
            "features_log_incompat", "spino_align", "magicnum"}
TIME_SECONDS = re.compile(r"(a|m|c|cr)time\.sec$")

# The share of layouts in which one object gets hundreds of attributes, so
# that its attribute fork takes its node form (a node block at ablock 0
# naming leaf blocks by hash) and, with some removed again, leaves with holes.
CROWD_CHANCE = 0.5
# The share of healthy volumes that then pass through one of the native
# administration tools, which rewrite what they own their own way:
# xfs_admin -L and -U copy the primary superblock into every group (quota
# inode fields saying none with all ones, where mkfs.xfs leaves zeros) and
# -U may set the metadata UUID feature, xfs_repair rewrites the log at a
# later cycle. Volumes the checker passes, spelled as mkfs.xfs and the
# kernel never spell them.
ADMIN_CHANCE = 0.3

# Magic numbers of attribute blocks (version 4, version 5).
ATTR_NODE_MAGIC = (0xFEBE, 0x3EBE)
ATTR_LEAF_MAGIC = (0xFBEE, 0x3BEE)
ATTR_REMOTE_MAGIC = 0x5841524D


def db(image, commands, write=False):
    args = ["xfs_db"] + (["-x"] if write else ["-r"])
    for c in commands:
        args += ["-c", c]
    return core.run(args + [image], timeout=120)


def repair_verdict(r):
    """The verdict of a finished `xfs_repair -n` run (see Xfs.checker)."""
    keep = [l for l in r.text.splitlines() if l.strip() and not l.strip().startswith(
        ("Phase", "- ", "No modify flag", "Maximum metadata LSN", "Cannot get host",
         "Repair may fail", "the image and the host"))]
    would = [l for l in keep if "would " in l or "Would " in l or
             l.startswith("Metadata corruption detected")]
    bad = r.rc != 0 or bool(would)
    line = (would or keep or [""])[0] if bad else core.last_lines(r.text, 1)
    return core.Verdict(bad, line.strip()[:200], r.rc)


def parse_print(text):
    """xfs_db's print as [(field, value text)], arrays of records expanded
    to one field each (recs[3].freecount)."""
    out = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if " = " not in line:
            continue
        name, value = line.split(" = ", 1)
        name, value = name.strip(), value.strip()
        arr = re.match(r"^(.*)\[(\d+)-(\d+)\]$", name)
        if arr:
            base = arr.group(1)
            items = value
            while i < len(lines) and re.match(r"^\d+:", lines[i].strip()):
                items += " " + lines[i].strip()
                i += 1
            fields = None
            m = re.match(r"^\[([a-z_0-9,]+)\]\s*(.*)$", items)
            if m:
                fields = m.group(1).split(",")
                items = m.group(2)
            for idx, val in re.findall(r"(\d+):(\[[^\]]*\]|\S+)", items):
                if fields and val.startswith("["):
                    for f, v in zip(fields, val[1:-1].split(",")):
                        out.append(("%s[%s].%s" % (base, idx, f), v))
                else:
                    out.append(("%s[%s]" % (base, idx), val))
            continue
        out.append((name, value))
    return out


def number(value):
    v = value.split()[0] if value else ""
    if v == "null":
        return 0xFFFFFFFF
    try:
        if v.startswith("0x"):
            return int(v, 16)
        if v.startswith("0") and len(v) > 1 and v.isdigit():
            return int(v, 8)
        if v.lstrip("-").isdigit():
            return int(v)
    except ValueError:
        return None
    return None


def numeric_fields(text, skip_crc=True):
    out = []
    for name, value in parse_print(text):
        n = number(value)
        if n is None or TIME_SECONDS.search(name) or name.endswith("uuid"):
            continue
        if skip_crc and (name.endswith(".crc") or name == "crc" or name.endswith("lsn")):
            continue
        out.append((name, n))
    return out


def candidates(rng, name, old):
    if name.endswith("nsec"):
        return [1000000000, 0xFFFFFFFF, 999999999 + rng.randint(1, 10**6)]
    vals = [0, 1, old + 1, old - 1, old * 2, old // 2, 0xFF, 0xFFFF, 0xFFFFFFFF,
            0x7FFFFFFF, 0xFFFFFFFFFFFFFFFF, rng.randrange(1 << 16), rng.randrange(1 << 32),
            old ^ (1 << rng.randrange(16))]
    rng.shuffle(vals)
    return [v for v in vals if v != old and v >= 0]


def attr_fork_form(image, ino):
    """The form of an inode's attribute fork: none, local (in the inode),
    leaf (one leaf block), node (a node block over leaf blocks) or the magic
    number found at ablock 0."""
    got = dict(numeric_fields(db(image, ["inode %d" % ino, "print core.aformat core.forkoff"]).out))
    if not got.get("core.forkoff"):
        return "none"
    if got.get("core.aformat") == 1:
        return "local"
    magic = block_magic(image, ino, 0)
    if magic in ATTR_NODE_MAGIC:
        return "node"
    if magic in ATTR_LEAF_MAGIC:
        return "leaf"
    return "0x%x" % (magic or 0)


def block_magic(image, ino, block):
    """The magic number of logical block `block` of an attribute fork
    (version 4 and 5 headers, and remote value blocks), or None."""
    out = dict(numeric_fields(db(image, ["inode %d" % ino, "ablock %d" % block, "print"]).out))
    for name in ("hdr.info.hdr.magic", "hdr.info.magic", "hdr.magic"):
        if name in out:
            return out[name]
    return None


def attr_blocks(image, ino):
    """The logical blocks of an inode's attribute fork, from `bmap -a`."""
    out = db(image, ["inode %d" % ino, "bmap -a"]).out
    blocks = []
    for off, count in re.findall(r"attr offset (\d+) startblock \d+ \(\S+\) count (\d+)", out):
        blocks += range(int(off), int(off) + int(count))
    return blocks


class Xfs:
    uses_guest = False
    listing = False
    new_label = "SWEEPLBL"
    cost = 3  # relative time of a base and its seeds, to start the slow first
    seeds_per_base = 6
    log_weight = 5  # the share of damage to the log

    def __init__(self, version):
        self.version = version
        self.name = "xfs%d" % version

    # -- making -----------------------------------------------------------
    def _plan(self, seed, guest):
        """The layout and the mkfs.xfs options of a base volume."""
        rng = core.rng_for(self.name, seed, "layout")
        v5 = self.version == 5
        block = rng.choice([4096, 4096, 1024, 2048])
        dirblock = max(block, rng.choice([4096, 4096, 8192, 16384]))
        isizes = [512, 512, 1024, 2048] if v5 else [256, 512, 512, 1024, 2048]
        isize = rng.choice([i for i in isizes if i <= block // 2 or i == isizes[0]])
        # This machine's kernel has neither quotas nor case-insensitive
        # names (nor version 4): those volumes are written in the guest.
        ci = guest and rng.random() < 0.35
        quota = guest and rng.random() < 0.6
        proto = rng.random() < 0.6
        # Links of up to 1023 bytes (the kernel's limit); device numbers the
        # kernel's XFS takes (a major up to 511, an 18-bit minor).
        caps = lay.Caps(symlink_max=1023, case_insensitive=ci, ascii_only=ci or guest,
                        dev_major_max=511, dev_minor_max=(1 << 18) - 1,
                        xattr_value_max=rng.choice([200, 3000, 20000]),
                        xattr_crowd=CROWD_CHANCE)
        if guest:
            caps.sockets = caps.xattrs = False
            caps.name_chars = caps.name_chars.replace(" ", "")
        if proto:
            caps.name_chars = caps.name_chars.replace(" ", "")
        layout = lay.make_layout(rng, caps, seed)
        agcount = rng.choice([2, 2, 4, 4, 8, 16] if block == 4096 else [2, 4])
        opts = ["-q", "-f", "-b", "size=%d" % block, "-i", "size=%d" % isize,
                "-d", "agcount=%d" % agcount]
        naming = ["size=%d" % dirblock]
        if ci:
            naming.append("version=ci")
        if v5:
            # Timestamps beyond 2038 are beyond the processor (a volume it
            # calls unsupported): a few such volumes show that it says so.
            meta = ["crc=1", "bigtime=%d" % (rng.random() < 0.05),
                    "reflink=%d" % rng.choice([0, 1]), "rmapbt=%d" % rng.choice([0, 0, 1]),
                    "finobt=%d" % rng.choice([0, 1, 1])]
            meta.append("inobtcount=%d" % (0 if "finobt=0" in meta else rng.choice([0, 1])))
            opts += ["-m", ",".join(meta)]
        else:
            opts += ["-m", "crc=0"]
            naming.append("ftype=%d" % rng.choice([0, 1]))
        opts += ["-n", ",".join(naming)]
        data = layout.data_bytes()
        # An allocation group holds the log, at least 64 MiB.
        size = max(300 << 20, 3 * data + (64 << 20), agcount * (100 << 20))
        size = (size + (1 << 20) - 1) & ~((1 << 20) - 1)
        mount_opts = ""
        if quota:
            mount_opts = "uquota,gquota" + (",pquota" if v5 and rng.random() < 0.5 else "")
        notes = layout.notes + ["block=%d" % block, "dirblock=%d" % dirblock, "isize=%d" % isize,
                                "ci=%d" % ci, "quota=%s" % (mount_opts or "none"),
                                "writer=%s" % ("proto+" if proto else "") +
                                ("guest" if guest else "kernel"),
                                "mkfs=%s" % " ".join(opts[2:])]
        return caps, layout, opts, mount_opts, notes, size, proto

    def _mkfs(self, image, layout, opts, size, proto, work):
        """mkfs.xfs of `image` (with the prototype's part of the layout);
        the rest of the layout, for the driver to make."""
        with open(image, "wb") as f:
            f.truncate(size)
        if not proto:
            core.run(["mkfs.xfs"] + opts + [image], check=True)
            return layout
        tree = image + ".proto.d"
        os.mkdir(tree)
        text, rest = self._protofile(layout, tree)
        pf = image + ".proto"
        with open(pf, "w") as f:
            f.write(text)
        try:
            core.run(["mkfs.xfs"] + opts + ["-p", pf, image], check=True)
        finally:
            core.run(["rm", "-rf", tree, pf])
        return rest

    def make_base(self, seed, scratch):
        caps, layout, opts, mount_opts, notes, size, proto = self._plan(seed, False)
        image = scratch.file("base-%d.img" % seed)
        base = judge.Base(seed, image, notes)
        rest = self._mkfs(image, layout, opts, size, proto, scratch.path)
        with mounts.loop_mount(image, "xfs", mount_opts, read_only=False,
                               root=scratch.path) as m:
            lay.materialize(rest, m, caps)
        with mounts.loop_mount(image, "xfs", root=scratch.path) as m:
            base.manifest = lay.manifest(m)
            base.extra["objects"] = mounts.inventory(m)
        base.extra["quota"] = bool(mount_opts)
        self._note_crowd(base, layout)
        self._admin_pass(base)
        return base

    def _admin_pass(self, base):
        """Runs one administration tool over a share of the healthy bases
        (ADMIN_CHANCE), drawn from a source of its own so that layouts and
        damage stay seed for seed."""
        rng = core.rng_for(self.name, base.seed, "admin")
        if rng.random() >= ADMIN_CHANCE:
            return
        tool = rng.choice(["label", "uuid", "repair"])
        cmd = {"label": ["xfs_admin", "-L", "swept%d" % base.seed, base.image],
               "uuid": ["xfs_admin", "-U", "generate", base.image],
               "repair": ["xfs_repair", base.image]}[tool]
        base.notes.append("admin=%s(rc=%s)" % (tool, core.run(cmd).rc))

    def _note_crowd(self, base, layout):
        """Records which object holds the layout's crowd of attributes and
        the form its fork took (node, leaf, ...), for the damage and the
        result line."""
        for e in layout.entries:
            if len(e.xattrs) >= 100 and e.kind in ("file", "dir"):
                got = base.extra.get("objects", {}).get(e.path)
                if got:
                    base.extra["crowd"] = got[0]
                    base.notes.append("crowdfork=%s" % attr_fork_form(base.image, got[0]))
                return

    def _protofile(self, layout, tree):
        """The prototype text for what mkfs.xfs makes (folders, files,
        symbolic links, devices, FIFOs) and the layout of the rest."""
        children = {"": []}
        rest = []
        for e in layout.entries:
            # mkfs.xfs 6.1 writes a version 5 symbolic link kept in a block
            # with a header whose CRC is wrong (xfs_repair: "Bad symlink
            # buffer CRC"): such links are the driver's to make.
            remote = e.kind == "symlink" and self.version == 5 and len(e.target) > 150
            if e.kind in ("link", "sock") or remote or e.xattrs and e.kind != "dir":
                rest.append(e)
                continue
            parent, _, name = e.path.rpartition("/")
            children.setdefault(parent, []).append(e)
            if e.kind == "dir":
                children[e.path] = []
                if e.xattrs:
                    x = lay.Entry(e.path, "xattrs-only")
                    x.xattrs = e.xattrs
                    x.xattrs_dropped = e.xattrs_dropped
                    rest.append(x)
        files = {}

        def spec(e):
            bits = e.mode & 0o777
            su = "u" if e.mode & 0o4000 else "-"
            sg = "g" if e.mode & 0o2000 else "-"
            kind = {"dir": "d", "file": "-", "symlink": "l", "chr": "c", "blk": "b",
                    "fifo": "p"}[e.kind]
            if e.kind == "symlink":
                return "l--777 %d %d %s" % (e.uid, e.gid, e.target)
            head = "%s%s%s%03o %d %d" % (kind, su, sg, bits, e.uid, e.gid)
            if e.kind == "file":
                path = os.path.join(tree, "f%d" % len(files))
                with open(path, "wb") as f:
                    for seg in e.segments:
                        f.seek(seg[0])
                        f.write(e.content(seg))
                    f.truncate(e.size)
                files[e.path] = path
                return head + " " + path
            if e.kind in ("chr", "blk"):
                return head + " %d %d" % (e.major, e.minor)
            return head

        lines = ["/dev/null", "0 0", "d--755 0 0"]

        def walk(parent, depth):
            for e in children.get(parent, []):
                name = e.path.rpartition("/")[2]
                lines.append(" " * depth + name + " " + spec(e))
                if e.kind == "dir":
                    walk(e.path, depth + 1)
                    lines.append(" " * depth + "$")

        walk("", 1)
        lines.append("$")
        return "\n".join(lines) + "\n", lay.Layout(rest, [])

    # -- judging ----------------------------------------------------------
    def checker(self, image):
        """xfs_repair -n's verdict: its exit status, and also a "would ..."
        line or a "Metadata corruption detected" line while it exits 0 (it
        names an entry's file type unlike its inode's on a version 4 volume,
        and a free-list block its verifier refuses, and exits 0)."""
        return repair_verdict(core.run(["xfs_repair", "-n", image]))

    def read_back(self, image):
        try:
            with mounts.loop_mount(image, "xfs") as m:
                return lay.manifest(m)
        except mounts.MountRefused as e:
            return "mount refused: %s\n" % e

    def known_refusal(self, base, message):
        return None

    def known_damage(self, d, rec):
        k = d.kind
        if ".nbtree." in k or re.search(r"\.(lhdr|nhdr)\.info(\.hdr)?\.(forw|back)$", k):
            return "XFS node-form directory pointers, hashes and sibling links"
        if k.startswith("inode.symlink") or (k in ("inode.core.size", "inode.core.format")
                                             and "symlink" in d.where):
            return "XFS symlink format against size"
        if k.startswith("symlink_block."):
            return "XFS v5 remote symlink header"
        # The version 3 core's padding is "core.pad" in xfs_db's names.
        if k.endswith("next_unlinked") or k.endswith(".pad2") or k.endswith("nsec") or (
                k == "inode.core.pad" and self.version == 5):
            return "XFS inode core (next_unlinked, v3 pad, nanoseconds)"
        if k.startswith(("inobt.", "finobt.")) and k.endswith((".freecount", ".free")):
            return "XFS inode B-tree free count against its mask"
        if k.startswith("dquot."):
            return "XFS quota records against usage"
        if k.startswith("sb.secondary.") and k.split(".")[-1] in GEOMETRY:
            return "XFS secondary superblock geometry"
        if k == "log.zeroed_sector" and self.version == 5:
            return "XFS zeroed log sector on v5"
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        # attrtree: a block of the layout's crowd of attributes (drawn again
        # when the base has none); freeino: an inode of an allocated chunk
        # that no file uses.
        kinds = [("inode", 26), ("pad", 3), ("dir", 20), ("sb", 8), ("ag", 10), ("btree", 12),
                 ("attr", 5), ("symlink", 4), ("log", self.log_weight), ("attrtree", 14),
                 ("freeino", 7)]
        if base.extra.get("quota"):
            kinds.append(("dquot", 6))
        if self.version == 5:
            kinds.append(("lsn", 6))
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, base)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _write(self, image, rng, nav, name, old, kind, where):
        """Writes a new value of `name` in the structure `nav` leads to; the
        Damage made, or None when xfs_db took no value."""
        for new in candidates(rng, name, old)[:4]:
            r = db(image, nav + ["write -d %s %d" % (name, new)], write=True)
            if r.rc == 0 and "invalid" not in r.text.lower() and "error" not in r.text.lower():
                now = number(dict(parse_print(db(image, nav + ["print %s" % name]).out))
                             .get(name, "") or "")
                if now is not None and now != old:
                    return judge.Damage(kind, where, name, old, now)
        return None

    def _pick(self, rng, fields, prefer=None):
        if not fields:
            return None
        if prefer:
            chosen = [f for f in fields if re.search(prefer, f[0])]
            if chosen and rng.random() < 0.5:
                return rng.choice(chosen)
        return rng.choice(fields)

    def _object(self, rng, base, kinds=None):
        objects = judge.distinct_objects(base, kinds)
        if not objects:
            return None
        return rng.choice(objects)

    def _damage_inode(self, image, rng, base):
        obj = self._object(rng, base)
        path, ino, kind = obj
        nav = ["inode %d" % ino]
        fields = numeric_fields(db(image, nav + ["print"]).out)
        fields = [f for f in fields if f[0] != "core.magic" or rng.random() < 0.2]
        pick = self._pick(rng, fields, r"core\.(nlink|size|format|mode|nextents|nblocks|forkoff|"
                                       r"next_unlinked|aformat|version)|u3?\.|a\.")
        if pick is None:
            return None
        name, old = pick
        part = "core" if name.startswith("core.") or name == "next_unlinked" else \
            ("symlink" if kind == "symlink" and name.startswith("u") else name.split(".")[0])
        field = re.sub(r"\[\d+\]", "", name)
        kindname = "inode.%s" % field if part != "symlink" else "inode.symlink.%s" % field
        return self._write(image, rng, nav, name, old, kindname,
                           "inode %d (%s /%s)" % (ino, kind, path))

    def _damage_pad(self, image, rng, base):
        """The inode core's padding, which xfs_db does not print: di_pad (6
        bytes at 24) and, in version 3 inodes, di_pad2 (12 bytes at 0x84);
        bytes written, the inode's CRC recomputed by xfs_db."""
        path, ino, kind = self._object(rng, base)
        nav = ["inode %d" % ino]
        out = db(image, nav + ["stack"]).out
        m = re.search(r"byte offset (\d+)", out)
        if not m:
            return None
        at = int(m.group(1))
        name, off, width = rng.choice([("core.pad", 24, 6)] +
                                      ([("core.pad2", 0x84, 12)] if self.version == 5 else []))
        old = core.read_at(image, at + off, width)
        i = rng.randrange(width)
        new = bytearray(old)
        new[i] = rng.choice([1, 0x80, 0xFF, rng.randrange(1, 256)]) if old[i] == 0 else 0
        core.write_at(image, at + off, bytes(new))
        if self.version == 5:
            db(image, nav + ["crc -r"], write=True)
        return judge.Damage("inode.%s" % name, "inode %d (%s /%s)" % (ino, kind, path),
                            "%s[%d]" % (name, i), old[i], new[i])

    def _damage_dir(self, image, rng, base):
        path, ino, _ = self._object(rng, base, ("dir",))
        nav = ["inode %d" % ino]
        bmap = db(image, nav + ["bmap"]).out
        offsets = [int(m) for m in re.findall(r"data offset (\d+) startblock", bmap)]
        if not offsets:
            return self._damage_inode_of(image, rng, ino, path, "dir")
        # Leaf, node and free blocks are fewer than data blocks: favour them.
        high = [o for o in offsets if o >= 8388608 // 8]
        off = rng.choice(high if high and rng.random() < 0.6 else offsets)
        nav = nav + ["dblock %d" % off]
        fields = numeric_fields(db(image, nav + ["print"]).out)
        pick = self._pick(rng, fields, r"hdr|btree|forw|back|hashval|before|address|stale|"
                                       r"count|bests|inumber|namelen|tag|freetag")
        if pick is None:
            return None
        name, old = pick
        field = re.sub(r"\[\d+\]", "", name)
        return self._write(image, rng, nav, name, old, "dir.%s" % field,
                           "folder %d (/%s) block %d" % (ino, path, off))

    def _damage_inode_of(self, image, rng, ino, path, kind):
        nav = ["inode %d" % ino]
        fields = [f for f in numeric_fields(db(image, nav + ["print"]).out) if f[0].startswith("u")]
        pick = self._pick(rng, fields)
        if pick is None:
            return None
        name, old = pick
        return self._write(image, rng, nav, name, old, "inode.%s" % re.sub(r"\[\d+\]", "", name),
                           "inode %d (%s /%s)" % (ino, kind, path))

    def _damage_sb(self, image, rng, base):
        count = number(dict(parse_print(db(image, ["sb 0", "print agcount"]).out))
                       .get("agcount", "1")) or 1
        n = 0 if count == 1 or rng.random() < 0.4 else rng.randrange(1, count)
        nav = ["sb %d" % n]
        fields = numeric_fields(db(image, nav + ["print"]).out)
        pick = self._pick(rng, fields)
        if pick is None:
            return None
        name, old = pick
        kind = "sb.primary." if n == 0 else "sb.secondary."
        return self._write(image, rng, nav, name, old, kind + re.sub(r"\[\d+\]", "", name),
                           "superblock %d" % n)

    def _agcount(self, image):
        return number(dict(parse_print(db(image, ["sb 0", "print agcount"]).out))
                      .get("agcount", "1")) or 1

    def _damage_ag(self, image, rng, base):
        ag = rng.randrange(self._agcount(image))
        head = rng.choice(["agf", "agi", "agfl"])
        nav = ["%s %d" % (head, ag)]
        fields = numeric_fields(db(image, nav + ["print"]).out)
        pick = self._pick(rng, fields)
        if pick is None:
            return None
        name, old = pick
        return self._write(image, rng, nav, name, old, "%s.%s" % (head, re.sub(r"\[\d+\]", "", name)),
                           "AG %d" % ag)

    def _damage_btree(self, image, rng, base):
        ag = rng.randrange(self._agcount(image))
        roots = [("agf", "bnoroot", "bnobt"), ("agf", "cntroot", "cntbt"), ("agi", "root", "inobt"),
                 ("agi", "free_root", "finobt"), ("agf", "rmaproot", "rmapbt"),
                 ("agf", "refcntroot", "refcountbt")]
        head, root, tree = rng.choice(roots)
        have = dict(parse_print(db(image, ["%s %d" % (head, ag), "print %s" % root]).out))
        if number(have.get(root, "") or "") in (None, 0):
            return None
        nav = ["%s %d" % (head, ag), "addr %s" % root]
        fields = numeric_fields(db(image, nav + ["print"]).out)
        pick = self._pick(rng, fields, r"recs|keys|ptrs|numrecs|level|sib")
        if pick is None:
            return None
        name, old = pick
        return self._write(image, rng, nav, name, old, "%s.%s" % (tree, re.sub(r"\[\d+\]", "", name)),
                           "AG %d %s root" % (ag, tree))

    def _damage_attr(self, image, rng, base):
        holders = []
        for path, ino, kind in judge.distinct_objects(base):
            if kind in ("file", "dir"):
                holders.append((path, ino, kind))
        rng.shuffle(holders)
        for path, ino, kind in holders[:40]:
            nav = ["inode %d" % ino]
            core_fields = dict(numeric_fields(db(image, nav + ["print core.aformat core.forkoff"]).out))
            if core_fields.get("core.forkoff", 0) == 0:
                continue
            if core_fields.get("core.aformat") == 1:
                return self._damage_inode_of_attr(image, rng, ino, path, kind)
            return self._damage_attr_block(image, rng, ino, path)
        return None

    def _damage_attrtree(self, image, rng, base):
        """A block of the fork that holds the layout's crowd of attributes
        (node form, or leaf form while the crowd fits one block)."""
        ino = base.extra.get("crowd")
        if ino is None:
            return None
        path = next((p for p, i, _ in judge.distinct_objects(base) if i == ino), "?")
        return self._damage_attr_block(image, rng, ino, path)

    # Fields of attribute blocks to favour: what links the tree (hashes,
    # pointers, sibling links, counts, level) and what places a leaf's
    # entries (used bytes, first used byte, holes, name index, lengths).
    ATTR_PREFER = {
        "node": r"btree\[\d+\]\.(hashval|before)|hdr\.(count|level)|forw|back",
        "leaf": r"forw|back|hdr\.(count|usedbytes|firstused|holes)|freemap|entries\[\d+\]\."
                r"(hashval|nameidx|local|incomplete|root|secure)|nvlist\[\d+\]\."
                r"(valuelen|namelen|valueblk)",
        "remote": r"hdr\.(offset|bytes|owner|bno|magic)",
    }

    def _damage_attr_block(self, image, rng, ino, path):
        """One field of one block of an inode's attribute fork: any of its
        blocks (a third of the time ablock 0, the root of a node-form
        fork), by what its magic says it is: node, leaf or remote value."""
        blocks = attr_blocks(image, ino)
        if not blocks:
            return None
        tries = [0] if rng.random() < 0.35 else []
        tries += rng.sample(blocks, min(len(blocks), 6))
        for block in tries:
            nav = ["inode %d" % ino, "ablock %d" % block]
            text = db(image, nav + ["print"]).out
            fields = numeric_fields(text)
            got = dict(fields)
            magic = next((got[n] for n in ("hdr.info.hdr.magic", "hdr.info.magic", "hdr.magic")
                          if n in got), None)
            if magic in ATTR_NODE_MAGIC:
                form = "node"
            elif magic in ATTR_LEAF_MAGIC:
                form = "leaf"
            elif magic == ATTR_REMOTE_MAGIC:
                form = "remote"
            else:
                # A version 4 remote value block has no header: nothing
                # there for a checker to judge.
                continue
            kind = {"node": "attr_node", "leaf": "attr_block", "remote": "attr_remote"}[form]
            where = "inode %d (/%s) attribute block %d (%s)" % (ino, path, block, form)
            if form == "leaf" and rng.random() < 0.15:
                d = self._damage_attr_name(image, rng, nav, text, kind, where)
                if d is not None:
                    return d
            fields = [f for f in fields if not f[0].endswith("magic") or rng.random() < 0.2]
            pick = self._pick(rng, fields, self.ATTR_PREFER[form])
            if pick is None:
                continue
            name, old = pick
            return self._write(image, rng, nav, name, old,
                               "%s.%s" % (kind, re.sub(r"\[\d+\]", "", name)), where)
        return None

    def _damage_attr_name(self, image, rng, nav, text, kind, where):
        """One character of an entry's name in a leaf block changed (its
        hash then no longer matches), written as xfs_db's string."""
        names = re.findall(r'^(nvlist\[\d+\]\.name) = "([A-Za-z0-9_.]+)"$', text, re.M)
        if not names:
            return None
        field, old = rng.choice(names)
        i = rng.randrange(len(old))
        new = old[:i] + rng.choice([c for c in "abcdefghijklmnopqrstuvwxyz0123456789" if c != old[i]]) \
            + old[i + 1:]
        r = db(image, nav + ['write -d %s "%s"' % (field, new)], write=True)
        now = re.search(r'= "([^"]*)"', db(image, nav + ["print %s" % field]).out)
        if r.rc != 0 or not now or now.group(1) == old:
            return None
        return judge.Damage("%s.nvlist.name" % kind, where, field, old, now.group(1))

    def _damage_freeino(self, image, rng, base):
        """A core field of a free inode of an allocated chunk (in use by no
        file; the inode B-tree's mask says free): xfs_repair runs the inode
        verifier over those too."""
        used = {ino for _, ino, _ in judge.distinct_objects(base)}
        chunks = sorted({ino & ~63 for ino in used})
        rng.shuffle(chunks)
        for chunk in chunks[:6]:
            inos = [i for i in range(chunk, chunk + 64) if i not in used]
            cmds = []
            for i in inos:
                cmds += ["inode %d" % i, "print core.magic core.mode"]
            out = db(image, cmds).out
            pairs = re.findall(r"core\.magic = (\S+)\s+core\.mode = (\S+)", out)
            if len(pairs) != len(inos):
                continue
            free = [i for i, (magic, mode) in zip(inos, pairs)
                    if number(magic) == 0x494E and number(mode) == 0]
            if not free:
                continue
            ino = rng.choice(free)
            nav = ["inode %d" % ino]
            fields = numeric_fields(db(image, nav + ["print"]).out)
            fields = [f for f in fields if f[0] != "core.magic" or rng.random() < 0.2]
            pick = self._pick(rng, fields, r"core\.(extsize|flags|flags2|cowextsize|forkoff|"
                                           r"aformat|format|nextents|naextents|size|mode|version|"
                                           r"nblocks|nlinkv?[12]?)$|next_unlinked")
            if pick is None:
                continue
            name, old = pick
            return self._write(image, rng, nav, name, old,
                               "freeino.%s" % re.sub(r"\[\d+\]", "", name),
                               "free inode %d (chunk %d)" % (ino, chunk))
        return None

    def _damage_inode_of_attr(self, image, rng, ino, path, kind):
        nav = ["inode %d" % ino]
        fields = [f for f in numeric_fields(db(image, nav + ["print"]).out) if f[0].startswith("a.")]
        pick = self._pick(rng, fields)
        if pick is None:
            return None
        name, old = pick
        return self._write(image, rng, nav, name, old, "inode.%s" % re.sub(r"\[\d+\]", "", name),
                           "inode %d (%s /%s)" % (ino, kind, path))

    def _damage_symlink(self, image, rng, base):
        links = [(p, ino) for p, ino, k in judge.distinct_objects(base, ("symlink",))]
        rng.shuffle(links)
        for path, ino in links:
            nav = ["inode %d" % ino]
            fmt = dict(numeric_fields(db(image, nav + ["print core.format core.size"]).out))
            if fmt.get("core.format") == 2:
                if rng.random() < 0.5:
                    name = rng.choice(["core.size", "core.format", "core.nextents", "core.nblocks"])
                    return self._write(image, rng, nav, name, fmt.get(name, 0) if name in fmt else
                                       number(dict(parse_print(db(image, nav + ["print " + name]).out))
                                              .get(name, "0")) or 0,
                                       "inode.symlink.%s" % name, "inode %d (symlink /%s)" % (ino, path))
                nav = nav + ["dblock 0"]
                fields = numeric_fields(db(image, nav + ["print"]).out)
                pick = self._pick(rng, fields)
                if pick is None:
                    return None
                name, old = pick
                return self._write(image, rng, nav, name, old, "symlink_block.%s" % name,
                                   "inode %d (symlink /%s) block 0" % (ino, path))
            name = rng.choice(["core.size", "core.format"])
            return self._write(image, rng, nav, name, fmt.get(name, 0), "inode.symlink.%s" % name,
                               "inode %d (symlink /%s)" % (ino, path))
        return None

    def _damage_dquot(self, image, rng, base):
        kind = rng.choice(["-u", "-g"])
        ids = sorted({0, 1, 100, 1000, 65534})
        for i in rng.sample(ids, len(ids)):
            nav = ["dquot %s %d" % (kind, i)]
            out = db(image, nav + ["print"]).out
            fields = [f for f in numeric_fields(out) if f[0] not in ("diskdq.magic",)
                      or rng.random() < 0.3]
            fields = [f for f in fields if "timer" not in f[0]]
            if not fields:
                continue
            pick = self._pick(rng, fields, r"bcount|icount|id|type|version|hardlimit|softlimit")
            name, old = pick
            return self._write(image, rng, nav, name, old, "dquot.%s" % name,
                               "quota %s %d" % (kind, i))
        return None

    def _log_place(self, image):
        """(byte offset, bytes) of the internal log; None when external."""
        sb = dict(numeric_fields(db(image, ["sb 0", "print"]).out))
        start, blocks, bsize = sb.get("logstart", 0), sb.get("logblocks", 0), sb.get("blocksize")
        agblocks, agblklog = sb.get("agblocks"), sb.get("agblklog")
        if not (start and blocks and bsize):
            return None
        # logstart is an AG-relative file-system block number.
        ag, rel = start >> agblklog, start & ((1 << agblklog) - 1)
        return (ag * agblocks + rel) * bsize, blocks * bsize

    def _log_head(self, image, place):
        """The log's head as a log sequence number: the cycle of its first
        sector and the first sector stamped with another cycle (the next
        cycle's sector 0 when there is none). A record header carries its
        cycle after its magic, every other sector in its first word. A log
        the tools cleared (cycle c, then zeros, then cycle c - 1) has its
        head at cycle c's sector 0, where the kernel and xfs_repair put it."""
        offset, length = place
        cycle, at = None, 0
        with open(image, "rb") as f:
            f.seek(offset)
            while at < length // 512:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                for i in range(0, len(chunk) - 511, 512):
                    s = chunk[i:i + 512]
                    word = s[4:8] if s[:4] == b"\xfe\xed\xba\xbe" else s[:4]
                    c = int.from_bytes(word, "big")
                    if cycle is None:
                        cycle = c
                    elif c != cycle:
                        return cycle << 32 | (0 if c == 0 and cycle > 1 else at)
                    at += 1
        return (cycle + 1) << 32 if cycle is not None else None

    def _damage_lsn(self, image, rng, base):
        """A version 5 block's log sequence number set near the log's head,
        where the kernel and xfs_repair draw their line: a sector before it,
        at it, past it, further past, or in the next cycle. Blocks: an AG
        header, a group B-tree's root, or a block of a file's fork (folder
        blocks of every form, attribute leaves, nodes and value blocks,
        a symbolic link's block, a bmap B-tree block)."""
        place = self._log_place(image)
        head = self._log_head(image, place) if place else None
        if head is None:
            return None
        ag = rng.randrange(self._agcount(image))
        if rng.random() < 0.45:
            nav = rng.choice([["agf %d" % ag], ["agi %d" % ag], ["agfl %d" % ag],
                              ["agf %d" % ag, "addr bnoroot"], ["agf %d" % ag, "addr cntroot"],
                              ["agi %d" % ag, "addr root"], ["agi %d" % ag, "addr free_root"],
                              ["agf %d" % ag, "addr rmaproot"], ["agf %d" % ag, "addr refcntroot"]])
            where = "AG %d %s" % (ag, " ".join(nav[1:]) or nav[0].split()[0])
            structure = nav[-1].split()[-1] if len(nav) > 1 else nav[0].split()[0]
        else:
            obj = self._object(rng, base)
            if obj is None:
                return None
            path, ino, kind = obj
            block = rng.choice(["dblock 0", "dblock 0", "dblock 8388608", "dblock 16777216",
                                "ablock 0", "ablock 1", "ablock 2", "addr u3.bmbt.ptrs[1]"])
            nav = ["inode %d" % ino, block]
            where = "inode %d (%s /%s) %s" % (ino, kind, path, block)
            structure = "bmbt" if "bmbt" in block else block.split()[0]
        # Only the block's own stamp: where xfs_db could not reach the block
        # it stays on the inode, whose stamp no verifier reads.
        fields = [f for f in numeric_fields(db(image, nav + ["print"]).out, skip_crc=False)
                  if f[0].endswith("lsn") and not f[0].startswith(("v3.", "core."))]
        if not fields:
            return None
        name, old = fields[0]
        cycle = head >> 32
        new = rng.choice([head - 1, head, head + 1, head + rng.randrange(2, 1 << 12),
                          (cycle + 1) << 32, (cycle + 1) << 32 | rng.randrange(1 << 12)])
        if new == old:
            return None
        r = db(image, nav + ["write -d %s %d" % (name, new)], write=True)
        now = number(dict(parse_print(db(image, nav + ["print %s" % name]).out)).get(name, "") or "")
        if r.rc != 0 or now != new:
            return None
        return judge.Damage("lsn.%s.%s" % (structure, name), where, name, old, new,
                            "head %d:%d" % (cycle, head & 0xFFFFFFFF))

    def _damage_log(self, image, rng, base):
        place = self._log_place(image)
        if not place:
            return None
        offset, length = place
        used = []
        with open(image, "rb") as f:
            f.seek(offset)
            for i in range(0, min(length, 8 << 20), 512):
                s = f.read(512)
                if s.strip(b"\0"):
                    used.append(offset + i)
        if not used:
            return None
        at = rng.choice(used)
        core.write_at(image, at, bytes(512))
        return judge.Damage("log.zeroed_sector", "log sector %d" % ((at - offset) // 512),
                            "sector", "data", "zeros")


# How xfs5k fills its volumes: folders of files of up to 9,000 bytes (a third
# of them removed again), a few large files, and rounds of mounts that each
# make a folder of empty files and remove the previous round's.
FILL_FOLDERS = (30, 60)
FILL_FILES = (40, 100)
ROUND_FILES = 3000
# The log of a share of the bases is the smallest mkfs.xfs makes with the
# test suites' variables set (it asks for 64 MiB on volumes of 300 MiB and
# more), so that the rounds wrap it: rounds go on until its head is in the
# third pass over the ring.
SMALL_LOG_CHANCE = 0.6
SMALL_LOG_SIZES = ("6m", "8m", "12m", "16m", "24m")
WRAP_CYCLE = 3
MAX_ROUNDS = 24


class XfsFilled(Xfs):
    """Version 5 volumes as a kernel leaves them after long use: 1 to 4 GiB,
    filled by this machine's kernel with thousands of files, a third of them
    removed, then mounted again and again for rounds of new and removed
    files, so that free space and free inodes lie in many pieces and, on a
    share of them, the log has wrapped past its start twice. Damage as for
    xfs5, the log's more often: a zeroed sector, 16 zero bytes at the start
    of any written sector, or a sector stamped with the pass before."""
    cost = 8
    seeds_per_base = 4
    log_weight = 15

    def __init__(self):
        Xfs.__init__(self, 5)
        self.name = "xfs5k"

    def make_base(self, seed, scratch):
        rng = core.rng_for(self.name, seed, "layout")
        gib = rng.choice([1, 2, 3, 4])
        block = rng.choice([4096, 4096, 1024])
        meta = "crc=1,bigtime=0,reflink=%d,rmapbt=%d,finobt=%d" % (
            rng.choice([0, 1]), rng.choice([0, 0, 1]), rng.choice([0, 1, 1]))
        small = rng.random() < SMALL_LOG_CHANCE
        image = scratch.file("base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(gib << 30)
        opts = ["-q", "-f", "-b", "size=%d" % block, "-m", meta]
        log = "default"
        if small:
            for size in SMALL_LOG_SIZES:
                r = core.run(["env", "TEST_DIR=1", "TEST_DEV=1", "QA_CHECK_FS=1", "mkfs.xfs"] +
                             opts + ["-l", "size=" + size, image])
                if r.rc == 0:
                    log = size
                    break
            else:
                raise SweepError("mkfs.xfs made no small log: " + core.last_lines(r.text, 2))
        else:
            core.run(["mkfs.xfs"] + opts + [image], check=True)
        files, removed = self._fill(image, rng, scratch)
        rounds, head = 0, None
        place = self._log_place(image)
        wanted = MAX_ROUNDS if small else rng.randint(1, 3)
        while rounds < wanted:
            rounds += 1
            with mounts.loop_mount(image, "xfs", read_only=False, root=scratch.path) as m:
                folder = os.path.join(m, "round%d" % rounds)
                os.mkdir(folder)
                for i in range(ROUND_FILES):
                    open(os.path.join(folder, "entry_of_round_%d_%d" % (rounds, i)), "w").close()
                core.run(["rm", "-rf", os.path.join(m, "round%d" % (rounds - 1))], check=True)
            head = self._log_head(image, place)
            if small and head >> 32 >= WRAP_CYCLE:
                break
        base = judge.Base(seed, image, [
            "size=%dGiB" % gib, "block=%d" % block, "mkfs=%s" % meta, "log=%s" % log,
            "files=%d" % files, "removed=%d" % removed, "rounds=%d" % rounds,
            "loghead=%d:%d" % (head >> 32, head & 0xFFFFFFFF) if head is not None else "loghead=?"])
        with mounts.loop_mount(image, "xfs", root=scratch.path) as m:
            base.manifest = lay.manifest(m)
            base.extra["objects"] = mounts.inventory(m)
        return base

    def _fill(self, image, rng, scratch):
        """Folders of files through a writable mount, every third removed,
        and a few large files: (files made, files removed)."""
        made = removed = 0
        with mounts.loop_mount(image, "xfs", read_only=False, root=scratch.path) as m:
            for d in range(rng.randint(*FILL_FOLDERS)):
                folder = os.path.join(m, "folder_%02d" % d)
                os.mkdir(folder)
                for i in range(rng.randint(*FILL_FILES)):
                    with open(os.path.join(folder, "file_%03d.bin" % i), "wb") as f:
                        f.write(rng.randbytes(rng.randint(0, 9000)))
                    made += 1
            for k in range(rng.randint(2, 5)):
                with open(os.path.join(m, "large_%d.bin" % k), "wb") as f:
                    for _ in range(rng.randint(1, 16)):
                        f.write(rng.randbytes(1 << 20))
                made += 1
            core.run(["sync"])
            for d in sorted(os.listdir(m)):
                folder = os.path.join(m, d)
                if not d.startswith("folder_"):
                    continue
                for i, name in enumerate(sorted(os.listdir(folder))):
                    if i % 3 == 0:
                        os.unlink(os.path.join(folder, name))
                        removed += 1
        return made, removed

    def _damage_log(self, image, rng, base):
        """A zeroed sector of the log's written part (as xfs5), 16 zero
        bytes at the start of any written sector, or a data sector stamped
        with the cycle of the pass before the one that wrote it."""
        how = rng.choice(["sector", "bytes", "stale"])
        if how == "sector":
            return Xfs._damage_log(self, image, rng, base)
        place = self._log_place(image)
        if not place:
            return None
        offset, length = place
        head = self._log_head(image, place)
        sectors = length // 512
        for _ in range(20):
            at = rng.randrange(sectors)
            s = core.read_at(image, offset + at * 512, 512)
            header = s[:4] == b"\xfe\xed\xba\xbe"
            stamp = int.from_bytes(s[4:8] if header else s[:4], "big")
            if stamp == 0 or (how == "stale" and (header or stamp < 2)):
                continue
            note = "" if head is None else "%d sectors behind the head %d:%d" % (
                ((head & 0xFFFFFFFF) - at) % sectors, head >> 32, head & 0xFFFFFFFF)
            if how == "bytes":
                core.write_at(image, offset + at * 512, bytes(16))
                return judge.Damage("log.zeroed_16_bytes", "log sector %d" % at, "bytes 0-15",
                                    "data", "zeros", note)
            core.write_at(image, offset + at * 512, (stamp - 1).to_bytes(4, "big"))
            return judge.Damage("log.stale_sector", "log sector %d" % at, "cycle", stamp,
                                stamp - 1, note)
        return None


class XfsGuest(guest.GuestMade, Xfs):
    """XFS volumes the guest's kernel writes: version 4 (this machine's
    kernel mounts none), and version 5 with quotas or case-insensitive
    names; read back in the guest."""
    fstype = "xfs"
    seeds_per_base = 12  # the guest writes each base: fewer, more damaged copies each

    def __init__(self, version, name):
        Xfs.__init__(self, version)
        self.name = name

    def prepare_job(self, seed, folder):
        caps, layout, opts, mount_opts, notes, size, proto = self._plan(seed, True)
        image = os.path.join(folder, "base-%d.img" % seed)
        base = judge.Base(seed, image, notes)
        rest = self._mkfs(image, layout, opts, size, proto, folder)
        base.extra["quota"] = bool(mount_opts)
        base.extra["layout"] = layout
        return base, {"image": image, "options": mount_opts,
                      "script": lay.guest_script(rest, caps)}

    def after_made(self, base):
        self._set_crowd(base)
        self._admin_pass(base)

    def _set_crowd(self, base):
        """The layout's crowd of attributes, which the guest's busybox
        cannot set, written by xfs_db on the host (values of the letter
        "v" of the layout's lengths; xfs_db sets no empty value, so those
        are one byte). xfs_db 6.1 crashes when the first attribute of an
        inode is a large one: the smallest few are set first."""
        layout = base.extra.pop("layout", None)
        crowd = [e for e in layout.entries if len(e.xattrs) >= 100] if layout else []
        if not crowd:
            return
        e = crowd[0]
        got = base.extra.get("objects", {}).get(e.path)
        if not got:
            return
        ino = got[0]
        attrs = [(n[len("user."):], max(1, len(v))) for n, v in e.xattrs]
        attrs.sort(key=lambda a: a[1] > 48)
        cmds = ["inode %d" % ino] + ["attr_set -u -n -v %d %s" % (size, name)
                                      for name, size in attrs]
        cmds += ["attr_remove -u -n %s" % n[len("user."):] for n in e.xattrs_dropped]
        r = db(base.image, cmds, write=True)
        if r.rc != 0:
            base.notes.append("crowdfork=xfs_db-failed(rc=%s)" % r.rc)
            return
        base.extra["crowd"] = ino
        base.notes.append("crowdfork=%s" % attr_fork_form(base.image, ino))

    def read_back(self, image):
        raise SweepError("read back in the guest")


def modules():
    return [XfsGuest(4, "xfs4"), Xfs(5), XfsGuest(5, "xfs5g"), XfsFilled()]
