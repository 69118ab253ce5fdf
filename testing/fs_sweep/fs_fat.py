"""FAT12, FAT16 and FAT32 for the sweep.

Volumes: mkfs.fat of the wanted type and a random cluster size, filled by
mcopy -s from a folder the layout was made in (folders, files of every
size, long names, a big folder, a deep chain). Read back with mcopy -s -n
into a folder. Checker: fsck.fat -n, every line it prints damage but the
states of a volume the kernel mounts and reads whole (see FatFs.checker);
a volume this system wrote must carry none but the dirty flag and an
unknown free count.

Damage, one field at a time, by bytes written from the format's tables:
boot sector fields (and FAT32's backup boot sector and FSInfo), the state
byte, drive and serial number, boot code, the boot sector's label and the
root's label entry, FAT entries
of clusters in use and free (in both FATs, or in one of them), short
directory entries (name, attributes, first cluster, size, the "." and ".."
entries) with the long-name checksums of the entries before them
recomputed, and long-name entries (order, checksum, type, cluster).
"""
import os

import core
import judge
import layout as lay
from core import le, put_le, SweepError

BPB_FIELDS = [("BytsPerSec", 11, 2), ("SecPerClus", 13, 1), ("RsvdSecCnt", 14, 2),
              ("NumFATs", 16, 1), ("RootEntCnt", 17, 2), ("TotSec16", 19, 2), ("Media", 21, 1),
              ("FATSz16", 22, 2), ("HiddSec", 28, 4), ("TotSec32", 32, 4), ("Signature", 510, 2)]
BPB32_FIELDS = [("FATSz32", 36, 4), ("ExtFlags", 40, 2), ("FSVer", 42, 2), ("RootClus", 44, 4),
                ("FSInfo", 48, 2), ("BkBootSec", 50, 2)]
# Fields of the boot sector outside the layout: the state byte (its bit 0
# is the dirty flag), the drive number and the serial number; FAT32 keeps
# them 28 bytes further on.
STATE_FIELDS = [("DrvNum", 36, 1), ("State", 37, 1), ("VolID", 39, 4)]
STATE32_FIELDS = [("DrvNum", 64, 1), ("State", 65, 1), ("VolID", 67, 4)]
FSINFO_FIELDS = [("LeadSig", 0, 4), ("StrucSig", 484, 4), ("Free_Count", 488, 4),
                 ("Nxt_Free", 492, 4), ("TrailSig", 508, 4)]


class Fat:
    """A FAT volume's geometry and its tree of directory entries."""

    def __init__(self, image):
        bs = core.read_at(image, 0, 512)
        self.image = image
        self.bs = bs
        self.sector = le(bs, 11, 2)
        if self.sector not in (512, 1024, 2048, 4096) or bs[13] == 0:
            raise SweepError("no FAT boot sector")
        self.spc = bs[13]
        self.cluster = self.sector * self.spc
        self.reserved = le(bs, 14, 2)
        self.nfats = bs[16]
        self.root_entries = le(bs, 17, 2)
        total = le(bs, 19, 2) or le(bs, 32, 4)
        self.fat_sectors = le(bs, 22, 2) or le(bs, 36, 4)
        self.root_sectors = (self.root_entries * 32 + self.sector - 1) // self.sector
        self.data_sector = self.reserved + self.nfats * self.fat_sectors + self.root_sectors
        self.clusters = (total - self.data_sector) // self.spc
        self.bits = 12 if self.clusters < 4085 else 16 if self.clusters < 65525 else 32
        self.root_cluster = le(bs, 44, 4) if self.bits == 32 else 0
        self.fat_at = self.reserved * self.sector
        self.fat_bytes = self.fat_sectors * self.sector
        self.fat = core.read_at(image, self.fat_at, self.fat_bytes)

    def entry(self, n, fat=None):
        fat = self.fat if fat is None else fat
        if self.bits == 12:
            v = le(fat, n * 3 // 2, 2)
            return v >> 4 if n & 1 else v & 0xFFF
        if self.bits == 16:
            return le(fat, 2 * n, 2)
        return le(fat, 4 * n, 4) & 0x0FFFFFFF

    def set_entry(self, n, value, which):
        """Writes entry `n` in the FATs listed in `which` (0-based)."""
        for i in which:
            base = self.fat_at + i * self.fat_bytes
            if self.bits == 12:
                at = n * 3 // 2
                old = bytearray(core.read_at(self.image, base + at, 2))
                v = le(old, 0, 2)
                v = (v & 0x000F) | (value << 4) if n & 1 else (v & 0xF000) | value
                put_le(old, 0, 2, v)
                core.write_at(self.image, base + at, bytes(old))
            elif self.bits == 16:
                core.write_at(self.image, base + 2 * n, (value & 0xFFFF).to_bytes(2, "little"))
            else:
                old = le(core.read_at(self.image, base + 4 * n, 4), 0, 4)
                v = (old & 0xF0000000) | (value & 0x0FFFFFFF)
                core.write_at(self.image, base + 4 * n, v.to_bytes(4, "little"))

    def eoc(self):
        return {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[self.bits]

    def chain(self, first):
        out = []
        n = first
        while 2 <= n < self.clusters + 2 and n not in out and len(out) < 1 << 20:
            out.append(n)
            n = self.entry(n)
        return out

    def cluster_at(self, n):
        return (self.data_sector + (n - 2) * self.spc) * self.sector

    def dir_slots(self, first):
        """Byte offsets of the 32-byte slots of a folder (first cluster 0:
        the FAT12/16 root region)."""
        if first == 0:
            start = (self.reserved + self.nfats * self.fat_sectors) * self.sector
            return [start + 32 * i for i in range(self.root_entries)]
        out = []
        for c in self.chain(first):
            base = self.cluster_at(c)
            out += [base + 32 * i for i in range(self.cluster // 32)]
        return out

    def walk(self):
        """Every short entry in use: (slot offset, raw 32 bytes, folder's
        first cluster, the long-name slots before it, path)."""
        out = []
        todo = [(self.root_cluster if self.bits == 32 else 0, "")]
        seen = set()
        while todo:
            first, path = todo.pop()
            if first in seen:
                continue
            seen.add(first)
            lfn = []
            for slot in self.dir_slots(first):
                raw = core.read_at(self.image, slot, 32)
                if raw[0] == 0:
                    break
                if raw[0] == 0xE5:
                    lfn = []
                    continue
                if raw[11] & 0x3F == 0x0F:
                    lfn.append(slot)
                    continue
                name = raw[:11].decode("latin-1").strip()
                out.append((slot, raw, first, lfn, path + "/" + name))
                lfn = []
                if raw[11] & 0x10 and raw[0] != ord("."):
                    c = le(raw, 26, 2) | (le(raw, 20, 2) << 16 if self.bits == 32 else 0)
                    if c:
                        todo.append((c, path + "/" + name))
        return out


def lfn_checksum(short):
    s = 0
    for b in short[:11]:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    return s


# The bytes of a FAT32 boot sector that place the volume's parts (sector and
# cluster size, reserved sectors, FAT count, root entries, the totals and
# FAT sizes, mirroring flags, version, root cluster, FSInfo and backup
# sectors): a backup unlike sector 0 in one of them describes another
# volume, which a repair from the backup would bring back.
LAYOUT_BYTES = set(range(11, 21)) | set(range(22, 24)) | set(range(32, 52))

# fsck.fat's lines about states (see FatFs.checker), by their beginnings:
# (start, kind), the lines that follow one of them and belong to it by
# their beginnings, then the kinds a volume this system writes may carry.
STATE_LINES = (
    ("Dirty bit is set.", "dirty"),
    ("Free cluster summary uninitialized", "free-count-unknown"),
    ("Free cluster summary wrong", "free-count"),
    ("There are differences between boot sector and its backup.", "backup"),
    ("Volume label '", "label"),
    ("Label in boot sector is '", "label"),
    ("There is no label in boot sector, but there is volume label", "label"),
)
FOLLOWING_LINES = (" Automatically removing dirty bit.", "  Auto-correcting.",
                   "This is mostly harmless. Differences:", "  Not automatically fixing this.",
                   "  Auto-copying volume label from root directory to boot sector.",
                   "  Auto-removing label from boot sector.", "  Auto-removing label.",
                   "Leaving filesystem unchanged.")
# What a written volume may still carry: a dirty flag a request kept (a label
# set on a volume in use) and a free count the source left unknown.
RESULT_STATES = ("dirty", "free-count-unknown")


def fsck_fat_lines(text):
    """fsck.fat -n's report split into (damage lines, [(state kind, line)]).
    A boot sector unlike its backup is a state when every differing byte
    lies outside LAYOUT_BYTES (the kernel never reads the backup), damage
    otherwise; its byte list runs over lines of "off:xx/yy" pairs."""
    damage, states = [], []
    lines = [l for l in text.splitlines() if l.strip() and not l.startswith("fsck.fat ")
             and " files, " not in l]
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        kind = next((k for start, k in STATE_LINES if line.startswith(start)), None)
        if line.startswith("Label '") and line.endswith("stored in boot sector is not valid."):
            # The boot sector's copy of the label only: the root's entry is
            # the label, and fsck.fat's repair removes the copy.
            kind = "label"
        if line.endswith("stored in root directory is not valid."):
            kind = None  # the label itself, which fsck.fat removes
        if kind is None:
            if not line.startswith(FOLLOWING_LINES):
                damage.append(line)
            continue
        if kind == "backup":
            offsets = []
            if i < len(lines) and lines[i].startswith("This is mostly harmless."):
                i += 1
                while i < len(lines) and lines[i].startswith("  ") and ":" in lines[i] and \
                        not lines[i].startswith("  Not automatically"):
                    for pair in lines[i].replace(",", " ").split():
                        try:
                            offsets.append(int(pair.split(":")[0]))
                        except ValueError:
                            damage.append("unread backup difference: " + pair)
                    i += 1
            layout = sorted(o for o in offsets if o in LAYOUT_BYTES)
            if layout or not offsets:
                damage.append("%s (layout bytes %s)" % (line, layout or "unread"))
                continue
        states.append((kind, line))
    return damage, states


def root_label_faults(image):
    """What makes the root's label entries more than a label: fsck.fat names
    any entry of the root with the label bit as the volume's label (a label
    state), but the kernel hides such an entry, so a folder or a file with
    the bit set (the directory bit, a first cluster or a size) is data the
    kernel no longer reads, and two labels are one too many. An image whose
    root cannot be read gives a fault too: a label line is a state only
    where the entry is seen to be a label."""
    try:
        g = Fat(image)
        slots = g.dir_slots(g.root_cluster if g.bits == 32 else 0)
    except (SweepError, OSError, IndexError) as e:
        return ["the root's label entry not read: %s" % e]
    faults, labels = [], 0
    for slot in slots:
        raw = core.read_at(image, slot, 32)
        if len(raw) < 32:
            return ["the root's label entry not read: short read at %d" % slot]
        # A long-name slot is attribute 0x0F exactly, to the kernel and to
        # fsck.fat: any other byte with the label bit is a label to them.
        if raw[0] in (0, 0xE5) or raw[11] == 0x0F or not raw[11] & 0x08:
            continue
        labels += 1
        name = raw[:11].decode("latin-1")
        cluster = le(raw, 26, 2) | (le(raw, 20, 2) << 16 if g.bits == 32 else 0)
        if raw[11] & 0x10 or cluster or le(raw, 28, 4):
            faults.append("root entry '%s' with the label bit holds data (attr 0x%02x, "
                          "cluster %d, size %d)" % (name, raw[11], cluster, le(raw, 28, 4)))
    if labels > 1:
        faults.append("%d label entries in the root" % labels)
    return faults


class FatFs:
    uses_guest = False
    listing = True
    new_label = "SWEEPLBL"
    seeds_per_base = 6

    def __init__(self, bits):
        self.bits = bits
        self.name = "fat%d" % bits

    def make_base(self, seed, scratch):
        rng = core.rng_for(self.name, seed, "layout")
        if self.bits == 12:
            size_kb = rng.choice([2880, 8192, 12288, 16000])
            data_max = size_kb * 1024 // 3
            big = (100, 800)
        elif self.bits == 16:
            size_kb = rng.choice([32768, 65536, 131072])
            data_max = 16 << 20
            big = (500, 3000)
        else:
            size_kb = rng.choice([65536, 131072, 262144])
            data_max = 24 << 20
            big = (500, 4000)
        caps = lay.Caps(hardlinks=False, symlink_max=0, devices=False, fifos=False,
                        sockets=False, xattrs=False, holes=False, owners=False,
                        case_insensitive=True, ascii_only=True, max_path=230, deep=(3, 15),
                        # No "~": mtools stores some names with one (a short
                        # name ending "~" without a number after it) under
                        # a long-name checksum fsck.fat rejects, and the
                        # base would be damaged before the sweep damages it.
                        name_chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-+,=@ ", data_bytes=data_max,
                        largest_file=min(3 << 20, data_max // 4), big_dir=big,
                        files=(3, 40), number_first=True)
        layout = lay.make_layout(rng, caps, seed)
        image = scratch.file("base-%d.img" % seed)
        opts = ["-F", str(self.bits)]
        if self.bits == 32:
            per_cluster = rng.choice([1, 1, 2, 4, 8])
            # FAT32 needs 65525 clusters at least (the type follows the
            # count): fewer sectors a cluster where the size gives too few.
            while per_cluster > 1 and size_kb * 2 // per_cluster < 70000:
                per_cluster //= 2
            opts += ["-s", str(per_cluster)]
        elif rng.random() < 0.5:
            opts += ["-s", str(rng.choice([1, 2, 4, 8, 16]))]
        if rng.random() < 0.3:
            opts += ["-f", "1"]
        # Half the volumes labelled (a random source of their own, so that
        # the layouts and options drawn above stay what they were).
        if core.rng_for(self.name, seed, "label").random() < 0.5:
            opts += ["-n", "SWEEP%d" % (seed % 1000)]
        notes = layout.notes + ["size=%dK" % size_kb, "mkfs=%s" % " ".join(opts)]
        base = judge.Base(seed, image, notes)
        r = core.run(["mkfs.fat"] + opts + ["-C", image, str(size_kb)])
        if r.rc != 0 and "-s" in opts:
            # A cluster size that gives this type too few or too many
            # clusters: mkfs.fat's own choice instead.
            at = opts.index("-s")
            del opts[at:at + 2]
            notes[-1] = "mkfs=%s" % " ".join(opts)
            os.unlink(image)
            r = core.run(["mkfs.fat"] + opts + ["-C", image, str(size_kb)])
        if r.rc != 0:
            raise SweepError("mkfs.fat: " + core.last_lines(r.text, 2))
        g = Fat(image)
        if g.bits != self.bits:
            raise SweepError("mkfs.fat made FAT%d" % g.bits)
        tree = scratch.file("tree-%d" % seed)
        os.mkdir(tree)
        try:
            lay.materialize(layout, tree, caps)
            names = sorted(os.listdir(tree))
            if names:
                core.run(["mcopy", "-s", "-Q", "-i", image] + [os.path.join(tree, n) for n in names]
                         + ["::/"], check=True)
        finally:
            core.run(["rm", "-rf", tree])
        base.manifest = self.read_back(image)
        return base

    def checker(self, image, result=False):
        """fsck.fat -n's verdict. What it names is damage except the states
        of a volume the kernel mounts and reads whole (see fsck_fat_lines):
        the dirty flag (the Linux driver sets it in sector 0 while a volume
        is mounted, so every snapshot of a mounted volume has it), a free
        count stated as unknown or unlike the FAT's (the kernel takes it as
        a hint), a FAT32 backup boot sector unlike sector 0 outside the
        layout bytes (the kernel never reads the backup; a boot-loader
        installer writes sector 0 alone) and a boot-sector label unlike the
        root's label entry (the entry is the label; fsck.fat's own repair
        copies it), where the root's label-bit entries are one pure label
        (see root_label_faults). fsck.fat exits 1 over some of those and 0 over some
        damage (long-name runs, a label bit on an entry in a folder): any
        line that is not a state is damage, and an exit other than 0 with
        no line read as a state is too.
        With `result`, the verdict on a volume this system wrote: it must
        carry one boot sector in both places, the FAT's own free count and
        one label, so only RESULT_STATES pass."""
        r = core.run(["fsck.fat", "-n", image])
        damage, states = fsck_fat_lines(r.text)
        if any(k == "label" for k, _ in states):
            damage += root_label_faults(image)
        if result:
            damage += [l for k, l in states if k not in RESULT_STATES]
            states = [(k, l) for k, l in states if k in RESULT_STATES]
        # fsck.fat exits 1 over these states (and over damage); over the
        # others, 0.
        exits_1 = {"dirty", "free-count", "label"}
        bad = bool(damage) or r.rc not in (0, 1) or (
            r.rc == 1 and not exits_1 & {k for k, _ in states})
        line = (damage or [l for _, l in states] or [core.last_lines(r.text, 1)])[0]
        return core.Verdict(bad, line[:200], r.rc, states=[k for k, _ in states])

    def result_checker(self, image):
        return self.checker(image, result=True)

    def read_back(self, image):
        with core.Scratch(os.path.dirname(image), "readback") as s:
            out = s.file("tree")
            os.mkdir(out)
            r = core.run(["mcopy", "-s", "-n", "-Q", "-i", image, "::/", out + "/"])
            if r.rc != 0 and os.listdir(out):
                return "mcopy failed: %s\n" % core.last_lines(r.text, 2)
            return lay.manifest(out, xattrs=False, owners=False, skip=())

    def known_refusal(self, base, message):
        return None

    def label_refused_by_design(self, image, message):
        """A new label takes a slot of the root folder, which the label
        request does not grow: a root with no free slot refuses it
        ("Resizing is unavailable.")."""
        if message != "Resizing is unavailable.":
            return False
        g = Fat(image)
        first = g.root_cluster if g.bits == 32 else 0
        for slot in g.dir_slots(first):
            if core.read_at(image, slot, 1)[0] in (0, 0xE5):
                return False
        return True

    def known_damage(self, d, rec):
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        g = Fat(image)
        kinds = [("boot", 12), ("fat", 30), ("short", 35), ("lfn", 10), ("state", 4),
                 ("bootcode", 3), ("label", 4)]
        if g.bits == 32:
            kinds += [("backup", 5), ("fsinfo", 5)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, g)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _field(self, image, rng, at, fields, kind, where):
        name, off, width = rng.choice(fields)
        data = bytearray(core.read_at(image, at, 512))
        old = le(data, off, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(data, off, width, new)
        core.write_at(image, at, bytes(data))
        return judge.Damage(kind + name, where, name, old, new)

    def _damage_boot(self, image, rng, g):
        fields = BPB_FIELDS + (BPB32_FIELDS if g.bits == 32 else [])
        return self._field(image, rng, 0, fields, "boot.", "boot sector")

    def _damage_backup(self, image, rng, g):
        at = le(g.bs, 50, 2)
        if not at or at >= g.reserved:
            return None
        return self._field(image, rng, at * g.sector, BPB_FIELDS + BPB32_FIELDS, "backup_boot.",
                           "backup boot sector %d" % at)

    def _damage_state(self, image, rng, g):
        """The state byte, drive number or serial number of sector 0 (or,
        on FAT32, of its backup): the kernel reads none of them to find a
        file, and never reads the backup."""
        fields = STATE32_FIELDS if g.bits == 32 else STATE_FIELDS
        at = le(g.bs, 50, 2) if g.bits == 32 else 0
        if at and at < g.reserved and rng.random() < 0.3:
            return self._field(image, rng, at * g.sector, fields, "backup_boot.",
                               "backup boot sector %d" % at)
        if rng.random() < 0.5:
            # What the Linux driver does while the volume is mounted.
            off = fields[1][1]
            old = g.bs[off]
            if not old & 1:
                core.write_at(image, off, bytes([old | 1]))
                return judge.Damage("boot.State", "boot sector", "State", old, old | 1,
                                    "dirty flag set")
        return self._field(image, rng, 0, fields, "boot.", "boot sector")

    def _damage_bootcode(self, image, rng, g):
        """A byte of the boot code (FAT32: of sector 0 or of its backup), as
        a boot-loader installer writes it."""
        first = 90 if g.bits == 32 else 62
        off = rng.randrange(first, 510)
        at = 0
        backup = le(g.bs, 50, 2) if g.bits == 32 else 0
        if backup and backup < g.reserved and rng.random() < 0.4:
            at = backup * g.sector
        old = core.read_at(image, at + off, 1)[0]
        new = rng.choice([0, 0xFF, 0x90, rng.randrange(256)])
        new = new if new != old else (old + 1) & 0xFF
        core.write_at(image, at + off, bytes([new]))
        return judge.Damage("backup_boot.code" if at else "boot.code",
                            "sector %d" % (at // g.sector), "code@%d" % off, old, new)

    def _damage_label(self, image, rng, g):
        """The boot sector's label, or the root's label entry: changed,
        blanked, "NO NAME", removed or added."""
        field = 71 if g.bits == 32 else 43
        root = [a for a in g.dir_slots(g.root_cluster if g.bits == 32 else 0)]
        entry = None
        free = None
        for slot in root:
            raw = core.read_at(image, slot, 32)
            if raw[0] in (0, 0xE5):
                free = slot if free is None else free
                if raw[0] == 0:
                    break
                continue
            if raw[11] & 0x3F == 0x08:
                entry = slot
                break
        texts = [b"NO NAME    ", b" " * 11, b"SWEEPLABEL ", b"sweep      ", b"OTHER      ",
                 b"A\x01B        ", b"LBL.X      "]
        where = rng.choice(["boot", "boot", "entry"])
        if where == "boot":
            old = core.read_at(image, field, 11)
            new = rng.choice([t for t in texts if t != old])
            core.write_at(image, field, new)
            return judge.Damage("label.boot", "boot sector", "label", old.decode("latin-1"),
                                new.decode("latin-1"))
        if entry is not None:
            old = core.read_at(image, entry, 11)
            if rng.random() < 0.4:
                core.write_at(image, entry, b"\xe5")
                return judge.Damage("label.entry", "root @%d" % entry, "removed",
                                    old.decode("latin-1"), "")
            new = rng.choice([t for t in texts if t != old and t.strip()])
            core.write_at(image, entry, new)
            return judge.Damage("label.entry", "root @%d" % entry, "label",
                                old.decode("latin-1"), new.decode("latin-1"))
        if free is None:
            return None
        new = rng.choice([t for t in texts if t.strip() and t != b"NO NAME    "])
        core.write_at(image, free, new + b"\x08" + bytes(20))
        return judge.Damage("label.entry", "root @%d" % free, "added", "", new.decode("latin-1"))

    def _damage_fsinfo(self, image, rng, g):
        at = le(g.bs, 48, 2)
        if not at or at >= g.reserved:
            return None
        return self._field(image, rng, at * g.sector, FSINFO_FIELDS, "fsinfo.",
                           "FSInfo sector %d" % at)

    def _damage_fat(self, image, rng, g):
        entries = g.walk()
        used = []
        for slot, raw, parent, lfn, path in entries:
            c = le(raw, 26, 2) | (le(raw, 20, 2) << 16 if g.bits == 32 else 0)
            if c >= 2 and raw[0] != ord("."):
                used += [(n, path) for n in g.chain(c)]
        if g.bits == 32:
            used += [(n, "/ (root)") for n in g.chain(g.root_cluster)]
        which = rng.random()
        fats = [0, 1] if g.nfats > 1 and which < 0.7 else [0] if which < 0.85 or g.nfats < 2 else [1]
        note = "both FATs" if len(fats) == 2 else ("first FAT only" if fats == [0] else
                                                   "second FAT only")
        if g.nfats < 2:
            note = "the only FAT"
        top = {12: 0xFFF, 16: 0xFFFF, 32: 0x0FFFFFFF}[g.bits]
        r = rng.random()
        if used and r < 0.75:
            n, path = rng.choice(used)
            old = g.entry(n)
            others = [u for u, _ in used if u != n]
            new = rng.choice([0, n, g.eoc(), top - 8, g.clusters + 2, top,
                              rng.choice(others) if others else 1, old + 1, 1])
            where = "cluster %d of %s" % (n, path)
        elif r < 0.9:
            free = [n for n in range(2, g.clusters + 2) if g.entry(n) == 0]
            if not free:
                return None
            n = rng.choice(free)
            old = 0
            new = rng.choice([g.eoc(), n, n + 1, 2])
            where = "free cluster %d" % n
        else:
            n = rng.choice([0, 1])
            old = g.entry(n)
            new = core.boundary_value(rng, old, g.bits if g.bits != 32 else 28)
            where = "reserved entry %d" % n
        if new == old:
            new = (old + 1) & top
        g.set_entry(n, new & top, fats)
        return judge.Damage("fat_entry." + ("reserved" if "reserved" in where else
                                            "free" if "free" in where else "used"),
                            where, "entry", old, new & top, note)

    def _damage_short(self, image, rng, g):
        entries = g.walk()
        if not entries:
            return None
        slot, raw, parent, lfn, path = rng.choice(entries)
        data = bytearray(raw)
        field = rng.choice(["name", "name", "attr", "cluster", "cluster", "size", "size",
                            "ntres", "cluster_hi"])
        if field == "name":
            i = rng.randrange(11)
            old = data[i]
            new = rng.choice([0x20, 0x00, 0xE5, ord("/"), ord("*"), ord("a"), 0x05, ord("."),
                              rng.randrange(256)])
            data[i] = new if new != old else (old + 1) & 0xFF
            new = data[i]
            field = "name[%d]" % i
        elif field == "attr":
            old = data[11]
            new = old ^ rng.choice([0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x0F])
            data[11] = new
        elif field == "ntres":
            old = data[12]
            new = old ^ rng.choice([0x08, 0x10, 0x01, 0x80])
            data[12] = new
        elif field in ("cluster", "cluster_hi"):
            if field == "cluster_hi" and g.bits != 32:
                field = "cluster"
            at = 26 if field == "cluster" else 20
            old = le(data, at, 2)
            new = rng.choice([0, 1, old + 1, g.clusters + 2, 0xFFFF, 2, rng.randrange(2, g.clusters + 2)])
            new = new & 0xFFFF if new != old else (old + 1) & 0xFFFF
            put_le(data, at, 2, new)
        else:
            old = le(data, 28, 4)
            new = rng.choice([0, 1, old + 1, old - 1 if old else 5, old + g.cluster,
                              0xFFFFFFFF, old * 2 + 1])
            new = new & 0xFFFFFFFF if new != old else old + 1
            put_le(data, 28, 4, new)
        core.write_at(image, slot, bytes(data))
        if lfn and field.startswith("name"):
            s = lfn_checksum(bytes(data))
            for l in lfn:
                core.write_at(image, l + 13, bytes([s]))
        kind = "dot_entry." if raw[0] == ord(".") else "short_entry."
        return judge.Damage(kind + field.split("[")[0], "entry of %s @%d" % (path, slot), field,
                            old, new)

    def _damage_lfn(self, image, rng, g):
        entries = [e for e in g.walk() if e[3]]
        if not entries:
            return None
        slot, raw, parent, lfn, path = rng.choice(entries)
        at = rng.choice(lfn)
        data = bytearray(core.read_at(image, at, 32))
        field = rng.choice(["ord", "checksum", "type", "cluster", "name"])
        if field == "ord":
            old = data[0]
            new = rng.choice([old ^ 0x40, old + 1, 0x40 | 20, 0, 1, 0x41])
            data[0] = new & 0xFF if (new & 0xFF) != old else (old + 2) & 0xFF
            new = data[0]
        elif field == "checksum":
            old = data[13]
            data[13] = (old + rng.randint(1, 255)) & 0xFF
            new = data[13]
        elif field == "type":
            old = data[12]
            data[12] = rng.choice([1, 0x80, 0xFF])
            new = data[12]
        elif field == "cluster":
            old = le(data, 26, 2)
            new = rng.choice([1, 2, 0xFFFF])
            put_le(data, 26, 2, new)
        else:
            offs = [1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30]
            i = rng.choice(offs)
            old = le(data, i, 2)
            new = rng.choice([0x002F, 0x005C, 0x0000, 0xFFFF, 0xD800, 0x003A])
            put_le(data, i, 2, new)
            field = "name@%d" % i
        core.write_at(image, at, bytes(data))
        return judge.Damage("lfn_entry." + field.split("@")[0], "long name of %s @%d" % (path, at),
                            field, old, new)


def modules():
    return [FatFs(12), FatFs(16), FatFs(32)]
