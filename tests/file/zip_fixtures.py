#!/usr/bin/env python3
"""Builds zip archives, sound and damaged, for the zip reader's tests.

Written from the record tables of the published ZIP format (end of central
directory, central directory file header, local file header), independently
of the C++ reader, so a mistake shared by both cannot pass unseen.

Usage: zip_fixtures.py OUTDIR   writes one NAME.zip per fixture below.
"""
import struct
import sys
import zlib
from pathlib import Path

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
END_SIG = 0x06054B50


class Member:
    def __init__(self, name, data, method=0, raw=None, crc=None, usize=None, csize=None):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        if raw is None:
            if method == 8:
                c = zlib.compressobj(9, zlib.DEFLATED, -15)
                raw = c.compress(data) + c.flush()
            else:
                raw = data
        self.raw = raw
        self.crc = zlib.crc32(data) & 0xFFFFFFFF if crc is None else crc
        self.usize = len(data) if usize is None else usize
        self.csize = len(raw) if csize is None else csize
        # Local header fields that differ from the central record.
        self.local_flags = 0
        self.local_crc = self.crc
        self.local_csize = self.csize
        self.local_usize = self.usize
        self.descriptor = b""


def local_header(m):
    return struct.pack("<IHHHHHIIIHH", LOCAL_SIG, 20, m.local_flags, m.method, 0, 0x21,
                       m.local_crc, m.local_csize, m.local_usize, len(m.name), 0) + m.name


def central_record(m, offset, signature=CENTRAL_SIG, name_length=None):
    n = len(m.name) if name_length is None else name_length
    return struct.pack("<IHHHHHHIIIHHHHHII", signature, 20, 20, m.local_flags, m.method, 0,
                       0x21, m.crc, m.csize, m.usize, n, 0, 0, 0, 0, 0o100644 << 16,
                       offset) + m.name


def end_record(entries_here, entries_total, cd_size, cd_offset, disk=0, cd_disk=0, comment=b""):
    return struct.pack("<IHHHHIIH", END_SIG, disk, cd_disk, entries_here, entries_total, cd_size,
                       cd_offset, len(comment)) + comment


def archive(members, *, end=None, central=None, trailer=b""):
    """The archive bytes; `end` and `central` may rewrite their records."""
    body = b""
    offsets = []
    for m in members:
        offsets.append(len(body))
        body += local_header(m) + m.raw + m.descriptor
    cd = b""
    for i, m in enumerate(members):
        cd += central(m, offsets[i], i) if central else central_record(m, offsets[i])
    fields = dict(entries_here=len(members), entries_total=len(members), cd_size=len(cd),
                  cd_offset=len(body))
    if end:
        fields.update(end)
    return body + cd + end_record(**fields) + trailer


TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 40


def fixtures():
    two = lambda: [Member("a.txt", TEXT), Member("b.bin", bytes(range(256)) * 8, method=8)]
    f = {}
    f["sound"] = archive(two())
    # Only an end record: no members.
    f["only_end"] = end_record(0, 0, 0, 0)
    # The end record lies further than 65,513 bytes from the end.
    f["end_too_far"] = archive(two(), trailer=b"\0" * 65514)
    # ... and exactly as far as the search reaches.
    f["end_at_limit"] = archive(two(), trailer=b"\0" * 65513)
    f["counts_differ"] = archive(two(), end=dict(entries_here=1))
    f["multi_disk"] = archive(two(), end=dict(disk=1))
    # More members counted than the directory holds, though its size would allow them.
    long_names = [Member("x" * 40 + ".txt", TEXT), Member("y" * 40 + ".txt", TEXT)]
    f["count_too_high"] = archive(long_names, end=dict(entries_here=3, entries_total=3))
    f["count_beyond_size"] = archive(two(), end=dict(entries_here=200, entries_total=200))
    f["directory_past_end"] = archive(two(), end=dict(cd_offset=100000))
    f["zip64_end"] = archive(two(), end=dict(cd_offset=0xFFFFFFFF))
    f["bad_central_signature"] = archive(
        two(), central=lambda m, off, i: central_record(m, off, signature=0x02014B51 if i else CENTRAL_SIG))
    f["name_past_directory"] = archive(
        two(), central=lambda m, off, i: central_record(m, off, name_length=0x7000 if i else None))
    # The directory is cut short: its size claims fewer bytes than its records take.
    sound_cd_size = len(central_record(two()[0], 0)) + len(central_record(two()[1], 0))
    f["directory_cut"] = archive(two(), end=dict(cd_size=sound_cd_size - 10))

    m = Member("crc.txt", TEXT)
    m.crc = m.local_crc = m.crc ^ 0x00010000
    f["crc_flipped"] = archive([m])
    m = Member("crc.bin", TEXT, method=8)
    m.crc = m.local_crc = m.crc ^ 1
    f["crc_flipped_deflated"] = archive([m])

    m = Member("local.txt", TEXT)
    m.local_crc ^= 1
    f["local_mismatch"] = archive([m])
    m = Member("local.txt", TEXT)
    m.local_usize = 0xFFFFFFFF
    m.local_csize = 0xFFFFFFFF
    f["zip64_local"] = archive([m])

    # Bit 3: CRC and sizes zero in the local header, a descriptor behind the data.
    m = Member("streamed.bin", TEXT, method=8)
    m.local_flags = 0x0008
    m.local_crc = m.local_csize = m.local_usize = 0
    m.descriptor = struct.pack("<IIII", 0x08074B50, m.crc, m.csize, m.usize)
    f["descriptor"] = archive([m])

    f["backslash"] = archive([Member(b"dir\\file.txt", b"back"), Member("dir/file.txt", b"fore")])
    f["method12"] = archive([Member("b.bz2", TEXT, method=12, raw=b"BZh9" + TEXT[:40])])
    f["deflate_garbage"] = archive([Member("g.bin", TEXT, method=8, raw=b"\xff" * 64)])
    # The deflate stream ends before the size the records claim.
    m = Member("short.bin", TEXT, method=8)
    m.usize = m.local_usize = len(TEXT) + 100
    f["deflate_short"] = archive([m])
    # A stored member whose data would run past the archive's end.
    m = Member("long.txt", TEXT)
    m.csize = m.local_csize = m.usize = m.local_usize = len(TEXT) + 5000
    f["stored_past_end"] = archive([m])
    # A local header offset far outside the file.
    f["local_offset_outside"] = archive(
        two(), central=lambda mm, off, i: central_record(mm, off + 50000 if i else off))
    # 100 bytes of other data in front; offsets stay relative to the archive.
    f["prefixed"] = b"P" * 100 + archive(two())
    return f


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in fixtures().items():
        (out / (name + ".zip")).write_bytes(data)


if __name__ == "__main__":
    main()
