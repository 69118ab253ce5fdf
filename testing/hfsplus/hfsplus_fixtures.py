#!/usr/bin/env python3
"""Builds small HFS Plus / HFSX volumes with journals for the processor tests.

Written from Apple's published volume format (Technical Note TN1150, "HFS Plus
Volume Format") alone, independently of the C++ processor, so that a mistake
shared by the reader and this builder cannot pass unseen.

The volume: 16 MiB, 4096-byte allocation blocks, 512-byte sectors.
  block 0          boot blocks and the volume header (at byte 1024)
  block 1          allocation file (one bit per block, most significant first)
  block 2          journal info block
  blocks 3-2050    journal (8 MiB)
  blocks 2051-2054 extents overflow file: header node, one leaf
  blocks 2056, 2058 ... 2074 (every other block)
                   catalog file: ten 4096-byte nodes, one per extent; the fork
                   record holds the first eight extents, the extents overflow
                   leaf the last two, and the catalog's only leaf is node 9
  block 4095       alternate volume header (1024 bytes before the end)
All volume structures are big-endian. The journal header and block list
headers are little-endian (the byte order of the Intel machines that write
them): journal_header {magic 0x4A4E4C78, endian 0x12345678, start, end, size
(u64 each), blhdr_size, checksum, jhdr_size (u32 each)}; block_list_header
{max_blocks u16, num_blocks u16, bytes_used u32, checksum u32, flags u32,
block_info[num_blocks] {bnum u64 (volume sector), bsize u32, checksum u32}};
the checksum: c = (c << 8) ^ (c + byte) over the bytes, then ~c; the block
list header's covers its first 32 bytes, the journal header's its 44 bytes,
each with its own checksum field zeroed.

Variants (--variant):
  clean         an empty journal (start == end)
  journal       two transactions, oldest first, starting 10 KiB before the
                ring's end so that the first one's second block wraps to the
                ring's start: T1 (with block checksums) rewrites the volume header
                (free blocks - 1) and the allocation block
                (block 3000 used); T2 holds a killed entry and rewrites the
                catalog leaf with the volume name "Journaled" and the second
                file's data in block 3000
  needs-init    the info block says the journal needs initialisation
  bad-size      the journal is 8 MiB - 1 bytes long
  big-endian    the journal header is written big-endian
  overrun       the header's end lies inside T2, which would run past it
  bad-count     T2's block count does not fit its block list header
  bad-checksum  a block checksum of T1 does not match: nothing is replayed
  map-nodes     an empty journal; the extents overflow file has 4096 nodes of
                512 bytes (blocks 3100-3611), more than its header node's map
                record holds: node 2 is a map node chained from the header,
                and nodes 0, 1, 2, 3000 and 4000 are marked in use
--attributes held adds an attributes file (blocks 2080-2081: header node and
one leaf) whose leaf holds, for "alpha", a large attribute as a fork-data
record (eight one-block extents from block 3200, every other block) with
its ninth extent (blocks 3220-3221) in an extents record, and a small
inline attribute; all their blocks are marked used. lost-fork leaves block
3202 of the fork unmarked, lost-extents block 3221.
--hfsx makes an HFSX volume (signature "HX", version 5, binary names) whose
two files are "README" and "readme"; HFS Plus volumes name them "alpha" and
"beta".

Usage: hfsplus_fixtures.py OUT.img [--variant NAME] [--hfsx] [--fuzz-seed SEED]
Prints key=value lines describing the volume as built and as journaled.
--fuzz-seed also writes the journal's part of the volume (info block, journal
header, the ring's used bytes) as a seed of the journal fuzz harness: a list
of patches {offset u32, length u16 (little-endian), bytes}.
"""
import argparse
import struct
import sys

BLOCK = 4096
SECTOR = 512
BLOCKS = 4096
JOURNAL_BLOCK = 3
JOURNAL_BYTES = 8 * 1024 * 1024
JIB_BLOCK = 2
ALLOC_BLOCK = 1
EXTENTS_START, EXTENTS_NODES, EXTENTS_NODE = 2051, 4, BLOCK
CATALOG_BLOCKS = [2056 + 2 * i for i in range(10)]
CATALOG_LEAF = 9
JHDR_SIZE = 512
BLHDR_SIZE = 4096
EXTRA_USED = 3000
MAC_TIME = 3800000000  # seconds since 1904


def checksum(data):
    c = 0
    for b in data:
        c = ((c << 8) ^ (c + b)) & 0xFFFFFFFF
    return (~c) & 0xFFFFFFFF


def fork(logical, blocks, extents):
    ext = b"".join(struct.pack(">II", s, n) for s, n in extents)
    ext += b"\0" * (64 - len(ext))
    return struct.pack(">QII", logical, 0, blocks) + ext


def extents_blocks():
    return EXTENTS_NODES * EXTENTS_NODE // BLOCK


def used_blocks():
    used = set(range(0, JOURNAL_BLOCK + JOURNAL_BYTES // BLOCK))
    used.update(range(EXTENTS_START, EXTENTS_START + extents_blocks()))
    used.update(CATALOG_BLOCKS)
    used.add(BLOCKS - 1)
    return used


def volume_header(hfsx, free, files, attributes=False):
    sig, version = (b"HX", 5) if hfsx else (b"H+", 4)
    h = bytearray(512)
    h[0:2] = sig
    struct.pack_into(">HII", h, 2, version, 0x2000 | 0x100, 0)
    h[8:12] = b"10.0"
    struct.pack_into(">I", h, 12, JIB_BLOCK)
    struct.pack_into(">IIII", h, 16, MAC_TIME, MAC_TIME, 0, MAC_TIME)
    struct.pack_into(">IIIII", h, 32, files, 0, BLOCK, BLOCKS, free)
    struct.pack_into(">IIIII", h, 52, 3001, BLOCK * 16, BLOCK * 16, 100, 1)
    struct.pack_into(">Q", h, 72, 1)
    struct.pack_into(">Q", h, 104, 0x1122334455667788)
    h[112:192] = fork(BLOCK, 1, [(ALLOC_BLOCK, 1)])
    h[192:272] = fork(EXTENTS_NODES * EXTENTS_NODE, extents_blocks(),
                      [(EXTENTS_START, extents_blocks())])
    h[272:352] = fork(10 * BLOCK, 10, [(b, 1) for b in CATALOG_BLOCKS[:8]])
    if attributes:
        h[352:432] = fork(len(ATTR_BLOCKS) * BLOCK, len(ATTR_BLOCKS),
                          [(ATTR_BLOCKS[0], len(ATTR_BLOCKS))])
    return bytes(h)


def header_block(hfsx, free, files, attributes=False):
    blk = bytearray(BLOCK)
    blk[1024:1536] = volume_header(hfsx, free, files, attributes)
    return bytes(blk)


def allocation_block(used):
    blk = bytearray(BLOCK)
    for b in used:
        blk[b // 8] |= 0x80 >> (b % 8)
    return bytes(blk)


def node(kind, height, records, forward=0, size=BLOCK):
    """records: list of bytes; returns the node with its offset table."""
    n = bytearray(size)
    struct.pack_into(">IIbBHH", n, 0, forward, 0, kind, height, len(records), 0)
    at, offsets = 14, []
    for r in records:
        offsets.append(at)
        n[at:at + len(r)] = r
        at += len(r)
    offsets.append(at)
    for i, o in enumerate(offsets):
        struct.pack_into(">H", n, size - 2 * (i + 1), o)
    return bytes(n)


def header_node(depth, root, leaves, first, last, max_key, total, used, compare, attrs,
                size=BLOCK, forward=0):
    """used: the nodes in use; those beyond the header's map record go to map nodes."""
    rec = struct.pack(">HIIIIHHIIHIBBI", depth, root, leaves, first, last, size, max_key,
                      total, total - len(used), 0, size * total, 0, compare, attrs)
    rec += b"\0" * 64
    bitmap = bytearray(size - 256)
    for u in used:
        if u < len(bitmap) * 8:
            bitmap[u // 8] |= 0x80 >> (u % 8)
    return node(1, 0, [rec, b"\0" * 128, bytes(bitmap)], forward, size)


def map_node(size, first_bit, used, forward=0):
    """A map node covering nodes from first_bit on."""
    bitmap = bytearray(size - 20)
    for u in used:
        if first_bit <= u < first_bit + len(bitmap) * 8:
            b = u - first_bit
            bitmap[b // 8] |= 0x80 >> (b % 8)
    return node(2, 0, [bytes(bitmap)], forward, size)


def name_bytes(name):
    return struct.pack(">H", len(name)) + name.encode("utf-16-be")


def catalog_key(parent, name):
    body = struct.pack(">I", parent) + name_bytes(name)
    return struct.pack(">H", len(body)) + body


def folder_record(valence):
    r = bytearray(88)
    struct.pack_into(">HHIIII", r, 0, 1, 0, valence, 2, MAC_TIME, MAC_TIME)
    return bytes(r)


def file_record(file_id, has_attributes=False, data_extent=None):
    """flags: thread exists, and has extended attributes when it has them;
    data_extent: (start, count) of a data fork of that many full blocks."""
    r = bytearray(248)
    struct.pack_into(">HHII", r, 0, 2, 0x6 if has_attributes else 0x2, 0, file_id)
    if data_extent:
        r[88:168] = fork(data_extent[1] * BLOCK, data_extent[1], [data_extent])
    struct.pack_into(">H", r, 42, 0o100644)
    return bytes(r)


def thread(kind, parent, name):
    return struct.pack(">HHI", kind, 0, parent) + name_bytes(name)


def catalog_leaf(volname, names, attributes=False, grown=False):
    """grown: the second file's data is block EXTRA_USED."""
    recs = [
        catalog_key(1, volname) + folder_record(2),
        catalog_key(2, "") + thread(3, 1, volname),
        catalog_key(2, names[0]) + file_record(16, attributes),
        catalog_key(2, names[1]) + file_record(17, data_extent=(EXTRA_USED, 1) if grown else None),
        catalog_key(16, "") + thread(4, 2, names[0]),
        catalog_key(17, "") + thread(4, 2, names[1]),
    ]
    return node(-1, 1, recs)


ATTR_BLOCKS = [2080, 2081]
ATTR_FORK = [(3200 + 2 * i, 1) for i in range(8)]
ATTR_MORE = [(3220, 2)]


def attr_key(file_id, name, start):
    body = struct.pack(">HII", 0, file_id, start) + name_bytes(name)
    return struct.pack(">H", len(body)) + body


def attributes_leaf():
    big = "com.example.big"
    recs = [
        attr_key(16, big, 0) + struct.pack(">II", 0x20, 0) + fork(10 * BLOCK, 10, ATTR_FORK),
        attr_key(16, big, 8) + struct.pack(">II", 0x30, 0) +
        b"".join(struct.pack(">II", b, n) for b, n in ATTR_MORE) + b"\0" * 56,
        attr_key(16, "com.example.small", 0) + struct.pack(">IIII", 0x10, 0, 0, 6) + b"value\0",
    ]
    return node(-1, 1, recs)


def attribute_value_blocks():
    return {b + i for b, n in ATTR_FORK + ATTR_MORE for i in range(n)}


def extents_leaf():
    key = struct.pack(">HBBII", 10, 0, 0, 4, 8)  # data fork of the catalog, from block 8
    rec = key + b"".join(struct.pack(">II", b, 1) for b in CATALOG_BLOCKS[8:]) + b"\0" * 48
    return node(-1, 1, [rec], 0, EXTENTS_NODE)


def put_extents_tree(img):
    """Header, leaf (node 1) and, with small nodes, a map node (node 2)."""
    at = EXTENTS_START * BLOCK
    size = EXTENTS_NODE
    if size == BLOCK:
        img[at:at + size] = header_node(1, 1, 1, 1, 1, 10, EXTENTS_NODES, [0, 1], 0, 2)
    else:
        used = [0, 1, 2, 3000, 4000]
        img[at:at + size] = header_node(1, 1, 1, 1, 1, 10, EXTENTS_NODES, used, 0, 2, size, 2)
        img[at + 2 * size:at + 3 * size] = map_node(size, (size - 256) * 8, used)
    img[at + size:at + 2 * size] = extents_leaf()


def block_list(entries, flags, count=None):
    """entries: (sector, data) pairs, sector None for a killed entry."""
    n = len(entries) + 1 if count is None else count
    used = BLHDR_SIZE + sum(len(d) for _, d in entries)
    h = bytearray(BLHDR_SIZE)
    struct.pack_into("<HHIII", h, 0, 255, n, used, 0, flags)
    for i, (sector, data) in enumerate(entries, 1):
        bnum = 0xFFFFFFFFFFFFFFFF if sector is None else sector
        struct.pack_into("<QII", h, 16 * i, bnum, len(data), checksum(data) if flags & 1 else 0)
    struct.pack_into("<I", h, 8, checksum(bytes(h[:32])))
    return bytes(h)


class Journal:
    """The ring of the journal: positions are bytes into the journal."""

    def __init__(self, image, start):
        self.image, self.pos, self.start = image, start, start

    def put(self, data):
        base = JOURNAL_BLOCK * BLOCK
        while data:
            n = min(len(data), JOURNAL_BYTES - self.pos)
            self.image[base + self.pos:base + self.pos + n] = data[:n]
            data, self.pos = data[n:], self.pos + n
            if self.pos == JOURNAL_BYTES:
                self.pos = JHDR_SIZE


def journal_header(start, end, size, big_endian=False):
    order = ">" if big_endian else "<"
    fmt = order + "IIQQQIII"
    h = bytearray(struct.pack(fmt, 0x4A4E4C78, 0x12345678, start, end, size, BLHDR_SIZE, 0,
                              JHDR_SIZE))
    struct.pack_into(order + "I", h, 36, checksum(bytes(h)))
    return bytes(h)


def build(args):
    global EXTENTS_START, EXTENTS_NODES, EXTENTS_NODE
    if args.variant == "map-nodes":
        EXTENTS_START, EXTENTS_NODES, EXTENTS_NODE = 3100, 4096, 512
    hfsx = args.hfsx
    names = ["README", "readme"] if hfsx else ["alpha", "beta"]
    img = bytearray(BLOCKS * BLOCK)
    used = used_blocks()
    if args.attributes != "none":
        used |= set(ATTR_BLOCKS) | attribute_value_blocks()
        used -= {"lost-fork": {3202}, "lost-extents": {3221}}.get(args.attributes, set())
        at = ATTR_BLOCKS[0] * BLOCK
        img[at:at + BLOCK] = header_node(1, 1, 3, 1, 1, 266, 2, [0, 1], 0, 6)
        img[at + BLOCK:at + 2 * BLOCK] = attributes_leaf()
        for b in attribute_value_blocks():  # the value: each block its own bytes
            img[b * BLOCK:(b + 1) * BLOCK] = bytes([b % 251]) * BLOCK
    free = BLOCKS - len(used)
    img[0:BLOCK] = header_block(hfsx, free, 2, args.attributes != "none")
    img[BLOCKS * BLOCK - 1024:BLOCKS * BLOCK - 512] = volume_header(hfsx, free, 2,
                                                                    args.attributes != "none")
    img[ALLOC_BLOCK * BLOCK:(ALLOC_BLOCK + 1) * BLOCK] = allocation_block(used)
    put_extents_tree(img)
    compare = 0xBC if hfsx else 0xCF
    cat = header_node(1, CATALOG_LEAF, 6, CATALOG_LEAF, CATALOG_LEAF, 516, 10, [0, CATALOG_LEAF],
                      compare, 6)
    leaf_at = CATALOG_BLOCKS[CATALOG_LEAF] * BLOCK
    img[CATALOG_BLOCKS[0] * BLOCK:CATALOG_BLOCKS[0] * BLOCK + BLOCK] = cat
    img[leaf_at:leaf_at + BLOCK] = catalog_leaf("Plain", names, args.attributes != "none")

    v = args.variant
    jib = bytearray(BLOCK)
    flags = 0x5 if v == "needs-init" else 0x1
    size = JOURNAL_BYTES - 1 if v == "bad-size" else JOURNAL_BYTES
    struct.pack_into(">I", jib, 0, flags)
    struct.pack_into(">QQ", jib, 36, JOURNAL_BLOCK * BLOCK, size)
    img[JIB_BLOCK * BLOCK:(JIB_BLOCK + 1) * BLOCK] = jib

    start = end = JOURNAL_BYTES - 10240
    if v not in ("clean", "needs-init", "map-nodes"):
        j = Journal(img, start)
        new_used = used | {EXTRA_USED}
        t1 = [(0, header_block(hfsx, free - 1, 2)), (ALLOC_BLOCK * 8, allocation_block(new_used))]
        if v == "bad-checksum":
            t1_hdr = bytearray(block_list(t1, 1))
            struct.pack_into("<I", t1_hdr, 16 * 2 + 12, 0xDEADBEEF)
            struct.pack_into("<I", t1_hdr, 8, 0)
            struct.pack_into("<I", t1_hdr, 8, checksum(bytes(t1_hdr[:32])))
            j.put(bytes(t1_hdr))
        else:
            j.put(block_list(t1, 1))
        for _, d in t1:
            j.put(d)
        t2 = [(None, b"\xEE" * BLOCK), (CATALOG_BLOCKS[CATALOG_LEAF] * 8,
                                        catalog_leaf("Journaled", names, args.attributes != "none", True))]
        j.put(block_list(t2, 0, 300 if v == "bad-count" else None))
        t2_data_start = j.pos
        for _, d in t2:
            j.put(d)
        end = j.pos
        if v == "overrun":
            end = t2_data_start + BLOCK
    img[JOURNAL_BLOCK * BLOCK:JOURNAL_BLOCK * BLOCK + 44] = journal_header(
        start, end, size, v == "big-endian")

    with open(args.out, "wb") as f:
        f.write(img)
    if args.fuzz_seed:
        write_seed(args.fuzz_seed, img)
    journaled = v in ("journal",)
    print("free_blocks=%d" % free)
    print("journaled_free_blocks=%d" % (free - 1 if journaled else free))
    print("files=2")
    print("journaled_files=2")
    print("label=Plain")
    print("journaled_label=%s" % ("Journaled" if journaled else "Plain"))
    print("names=%s,%s" % tuple(names))


def write_seed(path, img):
    base = JOURNAL_BLOCK * BLOCK
    regions = [(JIB_BLOCK * BLOCK, 512), (base, 512), (base + JHDR_SIZE, 20480 - JHDR_SIZE),
               (base + JOURNAL_BYTES - 10240, 10240)]
    with open(path, "wb") as f:
        for offset, length in regions:
            f.write(struct.pack("<IH", offset, length) + img[offset:offset + length])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--variant", default="journal",
                   choices=["clean", "journal", "needs-init", "bad-size", "big-endian", "overrun",
                            "bad-count", "bad-checksum", "map-nodes"])
    p.add_argument("--hfsx", action="store_true")
    p.add_argument("--attributes", default="none",
                   choices=["none", "held", "lost-fork", "lost-extents"])
    p.add_argument("--fuzz-seed")
    build(p.parse_args())
    return 0


if __name__ == "__main__":
    sys.exit(main())
