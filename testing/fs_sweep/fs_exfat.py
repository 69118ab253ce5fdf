"""exFAT for the sweep.

Volumes: mkfs.exfat of a random cluster size, filled through exfat-fuse on
a loop device (folders, files of every size, long names, a big folder, a
deep chain). Read back through exfat-fuse, read-only. Checker: fsck.exfat
-n (exit 0 clean, 4 errors left, 8 cannot check).

Damage, one field at a time, by bytes written from the format's tables,
each structure's checksum recomputed so that the field itself is judged:
boot sector fields of the main and the backup boot region (the boot
checksum sector recomputed), FAT entries of chained files, allocation
bitmap bits, file, stream extension and file name entries (the entry set's
checksum recomputed; for a changed name, also its name hash, half the
time), entry types (in use and not), the up-case table and bitmap entries,
and a zeroed sector inside a folder of several clusters.
"""
import os

import core
import judge
import layout as lay
import mounts
from core import le, put_le, SweepError

BOOT_FIELDS = [("PartitionOffset", 64, 8), ("VolumeLength", 72, 8), ("FatOffset", 80, 4),
               ("FatLength", 84, 4), ("ClusterHeapOffset", 88, 4), ("ClusterCount", 92, 4),
               ("FirstClusterOfRootDirectory", 96, 4), ("FileSystemRevision", 104, 2),
               ("VolumeFlags", 106, 2), ("BytesPerSectorShift", 108, 1),
               ("SectorsPerClusterShift", 109, 1), ("NumberOfFats", 110, 1),
               ("PercentInUse", 112, 1), ("BootSignature", 510, 2), ("MustBeZero", 20, 1),
               ("FileSystemName", 3, 1)]
FILE_FIELDS = [("SecondaryCount", 1, 1), ("FileAttributes", 4, 2), ("Reserved1", 6, 2)]
STREAM_FIELDS = [("GeneralSecondaryFlags", 1, 1), ("NameLength", 3, 1), ("NameHash", 4, 2),
                 ("ValidDataLength", 8, 8), ("FirstCluster", 20, 4), ("DataLength", 24, 8)]
ALLOC_FIELDS = [("BitmapFlags", 1, 1), ("FirstCluster", 20, 4), ("DataLength", 24, 8),
                ("TableChecksum", 4, 4)]


def boot_checksum(region):
    """The checksum of sectors 0-10 of a boot region (VolumeFlags and
    PercentInUse left out)."""
    c = 0
    for i, b in enumerate(region):
        if i in (106, 107, 112):
            continue
        c = (((c << 31) | (c >> 1)) + b) & 0xFFFFFFFF
    return c


def set_checksum(entries):
    c = 0
    for i, b in enumerate(entries):
        if i in (2, 3):
            continue
        c = (((c << 15) | (c >> 1)) + b) & 0xFFFF
    return c


class Exfat:
    """A volume's geometry and its entry sets."""

    def __init__(self, image):
        bs = core.read_at(image, 0, 512)
        if bs[3:11] != b"EXFAT   ":
            raise SweepError("no exFAT boot sector")
        self.image = image
        self.sector = 1 << bs[108]
        self.cluster = self.sector << bs[109]
        self.fat_at = le(bs, 80, 4) * self.sector
        self.heap_at = le(bs, 88, 4) * self.sector
        self.clusters = le(bs, 92, 4)
        self.root = le(bs, 96, 4)

    def fat(self, n):
        return le(core.read_at(self.image, self.fat_at + 4 * n, 4), 0, 4)

    def at(self, n):
        return self.heap_at + (n - 2) * self.cluster

    def chain(self, first, length=None, contiguous=False):
        if contiguous:
            count = max(1, (length + self.cluster - 1) // self.cluster)
            return list(range(first, first + count))
        out = []
        n = first
        while 2 <= n < self.clusters + 2 and n not in out and len(out) < 1 << 20:
            out.append(n)
            n = self.fat(n)
        return out

    def walk(self):
        """Entry sets: (byte offsets of the set's entries, path, folder's
        clusters) for files and folders; plus the root's other entries as
        ("bitmap"|"upcase"|"label", offset)."""
        sets, special, dirs = [], [], []
        todo = [(self.chain(self.root), "")]
        while todo:
            clusters, path = todo.pop()
            dirs.append((clusters, path))
            slots = [self.at(c) + 32 * i for c in clusters for i in range(self.cluster // 32)]
            i = 0
            while i < len(slots):
                e = core.read_at(self.image, slots[i], 32)
                t = e[0]
                if t == 0:
                    break
                if t == 0x81:
                    special.append(("bitmap", slots[i]))
                elif t == 0x82:
                    special.append(("upcase", slots[i]))
                elif t == 0x83:
                    special.append(("label", slots[i]))
                elif t == 0x85:
                    n = e[1]
                    group = slots[i:i + 1 + n]
                    if len(group) == n + 1:
                        data = b"".join(core.read_at(self.image, s, 32) for s in group)
                        name = b"".join(data[32 * k + 2:32 * k + 32] for k in range(2, n + 1))
                        namelen = data[32 + 3]
                        name = name[:2 * namelen].decode("utf-16-le", "replace")
                        sets.append((group, path + "/" + name))
                        if le(data, 4, 2) & 0x10:
                            first = le(data, 32 + 20, 4)
                            length = le(data, 32 + 24, 8)
                            contiguous = bool(data[32 + 1] & 2)
                            if first:
                                todo.append((self.chain(first, length, contiguous), path + "/" + name))
                    i += n
                i += 1
        return sets, special, dirs


class ExfatFs:
    uses_guest = False
    listing = False
    new_label = "SWEEPLBL"
    seeds_per_base = 6
    name = "exfat"

    def make_base(self, seed, scratch):
        rng = core.rng_for(self.name, seed, "layout")
        size_mb = rng.choice([64, 128, 256])
        # exfat-fuse leaves volumes of 512-byte clusters that neither it nor
        # fsck.exfat reads back ("upcase table is not found"): 1 KiB up.
        cluster = rng.choice([1024, 4096, 4096, 32768, 131072])
        caps = lay.Caps(hardlinks=False, symlink_max=0, devices=False, fifos=False,
                        sockets=False, xattrs=False, holes=False, owners=False,
                        case_insensitive=True, ascii_only=True, max_path=1000,
                        name_chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-+,=@~ .", data_bytes=size_mb << 18,
                        largest_file=3 << 20, big_dir=(500, 3000), files=(3, 50))
        layout = lay.make_layout(rng, caps, seed)
        image = scratch.file("base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        core.run(["mkfs.exfat", "-c", str(cluster), image], check=True)
        base = judge.Base(seed, image, layout.notes + ["size=%dM" % size_mb, "cluster=%d" % cluster])
        with mounts.fuse_mount(image, "mount.exfat-fuse", read_only=False,
                               root=scratch.path) as m:
            lay.materialize(layout, m, caps, owners=False)
        base.manifest = self.read_back(image)
        return base

    def checker(self, image):
        r = core.run(["fsck.exfat", "-n", image])
        lines = [l for l in r.text.splitlines() if l.strip() and "exfatprogs version" not in l]
        line = (lines[0] if lines and r.rc != 0 else core.last_lines(r.text, 1))
        return core.Verdict(r.rc != 0, line[:200], r.rc)

    def read_back(self, image):
        try:
            with mounts.fuse_mount(image, "mount.exfat-fuse",
                                   root=os.path.dirname(image)) as m:
                return lay.manifest(m, xattrs=False, owners=False, skip=())
        except mounts.MountRefused as e:
            return "mount refused: %s\n" % e

    def known_refusal(self, base, message):
        return None

    def known_damage(self, d, rec):
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        g = Exfat(image)
        kinds = [("boot", 12), ("fat", 10), ("bitmap", 8), ("set", 35), ("type", 8),
                 ("special", 7), ("zeroed", 6), ("upcase", 3)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, g)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _damage_boot(self, image, rng, g):
        backup = rng.random() < 0.3
        start = 12 * g.sector if backup else 0
        region = bytearray(core.read_at(image, start, 11 * g.sector))
        name, at, width = rng.choice(BOOT_FIELDS)
        old = le(region, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(region, at, width, new)
        core.write_at(image, start, bytes(region[:g.sector]))
        c = boot_checksum(region)
        core.write_at(image, start + 11 * g.sector, c.to_bytes(4, "little") * (g.sector // 4))
        return judge.Damage(("backup_boot." if backup else "boot.") + name,
                            "backup boot region" if backup else "main boot region", name, old, new)

    def _damage_fat(self, image, rng, g):
        sets, _, _ = g.walk()
        chained = []
        for group, path in sets:
            stream = core.read_at(image, group[1], 32)
            first = le(stream, 20, 4)
            if first and not stream[1] & 2:
                chained += [(n, path) for n in g.chain(first)]
        if rng.random() < 0.3 or not chained:
            n = rng.randrange(2, g.clusters + 2)
            path = "any cluster"
        else:
            n, path = rng.choice(chained)
        old = g.fat(n)
        new = rng.choice([0, 1, n, 0xFFFFFFF7, 0xFFFFFFFF, g.clusters + 2, old + 1,
                          rng.randrange(2, g.clusters + 2)])
        new = new if new != old else old ^ 1
        core.write_at(image, g.fat_at + 4 * n, (new & 0xFFFFFFFF).to_bytes(4, "little"))
        return judge.Damage("fat_entry", "cluster %d (%s)" % (n, path), "entry", old, new)

    def _damage_bitmap(self, image, rng, g):
        _, special, _ = g.walk()
        bm = [off for kind, off in special if kind == "bitmap"]
        if not bm:
            return None
        e = core.read_at(image, bm[0], 32)
        at = g.at(le(e, 20, 4))
        n = rng.randrange(g.clusters)
        byte = bytearray(core.read_at(image, at + n // 8, 1))
        old = (byte[0] >> (n % 8)) & 1
        byte[0] ^= 1 << (n % 8)
        core.write_at(image, at + n // 8, bytes(byte))
        return judge.Damage("bitmap.bit", "cluster %d" % (n + 2), "bit", old, old ^ 1)

    def _rewrite_set(self, image, group, data, rehash=False):
        if rehash:
            n = data[32 + 3]
            name = b"".join(data[32 * k + 2:32 * k + 32] for k in range(2, len(group)))[:2 * n]
            h = 0
            upcased = name.decode("utf-16-le", "replace").upper().encode("utf-16-le")
            for b in upcased[:2 * n]:
                h = (((h << 15) | (h >> 1)) + b) & 0xFFFF
            put_le(data, 32 + 4, 2, h)
        put_le(data, 2, 2, set_checksum(bytes(data)))
        for k, slot in enumerate(group):
            core.write_at(image, slot, bytes(data[32 * k:32 * k + 32]))

    def _damage_set(self, image, rng, g):
        sets, _, _ = g.walk()
        if not sets:
            return None
        group, path = rng.choice(sets)
        data = bytearray(b"".join(core.read_at(image, s, 32) for s in group))
        part = rng.choice(["file", "stream", "stream", "name"])
        rehash = False
        if part == "file":
            name, at, width = rng.choice(FILE_FIELDS)
        elif part == "stream":
            name, at, width = rng.choice(STREAM_FIELDS)
            at += 32
        else:
            if len(group) < 3:
                return None
            k = rng.randrange(2, len(group))
            i = rng.randrange(15)
            name, at, width = "FileName[%d]" % i, 32 * k + 2 + 2 * i, 2
            rehash = rng.random() < 0.5
        old = le(data, at, width)
        if part == "name":
            new = rng.choice([0x0000, 0x002F, 0x005C, 0x003A, 0x002A, 0x0022, 0xFFFF, 0x0001,
                              old ^ 0x20])
        elif name == "FileAttributes":
            new = old ^ rng.choice([0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x8000])
        elif name == "GeneralSecondaryFlags":
            new = old ^ rng.choice([1, 2, 4, 0x80])
        else:
            new = core.boundary_value(rng, old, 8 * width)
        new = new if new != old else old ^ 1
        put_le(data, at, width, new)
        self._rewrite_set(image, group, data, rehash)
        kind = {"file": "file_entry.", "stream": "stream_entry.", "name": "name_entry."}[part]
        return judge.Damage(kind + name.split("[")[0], "set of %s" % path, name, old, new,
                            "name hash recomputed" if rehash else "")

    def _damage_type(self, image, rng, g):
        sets, _, _ = g.walk()
        if not sets:
            return None
        group, path = rng.choice(sets)
        k = rng.randrange(len(group))
        e = bytearray(core.read_at(image, group[k], 32))
        old = e[0]
        new = rng.choice([old & 0x7F, 0x00, 0x85, 0xC0, 0xC1, 0xA0, 0xFF, old ^ 0x40])
        new = new if new != old else old & 0x7F
        e[0] = new
        core.write_at(image, group[k], bytes(e))
        return judge.Damage("entry_type", "entry %d of the set of %s" % (k, path), "EntryType",
                            old, new)

    def _damage_special(self, image, rng, g):
        _, special, _ = g.walk()
        cands = [(k, o) for k, o in special if k in ("bitmap", "upcase")]
        if not cands:
            return None
        kind, off = rng.choice(cands)
        e = bytearray(core.read_at(image, off, 32))
        fields = [f for f in ALLOC_FIELDS if (f[0] != "TableChecksum" or kind == "upcase")
                  and (f[0] != "BitmapFlags" or kind == "bitmap")]
        name, at, width = rng.choice(fields)
        old = le(e, at, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(e, at, width, new)
        core.write_at(image, off, bytes(e))
        return judge.Damage("%s_entry.%s" % (kind, name), "root folder", name, old, new)

    def _damage_upcase(self, image, rng, g):
        _, special, _ = g.walk()
        up = [o for k, o in special if k == "upcase"]
        if not up:
            return None
        e = bytearray(core.read_at(image, up[0], 32))
        first, length = le(e, 20, 4), le(e, 24, 8)
        table = bytearray(core.read_at(image, g.at(first), length))
        i = rng.randrange(0, length // 2) * 2
        old = le(table, i, 2)
        new = rng.choice([0, 0xFFFF, old + 1, 0x41])
        new = new if new != old else old ^ 1
        put_le(table, i, 2, new)
        core.write_at(image, g.at(first), bytes(table))
        c = 0
        for b in table:
            c = (((c << 31) | (c >> 1)) + b) & 0xFFFFFFFF
        put_le(e, 4, 4, c)
        core.write_at(image, up[0], bytes(e))
        return judge.Damage("upcase_table.entry", "up-case table @%d" % i, "entry", old, new,
                            "table checksum recomputed")

    def _damage_zeroed(self, image, rng, g):
        _, _, dirs = g.walk()
        big = [(c, p) for c, p in dirs if len(c) > 1]
        if not big:
            return None
        clusters, path = rng.choice(big)
        c = rng.choice(clusters[:-1])
        s = rng.randrange(g.cluster // g.sector)
        core.write_at(image, g.at(c) + s * g.sector, bytes(g.sector))
        return judge.Damage("folder.zeroed_sector", "folder /%s cluster %d" % (path, c),
                            "sector %d" % s, "entries", "zeros")


def modules():
    return [ExfatFs()]
