"""ext2, ext3 and ext4 for the sweep.

Volumes: mke2fs -d from a folder the layout was made in, or mke2fs and then
the kernel's driver through a loop mount; block sizes 1, 2 and 4 KiB, inode
sizes 128 and 256, with and without metadata checksums, hashed directories,
flexible groups and 64-bit descriptors. Read back through a read-only loop
mount. Checker: e2fsck -fn (exit 0 clean, 4 errors left, 8 cannot check).

Damage, one field at a time: inode fields and the extent header and first
extent in the inode (debugfs set_inode_field, which recomputes the inode's
checksum), superblock fields (set_super_value) and a backup superblock's
(bytes, its checksum recomputed), group descriptor fields (set_bg, then its
checksum recomputed), directory entries and hashed-directory index blocks
(bytes, with the block's checksum tail recomputed), block and inode bitmap
bits (debugfs setb/freeb/seti/freei), journal superblock fields (bytes, its
checksum recomputed where the journal has one), extended-attribute blocks
(bytes, checksum recomputed) and extent tree blocks beyond the inode.
Timestamps other than dtime are left alone: e2fsck checks none of them.
"""
import os
import re

import core
import judge
import layout as lay
import mounts
from core import le, put_le, put_be, be, SweepError

RO_METADATA_CSUM = 0x400
RO_GDT_CSUM = 0x10
INCOMPAT_64BIT = 0x80
INCOMPAT_CSUM_SEED = 0x2000
COMPAT_HAS_JOURNAL = 0x4
COMPAT_RESIZE_INODE = 0x10
INODE_FLAG_EXTENTS = 0x80000
INODE_FLAG_INDEX = 0x1000

# Inode fields debugfs sets: (its name, byte offset, width); the low words.
INODE_FIELDS = [
    ("mode", 0, 2), ("uid_lo", 2, 2), ("size_lo", 4, 4), ("dtime", 20, 4), ("gid_lo", 24, 2),
    ("links_count", 26, 2), ("blocks_lo", 28, 4), ("flags", 32, 4), ("generation", 100, 4),
    ("file_acl_lo", 104, 4), ("size_hi", 108, 4), ("blocks_hi", 116, 2),
    ("file_acl_hi", 118, 2), ("extra_isize", 128, 2), ("checksum_lo", 124, 2),
]
BLOCK_WORDS = ["block[%d]" % i for i in range(12)] + ["block[IND]", "block[DIND]", "block[TIND]"]
# The extent header and first entry as they lie in i_block (40): name,
# byte offset in the inode, width.
EXTENT_FIELDS = [("eh_magic", 40, 2), ("eh_entries", 42, 2), ("eh_max", 44, 2),
                 ("eh_depth", 46, 2), ("ee_block", 52, 4), ("ee_len", 56, 2),
                 ("ee_start_hi", 58, 2), ("ee_start_lo", 60, 4)]

SUPER_FIELDS = [
    ("inodes_count", 0, 4), ("blocks_count_lo", 4, 4), ("r_blocks_count_lo", 8, 4),
    ("free_blocks_count_lo", 12, 4), ("free_inodes_count", 16, 4), ("first_data_block", 20, 4),
    ("log_block_size", 24, 4), ("log_cluster_size", 28, 4), ("blocks_per_group", 32, 4),
    ("clusters_per_group", 36, 4), ("inodes_per_group", 40, 4), ("state", 58, 2),
    ("errors", 60, 2), ("rev_level", 76, 4), ("first_ino", 84, 4), ("inode_size", 88, 2),
    ("feature_compat", 92, 4), ("feature_incompat", 96, 4), ("feature_ro_compat", 100, 4),
    ("reserved_gdt_blocks", 206, 2), ("journal_inum", 224, 4), ("last_orphan", 232, 4),
    ("desc_size", 254, 2), ("first_meta_bg", 260, 4), ("min_extra_isize", 348, 2),
    ("want_extra_isize", 350, 2), ("log_groups_per_flex", 372, 1), ("checksum_type", 373, 1),
    ("usr_quota_inum", 0x240, 4), ("backup_bgs[0]", 0x24C, 4), ("backup_bgs[1]", 0x250, 4),
    ("lpf_ino", 0x268, 4), ("blocks_count_hi", 336, 4), ("free_blocks_count_hi", 344, 4),
]
# Fields of a backup superblock worth changing (e2fsck compares a few).
BACKUP_FIELDS = [("inodes_count", 0, 4), ("blocks_count_lo", 4, 4), ("first_data_block", 20, 4),
                 ("log_block_size", 24, 4), ("blocks_per_group", 32, 4),
                 ("inodes_per_group", 40, 4), ("magic", 56, 2), ("rev_level", 76, 4),
                 ("inode_size", 88, 2), ("block_group_nr", 90, 2), ("feature_incompat", 96, 4),
                 ("feature_ro_compat", 100, 4), ("desc_size", 254, 2)]

GROUP_FIELDS = [("block_bitmap_lo", 0, 4), ("inode_bitmap_lo", 4, 4), ("inode_table_lo", 8, 4),
                ("free_blocks_count_lo", 12, 2), ("free_inodes_count_lo", 14, 2),
                ("used_dirs_count_lo", 16, 2), ("flags", 18, 2), ("itable_unused_lo", 28, 2),
                ("checksum", 30, 2), ("block_bitmap_csum_lo", 24, 2),
                ("inode_bitmap_csum_lo", 26, 2)]

JOURNAL_FIELDS = [("h_magic", 0, 4), ("h_blocktype", 4, 4), ("s_blocksize", 12, 4),
                  ("s_maxlen", 16, 4), ("s_first", 20, 4), ("s_sequence", 24, 4),
                  ("s_start", 28, 4), ("s_errno", 32, 4), ("s_feature_compat", 36, 4),
                  ("s_feature_incompat", 40, 4), ("s_feature_ro_compat", 44, 4),
                  ("s_nr_users", 64, 4), ("s_max_transaction", 72, 4), ("s_checksum_type", 80, 1)]

XATTR_HEAD_FIELDS = [("h_magic", 0, 4), ("h_refcount", 4, 4), ("h_blocks", 8, 4),
                     ("h_hash", 12, 4)]
XATTR_ENTRY_FIELDS = [("e_name_len", 0, 1), ("e_name_index", 1, 1), ("e_value_offs", 2, 2),
                      ("e_value_inum", 4, 4), ("e_value_size", 8, 4), ("e_hash", 12, 4)]

MODE_TYPES = [0x1000, 0x2000, 0x4000, 0x6000, 0x8000, 0xA000, 0xC000, 0x0000, 0x3000, 0xE000,
              0xF000]
FLAG_BITS = [0x10, 0x20, 0x1000, 0x4000, 0x40000, 0x80000, 0x200000, 0x10000000, 0x20000000,
             0x80000000, 0x400000]


class Geometry:
    """What the damage needs of a volume's superblock and descriptors."""

    def __init__(self, image):
        sb = core.read_at(image, 1024, 1024)
        if le(sb, 56, 2) != 0xEF53:
            raise SweepError("no ext superblock")
        self.sb = sb
        self.block = 1024 << le(sb, 24, 4)
        self.first_data_block = le(sb, 20, 4)
        self.blocks = le(sb, 4, 4)
        self.blocks_per_group = le(sb, 32, 4)
        self.inodes_per_group = le(sb, 40, 4)
        self.inode_size = le(sb, 88, 2) if le(sb, 76, 4) >= 1 else 128
        self.compat, self.incompat, self.ro = le(sb, 92, 4), le(sb, 96, 4), le(sb, 100, 4)
        self.desc_size = le(sb, 254, 2) if self.incompat & INCOMPAT_64BIT else 32
        self.groups = (self.blocks - self.first_data_block + self.blocks_per_group - 1) \
            // self.blocks_per_group
        self.csum = bool(self.ro & RO_METADATA_CSUM)
        if self.incompat & INCOMPAT_CSUM_SEED:
            self.seed = le(sb, 0x270, 4)
        else:
            self.seed = core.crc32c_raw(0xFFFFFFFF, sb[104:120])
        self.gdt = (self.first_data_block + 1) * self.block

    def desc_at(self, group):
        return self.gdt + group * self.desc_size

    def inode_at(self, image, ino):
        group, index = divmod(ino - 1, self.inodes_per_group)
        d = core.read_at(image, self.desc_at(group), self.desc_size)
        table = le(d, 8, 4) | ((le(d, 0x28, 4) << 32) if self.desc_size >= 64 else 0)
        return table * self.block + index * self.inode_size

    def inode(self, image, ino):
        return core.read_at(image, self.inode_at(image, ino), self.inode_size)

    def inode_seed(self, image, ino):
        gen = le(self.inode(image, ino), 100, 4)
        s = core.crc32c_raw(self.seed, ino.to_bytes(4, "little"))
        return core.crc32c_raw(s, gen.to_bytes(4, "little"))


def debugfs(image, request, write=False):
    r = core.run(["debugfs"] + (["-w"] if write else []) + ["-R", request, image])
    if r.rc != 0:
        raise SweepError("debugfs %s: %s" % (request, core.last_lines(r.text, 2)))
    return r


def physical_blocks(image, ino):
    """The blocks of inode `ino` in logical order, as debugfs lists them."""
    out = debugfs(image, "blocks <%d>" % ino).out
    return [int(x) for x in out.split()]


class Ext:
    uses_guest = False
    listing = True
    new_label = "SWEEPLBL"
    cost = 2  # relative time of a base and its seeds, to start the slow first
    seeds_per_base = 6

    def __init__(self, name):
        self.name = name
        self.version = int(name[-1])

    # -- making -----------------------------------------------------------
    def make_base(self, seed, scratch):
        rng = core.rng_for(self.name, seed, "layout")
        block = rng.choice([1024, 2048, 4096, 4096])
        # An attribute block holds what the inode cannot: values of one
        # object fit in a block.
        caps = lay.Caps(symlink_max=block - 1, xattr_value_max=min(3000, block - 300),
                        xattr_total_max=block - 200)
        layout = lay.make_layout(rng, caps, seed)
        inode_size = rng.choice([128, 256, 256]) if self.version < 4 else \
            rng.choice([256, 256, 256, 128])
        opts = ["-q", "-F", "-b", str(block), "-I", str(inode_size),
                "-N", str(layout.count() + 256)]
        features = []
        if self.version == 4:
            # Metadata checksums are beyond the processor (a volume it calls
            # unsupported): a few such volumes show that it says so.
            if rng.random() < 0.95:
                features.append("^metadata_csum")
                if rng.random() < 0.4:
                    features.append("uninit_bg")
            for feature, chance in (("dir_index", 0.1), ("flex_bg", 0.15), ("64bit", 0.25),
                                    ("huge_file", 0.1)):
                if rng.random() < chance:
                    features.append("^" + feature)
        elif rng.random() < 0.15:
            features.append("^dir_index")
        if features:
            opts += ["-O", ",".join(features)]
        data = layout.data_bytes()
        size = max(32 << 20, 2 * data + (24 << 20) + layout.count() * 2 * block)
        size = (size + (1 << 20) - 1) & ~((1 << 20) - 1)
        if self.version >= 3 and rng.random() < 0.3:
            # A journal of 4 MiB up, at most an eighth of the volume.
            opts += ["-J", "size=%d" % max(4, min(rng.choice([4, 8, 16]), size >> 23))]
        kernel = rng.random() < 0.3
        notes = layout.notes + ["block=%d" % block, "isize=%d" % inode_size,
                                "features=%s" % (",".join(features) or "default"),
                                "writer=%s" % ("kernel" if kernel else "mke2fs-d")]
        image = scratch.file("base-%d.img" % seed)
        base = judge.Base(seed, image, notes)
        with open(image, "wb") as f:
            f.truncate(size)
        if kernel:
            core.run(["mkfs." + self.name] + opts + [image], check=True)
            with mounts.loop_mount(image, self.name, read_only=False, root=scratch.path) as m:
                lay.materialize(layout, m, caps)
        else:
            tree = scratch.file("tree-%d" % seed)
            os.mkdir(tree)
            try:
                lay.materialize(layout, tree, caps)
                core.run(["mkfs." + self.name] + opts + ["-d", tree, image], check=True)
            finally:
                core.run(["rm", "-rf", tree])
        with mounts.loop_mount(image, self.name, root=scratch.path) as m:
            base.manifest = lay.manifest(m)
            base.extra["objects"] = mounts.inventory(m)
        return base

    # -- judging ----------------------------------------------------------
    def checker(self, image):
        """e2fsck -fn's verdict: its exit status, and also what it says while
        exiting 0: with -n it answers "no" to every repair it would make,
        and a primary superblock it cannot use ("Superblock invalid, trying
        backup blocks...") or a journal's error it cannot clear ("Error
        writing block") still ends in 0 once the backup or the rest checks
        clean. The superblock's own free counts are not damage: the kernel
        sums the groups' at mount and writes the superblock's lazily, e2fsck
        offers to fix them with its status still 0, and a copy writes fresh
        ones (the groups' counts are judged)."""
        r = core.run(["e2fsck", "-fn", image])
        text = [l for l in r.text.splitlines() if l.strip()]
        said = []
        for i, l in enumerate(text):
            if re.search(r"\? no\b|Superblock invalid|superblock is corrupt|Error writing block|"
                         r"Error reading block|WAS MODIFIED", l):
                # A bare question ("Fix? no") follows the line naming what.
                said.append(text[i - 1] + " " + l if len(l) < 30 and i else l)
        if r.rc == 0:
            said = [l for l in said
                    if not re.match(r"Free (blocks|inodes) count wrong \(\d+, counted=\d+\)", l)]
        lines = [l for l in r.text.splitlines() if l.strip() and not l.startswith(
            ("Pass ", "e2fsck ", "Checking ")) and "files (" not in l]
        bad = r.rc != 0 or bool(said)
        line = (said or lines or [""])[0] if bad else core.last_lines(r.text, 1)
        return core.Verdict(bad, line[:200], r.rc)

    def read_back(self, image):
        try:
            with mounts.loop_mount(image, self.name) as m:
                return lay.manifest(m)
        except mounts.MountRefused as e:
            return "mount refused: %s\n" % e

    def known_refusal(self, base, message):
        return None

    def known_damage(self, damage, rec):
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        g = Geometry(image)
        kinds = [("inode", 30), ("extent_root", 8), ("dirent", 20), ("super", 9), ("backup", 3),
                 ("group", 9), ("bitmap", 7)]
        if g.compat & COMPAT_HAS_JOURNAL:
            kinds.append(("journal", 6))
        kinds += [("xattr", 4), ("extent_block", 4)]
        for _ in range(8):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, base, g)
            if d is not None:
                return d
        return self._damage_inode(image, rng, base, g)

    def _object(self, rng, base, g, kinds=None):
        objects = judge.distinct_objects(base, kinds)
        if kinds is None and rng.random() < 0.1:
            specials = [(2, "root"), (11, "lost+found")]
            if g.compat & COMPAT_HAS_JOURNAL:
                specials.append((8, "journal"))
            if g.compat & COMPAT_RESIZE_INODE:
                specials.append((7, "resize"))
            ino, what = rng.choice(specials)
            return "<%s>" % what, ino, "special"
        if not objects:
            raise SweepError("no object to damage")
        path, ino, kind = rng.choice(objects)
        return "/" + path, ino, kind

    def _set_inode(self, image, ino, field, value):
        debugfs(image, "sif <%d> %s %d" % (ino, field, value), write=True)

    def _damage_inode(self, image, rng, base, g):
        path, ino, kind = self._object(rng, base, g)
        raw = g.inode(image, ino)
        fields = INODE_FIELDS if g.inode_size > 128 else \
            [f for f in INODE_FIELDS if f[1] < 128]
        if not g.csum:
            fields = [f for f in fields if f[0] != "checksum_lo"]
        words = [(w, 40 + 4 * i, 4) for i, w in enumerate(BLOCK_WORDS)]
        if not le(raw, 32, 4) & INODE_FLAG_EXTENTS:
            fields = fields + words
        name, at, width = rng.choice(fields)
        old = le(raw, at, width)
        if name == "mode":
            new = (old & 0xFFF) | rng.choice(MODE_TYPES) if rng.random() < 0.7 else \
                core.boundary_value(rng, old, 16)
        elif name == "flags":
            new = old ^ rng.choice(FLAG_BITS)
        else:
            new = core.boundary_value(rng, old, 8 * width)
        if new == old:
            new = old ^ 1
        self._set_inode(image, ino, name, new)
        return judge.Damage("inode." + name, "inode %d (%s %s)" % (ino, kind, path), name, old, new)

    def _damage_extent_root(self, image, rng, base, g):
        path, ino, kind = self._object(rng, base, g, ("file", "dir"))
        raw = bytearray(g.inode(image, ino))
        if not le(raw, 32, 4) & INODE_FLAG_EXTENTS:
            return None
        name, at, width = rng.choice(EXTENT_FIELDS)
        old = le(raw, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(raw, at, width, new)
        word = (at - 40) // 4
        self._set_inode(image, ino, BLOCK_WORDS[word], le(raw, 40 + 4 * word, 4))
        return judge.Damage("inode.extent." + name, "inode %d (%s %s)" % (ino, kind, path), name,
                            old, new)

    def _damage_super(self, image, rng, base, g):
        name, at, width = rng.choice(SUPER_FIELDS)
        old = le(g.sb, at, width)
        if name.startswith("feature_"):
            new = old ^ (1 << rng.randrange(16 if name != "feature_compat" else 12))
        else:
            new = core.boundary_value(rng, old, 8 * width)
        debugfs(image, "ssv %s %d" % (name, new), write=True)
        return judge.Damage("super." + name, "superblock", name, old, new)

    def _damage_backup(self, image, rng, base, g):
        if g.groups < 2:
            return None
        offset = (g.first_data_block + g.blocks_per_group) * g.block
        sb = bytearray(core.read_at(image, offset, 1024))
        if le(sb, 56, 2) != 0xEF53:
            return None
        name, at, width = rng.choice(BACKUP_FIELDS)
        old = le(sb, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(sb, at, width, new)
        if g.csum:
            put_le(sb, 0x3FC, 4, core.crc32c_raw(0xFFFFFFFF, bytes(sb[:0x3FC])))
        core.write_at(image, offset, bytes(sb))
        return judge.Damage("backup_super." + name, "superblock of group 1", name, old, new)

    def _damage_group(self, image, rng, base, g):
        group = rng.randrange(g.groups)
        d = core.read_at(image, g.desc_at(group), g.desc_size)
        name, at, width = rng.choice(GROUP_FIELDS)
        if name.endswith("_csum_lo") and not g.csum:
            return None
        old = le(d, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        debugfs(image, "set_bg %d %s %d" % (group, name, new), write=True)
        if name != "checksum" and (g.ro & (RO_METADATA_CSUM | RO_GDT_CSUM)):
            debugfs(image, "set_bg %d checksum calc" % group, write=True)
        return judge.Damage("group." + name, "group %d" % group, name, old, new)

    def _damage_bitmap(self, image, rng, base, g):
        what = rng.choice(["free-used-block", "use-free-block", "free-used-inode",
                           "use-free-inode"])
        if what.endswith("block"):
            if what == "free-used-block":
                path, ino, kind = self._object(rng, base, g, ("file", "dir", "symlink"))
                blocks = physical_blocks(image, ino)
                if not blocks:
                    return None
                b = rng.choice(blocks)
                debugfs(image, "freeb %d" % b, write=True)
                return judge.Damage("bitmap.block", "block %d of %s" % (b, path), "bit", 1, 0)
            b = rng.randrange(g.first_data_block, g.blocks)
            out = debugfs(image, "testb %d" % b).text
            if "not in use" not in out:
                return None
            debugfs(image, "setb %d" % b, write=True)
            return judge.Damage("bitmap.block", "free block %d" % b, "bit", 0, 1)
        if what == "free-used-inode":
            path, ino, kind = self._object(rng, base, g)
            debugfs(image, "freei <%d>" % ino, write=True)
            return judge.Damage("bitmap.inode", "inode %d (%s)" % (ino, path), "bit", 1, 0)
        ino = rng.randrange(12, g.inodes_per_group * g.groups + 1)
        out = debugfs(image, "testi <%d>" % ino).text
        if "not in use" not in out:
            return None
        debugfs(image, "seti <%d>" % ino, write=True)
        return judge.Damage("bitmap.inode", "free inode %d" % ino, "bit", 0, 1)

    def _damage_dirent(self, image, rng, base, g):
        path, ino, _ = self._object(rng, base, g, ("dir",))
        blocks = physical_blocks(image, ino)
        if not blocks:
            return None
        index = rng.randrange(len(blocks))
        offset = blocks[index] * g.block
        data = bytearray(core.read_at(image, offset, g.block))
        indexed = le(g.inode(image, ino), 32, 4) & INODE_FLAG_INDEX
        tail = g.csum and le(data, g.block - 12, 4) == 0 and le(data, g.block - 8, 2) == 12 \
            and data[g.block - 5] == 0xDE
        # An index block: the root (block 0 of an indexed folder) or a node
        # (one empty entry spanning the block).
        is_node = index > 0 and le(data, 0, 4) == 0 and le(data, 4, 2) == g.block
        if indexed and (index == 0 or is_node) and rng.random() < 0.6:
            return self._damage_dx(image, rng, g, ino, path, offset, data, index == 0)
        entries = []
        at = 0
        end = g.block - (12 if tail else 0)
        while at + 8 <= end:
            rec_len = le(data, at + 4, 2)
            if rec_len < 8 or at + rec_len > g.block:
                break
            entries.append(at)
            at += rec_len
        if not entries:
            return None
        at = rng.choice(entries)
        field = rng.choice(["inode", "inode", "rec_len", "name_len", "file_type", "name"])
        if field == "inode":
            old = le(data, at, 4)
            choices = [0, 1, 2, 7, 11, old + 1, g.inodes_per_group * g.groups + 1,
                       rng.randrange(1, g.inodes_per_group * g.groups + 1)]
            choices += [i for i, _ in base.extra["objects"].values()][:50]
            new = rng.choice([c for c in choices if c != old] or [old + 1])
            put_le(data, at, 4, new)
        elif field == "rec_len":
            old = le(data, at + 4, 2)
            new = rng.choice([0, 4, 8, 12, old + 4, old - 4, old + 1, g.block, g.block + 4,
                              0xFFFC, end - at + 4])
            new = new if new != old else old + 4
            put_le(data, at + 4, 2, new)
        elif field == "name_len":
            old = data[at + 6]
            new = rng.choice([0, 1, 255, old + 1, old - 1 if old else 2, le(data, at + 4, 2)])
            new = (new if new != old else old + 1) & 0xFF
            data[at + 6] = new
        elif field == "file_type":
            old = data[at + 7]
            new = rng.choice([x for x in range(10) if x != old] + [0xDE, 0xFF])
            data[at + 7] = new
        else:
            n = data[at + 6]
            if n == 0:
                return None
            i = rng.randrange(n)
            old = data[at + 8 + i]
            new = rng.choice([0, ord("/"), ord("."), rng.randrange(256)])
            new = new if new != old else (old + 1) & 0xFF
            data[at + 8 + i] = new
            field = "name[%d]" % i
        if tail:
            seed = g.inode_seed(image, ino)
            put_le(data, g.block - 4, 4, core.crc32c_raw(seed, bytes(data[:g.block - 12])))
        core.write_at(image, offset, bytes(data))
        return judge.Damage("dirent." + field.split("[")[0], "folder %d (%s) block %d entry @%d"
                            % (ino, path, index, at), field, old, new)

    def _damage_dx(self, image, rng, g, ino, path, offset, data, root):
        count_at = 32 if root else 8
        limit, count = le(data, count_at, 2), le(data, count_at + 2, 2)
        fields = [("limit", count_at, 2), ("count", count_at + 2, 2), ("block[0]", count_at + 4, 4)]
        if root:
            fields += [("hash_version", 28, 1), ("info_length", 29, 1),
                       ("indirect_levels", 30, 1)]
        for i in range(1, min(count, 64)):
            fields += [("hash[%d]" % i, count_at + 8 * i, 4), ("block[%d]" % i, count_at + 8 * i + 4, 4)]
        name, at, width = rng.choice(fields)
        old = le(data, at, width)
        if name.startswith("hash["):
            i = int(name[5:-1])
            prev = le(data, count_at + 8 * (i - 1), 4) if i > 1 else 0
            new = rng.choice([prev, prev - 1 if prev else 0, 0, 0xFFFFFFFF, old + 2, old ^ 0x80000000])
        else:
            new = core.boundary_value(rng, old, 8 * width)
        new &= (1 << (8 * width)) - 1
        if new == old:
            new = old ^ 1
        put_le(data, at, width, new)
        if g.csum and limit and count_at + 8 * limit + 8 <= g.block:
            tail_at = count_at + 8 * limit
            size = count_at + 8 * le(data, count_at + 2, 2)
            if size <= tail_at:
                seed = g.inode_seed(image, ino)
                c = core.crc32c_raw(seed, bytes(data[:size]))
                c = core.crc32c_raw(c, bytes(data[tail_at:tail_at + 4]))
                put_le(data, tail_at + 4, 4, c)
        core.write_at(image, offset, bytes(data))
        kind = "dx_root." if root else "dx_node."
        return judge.Damage(kind + name.split("[")[0], "folder %d (%s)" % (ino, path), name, old,
                            new)

    def _damage_journal(self, image, rng, base, g):
        out = debugfs(image, "bmap <8> 0").out.strip()
        if not out.isdigit():
            return None
        offset = int(out) * g.block
        js = bytearray(core.read_at(image, offset, 1024))
        if be(js, 0, 4) != 0xC03B3998:
            return None
        name, at, width = rng.choice(JOURNAL_FIELDS)
        old = be(js, at, width)
        if name.startswith("s_feature"):
            new = old ^ (1 << rng.randrange(8))
        else:
            new = core.boundary_value(rng, old, 8 * width)
        put_be(js, at, width, new)
        if be(js, 40, 4) & 0x18 or be(bytes(core.read_at(image, offset, 1024)), 40, 4) & 0x18:
            put_be(js, 0xFC, 4, 0)
            put_be(js, 0xFC, 4, core.crc32c_raw(0xFFFFFFFF, bytes(js)))
        core.write_at(image, offset, bytes(js))
        return judge.Damage("journal_super." + name, "journal block %d" % (offset // g.block),
                            name, old, new)

    def _damage_xattr(self, image, rng, base, g):
        holders = []
        for path, ino, kind in judge.distinct_objects(base):
            raw = g.inode(image, ino)
            acl = le(raw, 104, 4) | (le(raw, 118, 2) << 32)
            if acl:
                holders.append((path, ino, acl))
        if not holders:
            return None
        path, ino, blk = rng.choice(holders)
        data = bytearray(core.read_at(image, blk * g.block, g.block))
        if le(data, 0, 4) != 0xEA020000:
            return None
        entries = []
        at = 32
        while at + 16 <= g.block and le(data, at, 4) != 0:
            entries.append(at)
            at += (16 + data[at] + 3) & ~3
        if entries and rng.random() < 0.7:
            e = rng.choice(entries)
            name, off, width = rng.choice(XATTR_ENTRY_FIELDS)
            at = e + off
            where = "entry @%d" % e
        else:
            name, at, width = rng.choice(XATTR_HEAD_FIELDS)
            where = "header"
        old = le(data, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(data, at, width, new)
        if g.csum:
            put_le(data, 16, 4, 0)
            c = core.crc32c_raw(g.seed, blk.to_bytes(8, "little"))
            put_le(data, 16, 4, core.crc32c_raw(c, bytes(data)))
        core.write_at(image, blk * g.block, bytes(data))
        return judge.Damage("xattr_block." + name, "block %d of /%s %s" % (blk, path, where),
                            name, old, new)

    def _damage_extent_block(self, image, rng, base, g):
        """A node of an extent tree below the inode (files of many extents)."""
        nodes = []
        for path, ino, kind in judge.distinct_objects(base):
            if kind not in ("file", "dir"):
                continue
            raw = g.inode(image, ino)
            if le(raw, 32, 4) & INODE_FLAG_EXTENTS and le(raw, 40, 2) == 0xF30A \
                    and le(raw, 46, 2) > 0:
                for i in range(min(le(raw, 42, 2), 4)):
                    e = 52 + 12 * i
                    nodes.append((path, ino, le(raw, e + 4, 4) | (le(raw, e + 8, 2) << 32)))
        if not nodes:
            return None
        path, ino, blk = rng.choice(nodes)
        data = bytearray(core.read_at(image, blk * g.block, g.block))
        if le(data, 0, 2) != 0xF30A:
            return None
        entries, depth = le(data, 2, 2), le(data, 6, 2)
        fields = [("eh_magic", 0, 2), ("eh_entries", 2, 2), ("eh_max", 4, 2), ("eh_depth", 6, 2)]
        for i in range(min(entries, 16)):
            e = 12 + 12 * i
            if depth == 0:
                fields += [("ee_block", e, 4), ("ee_len", e + 4, 2), ("ee_start_lo", e + 8, 4)]
            else:
                fields += [("ei_block", e, 4), ("ei_leaf_lo", e + 4, 4)]
        name, at, width = rng.choice(fields)
        old = le(data, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(data, at, width, new)
        if g.csum:
            tail = 12 + 12 * le(data, 4, 2)
            if tail + 4 <= g.block:
                put_le(data, tail, 4, core.crc32c_raw(g.inode_seed(image, ino), bytes(data[:tail])))
        core.write_at(image, blk * g.block, bytes(data))
        return judge.Damage("extent_block." + name, "block %d of /%s" % (blk, path), name, old,
                            new)


def modules():
    return [Ext("ext2"), Ext("ext3"), Ext("ext4")]
