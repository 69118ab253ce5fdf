"""ReiserFS (format 3.6) for the sweep.

Volumes: mkreiserfs with a random hash, and the test guest's driver
writing the layout with tails or without (folders, files with holes, hard
links, symbolic links of every length, devices, FIFOs, a big folder, a deep
chain). A third of the bases are left as a machine that goes off leaves
them: written, synced and never unmounted, their journal holding
transactions the next mount replays (a label written over them would be
undone by that replay: it is refused until the journal is replayed, and a
label taken must read back after the driver's mount and unmount). Read back
in the guest through a writable mount. Checker: reiserfsck --check, answered
"Yes" on its standard input, on a copy (it replays a pending journal
first); exit 0 and "No corruptions found" when clean.

Damage, one field at a time, by bytes (the format keeps no checksums), at
places found by walking the tree from the superblock: superblock fields,
internal nodes (block head, keys, child pointers and sizes), leaf block
heads, item heads (key, count, length, location, version), stat data of
both layouts (mode, links, size, blocks, first direct byte or device),
directory entry heads (hash offset, the key they name, location, state),
indirect item pointers and bitmap bits.
"""
import os
import re

import core
import guest
import judge
import layout as lay
from core import le, SweepError

SB = 65536
SUPER_FIELDS = [("s_block_count", 0, 4), ("s_free_blocks", 4, 4), ("s_root_block", 8, 4),
                ("jp_journal_1st_block", 12, 4), ("jp_journal_size", 20, 4),
                ("jp_journal_trans_max", 24, 4), ("jp_journal_magic", 28, 4),
                ("s_blocksize", 44, 2), ("s_oid_maxsize", 46, 2), ("s_oid_cursize", 48, 2),
                ("s_umount_state", 50, 2), ("s_magic", 52, 4), ("s_fs_state", 62, 2),
                ("s_hash_function_code", 64, 4), ("s_tree_height", 68, 2), ("s_bmap_nr", 70, 2),
                ("s_version", 72, 2), ("s_reserved_for_journal", 74, 2), ("s_flags", 80, 4)]
SD2_FIELDS = [("sd_mode", 0, 2), ("sd_attrs", 2, 2), ("sd_nlink", 4, 4), ("sd_size", 8, 8),
              ("sd_blocks", 36, 4), ("sd_rdev", 40, 4)]
SD1_FIELDS = [("sd_mode", 0, 2), ("sd_nlink", 2, 2), ("sd_size", 8, 4), ("sd_rdev_blocks", 24, 4),
              ("sd_first_direct_byte", 28, 4)]
IH_FIELDS = [("k_dir_id", 0, 4), ("k_objectid", 4, 4), ("k_offset", 8, 4), ("k_type", 12, 4),
             ("ih_entry_count", 16, 2), ("ih_item_len", 18, 2), ("ih_item_location", 20, 2),
             ("ih_version", 22, 2)]
DEH_FIELDS = [("deh_offset", 0, 4), ("deh_dir_id", 4, 4), ("deh_objectid", 8, 4),
              ("deh_location", 12, 2), ("deh_state", 14, 2)]
TYPES = {0: "stat", 1: "indirect", 2: "direct", 3: "entries"}
MODES = [0o010644, 0o020644, 0o040755, 0o060644, 0o100644, 0o120777, 0o140755, 0o000644,
         0o170644]


def item_type(key, version):
    if version != 0:
        return le(key, 8, 8) >> 60
    return {0: 0, 0xFFFFFFFE: 1, 0xFFFFFFFF: 2, 500: 3}.get(le(key, 12, 4), 15)


class Tree:
    """The nodes of a volume's tree, walked from the root."""

    def __init__(self, image):
        sb = core.read_at(image, SB, 204)
        if not sb[52:62].startswith(b"ReIsEr"):
            raise SweepError("no ReiserFS superblock")
        self.image = image
        self.block = le(sb, 44, 2)
        self.blocks = le(sb, 0, 4)
        self.root = le(sb, 8, 4)
        self.internal, self.leaves = [], []
        todo = [self.root]
        seen = set()
        while todo and len(seen) < 100000:
            b = todo.pop()
            if b in seen or not 0 < b < self.blocks:
                continue
            seen.add(b)
            node = core.read_at(image, b * self.block, self.block)
            level, count = le(node, 0, 2), le(node, 2, 2)
            if level > 1:
                self.internal.append(b)
                for i in range(count + 1):
                    at = 24 + 16 * count + 8 * i
                    if at + 4 <= self.block:
                        todo.append(le(node, at, 4))
            elif level == 1:
                self.leaves.append(b)

    def node(self, b):
        return core.read_at(self.image, b * self.block, self.block)

    def items(self, b):
        """(index, head offset, dir_id, objectid, type, count, body offset, length) of a leaf."""
        node = self.node(b)
        out = []
        for i in range(le(node, 2, 2)):
            h = 24 + 24 * i
            if h + 24 > self.block:
                break
            key = node[h:h + 16]
            version = le(node, h + 22, 2)
            out.append((i, h, le(key, 0, 4), le(key, 4, 4), item_type(key, version),
                        le(node, h + 16, 2), le(node, h + 20, 2), le(node, h + 18, 2), version))
        return out


class ReiserFs(guest.GuestMade):
    listing = False
    new_label = "SWEEPLBL"
    cost = 3  # relative time of a base and its seeds, to start the slow first
    seeds_per_base = 25
    name = "reiserfs"
    fstype = "reiserfs"
    writable_readback = True

    def prepare_job(self, seed, folder):
        rng = core.rng_for(self.name, seed, "layout")
        caps = lay.Caps(sockets=False, xattrs=False, ascii_only=True, symlink_max=3000,
                        name_chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789._-+,=@~", big_dir=(500, 5000),
                        data_bytes=16 << 20)
        layout = lay.make_layout(rng, caps, seed)
        size_mb = rng.choice([64, 128, 256])
        hash_name = rng.choice(["r5", "r5", "tea", "rupasov"])
        tails = rng.choice(["", "notail"])
        image = os.path.join(folder, "base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        core.run(["mkreiserfs", "-q", "-f", "-h", hash_name, image], check=True)
        # Its own stream, so that the layouts of earlier seeds stay as they were.
        left = core.rng_for(self.name, seed, "state").random() < 1 / 3
        base = judge.Base(seed, image, layout.notes + ["size=%dM" % size_mb, "hash=%s" % hash_name,
                                                       "mount=%s" % (tails or "tails")] +
                          (["left_mounted"] if left else []))
        return base, {"image": image, "options": tails, "leave_mounted": left,
                      "script": lay.guest_script(layout, caps, mount_point="$MP")}

    def read_back(self, image):
        raise SweepError("read back in the guest")

    def checker(self, image):
        with core.Scratch(os.path.dirname(image), "fsck") as s:
            copy = s.file("fsck.img")
            core.copy_image(image, copy)
            r = core.run(["reiserfsck", "--check", copy], input_bytes=b"Yes\n")
        clean = r.rc == 0 and "No corruptions found" in r.text
        # Its progress counters, bars and spinner (backspaces) share lines
        # with what it reports.
        text = re.sub(r"/\s*\d+ \(of\s+\d+\)|#+|\.\.\.|\x08", " ", r.text)
        text = re.sub(r"[ \t]+", " ", text)
        lines = [l.strip() for l in text.splitlines() if any(
            w in l.lower() for w in ("vpf-", "vs-", "bad", "wrong", "corrupt", "fatal", "fix",
                                     "invalid", "zero", "not found", "points to"))]
        line = lines[0] if lines and not clean else core.last_lines(text, 1)
        return core.Verdict(not clean, line[:200], r.rc)

    def kernel_refuses(self, image):
        """Why the kernel's driver would refuse to mount a volume we wrote
        for its journal header (it reads the transaction limits there;
        reiserfsck reads the superblock's and mends the header): a limit
        outside the bounds for the block size (scaled down from 4 KiB
        blocks), a journal less than twice the limit, a batch other than
        900/1024 of it, or no limit on blocks other than 4 KiB."""
        sb = core.read_at(image, SB, 204)
        bs = le(sb, 44, 2)
        first, size = le(sb, 12, 4), le(sb, 20, 4)
        if bs not in (512, 1024, 2048, 4096, 8192) or not size:
            return None
        head = core.read_at(image, (first + size) * bs, 44)
        tmax, batch = le(head, 24, 4), le(head, 32, 4)
        if tmax == 0:
            return None if bs == 4096 else "no transaction limit on %d-byte blocks" % bs
        ratio = 4096 // bs if bs < 4096 else 1
        if tmax > 1024 // ratio or tmax < 256 // ratio or size // tmax < 2:
            return "bad transaction max size (%d)" % tmax
        if batch != tmax * 900 // 1024:
            return "bad transaction max batch (%d)" % batch
        return None

    def known_refusal(self, base, message):
        return None

    def label_refused_by_design(self, image, message):
        """A label refused while the journal holds transactions its replay
        (reiserfsck's, or the next mount's) writes the superblock back with:
        reiserfsck must replay some on a copy."""
        if "replay the journal first" not in (message or ""):
            return False
        with core.Scratch(os.path.dirname(image), "label") as s:
            copy = s.file("replay.img")
            core.copy_image(image, copy)
            r = core.run(["reiserfsck", "--check", copy], input_bytes=b"Yes\n")
        m = re.search(r"(\d+) transactions replayed", r.text)
        return bool(m and int(m.group(1)) > 0)

    def label_undone(self, image):
        """Why the label does not read as set once the guest's driver has
        mounted and unmounted the volume; None when it does."""
        got = core.read_at(image, SB + 100, 16).split(b"\0")[0].decode("latin-1")
        return None if got == self.new_label else "the label reads %r after a mount" % got

    def known_damage(self, d, rec):
        note = d.note or ""
        if d.kind in ("dirent.deh_objectid", "dirent.deh_dir_id"):
            if "'..'" in note:
                return "ReiserFS '..' naming another object"
            if "'.'" not in note:
                return "ReiserFS entries naming nothing"
        if d.kind == "dirent.deh_offset" and "'.'" in note:
            return "ReiserFS '.' offset"
        if d.kind == "stat.sd_mode":
            if "indirect" in note and (d.new & 0o170000) == 0o120000:
                return "ReiserFS indirect items on a symlink"
            if (d.old & 0o170000) == 0o010000 and (d.new & 0o170000) == 0o040000:
                return "ReiserFS FIFO marked as a directory"
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        t = Tree(image)
        kinds = [("super", 12), ("internal", 10), ("leafhead", 5), ("itemhead", 15),
                 ("stat", 25), ("dirent", 20), ("indirect", 6), ("bitmap", 7), ("journal", 5)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, t)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _edit(self, image, at, rng, kind, name, width, where, choices=None, note=""):
        old = le(core.read_at(image, at, width), 0, width)
        new = rng.choice(choices) if choices else core.boundary_value(rng, old, 8 * width)
        new &= (1 << (8 * width)) - 1
        if new == old:
            new = old ^ 1
        core.write_at(image, at, new.to_bytes(width, "little"))
        return judge.Damage(kind + name, where, name, old, new, note)

    def _damage_super(self, image, rng, t):
        name, off, width = rng.choice(SUPER_FIELDS)
        return self._edit(image, SB + off, rng, "super.", name, width, "superblock")

    def _damage_internal(self, image, rng, t):
        if not t.internal:
            return None
        b = rng.choice(t.internal)
        node = t.node(b)
        count = le(node, 2, 2)
        base_at = b * t.block
        r = rng.random()
        where = "internal node %d" % b
        if r < 0.2 or count == 0:
            name, off, width = rng.choice([("blk_level", 0, 2), ("blk_nr_item", 2, 2),
                                           ("blk_free_space", 4, 2)])
            return self._edit(image, base_at + off, rng, "internal.", name, width, where)
        if r < 0.5:
            i = rng.randrange(count)
            name, off, width = rng.choice([("key.dir_id", 0, 4), ("key.objectid", 4, 4),
                                           ("key.offset", 8, 4), ("key.type", 12, 4)])
            return self._edit(image, base_at + 24 + 16 * i + off, rng, "internal.", name, width,
                              where + " key %d" % i)
        j = rng.randrange(count + 1)
        name, off, width = rng.choice([("dc_block_number", 0, 4), ("dc_size", 4, 2)])
        at = base_at + 24 + 16 * count + 8 * j + off
        choices = None
        if name == "dc_block_number":
            choices = [0, 1, b, t.root, t.blocks, rng.choice(t.leaves or [1]), 16, 17]
        return self._edit(image, at, rng, "internal.", name, width, where + " child %d" % j,
                          choices)

    def _damage_leafhead(self, image, rng, t):
        b = rng.choice(t.leaves)
        name, off, width = rng.choice([("blk_level", 0, 2), ("blk_nr_item", 2, 2),
                                       ("blk_free_space", 4, 2)])
        return self._edit(image, b * t.block + off, rng, "leaf.", name, width, "leaf %d" % b)

    def _pick_item(self, rng, t, types):
        for _ in range(40):
            b = rng.choice(t.leaves)
            items = [it for it in t.items(b) if it[4] in types]
            if items:
                return b, rng.choice(items)
        return None, None

    def _damage_itemhead(self, image, rng, t):
        b, it = self._pick_item(rng, t, (0, 1, 2, 3))
        if it is None:
            return None
        i, h, dirid, oid, typ, count, loc, length, version = it
        name, off, width = rng.choice(IH_FIELDS)
        if version != 0 and name in ("k_offset", "k_type"):
            name, off, width = ("k_offset_type", 8, 8)
        return self._edit(image, b * t.block + h + off, rng, "item_head.", name, width,
                          "leaf %d item %d (%s of object %d)" % (b, i, TYPES.get(typ, "?"), oid))

    def _damage_stat(self, image, rng, t):
        b, it = self._pick_item(rng, t, (0,))
        if it is None:
            return None
        i, h, dirid, oid, typ, count, loc, length, version = it
        fields = SD2_FIELDS if length == 44 else SD1_FIELDS
        name, off, width = rng.choice(fields)
        at = b * t.block + loc + off
        note = ""
        choices = None
        if name == "sd_mode":
            old = le(core.read_at(image, at, 2), 0, 2)
            choices = [(old & 0o7777) | (m & 0o170000) for m in MODES]
            choices = [c for c in choices if c != old]
            # Whether the object has indirect items: the next items of the leaf.
            kinds = {TYPES.get(x[4]) for x in t.items(b) if x[3] == oid}
            note = "items: " + ",".join(sorted(k for k in kinds if k))
        return self._edit(image, at, rng, "stat.", name, width,
                          "stat data of object %d (leaf %d)" % (oid, b), choices, note)

    def _damage_dirent(self, image, rng, t):
        b, it = self._pick_item(rng, t, (3,))
        if it is None:
            return None
        i, h, dirid, oid, typ, count, loc, length, version = it
        body = core.read_at(image, b * t.block + loc, length)
        if count == 0 or 16 * count > length:
            return None
        e = rng.randrange(count)
        name, off, width = rng.choice(DEH_FIELDS)
        at = b * t.block + loc + 16 * e + off
        eloc = le(body, 16 * e + 12, 2)
        end = length if e == 0 else le(body, 16 * (e - 1) + 12, 2)
        ename = body[eloc:end].rstrip(b"\0")[:40].decode("latin-1") if eloc < end else "?"
        choices = None
        if name == "deh_objectid":
            choices = [0, 1, 2, oid, oid + 1, 0xFFFFFFFF, rng.randrange(1, 2000)]
        elif name == "deh_dir_id":
            choices = [0, 1, 2, oid, dirid + 1, 0xFFFFFFFF]
        elif name == "deh_state":
            choices = [0, 1, 2, 4, 6, 0x2004, 0xFFFF]
        return self._edit(image, at, rng, "dirent.", name, width,
                          "entry '%s' of folder %d (leaf %d)" % (ename, oid, b), choices,
                          "'%s' entry" % ename)

    def _damage_indirect(self, image, rng, t):
        b, it = self._pick_item(rng, t, (1,))
        if it is None:
            return None
        i, h, dirid, oid, typ, count, loc, length, version = it
        k = rng.randrange(max(1, length // 4))
        return self._edit(image, b * t.block + loc + 4 * k, rng, "indirect.", "pointer", 4,
                          "indirect item of object %d (leaf %d) pointer %d" % (oid, b, k),
                          [0, 1, 16, t.root, t.blocks, t.blocks - 1, 0xFFFFFFFF,
                           rng.randrange(t.blocks)])

    def _damage_journal(self, image, rng, t):
        """The journal header (the block after the journal's blocks): the
        last flushed transaction, the first unflushed offset, the mount id
        and its copy of the journal's parameters."""
        sb = core.read_at(image, SB, 32)
        first, size = le(sb, 12, 4), le(sb, 20, 4)
        if not 0 < first + size < t.blocks:
            return None
        at = (first + size) * t.block
        name, off, width = rng.choice([("j_last_flush_trans_id", 0, 4),
                                       ("j_first_unflushed_offset", 4, 4), ("j_mount_id", 8, 4),
                                       ("jp_journal_1st_block", 12, 4), ("jp_journal_size", 20, 4),
                                       ("jp_journal_trans_max", 24, 4), ("jp_journal_magic", 28, 4),
                                       ("jp_journal_max_batch", 32, 4)])
        return self._edit(image, at + off, rng, "journal_header.", name, width,
                          "journal header (block %d)" % (first + size))

    def _damage_bitmap(self, image, rng, t):
        n = rng.randrange(t.blocks)
        per = t.block * 8
        bitmap = (SB // t.block + 1) if n < per else (n // per) * per
        at = bitmap * t.block + (n % per) // 8
        byte = core.read_at(image, at, 1)[0]
        bit = (byte >> (n % 8)) & 1
        core.write_at(image, at, bytes([byte ^ (1 << (n % 8))]))
        return judge.Damage("bitmap.bit", "block %d" % n, "bit", bit, bit ^ 1)


def modules():
    return [ReiserFs()]
