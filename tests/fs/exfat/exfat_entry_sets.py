#!/usr/bin/env python3
"""Finds and damages the directory entry sets of an exFAT image, for tests.

Written from the format's byte tables, apart from the C++ reader: the boot
sector gives the geometry, the root directory's chain comes from the FAT,
and each file entry set (File 0x85, Stream Extension 0xC0, File Name 0xC1
entries) is found by walking the directories from the root.

  exfat_entry_sets.py IMAGE list
      one line per set: its path, the byte offset of its File entry and
      whether its checksum matches
  exfat_entry_sets.py IMAGE offset PATH
      the byte offset of the first name character of PATH's set
  exfat_entry_sets.py IMAGE damage PATH KIND
      damages PATH's set in place; KIND is one of
        data-length      one bit of the stream's data length
        checksum         one bit of the set checksum
        name-hash        the stream's name hash, checksum made to match
        name-length      the name length beyond the name entries, checksum
                         made to match
        secondary-count  one secondary entry (no name entry), checksum made
                         to match
        valid-length     the valid data length one byte past the data
                         length, checksum made to match
        name-unused      the first name entry marked not in use
        file-deleted     the File entry marked deleted, its secondaries
                         left in use
        zeroed           every byte of the set zeroed, as a zeroed sector
                         leaves it: end-of-directory entries before the
                         sets that follow
        name-nul         the name's third unit made 0 inside its length,
                         name hash (ASCII names) and checksum made to match
        name-past        the unit right after the name made "/" (then
                         the name no longer ends at its length), checksum
                         made to match
        name-tail        the second unit after the name made "/", the one
                         right after it left 0, checksum made to match
        folder-attribute a file marked a folder (its size no multiple of
                         the cluster), checksum made to match
        first-cluster    an empty file given first cluster 5, checksum made
                         to match
        no-first-cluster a file with data given first cluster 0, checksum
                         made to match
        no-fat-chain     an empty file said to have no FAT chain, checksum
                         made to match
        shared-cluster   the file given the first cluster of the root's
                         "short.txt" (one cluster each), checksum made to
                         match
  exfat_entry_sets.py IMAGE upcase KIND
      damages the up-case table's entry in the root: "checksum" (one bit of
      TableChecksum) or "length" (DataLength one byte shorter)
  exfat_entry_sets.py IMAGE past-end HEXBYTE
      gives the entry after the root's end-of-directory entry type HEXBYTE
  exfat_entry_sets.py IMAGE boot OFFSET HEXBYTES
      writes the bytes at OFFSET of the main boot sector and makes the
      region's checksum sector match
"""
import struct
import sys


def le(b, at, n):
    return int.from_bytes(b[at:at + n], "little")


class Volume:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.b = bytearray(f.read())
        b = self.b
        if b[3:11] != b"EXFAT   ":
            raise SystemExit("not an exFAT volume")
        self.sector = 1 << b[108]
        self.cluster = self.sector << b[109]
        self.fat = le(b, 80, 4) * self.sector
        self.heap = le(b, 88, 4) * self.sector
        self.root = le(b, 96, 4)

    def cluster_at(self, c):
        return self.heap + (c - 2) * self.cluster

    def chain(self, first, count=None, contiguous=False):
        if contiguous:
            return list(range(first, first + count))
        out = []
        c = first
        while 2 <= c < 0xFFFFFFF7 and (count is None or len(out) < count):
            out.append(c)
            c = le(self.b, self.fat + 4 * c, 4)
        return out

    def entries(self, clusters):
        return [self.cluster_at(c) + i for c in clusters for i in range(0, self.cluster, 32)]

    def sets(self, clusters=None, path=""):
        """(path, [entry offsets]) of every file entry set, depth first."""
        if clusters is None:
            clusters = self.chain(self.root)
        offsets = self.entries(clusters)
        found = []
        i = 0
        while i < len(offsets):
            at = offsets[i]
            kind = self.b[at]
            if kind == 0:
                break
            if kind != 0x85:
                i += 1
                continue
            count = self.b[at + 1]
            entries = offsets[i:i + count + 1]
            stream = entries[1]
            name = b"".join(self.b[e + 2:e + 32] for e in entries[2:]).decode("utf-16-le")
            name = name[:self.b[stream + 3]]
            full = path + "/" + name
            found.append((full, entries))
            if le(self.b, at + 4, 2) & 0x10:
                first = le(self.b, stream + 20, 4)
                length = le(self.b, stream + 24, 8)
                if first:
                    n = (length + self.cluster - 1) // self.cluster
                    found += self.sets(self.chain(first, n, bool(self.b[stream + 1] & 2)), full)
            i += count + 1
        return found

    def find(self, path):
        for p, entries in self.sets():
            if p == path:
                return entries
        raise SystemExit("no entry set for " + path)

    def checksum(self, entries):
        s = 0
        for k, e in enumerate(entries):
            for j in range(32):
                if k == 0 and j in (2, 3):
                    continue
                s = ((((s & 1) << 15) | (s >> 1)) + self.b[e + j]) & 0xFFFF
        return s

    def fix_checksum(self, entries):
        struct.pack_into("<H", self.b, entries[0] + 2, self.checksum(entries))

    def save(self):
        with open(self.path, "r+b") as f:
            f.write(self.b)


def damage(v, path, kind):
    e = v.find(path)
    stream = e[1]
    if kind == "data-length":
        v.b[stream + 24] ^= 0x01
    elif kind == "checksum":
        v.b[e[0] + 2] ^= 0x40
    elif kind == "name-hash":
        v.b[stream + 4] ^= 0x01
        v.fix_checksum(e)
    elif kind == "name-length":
        v.b[stream + 3] = min(255, v.b[stream + 3] + 15 * (len(e) - 1))
        v.fix_checksum(e)
    elif kind == "secondary-count":
        v.b[e[0] + 1] = 1
        v.fix_checksum(e[:2])
    elif kind == "valid-length":
        struct.pack_into("<Q", v.b, stream + 8, le(v.b, stream + 24, 8) + 1)
        v.fix_checksum(e)
    elif kind == "name-unused":
        v.b[e[2]] &= 0x7F
    elif kind == "file-deleted":
        v.b[e[0]] &= 0x7F
    elif kind == "zeroed":
        for at in e:
            v.b[at:at + 32] = bytes(32)
    elif kind == "name-nul":
        struct.pack_into("<H", v.b, e[2] + 2 + 4, 0)
        n = v.b[stream + 3]
        units = b"".join(v.b[x + 2:x + 32] for x in e[2:])[:2 * n]
        h = 0
        for b in units.decode("utf-16-le").upper().encode("utf-16-le"):
            h = ((((h & 1) << 15) | (h >> 1)) + b) & 0xFFFF
        struct.pack_into("<H", v.b, stream + 4, h)
        v.fix_checksum(e)
    elif kind in ("name-past", "name-tail"):
        at = v.b[stream + 3] + (1 if kind == "name-tail" else 0)
        struct.pack_into("<H", v.b, e[2] + 2 + 2 * at, ord("/"))
        v.fix_checksum(e)
    elif kind == "folder-attribute":
        v.b[e[0] + 4] |= 0x10
        v.fix_checksum(e)
    elif kind == "first-cluster":
        struct.pack_into("<I", v.b, stream + 20, 5)
        v.fix_checksum(e)
    elif kind == "no-first-cluster":
        struct.pack_into("<I", v.b, stream + 20, 0)
        v.fix_checksum(e)
    elif kind == "no-fat-chain":
        v.b[stream + 1] |= 0x02
        v.fix_checksum(e)
    elif kind == "shared-cluster":
        other = v.find("/short.txt")[1]
        v.b[stream + 20:stream + 24] = v.b[other + 20:other + 24]
        v.b[stream + 1] = v.b[other + 1]
        v.fix_checksum(e)
    else:
        raise SystemExit("unknown damage " + kind)
    v.save()


def upcase(v, kind):
    for at in v.entries(v.chain(v.root)):
        if v.b[at] == 0x82:
            if kind == "checksum":
                v.b[at + 4] ^= 0x01
            elif kind == "length":
                struct.pack_into("<Q", v.b, at + 24, le(v.b, at + 24, 8) - 1)
            else:
                raise SystemExit("unknown damage " + kind)
            v.save()
            return
    raise SystemExit("no up-case table entry")


def past_end(v, kind):
    offsets = v.entries(v.chain(v.root))
    for i, at in enumerate(offsets):
        if v.b[at] == 0:
            v.b[offsets[i + 1]] = kind
            v.save()
            return
    raise SystemExit("no end-of-directory entry in the root")


def boot(v, offset, data):
    v.b[offset:offset + len(data)] = data
    c = 0
    for i in range(11 * v.sector):
        if i in (106, 107, 112):
            continue
        c = (((c << 31) | (c >> 1)) + v.b[i]) & 0xFFFFFFFF
    v.b[11 * v.sector:12 * v.sector] = struct.pack("<I", c) * (v.sector // 4)
    v.save()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    v = Volume(sys.argv[1])
    command = sys.argv[2]
    if command == "list":
        for p, e in v.sets():
            ok = v.checksum(e) == le(v.b, e[0] + 2, 2)
            print(p, e[0], "ok" if ok else "bad")
    elif command == "offset":
        print(v.find(sys.argv[3])[2] + 2)
    elif command == "damage":
        damage(v, sys.argv[3], sys.argv[4])
    elif command == "upcase":
        upcase(v, sys.argv[3])
    elif command == "past-end":
        past_end(v, int(sys.argv[3], 16))
    elif command == "boot":
        boot(v, int(sys.argv[3]), bytes.fromhex(sys.argv[4]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
