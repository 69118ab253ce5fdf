#!/usr/bin/env python3
"""Adds committed but unflushed wandering-log transactions to a Reiser4
volume made by mkfs.reiser4, for the tests of journal accounting and replay.

Written independently of the C++ reader, from the published format40 layout:
4096-byte blocks, master superblock at block 16, format superblock at 17,
journal header at 19 (last committed transaction), journal footer at 20
(last flushed transaction). A transaction header block starts with
"TxMagic4" and holds the record count (u32 at 16), the previous
transaction's header (u64 at 24), the first log record (u64 at 32) and the
free-block count, file count and next object id after the transaction (u64
at 40, 48, 56). A log record starts with "LogMagc4", names the next record
(u64 at 24; the last points back at its transaction's header) and lists
(home, wandered) pairs of u64 from offset 32, ended by a wandered block 0.
All integers are little-endian.

The transactions rewrite the root leaf (block 24) with a marker in its free
space, and the format superblock unchanged, so that a replayed volume still
passes fsck.reiser4 and shows which copy of the leaf won.

The "large" scenario needs a volume of at least 130 bitmap regions (C =
8 * 4096 - 32 = 32736 blocks each; bitmap block i >= 1 lies at i * C): its
one transaction has two records, the first with 126 pairs (the most
ordinary size), the second with 3, and rewrites bitmap blocks 1 to 128 with
their own contents and the leaf with a marker: 129 home blocks, more than a
128-block cache holds. It prints the home blocks, one a line, and then
clears them, so that only a replay can bring them back.

usage: reiser4_journal_fixture.py IMAGE one|two|broken-newest|large
"""
import struct
import sys

BLOCK = 4096
FORMAT, HEADER, FOOTER, LEAF = 17, 19, 20, 24
MARK_OFFSET = 2048


def read_block(f, n):
    f.seek(n * BLOCK)
    return bytearray(f.read(BLOCK))


def write_block(f, n, data):
    assert len(data) == BLOCK
    f.seek(n * BLOCK)
    f.write(bytes(data))


def leaf_copy(f, marker):
    data = read_block(f, LEAF)
    data[MARK_OFFSET:MARK_OFFSET + len(marker)] = marker
    return data


def tx_header(f, records, previous, first_record):
    fmt = read_block(f, FORMAT)
    free, next_oid, files = struct.unpack_from("<QQQ", fmt, 8)[0], \
        struct.unpack_from("<Q", fmt, 24)[0], struct.unpack_from("<Q", fmt, 32)[0]
    data = bytearray(BLOCK)
    data[0:8] = b"TxMagic4"
    struct.pack_into("<I", data, 16, records)
    struct.pack_into("<QQ", data, 24, previous, first_record)
    struct.pack_into("<QQQ", data, 40, free, files, next_oid)
    return data


def log_record(next_block, pairs):
    data = bytearray(BLOCK)
    data[0:8] = b"LogMagc4"
    struct.pack_into("<Q", data, 24, next_block)
    for i, (home, wandered) in enumerate(pairs):
        struct.pack_into("<QQ", data, 32 + 16 * i, home, wandered)
    return data


def add_transaction(f, header, previous, records, record_count=None):
    """records: list of (record block, [(home, wandered, contents)])."""
    for i, (block, entries) in enumerate(records):
        following = records[i + 1][0] if i + 1 < len(records) else header
        write_block(f, block, log_record(following, [(h, w) for h, w, _ in entries]))
        for _, wandered, contents in entries:
            write_block(f, wandered, contents)
    count = len(records) if record_count is None else record_count
    write_block(f, header, tx_header(f, count, previous, records[0][0]))


def commit(f, newest):
    data = read_block(f, HEADER)
    struct.pack_into("<Q", data, 0, newest)
    write_block(f, HEADER, data)


def main():
    image, scenario = sys.argv[1], sys.argv[2]
    with open(image, "r+b") as f:
        flushed = struct.unpack_from("<Q", read_block(f, FOOTER), 0)[0]
        fmt = read_block(f, FORMAT)
        if scenario == "one":
            add_transaction(f, 1000, flushed,
                            [(1001, [(LEAF, 1002, leaf_copy(f, b"FIRST-COPY")),
                                     (FORMAT, 1003, fmt)])])
            commit(f, 1000)
        elif scenario == "two":
            add_transaction(f, 1000, flushed,
                            [(1001, [(LEAF, 1002, leaf_copy(f, b"OLDER-COPY"))])])
            add_transaction(f, 1100, 1000,
                            [(1101, [(LEAF, 1102, leaf_copy(f, b"NEWER-COPY"))]),
                             (1104, [(FORMAT, 1103, fmt)])])
            commit(f, 1100)
        elif scenario == "broken-newest":
            add_transaction(f, 1000, flushed,
                            [(1001, [(LEAF, 1002, leaf_copy(f, b"OLDER-COPY"))])])
            # Two records counted, but the chain's second block is no record.
            add_transaction(f, 1100, 1000,
                            [(1101, [(LEAF, 1102, leaf_copy(f, b"NEWER-COPY"))]),
                             (1104, [])], record_count=2)
            write_block(f, 1104, bytearray(BLOCK))
            commit(f, 1100)
        elif scenario == "large":
            bitmap_region = 8 * BLOCK - 32
            homes = [i * bitmap_region for i in range(1, 129)] + [LEAF]
            contents = [read_block(f, h) for h in homes[:-1]]
            contents.append(leaf_copy(f, b"LARGE-COPY"))
            pairs = [(h, 2000 + i, c) for i, (h, c) in enumerate(zip(homes, contents))]
            add_transaction(f, 1000, flushed, [(1001, pairs[:126]), (1002, pairs[126:])])
            commit(f, 1000)
            for h in homes:
                write_block(f, h, bytearray(BLOCK))
                print(h)
        else:
            sys.exit("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
