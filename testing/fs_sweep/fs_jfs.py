"""JFS for the sweep.

Volumes: mkfs.jfs (case-sensitive or the OS/2 case-insensitive kind) and
the test guest's JFS driver writing the layout (folders, files with holes,
hard links, symbolic links of every length, devices, FIFOs, a big folder
whose tree grows pages, a deep chain). Read back in the guest. Two bases in
four are as kernels leave volumes: filled large (1 to 4 GiB, sparse, the
layout and thousands of small files in folders, one in three removed, so
that the inode map outgrows its root) or left mounted (the layout written
and synced, the guest powered off without unmounting). The first base, the
CI's, is neither. Checker: jfs_fsck -n -f, which exits 0 and ends
"Filesystem is clean." even when it names damage ("Incorrect link counts
detected in the aggregate."): any line beyond its phase and summary lines
is taken as a report. On a volume marked mounted, what the kernel leaves
there until the log is replayed (the mark, and the allocation maps the
replay brings up to date) is a state, not damage; what a request
writes must be clean of it too. This jfs_fsck replays no record that
carries data ("logredo failed", rc -274) and judges such a volume's pages
as they lie, while the check and the copies read it as its log leaves it:
damage a committed record's image lays over is counted apart, as mended by
the replay, where the damaged volume replayed in place is the base
replayed byte for byte (see mended_by_replay).

Damage, one field at a time, by bytes (JFS keeps no checksums), at places
jfs_debugfs names (an inode's block and offset): inode fields, a folder's
tree root header and entries and its index table slots, a file's extent
tree root and extents, a symbolic link's size and inline target, a
device's number, a folder's tree pages, and fields of the primary and the
secondary superblock; and, for a share of the seeds drawn apart from the
others (so that the other seeds damage what they did before), a field of
the allocation maps: the block map's control page, a level-0 summary page
or a dmap, and the fileset or aggregate inode map's control page or an IAG.
"""
import os
import random
import re

import core
import guest
import judge
import layout as lay
from core import le, put_le, SweepError

INODE_FIELDS = [("di_inostamp", 0, 4), ("di_fileset", 4, 4), ("di_number", 8, 4),
                ("di_gen", 12, 4), ("di_ixpxd.len", 16, 3), ("di_ixpxd.addr2", 20, 4),
                ("di_size", 24, 8), ("di_nblocks", 32, 8), ("di_nlink", 40, 4),
                ("di_mode", 52, 4), ("di_mtime.tv_nsec", 76, 4), ("di_acl.flag", 88, 1),
                ("di_ea.flag", 104, 1), ("di_ea.size", 108, 4), ("di_ea.len", 112, 3),
                ("di_ea.addr2", 116, 4), ("di_next_index", 120, 4)]
DTROOT_FIELDS = [("flag", 240, 1), ("nextindex", 241, 1), ("freecnt", 242, 1),
                 ("freelist", 243, 1), ("idotdot", 244, 4)]
XTROOT_FIELDS = [("flag", 240, 1), ("nextindex", 242, 2), ("maxentry", 244, 2)]
XAD_FIELDS = [("flag", 0, 1), ("off1", 3, 1), ("off2", 4, 4), ("len", 8, 3), ("addr1", 11, 1),
              ("addr2", 12, 4)]
SUPER_FIELDS = [("s_magic", 0, 4), ("s_version", 4, 4), ("s_size", 8, 8), ("s_bsize", 16, 4),
                ("s_l2bsize", 20, 2), ("s_l2bfactor", 22, 2), ("s_pbsize", 24, 4),
                ("s_l2pbsize", 28, 2), ("s_agsize", 32, 4), ("s_flag", 36, 4),
                ("s_state", 40, 4), ("s_ait2.len", 48, 3), ("s_ait2.addr2", 52, 4),
                ("s_aim2.addr2", 60, 4), ("s_logpxd.len", 72, 3), ("s_logpxd.addr2", 76, 4),
                ("s_fsckpxd.len", 80, 3), ("s_fsckpxd.addr2", 84, 4), ("s_fsckloglen", 96, 4)]
DTPAGE_FIELDS = [("next", 0, 8), ("prev", 8, 8), ("flag", 16, 1), ("nextindex", 17, 1),
                 ("freecnt", 18, 1), ("freelist", 19, 1), ("maxslot", 20, 1),
                 ("stblindex", 21, 1), ("self.len", 24, 3), ("self.addr2", 28, 4)]
BMAP_FIELDS = [("dn_mapsize", 0, 8), ("dn_nfree", 8, 8), ("dn_l2nbperpage", 16, 4),
               ("dn_numag", 20, 4), ("dn_maxlevel", 24, 4), ("dn_maxag", 28, 4),
               ("dn_agpref", 32, 4), ("dn_aglevel", 36, 4), ("dn_agheight", 40, 4),
               ("dn_agwidth", 44, 4), ("dn_agstart", 48, 4), ("dn_agl2size", 52, 4),
               ("dn_agsize", 1080, 8), ("dn_maxfreebud", 1088, 1)]
CTL_FIELDS = [("nleafs", 0, 4), ("l2nleafs", 4, 4), ("leafidx", 8, 4), ("height", 12, 4),
              ("budmin", 16, 1)]
DMAP_FIELDS = [("nblocks", 0, 4), ("nfree", 4, 4), ("start", 8, 8)]
IMAP_FIELDS = [("in_freeiag", 0, 4), ("in_nextiag", 4, 4), ("in_numinos", 8, 4),
               ("in_numfree", 12, 4), ("in_nbperiext", 16, 4), ("in_l2nbperiext", 20, 4)]
AGCTL_FIELDS = [("inofree", 0), ("extfree", 4), ("numinos", 8), ("numfree", 12)]
IAG_FIELDS = [("agstart", 0, 8), ("iagnum", 8, 4), ("inofreefwd", 12, 4), ("inofreeback", 16, 4),
              ("extfreefwd", 20, 4), ("extfreeback", 24, 4), ("iagfree", 28, 4),
              ("nfreeinos", 64, 4), ("nfreeexts", 68, 4)]
STANDARD = re.compile(r"^(jfs_fsck version|processing started|processing terminated|"
                      r"The current device is|Block size in bytes|Filesystem size in blocks|"
                      r"\*\*Phase|\s+\d+ kilobytes|File system checked READ ONLY|"
                      r"Filesystem is clean|\*\*\*\*\*)")
# What jfs_fsck names on a volume the kernel left mounted, before its log is
# replayed: the mark itself and the allocation maps (their control
# information and the maps), which the replay brings up to date.
LEFT_MOUNTED_STATE = re.compile(r"^(logredo failed|Filesystem is dirty|"
                                r"Errors detected in the Fileset File/Directory Allocation Map|"
                                r"Incorrect data detected in disk allocation|"
                                r"the results of accessing)")
FM_MOUNT = 1
# The base kinds, by base seed (the CI's, base 0, is a plain one).
KINDS = {1: "large", 2: "left"}


# Thousands of small files in folders of the base's own, one in `step`
# removed, after the layout.
LARGE_FILL = """mkdir /mnt/filled
d=0
while [ $d -lt %(folders)d ]; do
  mkdir /mnt/filled/f$d
  i=0
  while [ $i -lt %(files)d ]; do
    yes "x$d.$i" | head -c $(( (d * %(files)d + i) * 7919 %% 9000 )) > /mnt/filled/f$d/x$i
    i=$((i + 1))
  done
  d=$((d + 1))
done
d=0
while [ $d -lt %(folders)d ]; do
  i=0
  while [ $i -lt %(files)d ]; do rm /mnt/filled/f$d/x$i; i=$((i + %(step)d)); done
  d=$((d + 1))
done"""


def left_mounted(image):
    """Whether the kernel left the volume mounted: the superblock marked
    in use and the inline log's superblock still in the mounted state (a
    clean unmount leaves it redone, so that a mark alone, damage of a
    clean volume, is not taken for one)."""
    sb = core.read_at(image, 32768, 88)
    if le(sb, 40, 4) != FM_MOUNT or le(sb, 16, 4) not in (512, 1024, 2048, 4096):
        return False
    log = core.read_at(image, pxd_addr(sb, 72) * le(sb, 16, 4) + 4096, 32)
    return len(log) == 32 and le(log, 0, 4) == 0x87654321 and le(log, 28, 4) == 0


def locate(image, inodes):
    """{inode: byte offset} of fileset inodes, as jfs_debugfs places them."""
    out = {}
    for chunk in range(0, len(inodes), 200):
        part = inodes[chunk:chunk + 200]
        cmds = "".join("i %d\nx\n" % i for i in part) + "q\n"
        r = core.run(["jfs_debugfs", image], input_bytes=cmds.encode())
        for n, block, off in re.findall(r"Inode (\d+) at block (\d+), offset 0x([0-9a-f]+)", r.out):
            out[int(n)] = int(block) * 4096 + int(off, 16)
    return out


def pxd_addr(data, at):
    return (data[at + 3] << 32) | le(data, at + 4, 4)


class JfsFs(guest.GuestMade):
    listing = False
    new_label = "SWEEPLBL"
    seeds_per_base = 25
    name = "jfs"
    fstype = "jfs"

    def prepare_job(self, seed, folder):
        kind = KINDS.get(seed % 4, "plain") if seed else "plain"
        if kind != "plain":
            return self._prepare_kernel_kind(seed, folder, kind)
        rng = core.rng_for(self.name, seed, "layout")
        ci = rng.random() < 0.2
        caps = lay.Caps(sockets=False, xattrs=False, case_insensitive=ci, ascii_only=True,
                        symlink_max=4095, name_chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                                                     "OPQRSTUVWXYZ0123456789._-+,=@~",
                        big_dir=(500, 5000), data_bytes=16 << 20)
        layout = lay.make_layout(rng, caps, seed)
        size_mb = rng.choice([64, 128, 256])
        image = os.path.join(folder, "base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        core.run(["mkfs.jfs", "-q"] + (["-O"] if ci else []) + [image], check=True)
        base = judge.Base(seed, image, layout.notes + ["size=%dM" % size_mb, "ci=%d" % ci])
        return base, {"image": image, "script": lay.guest_script(layout, caps)}

    def _prepare_kernel_kind(self, seed, folder, kind):
        """A base filled large or left mounted, drawn from sources of its
        own so that the plain bases keep theirs."""
        rng = core.rng_for(self.name, seed, "layout-" + kind)
        caps = lay.Caps(sockets=False, xattrs=False, case_insensitive=False, ascii_only=True,
                        symlink_max=4095, name_chars="abcdefghijklmnopqrstuvwxyz0123456789._-",
                        big_dir=(100, 1000), data_bytes=8 << 20)
        layout = lay.make_layout(rng, caps, seed)
        script = lay.guest_script(layout, caps)
        notes = layout.notes + ["kind=" + kind]
        if kind == "large":
            size_mb = rng.choice([1024, 1536, 2048, 3072, 4096])
            folders, files = rng.randint(30, 70), rng.randint(20, 60)
            notes.append("filled=%dx%d" % (folders, files))
            script += "\n" + LARGE_FILL % {"folders": folders, "files": files,
                                            "step": rng.choice([2, 3, 4])}
        else:
            size_mb = rng.choice([64, 128, 256])
        image = os.path.join(folder, "base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        core.run(["mkfs.jfs", "-q", image], check=True)
        base = judge.Base(seed, image, notes + ["size=%dM" % size_mb])
        base.extra["kind"] = kind
        return base, {"image": image, "script": script, "left_mounted": kind == "left"}

    def read_back(self, image):
        raise SweepError("read back in the guest")

    def label_refused_by_design(self, image, message):
        # A label would mark a volume left mounted clean before its log is
        # replayed and its maps mended: refused.
        return (message or "").startswith("Journal contains unfinished transactions.") and \
            left_mounted(image)

    def result_checker(self, image):
        return self._judge(image, False)

    def checker(self, image):
        # A volume the kernel left mounted: its mark and the maps' control
        # information are states (see LEFT_MOUNTED_STATE).
        return self._judge(image, left_mounted(image))

    def _judge(self, image, left_mounted):
        # jfs_fsck -n still rewrites the primary superblock from the
        # secondary: it runs on a copy, so that what it judged is what
        # ov_fsproc is given next.
        copy = image + ".fsck"
        core.copy_image(image, copy)
        try:
            r = core.run(["jfs_fsck", "-n", "-f", copy])
        finally:
            os.unlink(copy)
        reports = [l for l in r.text.splitlines() if l.strip() and not STANDARD.match(l)]
        # "Filesystem is clean but is marked dirty." follows a superblock
        # it could not use.
        clean = "Filesystem is clean." in r.text and "marked dirty" not in r.text
        reports += [l for l in r.text.splitlines() if "marked dirty" in l]
        if left_mounted:
            reports = [l for l in reports if not LEFT_MOUNTED_STATE.match(l.strip())]
            clean = r.rc in (0, 4) and not reports
        bad = (r.rc != 0 and not left_mounted) or reports or not clean
        line = (reports[0] if reports else core.last_lines(r.text, 1)) if bad else \
            core.last_lines(r.text, 1)
        return core.Verdict(bool(bad), line.strip()[:200], r.rc)

    def mended_by_replay(self, base, img, seed, fsproc, scratch):
        """On a base left mounted, damage on bytes a committed record of the
        log covers: jfs_fsck cannot replay the logs the kernel leaves
        ("logredo failed") and judges the pages as they lie, while the
        check and every copy read the volume as its log leaves it. The
        damage is overwritten when the damaged volume replayed in place
        (the fix-up) is, byte for byte, the base replayed in place, and
        that one passes jfs_fsck."""
        if base.extra.get("kind") != "left" or not left_mounted(base.image):
            return None
        replayed = base.extra.get("replayed")
        if replayed is None:
            replayed = ""
            ref = scratch.file("replayed-base-%d.img" % base.seed)
            core.copy_image(base.image, ref)
            if fsproc("fixup", ref, "--keep", "/dev/null").ok and \
                    not self.result_checker(ref).reports:
                replayed = core.image_digest(ref)
            os.unlink(ref)
            base.extra["replayed"] = replayed
        if not replayed:
            return None
        out = scratch.file("replayed-%d.img" % seed)
        core.copy_image(img, out)
        try:
            same = fsproc("fixup", out, "--keep", "/dev/null").ok and \
                core.image_digest(out) == replayed
        finally:
            os.unlink(out)
        return "the replayed volume is the base replayed" if same else None

    def known_refusal(self, base, message):
        return None

    def known_damage(self, d, rec):
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        # The maps' share (about one seed in seven) is drawn from a source
        # of its own, made from the seed's without drawing from it, so that
        # every other seed, the CI's first four among them, keeps its damage.
        maps = random.Random(repr(rng.getstate()) + ":alloc")
        if maps.random() < 0.15:
            d = self._damage_maps(image, maps)
            if d is not None:
                return d
        kinds = [("inode", 35), ("tree", 35), ("dtpage", 15), ("super", 12), ("log", 5)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, base)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _object(self, rng, base, kinds=None):
        objects = judge.distinct_objects(base, kinds)
        if kinds is None or "dir" in kinds:
            objects.append(("", 2, "dir"))
        return rng.choice(objects) if objects else None

    def _edit(self, image, at, rng, name, off, width, kind, where, choices=None):
        old = le(core.read_at(image, at + off, width), 0, width)
        new = rng.choice(choices) if choices else core.boundary_value(rng, old, 8 * width)
        new &= (1 << (8 * width)) - 1
        if new == old:
            new = old ^ 1
        core.write_at(image, at + off, new.to_bytes(width, "little"))
        return judge.Damage(kind + name, where, name, old, new)

    def _damage_inode(self, image, rng, base):
        obj = self._object(rng, base)
        if obj is None:
            return None
        path, ino, kind = obj
        at = locate(image, [ino]).get(ino)
        if at is None:
            return None
        name, off, width = rng.choice(INODE_FIELDS)
        return self._edit(image, at, rng, name, off, width, "inode.",
                          "inode %d (%s /%s)" % (ino, kind, path))

    def _damage_tree(self, image, rng, base):
        obj = self._object(rng, base, ("dir", "file", "symlink", "chr", "blk"))
        if obj is None:
            return None
        path, ino, kind = obj
        at = locate(image, [ino]).get(ino)
        if at is None:
            return None
        raw = core.read_at(image, at, 512)
        where = "inode %d (%s /%s)" % (ino, kind, path)
        if kind == "dir":
            r = rng.random()
            if r < 0.3:
                name, off, width = rng.choice(DTROOT_FIELDS)
                return self._edit(image, at, rng, name, off, width, "dtroot.", where)
            if r < 0.45:
                i = rng.randrange(8)
                return self._edit(image, at, rng, "stbl[%d]" % i, 248 + i, 1, "dtroot.", where,
                                  [0, 1, 8, 9, 0xFF, 0x80, rng.randrange(256)])
            if r < 0.6:
                i = rng.randrange(12)
                name, off, width = rng.choice([("flag", 1, 1), ("slot", 2, 1), ("addr2", 4, 4)])
                return self._edit(image, at, rng, "table[].%s" % name, 128 + 8 * i + off, width,
                                  "dir_table.", where)
            used = [raw[248 + i] for i in range(raw[241] if raw[241] <= 8 else 8)]
            if not used:
                return None
            slot = rng.choice(used)
            if not 1 <= slot <= 8:
                return None
            leaf = raw[240] & 0x02
            fields = [("inumber", 0, 4), ("next", 4, 1), ("namlen", 5, 1), ("name[0]", 6, 2),
                      ("index", 28, 4)] if leaf else \
                [("xd.len", 0, 3), ("xd.addr2", 4, 4), ("next", 8, 1), ("namlen", 9, 1),
                 ("name[0]", 10, 2)]
            name, off, width = rng.choice(fields)
            return self._edit(image, at, rng, name, 224 + 32 * slot + off, width,
                              "dtroot_entry." if leaf else "dtroot_index.", where)
        if kind == "file":
            if rng.random() < 0.35:
                name, off, width = rng.choice(XTROOT_FIELDS)
                return self._edit(image, at, rng, name, off, width, "xtroot.", where)
            n = le(raw, 242, 2)
            if n <= 2:
                return None
            k = rng.randrange(2, min(n, 18))
            name, off, width = rng.choice(XAD_FIELDS)
            return self._edit(image, at, rng, name, 224 + 16 * k + off, width, "xad.", where)
        if kind == "symlink":
            size = le(raw, 24, 8)
            if rng.random() < 0.5 or size > 255:
                return self._edit(image, at, rng, "di_size", 24, 8, "symlink.", where,
                                  [0, 1, size + 1, size - 1, 255, 256, 4096, 4097])
            i = rng.randrange(max(1, size))
            return self._edit(image, at, rng, "target[%d]" % i, 256 + i, 1, "symlink.", where,
                              [0, ord("/"), 0xFF])
        return self._edit(image, at, rng, "rdev", 256, 4, "device.", where)

    def _damage_dtpage(self, image, rng, base):
        dirs = [(p, i) for p, i, k in judge.distinct_objects(base, ("dir",))]
        dirs.append(("", 2))
        rng.shuffle(dirs)
        for path, ino in dirs[:30]:
            at = locate(image, [ino]).get(ino)
            if at is None:
                continue
            raw = core.read_at(image, at, 512)
            if raw[240] & 0x02:
                continue
            pages = []
            for i in range(min(raw[241], 8)):
                slot = raw[248 + i]
                if 1 <= slot <= 8:
                    pages.append(pxd_addr(raw, 224 + 32 * slot))
            if not pages:
                continue
            page = rng.choice(pages)
            where = "tree page %d of folder %d (/%s)" % (page, ino, path)
            data = core.read_at(image, page * 4096, 4096)
            if rng.random() < 0.4:
                name, off, width = rng.choice(DTPAGE_FIELDS)
                return self._edit(image, page * 4096, rng, name, off, width, "dtpage.", where)
            stblindex, nextindex = data[21], data[17]
            if not 1 <= stblindex < 128 or nextindex == 0:
                continue
            slots = [data[stblindex * 32 + i] for i in range(min(nextindex, 32))]
            slot = rng.choice([s for s in slots if 1 <= s < 128] or [1])
            leaf = data[16] & 0x02
            fields = [("inumber", 0, 4), ("next", 4, 1), ("namlen", 5, 1), ("index", 28, 4)] \
                if leaf else [("xd.len", 0, 3), ("xd.addr2", 4, 4), ("next", 8, 1), ("namlen", 9, 1)]
            name, off, width = rng.choice(fields)
            if rng.random() < 0.15:
                i = rng.randrange(min(nextindex, 32))
                return self._edit(image, page * 4096, rng, "stbl[%d]" % i, stblindex * 32 + i, 1,
                                  "dtpage.", where, [0, 0xFF, 127, rng.randrange(128)])
            return self._edit(image, page * 4096, rng, name, 32 * slot + off, width,
                              "dtpage_entry." if leaf else "dtpage_index.", where)
        return None

    def _damage_log(self, image, rng, base):
        """The inline log's superblock (its second page): magic, version,
        serial, size, block size, flags, state and end."""
        sb = core.read_at(image, 32768, 88)
        address = pxd_addr(sb, 72)
        if not address:
            return None
        at = address * 4096 + 4096
        name, off, width = rng.choice([("magic", 0, 4), ("version", 4, 4), ("serial", 8, 4),
                                       ("size", 12, 4), ("bsize", 16, 4), ("l2bsize", 20, 4),
                                       ("flag", 24, 4), ("state", 28, 4), ("end", 32, 4)])
        return self._edit(image, at, rng, name, off, width, "log_super.",
                          "log superblock (block %d)" % (at // 4096))

    def _damage_maps(self, image, rng):
        sb = core.read_at(image, 32768, 4096)
        bsize, pbsize = le(sb, 16, 4), le(sb, 24, 4)
        if bsize not in (512, 1024, 2048, 4096) or pbsize == 0:
            return None
        blocks = le(sb, 8, 8) * pbsize // bsize
        dmaps = (blocks + 8191) // 8192
        groups = (blocks + le(sb, 32, 4) - 1) // max(le(sb, 32, 4), 1)

        def dmap_page(n):
            return n + n // 1024 + n // (1 << 20) + 4

        where_kind = rng.choice(["bmap", "ctl", "dmap", "dmap", "imap", "iag", "iag"])
        if where_kind == "bmap":
            at = 65536
            if rng.random() < 0.3:
                g = rng.randrange(min(groups + 1, 128))
                return self._edit(image, at, rng, "dn_agfree[%d]" % g, 56 + 8 * g, 8, "bmap.",
                                  "block map control page")
            name, off, width = rng.choice(BMAP_FIELDS)
            return self._edit(image, at, rng, name, off, width, "bmap.", "block map control page")
        if where_kind == "ctl":
            k = rng.randrange((dmaps + 1023) // 1024)
            at = 65536 + 4096 * (dmap_page(1024 * k) - 1)
            where = "level-0 summary page %d" % k
            if rng.random() < 0.4:
                name, off, width = rng.choice(CTL_FIELDS)
                return self._edit(image, at, rng, name, off, width, "dmapctl.", where)
            leaves = min(dmaps - 1024 * k, 1024)
            i = 341 + rng.randrange(leaves + 1) if rng.random() < 0.6 else rng.randrange(341)
            return self._edit(image, at, rng, "stree[%d]" % i, 17 + i, 1, "dmapctl.", where,
                              [0xFF, 0, 5, 12, 13, 14, rng.randrange(256)])
        if where_kind == "dmap":
            n = rng.randrange(dmaps)
            at = 65536 + 4096 * dmap_page(n)
            where = "dmap %d" % n
            r = rng.random()
            if r < 0.3:
                name, off, width = rng.choice(DMAP_FIELDS)
                return self._edit(image, at, rng, name, off, width, "dmap.", where)
            if r < 0.5:
                name, off, width = rng.choice(CTL_FIELDS)
                return self._edit(image, at, rng, "tree." + name, 16 + off, width, "dmap.", where)
            if r < 0.7:
                i = rng.randrange(341)
                return self._edit(image, at, rng, "stree[%d]" % i, 33 + i, 1, "dmap.", where,
                                  [0xFF, 0, 4, 5, 6, rng.randrange(256)])
            w = rng.randrange(256)
            map_name, base_off = rng.choice([("wmap", 2048), ("pmap", 3072)])
            return self._edit(image, at, rng, "%s[%d]" % (map_name, w), base_off + 4 * w, 4,
                              "dmap.", where)
        # The inode maps: the aggregate's at a fixed place, the fileset's
        # where the first extent of the aggregate's inode 16 names it.
        if rng.random() < 0.3:
            control, label = 36864, "aggregate"
            iags = 1
        else:
            inode = core.read_at(image, 45056 + 16 * 512, 512)
            xad = 224 + 32
            control = pxd_addr(inode, xad + 8) * bsize
            iags = le(inode, xad + 8, 3) * bsize // 4096 - 1
            label = "fileset"
            if control == 0 or iags < 1:
                return None
        if where_kind == "imap":
            where = "%s inode map control page" % label
            if rng.random() < 0.5:
                name, off, width = rng.choice(IMAP_FIELDS)
                return self._edit(image, control, rng, name, off, width, "imap.", where)
            g = rng.randrange(min(groups + 1, 128))
            name, off = rng.choice(AGCTL_FIELDS)
            return self._edit(image, control, rng, "agctl[%d].%s" % (g, name), 2048 + 16 * g + off,
                              4, "imap.", where)
        k = rng.randrange(iags)
        at = control + 4096 * (k + 1)
        where = "%s IAG %d" % (label, k)
        r = rng.random()
        if r < 0.35:
            name, off, width = rng.choice(IAG_FIELDS)
            return self._edit(image, at, rng, name, off, width, "iag.", where)
        j = rng.randrange(4) if rng.random() < 0.5 else 0
        x = rng.randrange(128) if rng.random() < 0.3 else rng.randrange(4)
        if r < 0.6:
            name, off = rng.choice([("inosmap", 32), ("extsmap", 48)])
            return self._edit(image, at, rng, "%s[%d]" % (name, j), off + 4 * j, 4, "iag.", where)
        if r < 0.85:
            name, off = rng.choice([("wmap", 2048), ("pmap", 2560)])
            return self._edit(image, at, rng, "%s[%d]" % (name, x), off + 4 * x, 4, "iag.", where)
        name, off, width = rng.choice([("len", 0, 3), ("addr2", 4, 4)])
        return self._edit(image, at, rng, "inoext[%d].%s" % (x, name), 3072 + 8 * x + off, width,
                          "iag.", where)

    def _damage_super(self, image, rng, base):
        secondary = rng.random() < 0.4
        at = 61440 if secondary else 32768
        name, off, width = rng.choice(SUPER_FIELDS)
        return self._edit(image, at, rng, name, off, width,
                          "secondary_super." if secondary else "super.",
                          "secondary superblock" if secondary else "superblock")


def modules():
    return [JfsFs()]
