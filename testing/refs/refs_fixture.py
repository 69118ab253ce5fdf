#!/usr/bin/env python3
"""Builds a small ReFS (major version 1) volume for the tests of the ReFS
processor: boot sector, two superblock copies, two checkpoints, and the
object, volume-information and cluster-allocator tables.

Written independently of the C++ reader, from the published ReFS version 1
layout: 64 KiB clusters, 16 KiB metadata pages numbered from the volume's
start, page references of 24 bytes (page number, the words 0x08020000 and
8, a CRC-64/NVME of the page), superblocks in pages P-3 and P-2, B+-tree
nodes at offset 48 of a table page with an index header, an entry-offset
array and entries of (length, key offset/length, flags, value
offset/length). The cluster allocator's rows describe page ranges with one
bit per cluster. Every integer is little-endian.

usage: refs_fixture.py IMAGE [good|overlap|bad-first-superblock|sector4096]
The image is 512 MiB, sparse; the used clusters are printed one per line
after "used:" on standard output, the free count after "free:".
"""
import struct
import sys

MIB = 1 << 20
VOLUME = 512 * MIB
CLUSTER = 64 * 1024
PAGE = 16 * 1024
CLUSTERS = VOLUME // CLUSTER
PAGES = 4 * CLUSTERS
NODE_OFFSET, NODE_LENGTH = 48, PAGE - 48
LABEL = "Fixture ReFS volume"

# Pages of the metadata (all below the first data clusters).
OBJECT_TABLE, VOLUME_INFO, ALLOC_ROOT, ALLOC_LEAF1, ALLOC_LEAF2 = 40, 44, 48, 52, 56
CHECKPOINTS = (64, 68)
SPARE_TABLES = (72, 76, 80)
DATA_CLUSTERS = list(range(100, 150)) + [4096, 4097, 8000]


def _crc64_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ (0x9A6C9329AC4BC9B5 if crc & 1 else 0)
        table.append(crc)
    return table


CRC64_TABLE = _crc64_table()


def crc64_nvme(data):
    """CRC-64/NVME: reflected polynomial 0x9A6C9329AC4BC9B5, all-ones start
    and final XOR."""
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc = CRC64_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def reference(page_number, page_bytes):
    return struct.pack("<QIIQ", page_number, 0x08020000, 8, crc64_nvme(page_bytes))


def boot_sector(sector_bytes):
    s = bytearray(sector_bytes)
    s[0:3] = b"\xEB\x52\x90"
    s[3:11] = b"ReFS\0\0\0\0"
    s[16:20] = b"FSRS"
    checked = 96
    struct.pack_into("<H", s, 20, checked)
    struct.pack_into("<Q", s, 24, VOLUME // sector_bytes)
    struct.pack_into("<II", s, 32, sector_bytes, CLUSTER // sector_bytes)
    s[40], s[41] = 1, 2
    struct.pack_into("<Q", s, 56, 0x1122334455667788)
    total = 0
    for i in list(range(3, 22)) + list(range(24, checked)):
        total = (((total >> 1) | (total << 15)) & 0xFFFF) + s[i]
        total &= 0xFFFF
    struct.pack_into("<H", s, 22, total)
    return s


def node(entries, inner=False):
    """entries: list of (key bytes, value bytes, key_at_value)."""
    n = bytearray(NODE_LENGTH)
    header = 8
    struct.pack_into("<I", n, 0, header)
    area_start = 40
    pos = area_start
    offsets = []
    for i, (key, value, key_at_value) in enumerate(entries):
        flags = 2 if inner and i == len(entries) - 1 else 0
        if key_at_value:  # the key is the value's first bytes
            body = value
            key_offset = value_offset = 16
        else:
            body = key + value
            key_offset, value_offset = 16, 16 + len(key)
        length = 16 + len(body)
        e = struct.pack("<IHHHHI", length, key_offset, len(key), flags, value_offset, len(value))
        n[header + pos:header + pos + length] = e + body
        offsets.append(pos)
        pos += (length + 7) & ~7
    area_end = pos
    array = area_end
    for i, off in enumerate(offsets):
        struct.pack_into("<I", n, header + array + 4 * i, off)
    struct.pack_into("<II", n, header, area_start, area_end)
    struct.pack_into("<III", n, header + 16, array, len(offsets), array + 4 * len(offsets))
    return n


def table_page(page_number, table, node_bytes):
    p = bytearray(PAGE)
    struct.pack_into("<Q", p, 0, page_number)
    struct.pack_into("<QQ", p, 16, 0, table)
    p[NODE_OFFSET:] = node_bytes
    return p


def allocator_row(first_page, page_count, used):
    clusters = page_count // 4
    bitmap = bytearray((clusters + 7) // 8)
    for c in used:
        i = c - first_page // 4
        if 0 <= i < clusters:
            bitmap[i // 8] |= 1 << (i % 8)
    value = bytearray(56)
    struct.pack_into("<QQ", value, 0, first_page, page_count)
    struct.pack_into("<I", value, 24, 2)
    struct.pack_into("<II", value, 48, 56, len(bitmap))
    value += bitmap
    return (bytes(value[:16]), bytes(value), True)


def self_referenced(page, page_number, offset):
    """Stores the page's self-reference, checksummed with itself zeroed."""
    page[offset:offset + 24] = bytes(24)
    page[offset:offset + 24] = reference(page_number, page)
    return page


def build(path, variant):
    sector = 4096 if variant == "sector4096" else 512
    pages = {}
    used = {0, PAGES // 4 - 1}  # boot cluster, superblock cluster
    label = LABEL.encode("utf-16-le")
    pages[VOLUME_INFO] = table_page(VOLUME_INFO, 0x500, node([
        (struct.pack("<Q", 0x501), b"\1\0\0\0", False),
        (struct.pack("<Q", 0x510), label, False),
        (struct.pack("<Q", 0x520), b"\0" * 8, False)]))
    pages[OBJECT_TABLE] = table_page(OBJECT_TABLE, 2, node([
        (struct.pack("<QQ", 0, 0x400), reference(SPARE_TABLES[0], bytes(PAGE)) + b"\0" * 8, False),
        (struct.pack("<QQ", 0, 0x500), reference(VOLUME_INFO, pages[VOLUME_INFO]) + b"\0" * 8,
         False)]))
    for p in [OBJECT_TABLE, VOLUME_INFO, ALLOC_ROOT, ALLOC_LEAF1, ALLOC_LEAF2, *CHECKPOINTS,
              *SPARE_TABLES]:
        used.add(p // 4)
    used.update(DATA_CLUSTERS)
    half = PAGES // 2
    second_first = half - 4 if variant == "overlap" else half
    pages[ALLOC_LEAF1] = table_page(ALLOC_LEAF1, 13, node([allocator_row(0, half, used)]))
    pages[ALLOC_LEAF2] = table_page(ALLOC_LEAF2, 13, node(
        [allocator_row(second_first, PAGES - second_first, used)]))
    pages[ALLOC_ROOT] = table_page(ALLOC_ROOT, 13, node([
        (struct.pack("<Q", 0), reference(ALLOC_LEAF1, pages[ALLOC_LEAF1]), False),
        (struct.pack("<Q", half), reference(ALLOC_LEAF2, pages[ALLOC_LEAF2]), False)], inner=True))
    for p in SPARE_TABLES:
        pages[p] = bytearray(PAGE)
        struct.pack_into("<Q", pages[p], 0, p)
    table_refs = [(OBJECT_TABLE, pages[OBJECT_TABLE]), (SPARE_TABLES[0], pages[SPARE_TABLES[0]]),
                  (ALLOC_ROOT, pages[ALLOC_ROOT]), (SPARE_TABLES[1], pages[SPARE_TABLES[1]]),
                  (SPARE_TABLES[2], pages[SPARE_TABLES[2]]), (VOLUME_INFO, pages[VOLUME_INFO])]
    for sequence, cp in enumerate(CHECKPOINTS, start=5):
        page = bytearray(PAGE)
        struct.pack_into("<Q", page, 0, cp)
        struct.pack_into("<IIQ", page, 56, 200, 24, sequence)
        struct.pack_into("<I", page, 88, 6)
        for i, (number, contents) in enumerate(table_refs):
            struct.pack_into("<I", page, 92 + 4 * i, 256 + 24 * i)
            page[256 + 24 * i:280 + 24 * i] = reference(number, contents)
        pages[cp] = self_referenced(page, cp, 200)
    for copy in (PAGES - 3, PAGES - 2):
        page = bytearray(PAGE)
        struct.pack_into("<Q", page, 0, copy)
        struct.pack_into("<IIII", page, 80, 256, 2, 200, 24)
        struct.pack_into("<QQ", page, 256, *CHECKPOINTS)
        pages[copy] = self_referenced(page, copy, 200)
    if variant == "bad-first-superblock":
        pages[PAGES - 3][300] ^= 0xFF
    with open(path, "wb") as f:
        f.truncate(VOLUME)
        f.write(boot_sector(sector))
        for number, contents in pages.items():
            f.seek(number * PAGE)
            f.write(bytes(contents))
    print("used:")
    for c in sorted(used):
        print(c)
    print("free:", CLUSTERS - len(used))


if __name__ == "__main__":
    build(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "good")
