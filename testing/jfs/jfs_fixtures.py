#!/usr/bin/env python3
"""Test-only writer of JFS fixtures the jfs tools cannot make.

Adds regular files, each one extent of data, to the root directory of a
volume freshly made by jfs_mkfs (any block size; logs need 4096 bytes), keeping the block map
(dmap words, summary trees, control pages), the fileset inode map and the
root's dtree and directory index table consistent, so that jfs_fsck finds
the volume clean. Variants then damage one thing on purpose.

Written from the on-disk format, independently of the processor under
test. Prints key=value lines describing what it wrote.

With --log, one more file is created only in the inline log: a committed
transaction allocates its data extent, writes its inode and xtree root and
enters it in the root directory, while the volume itself stays as before
and is marked in use with the log not yet replayed. --log uncommitted
leaves the commit record out; --log spanning writes an older, uncommitted
transaction first whose large record crosses a log page; --log largest
makes that record hold the most data a record may (8192 bytes), across
three log pages. --log maps writes only records whose whole content is
their descriptor, the kind jfs_fsck's replay applies: a committed
transaction freeing the second file's extent and the new extent (update
map) and the third file's extent (a dropped directory page), a newer
committed one allocating the new extent again, and a newest uncommitted
one freeing the first file's extent.

--subdir adds a directory "dir" of 12 entries (hard links of one file),
whose dtree root points to a leaf page named by its index table;
--second-extent backs a second inode extent (IAG 0, slot 1) at block 8000,
or where --second-extent-at says, holding one more file, inode 32; --fragmented adds, before the other files' blocks, a file of 20 one-block
extents with gaps between them, whose xtree root points to a leaf page;
--big N adds, before that, a file "big" of one extent of N blocks;
--sparse starts the first file with a hole of two blocks; --fill writes
random data into every file's blocks. --dump writes nothing: it prints one
line per root-directory entry with its size and the SHA-256 of its content
read through its xtree (holes read as zeros).

usage: jfs_fixtures.py IMAGE [--files N] [--variant NAME] [--log KIND]
                       [--sparse] [--fill] | IMAGE --dump
"""
import hashlib
import os
import argparse
import struct
import sys

PAGE = 4096
SB = 32768


class Volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        sb = self.read(SB, PAGE)
        assert sb[:4] == b"JFS1"
        self.bs = struct.unpack_from("<I", sb, 16)[0]
        assert self.bs in (512, 1024, 2048, 4096)
        self.per = PAGE // self.bs  # blocks of a 4096-byte tree page
        self.blocks = struct.unpack_from("<Q", sb, 8)[0] * 512 // self.bs
        d = (self.blocks + 8191) // 8192
        l1 = (self.blocks + 8191) >> 23
        self.prefix = (d + l1 + 27) * PAGE  # fileset inode extent, in bytes
        self.first_data = (self.prefix + 24576) // self.bs

    def read(self, at, n):
        self.f.seek(at)
        return bytearray(self.f.read(n))

    def write(self, at, data):
        self.f.seek(at)
        self.f.write(bytes(data))


def word_value(w):
    """log2 of the largest free aligned run of a 32-bit map word."""
    if w == 0:
        return 5
    if w & 0xFFFF0000 == 0 or w & 0xFFFF == 0:
        return 4
    best = -1
    for shift in (24, 16, 8, 0):
        b = (w >> shift) & 0xFF
        if b == 0:
            v = 3
        elif b & 0xF0 == 0 or b & 0x0F == 0:
            v = 2
        elif any((b >> s) & 3 == 0 for s in (0, 2, 4, 6)):
            v = 1
        elif b != 0xFF:
            v = 0
        else:
            v = -1
        best = max(best, v)
    return best


def summary_tree(leaves, smallest):
    """Buddy-joined leaves and the 4-ary max tree over them (a list)."""
    n = len(leaves)
    leaves = list(leaves)
    k, size = 1, smallest
    while k < n:
        for i in range(0, n, 2 * k):
            if leaves[i] == size and leaves[i + k] == size:
                leaves[i], leaves[i + k] = size + 1, -1
        k, size = 2 * k, size + 1
    levels = [leaves]
    while len(levels[0]) > 1:
        below = levels[0]
        levels.insert(0, [max(below[4 * i:4 * i + 4]) for i in range(len(below) // 4)])
    return [v for level in levels for v in level]


def signed(values):
    return bytes(v & 0xFF for v in values)


def allocate_blocks(vol, first, count):
    """Marks [first, first + count), inside one of the first 1024 dmaps,
    allocated in its dmap and the maps above."""
    n = first // 8192
    assert (first + count - 1) // 8192 == n < 1024
    dmap_at = 65536 + (n + 4) * PAGE
    dmap = vol.read(dmap_at, PAGE)
    for b in range(first - n * 8192, first - n * 8192 + count):
        for base in (2048, 3072):
            off = base + 4 * (b // 32)
            w = struct.unpack_from("<I", dmap, off)[0] | (0x80000000 >> (b % 32))
            struct.pack_into("<I", dmap, off, w)
    nfree = struct.unpack_from("<I", dmap, 4)[0] - count
    struct.pack_into("<I", dmap, 4, nfree)
    words = [struct.unpack_from("<I", dmap, 2048 + 4 * i)[0] for i in range(256)]
    tree = summary_tree([word_value(w) for w in words], 5)
    dmap[33:33 + 341] = signed(tree)
    vol.write(dmap_at, dmap)

    l0_at = 65536 + 3 * PAGE
    l0 = vol.read(l0_at, PAGE)
    leaves = [struct.unpack_from("<b", l0, 17 + 341 + i)[0] for i in range(1024)]
    leaves[n] = tree[0]
    l0tree = summary_tree(leaves, 13)
    l0[17:17 + 1365] = signed(l0tree)
    vol.write(l0_at, l0)

    ctl = vol.read(65536, PAGE)
    group = first // struct.unpack_from("<Q", ctl, 1080)[0]
    struct.pack_into("<Q", ctl, 8, struct.unpack_from("<Q", ctl, 8)[0] - count)
    at = 56 + 8 * group
    struct.pack_into("<Q", ctl, at, struct.unpack_from("<Q", ctl, at)[0] - count)
    struct.pack_into("<b", ctl, 1088, l0tree[0])
    vol.write(65536, ctl)


def allocate_inodes(vol, numbers):
    """Marks fileset inodes (all in the first extent) allocated."""
    ctl_at = vol.prefix + 16384
    iag_at = ctl_at + PAGE
    iag = vol.read(iag_at, PAGE)
    for base in (2048, 2560):
        w = struct.unpack_from("<I", iag, base)[0]
        for n in numbers:
            w |= 0x80000000 >> n
        struct.pack_into("<I", iag, base, w)
    struct.pack_into("<I", iag, 64, struct.unpack_from("<I", iag, 64)[0] - len(numbers))
    if struct.unpack_from("<I", iag, 2048)[0] == 0xFFFFFFFF:
        struct.pack_into("<I", iag, 32, struct.unpack_from("<I", iag, 32)[0] | 0x80000000)
    vol.write(iag_at, iag)
    ctl = vol.read(ctl_at, PAGE)
    struct.pack_into("<I", ctl, 12, struct.unpack_from("<I", ctl, 12)[0] - len(numbers))
    struct.pack_into("<I", ctl, 2048 + 12, struct.unpack_from("<I", ctl, 2048 + 12)[0] - len(numbers))
    vol.write(ctl_at, ctl)


def xad(length, address, offset=0):
    return struct.pack("<BHBI", 0, 0, (offset >> 32) & 0xFF, offset & 0xFFFFFFFF) + \
        struct.pack("<I", length | ((address >> 32) << 24)) + struct.pack("<I", address & 0xFFFFFFFF)


def write_file_inode(vol, extent, root, number, size, blocks, address, hole=0):
    ino = bytearray(512)
    ino[0:4] = root[0:4]                 # inode stamp of the volume
    struct.pack_into("<III", ino, 4, 16, number, 1)
    ino[16:24] = root[16:24]             # the inode extent
    struct.pack_into("<QQI", ino, 24, size + hole * vol.bs, blocks, 1)
    struct.pack_into("<I", ino, 52, 0x8000 | 0o644 | (0x20000 if hole else 0))  # sparse
    ino[56:88] = root[56:88]             # times
    x = 224
    struct.pack_into("<B", ino, x + 16, 0x83)
    struct.pack_into("<HH", ino, x + 18, 3 if blocks else 2, 18)
    if blocks:
        ino[x + 32:x + 48] = xad(blocks, address, hole)
    extent[number * 512:(number + 1) * 512] = ino


def add_entries(root, entries):
    """Root dtree leaf entries (name, inode) and the inline index table."""
    x = 224
    entries = sorted(entries)
    assert len(entries) <= 8
    for slot, (name, number) in enumerate(entries, start=1):
        s = x + 32 * slot
        units = name.encode("utf-16-le")
        assert len(name) <= 11
        root[s:s + 32] = bytes(32)
        struct.pack_into("<IbB", root, s, number, -1, len(name))
        root[s + 6:s + 6 + len(units)] = units
        struct.pack_into("<I", root, s + 28, slot + 1)  # directory index
        # index table entry of index slot + 1: in the root (address 0), at
        # sorted-table position slot - 1, as jfs_fsck expects
        t = 128 + 8 * (slot - 1)
        root[t:t + 8] = struct.pack("<BBBBI", 0, 1, slot - 1, 0, 0)
        root[x + 24 + slot - 1] = slot
    n = len(entries)
    root[x + 17] = n
    struct.pack_into("<b", root, x + 18, 8 - n)
    struct.pack_into("<b", root, x + 19, n + 1 if n < 8 else -1)
    struct.pack_into("<I", root, 120, 2 + n)
    struct.pack_into("<Q", root, 24, 8 * n if n else 256)


# Log record types and redo data types.
LOG_COMMIT, LOG_SYNCPT, LOG_REDOPAGE, LOG_UPDATEMAP = 0x8000, 0x4000, 0x0800, 0x0008
REDO_INODE, REDO_XTREE_ROOT, REDO_DTREE_ROOT, REDO_DATA = 0x01, 0x12, 0x14, 0x80
MAP_ALLOC_EXTENT, MAP_FREE_EXTENT = 0x10, 0x01
LOG_NOREDOPAGE, REDO_DTREE = 0x0080, 0x04


def pxd(length, address):
    return struct.pack("<I", length | ((address >> 32) << 24)) + struct.pack("<I", address & 0xFFFFFFFF)


def segments(parts):
    """Redo data: each part's bytes followed by (offset, count) in lines."""
    out = b""
    for data, offset, count in parts:
        out += bytes(data) + struct.pack("<HH", offset, count)
    return out


class LogWriter:
    """Appends records after the newest one of a freshly made log."""

    def __init__(self, vol):
        sb = vol.read(SB, PAGE)
        ext = sb[72:80]
        self.vol = vol
        self.at = (ext[3] << 32 | struct.unpack_from("<I", ext, 4)[0]) * vol.bs
        head = vol.read(self.at + 2 * PAGE, 8)
        self.base_seq = struct.unpack_from("<I", head, 0)[0]
        self.page, self.offset = 2, struct.unpack_from("<H", head, 6)[0]
        self.pages = {2: vol.read(self.at + 2 * PAGE, PAGE)}
        self.ends = {2: self.offset}

    def position(self):
        return self.page * PAGE + self.offset

    def put(self, data):
        data = bytes(data) + bytes(-len(data) % 4)
        while data:
            if self.offset == 4088:
                self.page, self.offset = self.page + 1, 8
                self.pages[self.page] = bytearray(PAGE)
            n = min(len(data), 4088 - self.offset)
            self.pages[self.page][self.offset:self.offset + n] = data[:n]
            self.offset += n
            data = data[n:]

    def record(self, txn, back, rtype, data=b"", inode=0, dtype=0, l2=0, extent=(0, 0), fileset=16):
        self.put(data)
        self.put(struct.pack("<IIHhIIIHH", txn, back, rtype, len(data), 0, fileset, inode, dtype, l2)
                 + pxd(*extent))
        self.ends[self.page] = self.offset
        return self.position()

    def finish(self):
        for p, page in self.pages.items():
            for at in (0, 4088):
                struct.pack_into("<IHH", page, at, self.base_seq + p - 2, 0, self.ends.get(p, 8))
            self.vol.write(self.at + p * PAGE, page)
        logsb = self.vol.read(self.at + PAGE, PAGE)
        struct.pack_into("<I", logsb, 28, 0)  # not replayed
        # A mounted aggregate is named in the log's active table.
        logsb[68:84] = self.vol.read(SB + 136, 16)
        self.vol.write(self.at + PAGE, logsb)
        for at in (SB, 61440):
            sb = self.vol.read(at, PAGE)
            struct.pack_into("<I", sb, 40, 1)  # in use
            self.vol.write(at, sb)


def log_new_file(vol, kind, extent, root, number, address):
    """The transaction that creates file `number` of 6000 bytes at `address`."""
    blocks = 2
    after = bytearray(extent)
    write_file_inode(vol, after, root, number, 6000, blocks, address)
    dir_after = bytearray(root)
    names = [("file%d" % (n - 4), n) for n in range(4, number + 1)]
    add_entries(dir_after, names)
    page_block = vol.prefix // PAGE  # inodes 0-7 share the extent's first page
    ino = after[number * 512:(number + 1) * 512]
    i, slot = number % 8, len(names)
    log = LogWriter(vol)
    # A sync point naming itself: nothing older needs replaying.
    sync = log.record(0, 0, LOG_SYNCPT, fileset=0)
    assert sync % PAGE >= 8 + 36
    struct.pack_into("<I", log.pages[sync // PAGE], sync % PAGE - 36 + 16, sync)
    if kind == "spanning":
        junk = bytes(range(256)) * 14  # 3584 bytes: crosses into the next page
        log.record(9, 0, LOG_REDOPAGE, segments([(junk, 0, len(junk) // 16)]), inode=number,
                   dtype=REDO_DATA, l2=4, extent=(1, page_block))
    if kind == "largest":
        junk = bytes(range(256)) * 31 + bytes(range(252))  # 8188 bytes and a descriptor
        log.record(9, 0, LOG_REDOPAGE, segments([(junk, 0, len(junk) // 4)]), inode=number,
                   dtype=REDO_DATA, l2=2, extent=(1, page_block))
    txn = 5
    back = log.record(txn, 0, LOG_UPDATEMAP, inode=number, dtype=MAP_ALLOC_EXTENT, l2=1,
                      extent=(blocks, address))
    back = log.record(txn, back, LOG_REDOPAGE, segments([(ino[0:256], 4 * i, 2)]), inode=16,
                      dtype=REDO_INODE, l2=7, extent=(1, page_block))
    back = log.record(txn, back, LOG_REDOPAGE,
                      segments([(ino[224:256], 0, 2), (ino[256:272], 2, 1)]), inode=number,
                      dtype=REDO_XTREE_ROOT, l2=4, extent=(1, page_block))
    d = 224
    back = log.record(txn, back, LOG_REDOPAGE,
                      segments([(dir_after[d + 32 * slot:d + 32 * slot + 32], slot, 1),
                                (dir_after[d:d + 32], 0, 1)]),
                      inode=2, dtype=REDO_DTREE_ROOT, l2=5, extent=(1, page_block))
    back = log.record(txn, back, LOG_REDOPAGE, segments([(dir_after[0:256], 8, 2)]), inode=16,
                      dtype=REDO_INODE, l2=7, extent=(1, page_block))
    if kind != "uncommitted":
        log.record(txn, back, LOG_COMMIT)
    log.finish()
    return blocks


def log_map_updates(vol, extents, address):
    """Committed and uncommitted block-map updates over the files' extents."""
    log = LogWriter(vol)
    sync = log.record(0, 0, LOG_SYNCPT, fileset=0)
    struct.pack_into("<I", log.pages[sync // PAGE], sync % PAGE - 36 + 16, sync)
    (a0, n0), (a1, n1), (a2, n2) = extents[:3]
    back = log.record(5, 0, LOG_UPDATEMAP, inode=5, dtype=MAP_FREE_EXTENT, l2=1, extent=(n1, a1))
    back = log.record(5, back, LOG_UPDATEMAP, inode=7, dtype=MAP_FREE_EXTENT, l2=1,
                      extent=(2, address))
    back = log.record(5, back, LOG_NOREDOPAGE, inode=6, dtype=REDO_DTREE, extent=(n2, a2))
    log.record(5, back, LOG_COMMIT)
    back = log.record(6, 0, LOG_UPDATEMAP, inode=7, dtype=MAP_ALLOC_EXTENT, l2=1,
                      extent=(2, address))
    log.record(6, back, LOG_COMMIT)
    log.record(7, 0, LOG_UPDATEMAP, inode=4, dtype=MAP_FREE_EXTENT, l2=1, extent=(n0, a0))
    log.finish()


FRAGMENTS = 20
SECOND_EXTENT = 8000  # in dmap 0 and allocation group 0


SUBDIR_ENTRIES = 12  # the most an index table inside the inode holds


def add_subdir(vol, extent, root, entries, numbers, address, fill):
    """Directory inode d with SUBDIR_ENTRIES links to file inode d + 1."""
    d = max(numbers) + 1
    f = d + 1
    assert f < 32
    page, data = address, address + vol.per
    fblocks = (3000 + vol.bs - 1) // vol.bs
    write_file_inode(vol, extent, root, f, 3000, fblocks, data)
    struct.pack_into("<I", extent, f * 512 + 40, SUBDIR_ENTRIES)
    if fill:
        vol.write(data * vol.bs, os.urandom(fblocks * vol.bs))
    ino = bytearray(512)
    ino[0:4] = root[0:4]
    struct.pack_into("<III", ino, 4, 16, d, 1)
    ino[16:24] = root[16:24]
    struct.pack_into("<QQI", ino, 24, 8 * SUBDIR_ENTRIES, vol.per, 2)  # index bytes; one page
    struct.pack_into("<I", ino, 52, 0x141ED)
    ino[56:88] = root[56:88]
    struct.pack_into("<I", ino, 120, 2 + SUBDIR_ENTRIES)  # next directory index
    # Dtree root: internal, one entry for the leaf page.
    x = 224
    struct.pack_into("<BBbbI", ino, x + 16, 0x85, 1, 7, 2, 2)  # flag, count, free, first free, parent
    ino[x + 24] = 1
    ino[x + 32:x + 40] = pxd(vol.per, page)
    struct.pack_into("<bB", ino, x + 40, -1, 0)  # next, key length 0
    for k in range(2, 9):
        struct.pack_into("<bB", ino, x + 32 * k, k + 1 if k < 8 else -1, 1)
    extent[d * 512:(d + 1) * 512] = ino
    # The leaf page: header slot 0, sorted table in slots 1-4, entries from 5.
    leaf = bytearray(PAGE)
    names = sorted("n%02d" % i for i in range(SUBDIR_ENTRIES))
    slots = PAGE // 32
    first = 5
    struct.pack_into("<QQBBbbBB", leaf, 0, 0, 0, 0x82, len(names), slots - first - len(names),
                     first + len(names), slots, 1)
    leaf[24:32] = pxd(vol.per, page)
    for i, name in enumerate(names):
        s = 32 * (first + i)
        leaf[1 * 32 + i] = first + i
        struct.pack_into("<IbB", leaf, s, f, -1, len(name))
        units = name.encode("utf-16-le")
        leaf[s + 6:s + 6 + len(units)] = units
        struct.pack_into("<I", leaf, s + 28, 2 + i)
        # The index table inside the inode names the entry's page.
        ino[128 + 8 * i:136 + 8 * i] = struct.pack("<BBB", 0, 1, i) + pxd(0, page)[3:]
    for k in range(first + len(names), slots):
        struct.pack_into("<bB", leaf, 32 * k, k + 1 if k + 1 < slots else -1, 1)
    extent[d * 512:(d + 1) * 512] = ino
    vol.write(page * vol.bs, leaf)
    allocate_blocks(vol, page, vol.per + fblocks)
    entries.append(("dir", d))
    return data + fblocks


def add_second_extent(vol, root, entries, address, fill, at=SECOND_EXTENT):
    """Backs inode extent 1 of IAG 0 at block `at` with file inode 32."""
    eblocks = 16384 // vol.bs
    fblocks = (3000 + vol.bs - 1) // vol.bs
    assert at + eblocks <= vol.blocks and address < at
    slots = bytearray(64 * 512)
    write_file_inode(vol, slots, root, 32, 3000, fblocks, address)
    ext = slots[32 * 512:]
    for i in range(32):  # every inode of the extent names it
        ino = ext[i * 512:(i + 1) * 512]
        if i:
            ino[0:4] = root[0:4]
            struct.pack_into("<II", ino, 4, 16, 32 + i)
        ino[16:24] = pxd(eblocks, at)
        ext[i * 512:(i + 1) * 512] = ino
    vol.write(at * vol.bs, ext)
    if fill:
        vol.write(address * vol.bs, os.urandom(fblocks * vol.bs))
    allocate_blocks(vol, at, eblocks)
    allocate_blocks(vol, address, fblocks)
    ctl_at = vol.prefix + 16384
    iag = vol.read(ctl_at + PAGE, PAGE)
    for base in (2048, 2560):
        struct.pack_into("<I", iag, base + 4, 0x80000000)
    iag[3072 + 8:3072 + 16] = pxd(eblocks, at)
    struct.pack_into("<I", iag, 48, struct.unpack_from("<I", iag, 48)[0] | 0x40000000)
    struct.pack_into("<I", iag, 32, struct.unpack_from("<I", iag, 32)[0] & ~0x40000000)
    struct.pack_into("<I", iag, 64, struct.unpack_from("<I", iag, 64)[0] + 31)
    struct.pack_into("<I", iag, 68, struct.unpack_from("<I", iag, 68)[0] - 1)
    vol.write(ctl_at + PAGE, iag)
    ctl = vol.read(ctl_at, PAGE)
    for at in (8, 2048 + 8):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + 32)
    for at in (12, 2048 + 12):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + 31)
    vol.write(ctl_at, ctl)
    entries.append(("ext2file", 32))
    return address + fblocks


def write_fragmented_file(vol, extent, root, number, at, fill):
    """A file of one-page extents, each followed by a gap, after its leaf page.

    jfs_fsck wants every extent but a file's last to fill whole 4096-byte
    pages, so with smaller blocks each piece is a page's worth of blocks.
    """
    page, per = at, vol.per
    write_file_inode(vol, extent, root, number, FRAGMENTS * PAGE, (FRAGMENTS + 1) * per, 0)
    ino = bytearray(extent[number * 512:(number + 1) * 512])
    x = 224
    struct.pack_into("<B", ino, x + 16, 0x85)  # root, internal
    struct.pack_into("<HH", ino, x + 18, 3, 18)
    ino[x + 32:x + 48] = xad(per, page)
    extent[number * 512:(number + 1) * 512] = ino
    leaf = bytearray(PAGE)
    struct.pack_into("<QQBBHH", leaf, 0, 0, 0, 0x82, 0, 2 + FRAGMENTS, 256)
    leaf[24:32] = pxd(per, page)
    for k in range(FRAGMENTS):
        block = page + per + 2 * k * per
        leaf[32 + 16 * k:48 + 16 * k] = xad(per, block, k * per)
        allocate_blocks(vol, block, per)
        if fill:
            vol.write(block * vol.bs, os.urandom(PAGE))
    vol.write(page * vol.bs, leaf)
    allocate_blocks(vol, page, per)
    return page + per + 2 * FRAGMENTS * per


def inode_at(vol, number):
    """Inode `number` through the fileset inode map (IAG 0 and its extents)."""
    iag = vol.read(vol.prefix + 16384 + PAGE, PAGE)
    e = iag[3072 + 8 * (number // 32):3072 + 8 * (number // 32) + 8]
    address = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
    return vol.read(address * vol.bs + (number % 32) * 512, 512)


def dtree_entries(vol, node, at, root):
    """(name, inode) of a dtree node's entries, leaf pages below it included."""
    table = node[at + 24:at + 32] if root else node[32 * node[21]:32 * node[21] + node[17]]
    out = []
    for i in range(node[at + 17]):
        s = at + 32 * table[i]
        if node[at + 16] & 0x02:
            number, _, n = struct.unpack_from("<IbB", node, s)
            out.append((node[s + 6:s + 6 + 2 * n].decode("utf-16-le"), number))
        else:
            e = node[s:s + 8]
            child = vol.read((e[3] << 32 | struct.unpack_from("<I", e, 4)[0]) * vol.bs, PAGE)
            out += dtree_entries(vol, child, 0, False)
    return out


def file_digest(vol, ino):
    x = 224
    size = struct.unpack_from("<Q", ino, 24)[0]
    content = bytearray(size)
    node, at = ino, x
    while not node[at + 16] & 0x02:  # down the first entries to the leaf
        e = node[at + 32:at + 48]
        node, at = vol.read((e[11] << 32 | struct.unpack_from("<I", e, 12)[0]) * vol.bs, PAGE), 0
    for k in range(2, struct.unpack_from("<H", node, at + 18)[0]):
        e = node[at + 16 * k:at + 16 * k + 16]
        offset = (e[3] << 32 | struct.unpack_from("<I", e, 4)[0]) * vol.bs
        length = struct.unpack_from("<I", e, 8)[0] & 0xFFFFFF
        address = e[11] << 32 | struct.unpack_from("<I", e, 12)[0]
        data = vol.read(address * vol.bs, length * vol.bs)
        end = min(size, offset + len(data))
        content[offset:end] = data[:end - offset]
    return "size=%d sha256=%s" % (size, hashlib.sha256(content).hexdigest())


def dump(vol, number=2, path=""):
    for name, child in dtree_entries(vol, inode_at(vol, number), 224, True):
        ino = inode_at(vol, child)
        if struct.unpack_from("<I", ino, 52)[0] & 0xF000 == 0x4000:
            dump(vol, child, path + name + "/")
        else:
            print("%s%s %s" % (path, name, file_digest(vol, ino)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--files", type=int, default=3)
    ap.add_argument("--variant", default="clean")
    ap.add_argument("--log", choices=["committed", "uncommitted", "spanning", "largest", "maps"])
    ap.add_argument("--sparse", action="store_true")
    ap.add_argument("--fragmented", action="store_true")
    ap.add_argument("--big", type=int, default=0)
    ap.add_argument("--second-extent", action="store_true")
    ap.add_argument("--second-extent-at", type=int, default=SECOND_EXTENT)
    ap.add_argument("--subdir", action="store_true")
    ap.add_argument("--fill", action="store_true")
    ap.add_argument("--dump", action="store_true")
    a = ap.parse_args()
    vol = Volume(a.image)
    if a.dump:
        return dump(vol)
    # Everything the writer allocates lies in dmap 0 and group 0.
    assert vol.first_data + sum((i + 1) * 5000 // vol.bs + 1 for i in range(a.files)) <= 8192
    assert not a.log or vol.bs == PAGE, "logs are written for 4096-byte blocks only"
    extent = vol.read(vol.prefix, 16384)
    root = extent[1024:1536]

    numbers = list(range(4, 4 + a.files))
    sizes = [(i + 1) * 5000 for i in range(a.files)]
    address = vol.first_data
    entries = []
    total_blocks = 0
    numbers_extra = []
    file_extents = []
    if a.subdir:  # first, so that a larger prefix moves its dtree page
        address = add_subdir(vol, extent, root, entries, numbers, address, a.fill)
        numbers_extra += [max(numbers) + 1, max(numbers) + 2]
        struct.pack_into("<I", root, 40, struct.unpack_from("<I", root, 40)[0] + 1)
    if a.big:  # one extent of --big blocks before the fragmented file
        big = max(numbers + numbers_extra) + 1
        write_file_inode(vol, extent, root, big, a.big * vol.bs, a.big, address)
        if a.fill:
            vol.write(address * vol.bs, os.urandom(a.big * vol.bs))
        allocate_blocks(vol, address, a.big)
        address += a.big
        entries.append(("big", big))
        numbers_extra += [big]
    if a.fragmented:
        frag = max(numbers + numbers_extra) + 1
        address = write_fragmented_file(vol, extent, root, frag, address, a.fill)
        entries.append(("frag", frag))
        numbers_extra += [frag]
    files_start = address
    for i, (n, size) in enumerate(zip(numbers, sizes)):
        blocks = (size + vol.bs - 1) // vol.bs
        at = address
        if a.variant == "crosslink" and i == 1:
            at = vol.first_data  # shares the first file's blocks
        if a.variant == "extent_beyond" and i == 0:
            at = vol.blocks - 1
        hole = 2 if a.sparse and i == 0 else 0
        write_file_inode(vol, extent, root, n, size, blocks, at, hole)
        if a.fill:
            vol.write(at * vol.bs, os.urandom(blocks * vol.bs))
        if a.variant == "block_count" and i == 0:
            struct.pack_into("<Q", extent, n * 512 + 32, blocks + 1)
        entries.append(("file%d" % i, n))
        file_extents.append((at, blocks))
        if at == address:
            address += blocks
            total_blocks += blocks
    if a.second_extent:
        address = add_second_extent(vol, root, entries, address, a.fill, a.second_extent_at)
    if a.variant == "free_inode_entry":
        entries.append(("ghost", 20))
    add_entries(root, entries)
    if a.variant == "dir_size":
        struct.pack_into("<Q", root, 24, 4096)
    extent[1024:1536] = root
    vol.write(vol.prefix, extent)
    allocate_inodes(vol, numbers + numbers_extra)
    if a.variant != "map_missing":
        allocate_blocks(vol, files_start, total_blocks)
    if a.log == "maps":
        log_map_updates(vol, file_extents, address)
    elif a.log:
        log_new_file(vol, a.log, extent, root, 4 + a.files, address)
        print("log_file=%d" % (4 + a.files))
        print("log_address=%d" % address)
    print("first_data=%d" % vol.first_data)
    print("files=%d" % a.files)
    print("data_blocks=%d" % total_blocks)
    print("file_bytes=%d" % sum(sizes))


if __name__ == "__main__":
    sys.exit(main())
