"""NTFS for the sweep.

Volumes: mkntfs -Q of a random cluster size, filled through ntfs-3g on a
loop device (folders, files with holes, hard links, symbolic links,
devices, FIFOs and sockets as ntfs-3g stores them, extended attributes as
named streams, a big folder, a deep chain). Read back through ntfs-3g,
read-only. Checker: ntfsfix -n (exit 0 clean, 1 errors).

ntfsfix -n checks little: the boot sector and its backup, the records of
$MFT that $MFTMirr mirrors ($MFT, $MFTMirr, $LogFile, $Volume) against
their mirror, and what mounting needs ($MFT's and $Bitmap's attributes,
$Volume's version and flags, $UpCase, $AttrDef). Damage is made there only
(its silence over any other record would say nothing): boot sector fields
(the primary or the backup at the volume's end), fields of those records'
headers and attribute headers with the update sequence applied again (the
format's check of torn sectors), and their mirror copies alone.
"""
import os

import core
import judge
import layout as lay
import mounts
from core import le, put_le, SweepError

BOOT_FIELDS = [("BytesPerSector", 11, 2), ("SectorsPerCluster", 13, 1), ("Reserved", 14, 2),
               ("Media", 21, 1), ("TotalSectors", 40, 8), ("MftLcn", 48, 8),
               ("MftMirrLcn", 56, 8), ("ClustersPerMftRecord", 64, 1),
               ("ClustersPerIndexRecord", 68, 1), ("EndMarker", 510, 2), ("OemId", 3, 4)]
RECORD_FIELDS = [("Magic", 0, 4), ("UsaOffset", 4, 2), ("UsaCount", 6, 2),
                 ("SequenceNumber", 16, 2), ("LinkCount", 18, 2), ("AttrsOffset", 20, 2),
                 ("Flags", 22, 2), ("BytesInUse", 24, 4), ("BytesAllocated", 28, 4),
                 ("BaseRecord", 32, 8), ("RecordNumber", 44, 4)]
ATTR_FIELDS = [("Type", 0, 4), ("Length", 4, 4), ("NonResident", 8, 1), ("NameLength", 9, 1),
               ("NameOffset", 10, 2), ("Flags", 12, 2)]
RESIDENT_FIELDS = [("ValueLength", 16, 4), ("ValueOffset", 20, 2)]
NONRESIDENT_FIELDS = [("LowestVcn", 16, 8), ("HighestVcn", 24, 8), ("MappingPairsOffset", 32, 2),
                      ("AllocatedSize", 40, 8), ("DataSize", 48, 8), ("InitializedSize", 56, 8)]
# Records ntfsfix reads: $MFT, $MFTMirr, $LogFile, $Volume, $AttrDef, $Bitmap, $UpCase.
CHECKED_RECORDS = [(0, "$MFT"), (1, "$MFTMirr"), (2, "$LogFile"), (3, "$Volume"),
                   (4, "$AttrDef"), (6, "$Bitmap"), (10, "$UpCase")]


def unfix(record, sector=512):
    """A record with its update sequence undone: (bytes, usn) or None."""
    rec = bytearray(record)
    ofs, count = le(rec, 4, 2), le(rec, 6, 2)
    if ofs + 2 * count > len(rec) or count < 2:
        return None
    usn = le(rec, ofs, 2)
    for i in range(1, count):
        end = i * sector - 2
        if end + 2 > len(rec) or le(rec, end, 2) != usn:
            return None
        rec[end:end + 2] = rec[ofs + 2 * i:ofs + 2 * i + 2]
    return rec, usn


def refix(rec, usn, sector=512):
    """Applies the update sequence again (the same number)."""
    rec = bytearray(rec)
    ofs, count = le(rec, 4, 2), le(rec, 6, 2)
    for i in range(1, count):
        end = i * sector - 2
        if end + 2 > len(rec) or ofs + 2 * i + 2 > len(rec):
            break
        rec[ofs + 2 * i:ofs + 2 * i + 2] = rec[end:end + 2]
        put_le(rec, end, 2, usn)
    return bytes(rec)


class Ntfs:
    def __init__(self, image):
        bs = core.read_at(image, 0, 512)
        if bs[3:7] != b"NTFS":
            raise SweepError("no NTFS boot sector")
        self.sector = le(bs, 11, 2)
        self.cluster = self.sector * bs[13]
        self.total = le(bs, 40, 8)
        self.mft = le(bs, 48, 8) * self.cluster
        self.mirr = le(bs, 56, 8) * self.cluster
        c = bs[64]
        self.record = self.cluster * c if c < 0x80 else 1 << (256 - c)


class NtfsFs:
    uses_guest = False
    listing = True
    new_label = "SWEEPLBL"
    cost = 3  # relative time of a base and its seeds, to start the slow first
    seeds_per_base = 6
    name = "ntfs"

    def make_base(self, seed, scratch):
        rng = core.rng_for(self.name, seed, "layout")
        size_mb = rng.choice([64, 128, 256])
        cluster = rng.choice([512, 1024, 4096, 4096, 8192, 65536])
        caps = lay.Caps(owners=False, max_path=2000, symlink_max=2000,
                        name_chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-+,=@~ .", data_bytes=size_mb << 18,
                        largest_file=3 << 20, big_dir=(500, 4000), files=(3, 50),
                        xattr_value_max=2000)
        layout = lay.make_layout(rng, caps, seed)
        image = scratch.file("base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        core.run(["mkntfs", "-Q", "-F", "-q", "-c", str(cluster), image], check=True)
        base = judge.Base(seed, image, layout.notes + ["size=%dM" % size_mb,
                                                       "cluster=%d" % cluster])
        with mounts.fuse_mount(image, "ntfs-3g", read_only=False, root=scratch.path) as m:
            lay.materialize(layout, m, caps, owners=False)
        base.manifest = self.read_back(image)
        return base

    def checker(self, image):
        r = core.run(["ntfsfix", "-n", image])
        lines = [l for l in r.text.splitlines() if l.strip() and not l.startswith(
            ("Mounting volume... OK", "NTFS volume version", "Checking the alternate boot sector... OK"))]
        line = lines[0] if lines and r.rc != 0 else core.last_lines(r.text, 1)
        return core.Verdict(r.rc != 0, line[:200], r.rc)

    def read_back(self, image):
        try:
            with mounts.fuse_mount(image, "ntfs-3g", root=os.path.dirname(image)) as m:
                return lay.manifest(m, owners=False, skip=("System Volume Information",))
        except mounts.MountRefused as e:
            return "mount refused: %s\n" % e

    def known_refusal(self, base, message):
        return None

    def known_damage(self, d, rec):
        return None

    def damage(self, image, rng, base):
        g = Ntfs(image)
        kinds = [("boot", 25), ("record", 55), ("mirror", 20)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, g)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _damage_boot(self, image, rng, g):
        backup = rng.random() < 0.3
        at = (g.total * g.sector) if backup else 0
        if backup and at + 512 > os.path.getsize(image):
            at = os.path.getsize(image) - 512
        data = bytearray(core.read_at(image, at, 512))
        if data[3:7] != b"NTFS":
            return None
        name, off, width = rng.choice(BOOT_FIELDS)
        old = le(data, off, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(data, off, width, new)
        core.write_at(image, at, bytes(data))
        return judge.Damage(("backup_boot." if backup else "boot.") + name,
                            "backup boot sector" if backup else "boot sector", name, old, new)

    def _damage_record(self, image, rng, g, mirror=False):
        number, what = rng.choice(CHECKED_RECORDS[:4] if mirror else CHECKED_RECORDS)
        at = (g.mirr if mirror else g.mft) + number * g.record
        raw = core.read_at(image, at, g.record)
        undone = unfix(raw, g.sector)
        if undone is None:
            return None
        rec, usn = undone
        attrs = []
        a = le(rec, 20, 2)
        while a + 16 <= le(rec, 24, 4) and le(rec, a, 4) != 0xFFFFFFFF and le(rec, a + 4, 4):
            attrs.append(a)
            a += le(rec, a + 4, 4)
        if attrs and rng.random() < 0.6:
            a = rng.choice(attrs)
            fields = ATTR_FIELDS + (NONRESIDENT_FIELDS if rec[a + 8] else RESIDENT_FIELDS)
            name, off, width = rng.choice(fields)
            where = "attribute 0x%x of %s" % (le(rec, a, 4), what)
            off += a
            kind = "attribute."
        else:
            name, off, width = rng.choice(RECORD_FIELDS)
            where = "record %d (%s)" % (number, what)
            kind = "record."
        old = le(rec, off, width)
        new = core.boundary_value(rng, old, 8 * width)
        put_le(rec, off, width, new)
        core.write_at(image, at, refix(rec, usn, g.sector))
        return judge.Damage(("mirror_" if mirror else "") + kind + name,
                            where + (" in $MFTMirr" if mirror else ""), name, old, new)

    def _damage_mirror(self, image, rng, g):
        return self._damage_record(image, rng, g, mirror=True)


def modules():
    return [NtfsFs()]
