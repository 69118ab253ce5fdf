#!/usr/bin/env python3
"""Fills a ReiserFS 3.6 volume fresh from mkreiserfs (any block size, r5
hash) with many small files for the check benchmark and the tests of trees
of several levels, writing the tree directly.

  make_reiserfs_volume.py IMAGE [--fill PERCENT] [--per-dir N]

The root holds folders d00000, d00001, ... of N files each (f000000, ...).
Files take turns: one of 100 bytes to 3000 (or half a block) kept whole in a
tail (a direct item in a leaf), one of 1 to 8 blocks named by an indirect
item. Files are
added until their data blocks and the leaves reach PERCENT of the volume.
The data blocks are marked used but never written, so the image stays
sparse but for the tree (about a tenth of what it describes). Leaves are
packed in key order, with internal nodes over them up to one root; blocks
are taken in order from the end of the journal on, a file's data blocks
before the leaf that names them. Prints the counts of folders, files,
leaves and internal nodes.

Written from the on-disk format, independently of the processor under test
(the object-id map, the keys of both parents of a folder's entries, the
entry offsets of the r5 hash, stat data of 44 bytes, block counts in
512-byte units, directory items with keys of the 3.5 form).
"""
import argparse
import struct
import sys

SB_AT = 65536
SD, INDIRECT, DIRECT = 0, 1, 2
TIME = 1700000000


def set_block_size(bs):
    global BS, LEAF_ROOM, KEYS_PER_NODE
    BS = bs
    LEAF_ROOM = BS - 24
    KEYS_PER_NODE = (BS - 24 - 8) // 24


def r5_hash(name):
    a = 0
    for c in name:
        c = c - 256 if c > 127 else c
        a = (a + (c << 4)) & 0xFFFFFFFF
        a = (a + (c >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    return a


def key(dirid, objid, offset, typ):
    return struct.pack("<IIQ", dirid, objid, offset | (typ << 60))


def directory_key(dirid, objid, offset):
    """Directory items keep the 3.5 form of key, as the kernel writes them:
    a 32-bit offset and the uniqueness 500."""
    return struct.pack("<IIII", dirid, objid, offset, 500)


def stat_data(mode, nlink, size, blocks):
    return struct.pack("<HHIQIIIIIII", mode, 0, nlink, size, 0, 0, TIME, TIME, TIME, blocks, 0)


class Volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        self.f.seek(SB_AT)
        sb = self.f.read(204)
        assert sb[52:61] == b"ReIsEr2Fs"
        set_block_size(struct.unpack_from("<H", sb, 44)[0])
        assert struct.unpack_from("<I", sb, 64)[0] == 3, "the r5 hash is needed"
        self.blocks = struct.unpack_from("<I", sb, 0)[0]
        jstart, _, jsize = struct.unpack_from("<III", sb, 12)
        self.bpb = BS * 8
        self.cursor = jstart + jsize + 1
        self.used = bytearray((self.blocks + 7) // 8)
        for b in range(self.cursor):
            self.mark(b)
        for k in range(0, self.blocks, self.bpb):
            self.mark(k)
        self.mark(SB_AT // BS + 1)

    def mark(self, b):
        self.used[b >> 3] |= 1 << (b & 7)

    def take(self):
        b = self.cursor
        while b % self.bpb == 0 or (self.used[b >> 3] >> (b & 7)) & 1:
            b += 1
        assert b < self.blocks, "volume full"
        self.mark(b)
        self.cursor = b + 1
        return b

    def put(self, b, data):
        self.f.seek(b * BS)
        self.f.write(data)


class Leaves:
    """Packs items, given in key order, into leaves written as they fill."""

    def __init__(self, vol):
        self.vol = vol
        self.items, self.room = [], LEAF_ROOM
        self.written = []  # (first key, block, bytes used)

    def add(self, k, count, body):
        need = 24 + len(body)
        if need > self.room:
            self.flush()
        self.items.append((k, count, body))
        self.room -= need

    def flush(self):
        if not self.items:
            return
        img = bytearray(BS)
        loc = BS
        for i, (k, count, body) in enumerate(self.items):
            loc -= len(body)
            img[loc:loc + len(body)] = body
            version = 0 if struct.unpack_from("<I", k, 12)[0] == 500 else 1
            struct.pack_into("<16sHHHH", img, 24 + 24 * i, k, count, len(body), loc, version)
        struct.pack_into("<HHH", img, 0, 1, len(self.items), self.room)
        b = self.vol.take()
        self.vol.put(b, img)
        self.written.append((self.items[0][0], b, LEAF_ROOM - self.room))
        self.items, self.room = [], LEAF_ROOM


def build_internal(vol, children, level):
    """Internal nodes of `level` over `children` (first key, block, used);
    returns the nodes of this level in the same form."""
    out = []
    for at in range(0, len(children), KEYS_PER_NODE + 1):
        group = children[at:at + KEYS_PER_NODE + 1]
        n = len(group) - 1
        img = bytearray(BS)
        for i, (first, block, used) in enumerate(group):
            if i > 0:
                img[24 + 16 * (i - 1):24 + 16 * i] = first
            struct.pack_into("<IHH", img, 24 + 16 * n + 8 * i, block, used, 0)
        used = 16 * n + 8 * (n + 1)
        struct.pack_into("<HHH", img, 0, level, n, BS - 24 - used)
        b = vol.take()
        vol.put(b, img)
        out.append((group[0][0], b, used))
    return out


def directory_body(entries):
    """The body of a directory item holding `entries` (offset, dirid,
    objid, name): heads first, names from the end, each padded to 8."""
    padded = [e[3] + b"\0" * (-len(e[3]) % 8) for e in entries]
    loc = 16 * len(entries) + sum(len(p) for p in padded)
    heads = b""
    for (off, d, o, _), p in zip(entries, padded):
        loc -= len(p)
        heads += struct.pack("<IIIHH", off, d, o, loc, 4)
    return heads + b"".join(reversed(padded))


def entry_bytes(e):
    return 16 + len(e[3]) + (-len(e[3]) % 8)


def entries_of(dot, dotdot, names):
    """"." and "..", then (name, (dirid, objid)) with their r5 offsets."""
    out, used = [(1, dot[0], dot[1], b"."), (2, dotdot[0], dotdot[1], b"..")], set()
    for name, (d, o) in names:
        h = r5_hash(name) & 0x7FFFFF80 or 128
        while h in used:
            h += 1
        used.add(h)
        out.append((h, d, o, name))
    out.sort()
    return out


def folder_items(leaves, k, dot, dotdot, names, subfolders):
    """A folder's stat data and its entries, in as few directory items as
    the leaves allow: two items of one folder never share a leaf."""
    entries = entries_of(dot, dotdot, names)
    size = sum(entry_bytes(e) for e in entries)
    leaves.add(key(k[0], k[1], 0, SD), 0xFFFF, stat_data(0o40755, 2 + subfolders, size,
                                                          (size + 511) // 512))
    # "." and ".." stay together in the first item, where reiserfsck looks.
    first = 2
    while entries:
        if leaves.room < 24 + sum(entry_bytes(e) for e in entries[:first]):
            leaves.flush()
        first = 1
        room, n = leaves.room - 24, 0
        while n < len(entries) and entry_bytes(entries[n]) <= room:
            room -= entry_bytes(entries[n])
            n += 1
        leaves.add(directory_key(k[0], k[1], entries[0][0]), n, directory_body(entries[:n]))
        entries = entries[n:]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("--fill", type=int, default=80)
    p.add_argument("--per-dir", type=int, default=1000)
    a = p.parse_args()
    vol = Volume(a.image)
    budget = vol.blocks * a.fill // 100
    # Sizes in turn: a tail, then blocks; leaves take about a tenth of a block
    # per file of blocks and half a block per tail.
    sizes, spent, i = [], vol.cursor, 0
    tails = min(2901, BS // 2 - 100)
    while spent < budget:
        if i % 2 == 0:
            size = 100 + (i * 977) % tails
            spent += 0.5
        else:
            size = ((i * 131) % 8) * BS + 1 + (i * 7919) % BS
            spent += (size + BS - 1) // BS + 0.1
        sizes.append(size)
        i += 1
    per = a.per_dir
    folders = (len(sizes) + per - 1) // per
    folder_oid = [3 + d for d in range(folders)]
    next_oid = 3 + folders
    leaves = Leaves(vol)
    folder_items(leaves, (1, 2), (1, 2), (0, 1),
                 [(b"d%05d" % d, (2, folder_oid[d])) for d in range(folders)], folders)
    file_oid = []
    for d in range(folders):
        first = next_oid
        count = min(per, len(sizes) - d * per)
        file_oid.append(first)
        next_oid += count
        folder_items(leaves, (2, folder_oid[d]), (2, folder_oid[d]), (1, 2),
                     [(b"f%06d" % f, (folder_oid[d], first + f)) for f in range(count)], 0)
    for d in range(folders):
        count = min(per, len(sizes) - d * per)
        for f in range(count):
            size = sizes[d * per + f]
            k = (folder_oid[d], file_oid[d] + f)
            if (d * per + f) % 2 == 0:
                tail = size + (-size % 8)
                leaves.add(key(k[0], k[1], 0, SD), 0xFFFF,
                           stat_data(0o100644, 1, size, (tail + BS - 1) // BS * (BS // 512)))
                leaves.add(key(k[0], k[1], 1, DIRECT), 0xFFFF, bytes(tail))
            else:
                n = (size + BS - 1) // BS
                blocks = [vol.take() for _ in range(n)]
                leaves.add(key(k[0], k[1], 0, SD), 0xFFFF,
                           stat_data(0o100644, 1, size, n * (BS // 512)))
                leaves.add(key(k[0], k[1], 1, INDIRECT), 0, struct.pack("<%dI" % n, *blocks))
    leaves.flush()
    level, nodes, internal = 1, leaves.written, 0
    while len(nodes) > 1:
        level += 1
        nodes = build_internal(vol, nodes, level)
        internal += len(nodes)
    root = nodes[0][1]
    # Bitmap blocks: group 0's after the superblock, the others at k * bpb.
    for g in range(0, (vol.blocks + vol.bpb - 1) // vol.bpb):
        bits = vol.used[g * BS:(g + 1) * BS]
        bits = bits + bytes(BS - len(bits))
        if (g + 1) * vol.bpb > vol.blocks:
            bits = bytearray(bits)
            for b in range(vol.blocks - g * vol.bpb, vol.bpb):
                bits[b >> 3] |= 1 << (b & 7)
        vol.put(SB_AT // BS + 1 if g == 0 else g * vol.bpb, bytes(bits))
    used = sum(bin(x).count("1") for x in vol.used)
    vol.f.seek(SB_AT)
    sb = bytearray(vol.f.read(BS))
    struct.pack_into("<II", sb, 4, vol.blocks - used, root)
    struct.pack_into("<H", sb, 68, level + 1)
    struct.pack_into("<H", sb, 48, 2)
    struct.pack_into("<II", sb, 204, 1, next_oid)
    vol.put(SB_AT // BS, bytes(sb))
    vol.f.close()
    print("folders=%d files=%d leaves=%d internal=%d" %
          (folders, len(sizes), len(leaves.written), internal))


if __name__ == "__main__":
    sys.exit(main())
