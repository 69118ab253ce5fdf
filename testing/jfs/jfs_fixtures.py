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
three log pages; --log empty-segment ends the newest redo record's data
with a segment of no lines, a record the native replay refuses;
--expect FILE writes the inode page the committed transaction leaves and
prints its block. --log maps writes only records whose whole content is
their descriptor, the only kind Debian's jfs_fsck 1.1.15 replays (its
build reads no record's data, see tests/fs/jfs/log_replay_test.cc): a committed
transaction freeing the second file's extent and the new extent (update
map) and the third file's extent (a dropped directory page), a newer
committed one allocating the new extent again, and a newest uncommitted
one freeing the first file's extent. --log new-dir-page (with --subdir)
writes instead one committed transaction that logs the subdirectory's leaf
page as a new page, its header, table and entries, and leaves the page
zero on the volume.

--free-iags N appends N IAGs without inode extents at block 7000 (or
--free-iags-at), each its own entry in the inode map's tree, past 15 under
leaf pages, past 16 leaf pages under internal pages; with
--free-iags-shared one entry names them all.
--subdir adds a directory "dir" of 12 entries (hard links of one file),
whose dtree root points to a leaf page named by its index table;
--index-dir N adds, after it, a directory "idx" of 20 entries whose index
table of N pages lies out of the inode (see add_index_dir);
--ea gives the first file an attribute list of 3000 bytes in a one-block
extent and, with --subdir, "dir" one of 6000 bytes (two blocks with 4096-byte
blocks), written as the kernel writes them (the mode's inline flag kept),
after the other files or at --ea-at; --dump prints the lists' SHA-256;
--empty-extent backs inode extent 2 of IAG 0 at the first data blocks with
every inode free (a kept, emptied extent);
--index-table-size sizes that directory by its table's pages alone, as the
kernel does once the table's tree has pages above them;
--second-extent backs a second inode extent (IAG 0, slot 1) at block 8000,
or at any free blocks --second-extent-at names, holding one more file, inode 32;
--fragmented adds, before the other files' blocks, a file of 20 one-block
extents with gaps between them, whose xtree root points to a leaf page;
--fragments N gives it N extents (over 254 take more leaf pages, past 16
leaf pages under internal pages),
from block --fragments-at on if given; --big N adds,
before that (or at block --big-at, past every other file), a file "big" of one
extent of N blocks, whose xtree root with --big-leaf names a leaf page
holding the extent;
--tree N adds N directories of 12 files of 1000 bytes each, grouped twelve
to a parent directory, level upon level, until the rest fit the root; their
inodes fill inode extents 1 on of IAG 0 (so not with --second-extent),
backed after the other files' blocks, followed by every directory's leaf
page and every file's data;
--kernel-roots gives every file's xtree root 10 slots and the mode's
inline-attribute flag, as the kernel writes a new file;
--poke N:OFFSET:WIDTH:VALUE writes nothing else: it sets the little-endian
field of WIDTH bytes at OFFSET of the existing fileset inode N (repeatable);
--number PATH writes nothing: it prints the fileset inode number of PATH
(found through the directories from the root);
--dtree-damage N:KIND and --xtree-damage N:KIND write nothing else: they
damage directory N's second dtree leaf page (KIND next, prev, order,
index, name, namlen, freecnt or self) or file N's first xtree leaf (zero-entry, offset), see
damage_dtree and damage_xtree;
--sparse starts the first file with a hole of two blocks; --fill writes
random data into every file's blocks. --dump writes nothing: it prints one
line per root-directory entry with its size and the SHA-256 of its content
read through its xtree (holes read as zeros).

usage: jfs_fixtures.py IMAGE [--files N] [--variant NAME] [--log KIND]
                       [--tree N] [--sparse] [--fill] | IMAGE --dump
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
    # Leaves from every dmap's own root, as joined buddies must part again.
    dmaps = (vol.blocks + 8191) // 8192
    leaves = [struct.unpack_from("<b", vol.read(65536 + (i + 4) * PAGE + 33, 1))[0]
              if i < min(dmaps, 1024) else -1 for i in range(1024)]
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
    inline = 0x40000 if ROOT_SLOTS[0] < 18 else 0
    struct.pack_into("<I", ino, 52, 0x8000 | 0o644 | (0x20000 if hole else 0) | inline)  # sparse
    ino[56:88] = root[56:88]             # times
    x = 224
    struct.pack_into("<B", ino, x + 16, 0x83)
    struct.pack_into("<HH", ino, x + 18, 3 if blocks else 2, ROOT_SLOTS[0])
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
REDO_NEW_DTREE_PAGE = 0x104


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


def log_new_file(vol, kind, extent, root, number, address, expect=None):
    """The transaction that creates file `number` of 6000 bytes at `address`.
    With `expect`, writes there the inode page as the transaction leaves it
    (the new inode and the root directory inode whole): what a replay must
    put at the block it prints as redo_block."""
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
    # The native replay refuses a segment of no lines as out of range.
    empty = [(b"", 0, 0)] if kind == "empty-segment" else []
    back = log.record(txn, back, LOG_REDOPAGE, segments([(dir_after[0:256], 8, 2)] + empty),
                      inode=16, dtype=REDO_INODE, l2=7, extent=(1, page_block))
    if expect:
        page = bytearray(after[0:PAGE])
        page[2 * 512:3 * 512] = dir_after
        with open(expect, "wb") as f:
            f.write(page)
        print("redo_block=%d" % page_block)
    if kind != "uncommitted":
        log.record(txn, back, LOG_COMMIT)
    log.finish()
    return blocks


def log_new_dir_page(vol, number, page):
    """The transaction that writes directory `number`'s dtree leaf page at
    `page` as a new page: the record carries the header, the sorted table
    and the entries' slots only, as the kernel logs a page a split makes;
    the page itself is left as a block never written (zeros), so that its
    free slots are linked by the replay alone."""
    leaf = bytearray(vol.read(page * vol.bs, PAGE))
    used = 5 + leaf[17]  # header, four table slots, one slot an entry
    log = LogWriter(vol)
    sync = log.record(0, 0, LOG_SYNCPT, fileset=0)
    struct.pack_into("<I", log.pages[sync // PAGE], sync % PAGE - 36 + 16, sync)
    back = log.record(5, 0, LOG_REDOPAGE,
                      segments([(leaf[5 * 32:used * 32], 5, used - 5), (leaf[0:5 * 32], 0, 5)]),
                      inode=number, dtype=REDO_NEW_DTREE_PAGE, l2=5, extent=(vol.per, page))
    log.record(5, back, LOG_COMMIT)
    log.finish()
    vol.write(page * vol.bs, bytes(PAGE))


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
# The slots of a file's xtree root (18, or 10 with --kernel-roots).
ROOT_SLOTS = [18]


SUBDIR_ENTRIES = 12  # the most an index table inside the inode holds


def directory_inode(vol, root, d, parent, children, page, nlink, first_index=2):
    """Directory inode d under `parent` and its one dtree leaf page at
    `page`, holding `children` (name, inode) in name order, their directory
    indexes from `first_index` on; the dtree root is internal, naming the
    leaf, and with at most SUBDIR_ENTRIES entries the index table inside
    the inode names the leaf for every entry."""
    assert len(children) <= 123
    ino = bytearray(512)
    ino[0:4] = root[0:4]
    struct.pack_into("<III", ino, 4, 16, d, 1)
    ino[16:24] = root[16:24]
    struct.pack_into("<QQI", ino, 24, 8 * len(children), vol.per, nlink)  # index bytes; one page
    struct.pack_into("<I", ino, 52, 0x141ED)
    ino[56:88] = root[56:88]
    struct.pack_into("<I", ino, 120, first_index + len(children))  # next directory index
    # Dtree root: internal, one entry for the leaf page.
    x = 224
    struct.pack_into("<BBbbI", ino, x + 16, 0x85, 1, 7, 2, parent)  # flag, count, free, first free, parent
    ino[x + 24] = 1
    ino[x + 32:x + 40] = pxd(vol.per, page)
    struct.pack_into("<bB", ino, x + 40, -1, 0)  # next, key length 0
    for k in range(2, 9):
        struct.pack_into("<bB", ino, x + 32 * k, k + 1 if k < 8 else -1, 1)
    # The leaf page: header slot 0, sorted table in slots 1-4, entries from 5.
    leaf = bytearray(PAGE)
    children = sorted(children)
    slots = PAGE // 32
    first = 5
    struct.pack_into("<QQBBbbBB", leaf, 0, 0, 0, 0x82, len(children),
                     slots - first - len(children), first + len(children), slots, 1)
    leaf[24:32] = pxd(vol.per, page)
    for i, (name, number) in enumerate(children):
        s = 32 * (first + i)
        leaf[1 * 32 + i] = first + i
        struct.pack_into("<IbB", leaf, s, number, -1, len(name))
        units = name.encode("utf-16-le")
        leaf[s + 6:s + 6 + len(units)] = units
        struct.pack_into("<I", leaf, s + 28, first_index + i)
        # The index table inside the inode names the entry's page.
        if len(children) <= SUBDIR_ENTRIES:
            ino[128 + 8 * i:136 + 8 * i] = struct.pack("<BBB", 0, 1, i) + pxd(0, page)[3:]
    for k in range(first + len(children), slots):
        struct.pack_into("<bB", leaf, 32 * k, k + 1 if k + 1 < slots else -1, 1)
    return ino, leaf


def linked_file(vol, extent, root, number, links, data, fill):
    """File inode `number` of 3000 bytes at `data` with `links` links;
    returns its blocks."""
    fblocks = (3000 + vol.bs - 1) // vol.bs
    write_file_inode(vol, extent, root, number, 3000, fblocks, data)
    struct.pack_into("<I", extent, number * 512 + 40, links)
    if fill:
        vol.write(data * vol.bs, os.urandom(fblocks * vol.bs))
    return fblocks


def add_subdir(vol, extent, root, entries, numbers, address, fill):
    """Directory inode d with SUBDIR_ENTRIES links to file inode d + 1."""
    d = max(numbers) + 1
    f = d + 1
    assert f < 32
    page, data = address, address + vol.per
    fblocks = linked_file(vol, extent, root, f, SUBDIR_ENTRIES, data, fill)
    names = ["n%02d" % i for i in range(SUBDIR_ENTRIES)]
    ino, leaf = directory_inode(vol, root, d, 2, [(n, f) for n in names], page, 2)
    extent[d * 512:(d + 1) * 512] = ino
    vol.write(page * vol.bs, leaf)
    allocate_blocks(vol, page, vol.per + fblocks)
    entries.append(("dir", d))
    return data + fblocks


INDEX_DIR_ENTRIES = 20  # more than the inode's index table holds


def add_index_dir(vol, extent, root, entries, numbers, address, pages, fill, table_size=False):
    """Directory "idx" of INDEX_DIR_ENTRIES links to file d + 1 in one dtree
    leaf page, its index table `pages` pages of 512 slots out of the inode,
    mapped by the xtree whose root (header and 4 entries) lies at inode
    offset 128, past 4 pages under leaf pages. Earlier entries, since
    removed, took the indexes of all pages but the last, whose slots are
    free; the last page holds the entries' slots."""
    d = max(numbers) + 1
    f = d + 1
    assert f < 32
    per = vol.per
    page = address
    table = [address + per * (1 + p) for p in range(pages)]
    nodes = xtree_pages(pages, 4)
    nodes_at = [address + per * (1 + pages + i) for i in range(nodes)]
    data = address + per * (1 + pages + nodes)
    fblocks = linked_file(vol, extent, root, f, INDEX_DIR_ENTRIES, data, fill)
    names = ["i%02d" % i for i in range(INDEX_DIR_ENTRIES)]
    first_index = 2 + 512 * (pages - 1)
    ino, leaf = directory_inode(vol, root, d, 2, [(n, f) for n in names], page, 2, first_index)
    for p, at in enumerate(table):
        slots = bytearray(PAGE)
        if p == pages - 1:
            for i in range(len(names)):
                slots[8 * i:8 * i + 8] = struct.pack("<BBB", 0, 1, i) + pxd(0, page)[3:]
        vol.write(at * vol.bs, slots)
    xroot = bytearray(96)
    struct.pack_into("<BBHH", xroot, 16, 0x83, 0, 2, 6)  # root leaf, no entries, maximum 6
    write_xtree(vol, xroot, [xad(per, at, p * per) for p, at in enumerate(table)], nodes_at, 4)
    ino[128:224] = xroot
    # The size counts the tree's pages with the table's, as its block total
    # does; with `table_size` the table's alone, as the kernel counts it.
    size = pages * PAGE if table_size else (pages + nodes) * PAGE
    struct.pack_into("<QQ", ino, 24, size, (1 + pages + nodes) * per)
    extent[d * 512:(d + 1) * 512] = ino
    vol.write(page * vol.bs, leaf)
    allocate_run(vol, page, per * (1 + pages + nodes) + fblocks)
    entries.append(("idx", d))
    return data + fblocks


TREE_FILE_BYTES = 1000  # each file of a tree: one extent of one block or a few


def block_free(vol, block):
    """Whether `block` is free in its dmap's persistent map."""
    word = vol.read(65536 + (block // 8192 + 4) * PAGE + 3072 + 4 * (block % 8192 // 32), 4)
    return not struct.unpack_from("<I", word)[0] & (0x80000000 >> (block % 32))


def allocate_run(vol, first, count):
    """Marks [first, first + count) allocated, one dmap (and group) at a time."""
    while count:
        n = min(count, 8192 - first % 8192)
        allocate_blocks(vol, first, n)
        first, count = first + n, count - n


def tree_layout(leaves, room):
    """Directories (number, parent, children) of a tree whose `leaves`
    directories hold SUBDIR_ENTRIES files each, grouped SUBDIR_ENTRIES to a
    parent until at most `room` remain for the root; inodes from 32 on.
    Returns the directories, the files and the root's (name, inode)."""
    numbers = iter(range(32, 1 << 20))
    dirs, files = {}, []
    level = []
    for _ in range(leaves):
        d = next(numbers)
        kids = [("f%02d" % i, next(numbers)) for i in range(SUBDIR_ENTRIES)]
        files += [n for _, n in kids]
        dirs[d] = [None, kids]
        level.append(d)
    while len(level) > room:
        upper = []
        for i in range(0, len(level), SUBDIR_ENTRIES):
            d = next(numbers)
            group = level[i:i + SUBDIR_ENTRIES]
            dirs[d] = [None, [("d%02d" % k, c) for k, c in enumerate(group)]]
            for c in group:
                dirs[c][0] = d
            upper.append(d)
        level = upper
    for c in level:
        dirs[c][0] = 2
    return dirs, files, [("t%d" % k, c) for k, c in enumerate(level)]


def add_tree(vol, root, entries, address, leaves, fill):
    """Adds `leaves` directories of SUBDIR_ENTRIES small files each, under
    as many levels of directories as the root's free entries need, their
    inodes in extents 1 on of IAG 0 (backed from `address` on, in group 0),
    then each directory's leaf page and each file's data."""
    dirs, files, top = tree_layout(leaves, 8 - len(entries))
    count = max(list(dirs) + files) + 1
    extents = (count + 1 + 31) // 32  # one inode left free: IAG 0 stays on its free list
    assert extents <= 127, "a tree fits in IAG 0"
    eblocks = 16384 // vol.bs
    at = -(-address // eblocks) * eblocks
    homes = [at + (k - 1) * eblocks for k in range(1, extents)]
    assert at + len(homes) * eblocks <= 8192, "inode extents lie in group 0"
    fblocks = (TREE_FILE_BYTES + vol.bs - 1) // vol.bs
    slots = bytearray(extents * 32 * 512)
    block = at + len(homes) * eblocks
    for d, (parent, kids) in sorted(dirs.items()):
        subdirs = sum(1 for _, c in kids if c in dirs)
        ino, leaf = directory_inode(vol, root, d, parent, kids, block, 2 + subdirs)
        slots[d * 512:(d + 1) * 512] = ino
        vol.write(block * vol.bs, leaf)
        block += vol.per
    for f in files:
        write_file_inode(vol, slots, root, f, TREE_FILE_BYTES, fblocks, block)
        if fill:
            vol.write(block * vol.bs, os.urandom(fblocks * vol.bs))
        block += fblocks
    for n in range(32, extents * 32):  # every inode of an extent names it
        ino = slots[n * 512:(n + 1) * 512]
        if n >= count:
            ino[0:4] = root[0:4]
            struct.pack_into("<II", ino, 4, 16, n)
        ino[16:24] = pxd(eblocks, homes[n // 32 - 1])
        slots[n * 512:(n + 1) * 512] = ino
    for k, home in enumerate(homes, start=1):
        vol.write(home * vol.bs, slots[k * 16384:(k + 1) * 16384])
    allocate_run(vol, at, block - at)
    ctl_at = vol.prefix + 16384
    iag = vol.read(ctl_at + PAGE, PAGE)
    freed = 0
    for k, home in enumerate(homes, start=1):
        used = min(32, count - 32 * k)
        word = (0xFFFFFFFF << (32 - used)) & 0xFFFFFFFF
        for base in (2048, 2560):
            struct.pack_into("<I", iag, base + 4 * k, word)
        iag[3072 + 8 * k:3072 + 8 * k + 8] = pxd(eblocks, home)
        bit = 0x80000000 >> (k % 32)
        at = 48 + 4 * (k // 32)
        struct.pack_into("<I", iag, at, struct.unpack_from("<I", iag, at)[0] | bit)
        if used < 32:  # the extent has free inodes
            at = 32 + 4 * (k // 32)
            struct.pack_into("<I", iag, at, struct.unpack_from("<I", iag, at)[0] & ~bit)
        freed += 32 - used
    struct.pack_into("<I", iag, 64, struct.unpack_from("<I", iag, 64)[0] + freed)
    struct.pack_into("<I", iag, 68, struct.unpack_from("<I", iag, 68)[0] - len(homes))
    vol.write(ctl_at + PAGE, iag)
    ctl = vol.read(ctl_at, PAGE)
    for at in (8, 2048 + 8):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + 32 * len(homes))
    for at in (12, 2048 + 12):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + freed)
    vol.write(ctl_at, ctl)
    entries += top
    struct.pack_into("<I", root, 40, struct.unpack_from("<I", root, 40)[0] + len(top))
    return block, len(files), len(dirs)


def back_iag_extent(vol, slot, address, word, free):
    """Enters inode extent `slot` (below 32) of IAG 0 at `address` in the
    IAG and the control page: both inode maps `word`, `free` inodes free."""
    ctl_at = vol.prefix + 16384
    iag = vol.read(ctl_at + PAGE, PAGE)
    for base in (2048, 2560):
        struct.pack_into("<I", iag, base + 4 * slot, word)
    iag[3072 + 8 * slot:3072 + 8 * slot + 8] = pxd(16384 // vol.bs, address)
    bit = 0x80000000 >> slot
    struct.pack_into("<I", iag, 48, struct.unpack_from("<I", iag, 48)[0] | bit)
    struct.pack_into("<I", iag, 32, struct.unpack_from("<I", iag, 32)[0] & ~bit)
    struct.pack_into("<I", iag, 64, struct.unpack_from("<I", iag, 64)[0] + free)
    struct.pack_into("<I", iag, 68, struct.unpack_from("<I", iag, 68)[0] - 1)
    vol.write(ctl_at + PAGE, iag)
    ctl = vol.read(ctl_at, PAGE)
    for at in (8, 2048 + 8):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + 32)
    for at in (12, 2048 + 12):
        struct.pack_into("<I", ctl, at, struct.unpack_from("<I", ctl, at)[0] + free)
    vol.write(ctl_at, ctl)


def add_second_extent(vol, root, entries, address, fill, at=SECOND_EXTENT):
    """Backs inode extent 1 of IAG 0 at block `at` with file inode 32."""
    eblocks = 16384 // vol.bs
    fblocks = (3000 + vol.bs - 1) // vol.bs
    assert at + eblocks <= vol.blocks and all(block_free(vol, b) for b in range(at, at + eblocks))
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
    back_iag_extent(vol, 1, at, 0x80000000, 31)
    entries.append(("ext2file", 32))
    return address + fblocks


def add_empty_extent(vol, root, address):
    """Backs inode extent 2 of IAG 0 at `address` with all 32 inodes free,
    as the kernel keeps an emptied extent while its group has few free
    inodes. Returns the block after it."""
    eblocks = 16384 // vol.bs
    assert all(block_free(vol, b) for b in range(address, address + eblocks))
    ext = bytearray(16384)
    for i in range(32):
        ino = ext[i * 512:(i + 1) * 512]
        ino[0:4] = root[0:4]
        struct.pack_into("<II", ino, 4, 16, 64 + i)
        ino[16:24] = pxd(eblocks, address)
        ext[i * 512:(i + 1) * 512] = ino
    vol.write(address * vol.bs, ext)
    allocate_blocks(vol, address, eblocks)
    back_iag_extent(vol, 2, address, 0, 32)
    return address + eblocks


def ea_list(value_bytes, seed):
    """An extended-attribute list of one user attribute: the list's size,
    then flag, name length, value length, the name with its NUL, the value."""
    name = b"user.test"
    value = bytes((seed + i) % 251 for i in range(value_bytes))
    body = struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value
    return struct.pack("<I", 4 + len(body)) + body


def add_ea_extent(vol, extent, number, address, value_bytes, seed):
    """Gives inode `number` an attribute list in an extent of as many
    blocks as it needs at `address`, as the kernel writes one that does not
    fit the inode: counted in the inode's blocks, the inline flag of the
    mode left set. Returns the block after it."""
    data = ea_list(value_bytes, seed)
    blocks = (len(data) + vol.bs - 1) // vol.bs
    assert all(block_free(vol, b) for b in range(address, address + blocks))
    vol.write(address * vol.bs, data + bytes(blocks * vol.bs - len(data)))
    allocate_run(vol, address, blocks)
    at = number * 512
    ino = bytearray(extent[at:at + 512])
    struct.pack_into("<Q", ino, 32, struct.unpack_from("<Q", ino, 32)[0] + blocks)
    struct.pack_into("<I", ino, 52, struct.unpack_from("<I", ino, 52)[0] | 0x40000)
    ino[104:120] = struct.pack("<B3xI", 0x20, len(data)) + pxd(blocks, address)
    extent[at:at + 512] = ino
    return address + blocks


def write_fragmented_file(vol, extent, root, number, at, fill, fragments=FRAGMENTS):
    """A file of one-page extents, each followed by a gap, after its xtree's
    pages (254 extents to a leaf page, past 16 leaf pages under internal
    pages; see write_xtree).

    jfs_fsck wants every extent but a file's last to fill whole 4096-byte
    pages, so with smaller blocks each piece is a page's worth of blocks.
    """
    per = vol.per
    nodes = xtree_pages(fragments)
    pages = [at + i * per for i in range(nodes)]
    first = at + nodes * per
    write_file_inode(vol, extent, root, number, fragments * PAGE, (fragments + nodes) * per, 0)
    ino = bytearray(extent[number * 512:(number + 1) * 512])
    entries = []
    for k in range(fragments):
        block = first + 2 * k * per
        entries.append(xad(per, block, k * per))
        allocate_blocks(vol, block, per)
        if fill:
            vol.write(block * vol.bs, os.urandom(PAGE))
    root_bytes = bytearray(ino[224:512])
    write_xtree(vol, root_bytes, entries, pages)
    ino[224:512] = root_bytes
    allocate_run(vol, at, nodes * per)
    extent[number * 512:(number + 1) * 512] = ino
    return first + 2 * fragments * per


def write_big_file(vol, extent, root, number, at, blocks, leaf, fill):
    """A file of one extent of `blocks` blocks at `at`; with `leaf` its xtree
    root names a leaf page, after the data, that holds the extent."""
    per = vol.per if leaf else 0
    write_file_inode(vol, extent, root, number, blocks * vol.bs, blocks + per, at)
    if fill:
        vol.write(at * vol.bs, os.urandom(blocks * vol.bs))
    allocate_run(vol, at, blocks + per)
    if leaf:
        page = at + blocks
        ino = bytearray(extent[number * 512:(number + 1) * 512])
        struct.pack_into("<B", ino, 224 + 16, 0x85)  # root, internal
        ino[224 + 32:224 + 48] = xad(per, page)
        extent[number * 512:(number + 1) * 512] = ino
        node = bytearray(PAGE)
        struct.pack_into("<QQBBHH", node, 0, 0, 0, 0x82, 0, 3, 256)
        node[24:32] = pxd(per, page)
        node[32:48] = xad(blocks, at)
        vol.write(page * vol.bs, node)
    return at + blocks + per


def xtree_pages(count, room=16):
    """Pages an xtree of `count` entries needs below a root of `room` entries."""
    pages = 0
    while count > room:
        count = -(-count // 254)
        pages += count
    return pages


def write_xtree(vol, root, entries, pages, room=16):
    """Lays xtree entries (16 bytes each, in offset order) out under `root`
    (the root's bytes from its header on): in the root when they fit, else
    in leaf pages of 254 entries at `pages`, then internal pages level upon
    level until the root holds the top level. Each level's pages are linked
    in order; a parent's entry carries its child's first offset."""
    level, leaf, used = list(entries), True, 0
    while len(level) > room:
        n = -(-len(level) // 254)
        here = pages[used:used + n]
        above = []
        for i, at in enumerate(here):
            chunk = level[254 * i:254 * i + 254]
            node = bytearray(PAGE)
            struct.pack_into("<QQBBHH", node, 0, here[i + 1] if i + 1 < n else 0,
                             here[i - 1] if i else 0, 0x82 if leaf else 0x84, 0,
                             2 + len(chunk), 256)
            node[24:32] = pxd(vol.per, at)
            for k, e in enumerate(chunk):
                node[32 + 16 * k:48 + 16 * k] = e
            vol.write(at * vol.bs, node)
            first = chunk[0][3] << 32 | struct.unpack_from("<I", chunk[0], 4)[0]
            above.append(xad(vol.per, at, first))
        level, leaf, used = above, False, used + n
    root[32:32 + 16 * room] = bytes(16 * room)
    for k, e in enumerate(level):
        root[32 + 16 * k:48 + 16 * k] = e
    root[16] = (root[16] & ~0x06) | (0x02 if leaf else 0x04)
    struct.pack_into("<H", root, 18, 2 + len(level))


def add_free_iags(vol, count, at, shared=False):
    """Appends `count` IAGs without inode extents, their pages from block
    `at` on, on the free IAG list, to the fileset inode map (its inode in
    both aggregate inode tables). Each IAG gets an entry of its own, as the
    file system adds them; past the root's 16 entries they move to leaf
    pages (after the IAGs), past 16 leaf pages under internal pages. With
    `shared` one entry names them all, which jfs_fsck misreads but a copy
    must mend. The secondary table's inode gets a tree of its own."""
    per = vol.per
    ctl_at = vol.prefix + 16384
    ctl = vol.read(ctl_at, PAGE)
    old_head, first = struct.unpack_from("<ii", ctl, 0)  # free list, next IAG number
    for k in range(count):
        iag = bytearray(PAGE)
        following = first + k - 1 if k else old_head  # pushed at the head in turn
        struct.pack_into("<qiiiiii", iag, 0, 0, first + k, -1, -1, -1, -1, following)
        struct.pack_into("<IIII", iag, 32, *([0xFFFFFFFF] * 4))  # no free inodes
        struct.pack_into("<ii", iag, 64, 0, 128)
        vol.write((at + k * per) * vol.bs, iag)
    allocate_run(vol, at, count * per)
    struct.pack_into("<ii", ctl, 0, first + count - 1, first + count)
    vol.write(ctl_at, ctl)
    x = 224
    ino = vol.read(45056 + 16 * 512, 512)
    n = struct.unpack_from("<H", ino, x + 18)[0]
    assert ino[x + 16] & 0x02, "the map's root is a leaf"
    entries = [ino[x + 16 * k:x + 16 * k + 16] for k in range(2, n)]
    pages = struct.unpack_from("<Q", ino, 24)[0] // PAGE
    if shared:
        entries.append(xad(count * per, at, pages * per))
    else:
        entries += [xad(per, at + k * per, (pages + k) * per) for k in range(count)]
    nodes = xtree_pages(len(entries))
    nodes_at = at + count * per
    # Each table's inode has a tree of its own, the secondary's pages after
    # the primary's, as the kernel keeps them.
    roots = []
    for t in range(2):
        root = bytearray(ino[x:x + 288])
        write_xtree(vol, root, entries, [nodes_at + (t * nodes + i) * per for i in range(nodes)])
        roots.append(root)
    allocate_run(vol, nodes_at, 2 * nodes * per)
    added = (count + nodes) * per
    end = vol.prefix // vol.bs  # the secondary table ends at the prefix
    for table, root in zip((45056, end * vol.bs - 16384), roots):
        ino = vol.read(table + 16 * 512, 512)
        struct.pack_into("<QQ", ino, 24, (pages + count) * PAGE,
                         struct.unpack_from("<Q", ino, 32)[0] + added)
        ino[x:x + 288] = root
        vol.write(table + 16 * 512, ino)


def inode_at(vol, number):
    """Inode `number` through the fileset inode map (IAG 0 and its extents)."""
    iag = vol.read(vol.prefix + 16384 + PAGE, PAGE)
    e = iag[3072 + 8 * (number // 32):3072 + 8 * (number // 32) + 8]
    address = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
    return vol.read(address * vol.bs + (number % 32) * 512, 512)


def poke(vol, pokes):
    """Sets fields of fileset inodes in place: N:OFFSET:WIDTH:VALUE each."""
    iag = vol.read(vol.prefix + 16384 + PAGE, PAGE)
    for text in pokes:
        number, offset, width, value = (int(v, 0) for v in text.split(":"))
        e = iag[3072 + 8 * (number // 32):3072 + 8 * (number // 32) + 8]
        address = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
        at = address * vol.bs + (number % 32) * 512 + offset
        vol.write(at, value.to_bytes(width, "little"))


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


def dtree_leaf_pages(vol, node, at, root):
    """Block addresses of a dtree's leaf pages, in key order."""
    if node[at + 16] & 0x02:
        return []
    table = node[at + 24:at + 32] if root else node[32 * node[21]:32 * node[21] + node[17]]
    out = []
    for i in range(node[at + 17]):
        e = node[at + 32 * table[i]:at + 32 * table[i] + 8]
        child = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
        page = vol.read(child * vol.bs, PAGE)
        out += [child] if page[16] & 0x02 else dtree_leaf_pages(vol, page, 0, False)
    return out


def damage_dtree(vol, number, kind):
    """Damages the second leaf page of directory `number`'s dtree (one of
    three or more): its sibling links, the order of its first two entries,
    the directory index, a name character or the name length of its first
    entry, or its free count."""
    leaves = dtree_leaf_pages(vol, inode_at(vol, number), 224, True)
    assert len(leaves) >= 3, "the directory needs three leaf pages"
    at = leaves[1] * vol.bs
    page = vol.read(at, PAGE)
    table = 32 * page[21]
    first, second = page[table], page[table + 1]
    if kind == "next":  # names the page after its successor
        struct.pack_into("<Q", page, 0, leaves[3] if len(leaves) > 3 else 0)
    elif kind == "prev":  # names no page before it
        struct.pack_into("<Q", page, 8, 0)
    elif kind == "order":  # the first two entries swapped in the sorted table
        page[table], page[table + 1] = second, first
    elif kind == "index":  # the first entry names the second's index slot
        page[32 * first + 28:32 * first + 32] = page[32 * second + 28:32 * second + 32]
    elif kind == "name":  # the first name's first character sorts it last
        struct.pack_into("<H", page, 32 * first + 6, ord("z"))
    elif kind == "namlen":  # the first name cut to its own slot's units, its chain kept
        page[32 * first + 5] = 11
    elif kind == "freecnt":  # one more free slot counted than the free list holds
        page[18] += 1
    elif kind == "self":  # its own extent names the page after it
        struct.pack_into("<I", page, 28, struct.unpack_from("<I", page, 28)[0] + vol.per)
    else:
        raise SystemExit("unknown dtree damage " + kind)
    vol.write(at, page)


def damage_xtree(vol, number, kind):
    """Damages the first xtree leaf of file `number` (its root, or the page
    its root's first entry names): one more entry than it holds, or its
    second entry at the first one's offset."""
    ino = inode_at(vol, number)
    at = None
    node, base = ino, 224
    while not node[base + 16] & 0x02:
        e = node[base + 32:base + 48]
        child = e[11] << 32 | struct.unpack_from("<I", e, 12)[0]
        at = child * vol.bs
        node, base = vol.read(at, PAGE), 0
    count = struct.unpack_from("<H", node, base + 18)[0]
    if kind == "zero-entry":
        struct.pack_into("<H", node, base + 18, count + 1)
        node[base + 16 * count:base + 16 * count + 16] = bytes(16)
    elif kind == "offset":
        assert count > 3, "the leaf needs two entries"
        node[base + 48 + 3:base + 48 + 8] = node[base + 32 + 3:base + 32 + 8]
    else:
        raise SystemExit("unknown xtree damage " + kind)
    if at is None:
        poke_bytes(vol, number, 0, node)
    else:
        vol.write(at, node)


def poke_bytes(vol, number, offset, data):
    """Writes `data` at `offset` of fileset inode `number`."""
    iag = vol.read(vol.prefix + 16384 + PAGE, PAGE)
    e = iag[3072 + 8 * (number // 32):3072 + 8 * (number // 32) + 8]
    address = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
    vol.write(address * vol.bs + (number % 32) * 512 + offset, data)


def file_digest(vol, ino):
    x = 224
    size = struct.unpack_from("<Q", ino, 24)[0]
    content = bytearray(size)
    node, at = ino, x
    while not node[at + 16] & 0x02:  # down the first entries to the leaf
        e = node[at + 32:at + 48]
        node, at = vol.read((e[11] << 32 | struct.unpack_from("<I", e, 12)[0]) * vol.bs, PAGE), 0
    while True:  # along the leaves, by their next links
        for k in range(2, struct.unpack_from("<H", node, at + 18)[0]):
            e = node[at + 16 * k:at + 16 * k + 16]
            offset = (e[3] << 32 | struct.unpack_from("<I", e, 4)[0]) * vol.bs
            length = struct.unpack_from("<I", e, 8)[0] & 0xFFFFFF
            address = e[11] << 32 | struct.unpack_from("<I", e, 12)[0]
            data = vol.read(address * vol.bs, length * vol.bs)
            end = min(size, offset + len(data))
            content[offset:end] = data[:end - offset]
        following = struct.unpack_from("<Q", node, 0)[0] if at == 0 else 0
        if not following:
            break
        node = vol.read(following * vol.bs, PAGE)
    return "size=%d sha256=%s" % (size, hashlib.sha256(content).hexdigest())


def ea_digest(vol, ino):
    """The SHA-256 of an attribute list kept in an extent, or ""."""
    if not ino[104] & 0x20:
        return ""
    size = struct.unpack_from("<I", ino, 108)[0]
    e = ino[112:120]
    address = e[3] << 32 | struct.unpack_from("<I", e, 4)[0]
    return " ea=" + hashlib.sha256(vol.read(address * vol.bs, size)).hexdigest()


def dump(vol, number=2, path=""):
    for name, child in dtree_entries(vol, inode_at(vol, number), 224, True):
        ino = inode_at(vol, child)
        if struct.unpack_from("<I", ino, 52)[0] & 0xF000 == 0x4000:
            if ea_digest(vol, ino):
                print("%s%s/%s" % (path, name, ea_digest(vol, ino)))
            dump(vol, child, path + name + "/")
        else:
            print("%s%s %s%s" % (path, name, file_digest(vol, ino), ea_digest(vol, ino)))


def number_of(vol, path):
    number = 2
    for name in path.strip("/").split("/"):
        found = dict(dtree_entries(vol, inode_at(vol, number), 224, True))
        if name not in found:
            raise SystemExit("no entry " + name + " in " + path)
        number = found[name]
    return number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--files", type=int, default=3)
    ap.add_argument("--variant", default="clean")
    ap.add_argument("--log", choices=["committed", "uncommitted", "spanning", "largest", "maps",
                                      "empty-segment", "new-dir-page"])
    ap.add_argument("--expect")
    ap.add_argument("--sparse", action="store_true")
    ap.add_argument("--kernel-roots", action="store_true")
    ap.add_argument("--fragmented", action="store_true")
    ap.add_argument("--big", type=int, default=0)
    ap.add_argument("--big-leaf", action="store_true")
    ap.add_argument("--big-at", type=int, default=0)
    ap.add_argument("--fragments", type=int, default=FRAGMENTS)
    ap.add_argument("--fragments-at", type=int, default=0)
    ap.add_argument("--second-extent", action="store_true")
    ap.add_argument("--empty-extent", action="store_true")
    ap.add_argument("--ea", action="store_true")
    ap.add_argument("--ea-at", type=int, default=0)
    ap.add_argument("--second-extent-at", type=int, default=SECOND_EXTENT)
    ap.add_argument("--subdir", action="store_true")
    ap.add_argument("--tree", type=int, default=0)
    ap.add_argument("--index-dir", type=int, default=0)
    ap.add_argument("--index-table-size", action="store_true")
    ap.add_argument("--free-iags", type=int, default=0)
    ap.add_argument("--free-iags-at", type=int, default=7000)
    ap.add_argument("--free-iags-shared", action="store_true")
    ap.add_argument("--fill", action="store_true")
    ap.add_argument("--dump", action="store_true")
    ap.add_argument("--poke", action="append", default=[])
    ap.add_argument("--number")
    ap.add_argument("--dtree-damage")
    ap.add_argument("--xtree-damage")
    a = ap.parse_args()
    vol = Volume(a.image)
    if a.dump:
        return dump(vol)
    if a.number:
        return print(number_of(vol, a.number))
    if a.poke:
        return poke(vol, a.poke)
    if a.dtree_damage:
        number, kind = a.dtree_damage.split(":")
        return damage_dtree(vol, int(number), kind)
    if a.xtree_damage:
        number, kind = a.xtree_damage.split(":")
        return damage_xtree(vol, int(number), kind)
    if a.kernel_roots:
        ROOT_SLOTS[0] = 10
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
    if a.empty_extent:  # at the lowest data blocks, before every file
        assert not a.tree, "a tree fills the inode extents from 1 on"
        address = add_empty_extent(vol, root, address)
    if a.subdir:  # first, so that a larger prefix moves its dtree page
        subdir_page = address
        address = add_subdir(vol, extent, root, entries, numbers, address, a.fill)
        numbers_extra += [max(numbers) + 1, max(numbers) + 2]
        struct.pack_into("<I", root, 40, struct.unpack_from("<I", root, 40)[0] + 1)
    if a.index_dir:
        address = add_index_dir(vol, extent, root, entries, numbers + numbers_extra, address,
                                a.index_dir, a.fill, a.index_table_size)
        numbers_extra += [max(numbers + numbers_extra) + 1, max(numbers + numbers_extra) + 2]
        struct.pack_into("<I", root, 40, struct.unpack_from("<I", root, 40)[0] + 1)
    if a.big:  # one extent of --big blocks before the fragmented file, or at --big-at
        big = max(numbers + numbers_extra) + 1
        at = a.big_at if a.big_at else address
        end = write_big_file(vol, extent, root, big, at, a.big, a.big_leaf, a.fill)
        address = address if a.big_at else end
        entries.append(("big", big))
        numbers_extra += [big]
    if a.fragmented:
        frag = max(numbers + numbers_extra) + 1
        address = max(address, a.fragments_at)
        address = write_fragmented_file(vol, extent, root, frag, address, a.fill, a.fragments)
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
    if a.tree:
        assert not a.second_extent, "a tree fills the inode extents from 1 on"
        address, tree_files, tree_dirs = add_tree(vol, root, entries, address, a.tree, a.fill)
        print("tree_files=%d" % tree_files)
        print("tree_dirs=%d" % tree_dirs)
    if a.free_iags:
        assert address <= a.free_iags_at, "the free IAGs lie after every file"
        add_free_iags(vol, a.free_iags, a.free_iags_at, a.free_iags_shared)
    if a.ea:  # after every other block the writer places, or at --ea-at
        at = a.ea_at or address
        at = add_ea_extent(vol, extent, numbers[0], at, 3000, 1)
        if a.subdir:
            at = add_ea_extent(vol, extent, dict(entries)["dir"], at, 6000, 2)
        address = address if a.ea_at else at
    if a.variant == "free_inode_entry":
        entries.append(("ghost", 20))
    add_entries(root, entries)
    if a.variant == "dir_size":
        struct.pack_into("<Q", root, 24, 4096)
    # A tree page named past the volume's end: the fragmented file's first
    # leaf page, or the leaf page under the subdirectory's dtree root.
    beyond = pxd(vol.per, vol.blocks + 64)
    if a.variant == "xtree_child_beyond":
        at = dict(entries)["frag"] * 512 + 224 + 32 + 8
        extent[at:at + 8] = beyond
    if a.variant == "dtree_child_beyond":
        at = dict(entries)["dir"] * 512 + 224 + 32
        extent[at:at + 8] = beyond
    extent[1024:1536] = root
    vol.write(vol.prefix, extent)
    allocate_inodes(vol, numbers + numbers_extra)
    if a.variant != "map_missing":
        allocate_run(vol, files_start, total_blocks)
    if a.log == "maps":
        log_map_updates(vol, file_extents, address)
    elif a.log == "new-dir-page":
        assert a.subdir, "the page is the subdirectory's"
        log_new_dir_page(vol, dict(entries)["dir"], subdir_page)
    elif a.log:
        log_new_file(vol, a.log, extent, root, 4 + a.files, address, a.expect)
        print("log_file=%d" % (4 + a.files))
        print("log_address=%d" % address)
    print("first_data=%d" % vol.first_data)
    print("files=%d" % a.files)
    print("data_blocks=%d" % total_blocks)
    print("file_bytes=%d" % sum(sizes))


if __name__ == "__main__":
    sys.exit(main())
