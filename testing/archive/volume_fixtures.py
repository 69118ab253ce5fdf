#!/usr/bin/env python3
"""Builds and checks multi-volume archive volume files for the archive tests.

Written from the byte tables of the volume format alone, independently of the
C++ reader and writer, so that a mistake shared by both cannot pass unseen.

Volume file: header, data, and in the last volume a trailer. All fields are
little-endian.
  Current header (32 bytes as written; 24 to 36 accepted):
    0 magic u32 0xA2B924CE | 4 headerLength u16 | 6 flags u16 | 8 setId u64
    16 volumeId u32 | 20 volumeNumber u32 | 24 checksum u32 | 28 dataOffset u32
    checksum = Adler-32 (start 1) of the first headerLength bytes with the
    checksum field zeroed; a dataOffset of 0 means headerLength.
  Current trailer: N entries (volumeId u32, dataLength u64; 12 bytes packed),
    then the last volume's header with its bytes reversed.
  Legacy header (12 bytes): magic u32 (0x44686EB4 or 0x8F5C36C6),
    archive id u32, volumeNumber u32.
  Legacy trailer: N dataLength u64 values, then the tag u32 0x179631B4.
Volume n of base name B is B with n inserted before the last '.' of the last
path component; a legacy 0x8F5C36C6 set's last volume is B itself.

Usage:
  volume_fixtures.py build OUTDIR        writes every fixture below
  volume_fixtures.py seeds OUTDIR        writes the seed inputs of the volume
      fuzz harness (fuzz/corpus/archive_volume)
  volume_fixtures.py check DIR BASE OUT  reads the current-format set BASE in
      DIR, checks every rule of the format, writes the joined data to OUT and
      prints "ok VOLUMES SIZE"; on a violation prints the reason, exits 1.
"""
import struct
import sys
import zlib
from pathlib import Path

MAGIC = 0xA2B924CE
LEGACY_NUMBERED = 0x44686EB4
LEGACY_LAST_BASE = 0x8F5C36C6
LEGACY_TAG = 0x179631B4


def adler32(data):
    return zlib.adler32(data, 1) & 0xFFFFFFFF


def pattern(seed, n):
    """Deterministic, position-dependent bytes."""
    return bytes(((i * 7 + (i >> 8) * 13 + seed * 31) & 0xFF) for i in range(n))


def header(set_id, volume_id, number, length=32, flags=0, data_offset=None, extra=b"",
           checksum=None, magic=MAGIC):
    if data_offset is None:
        data_offset = length if length >= 32 else 0
    body = struct.pack("<IHHQII", magic, length, flags, set_id, volume_id, number)
    if length > 24:
        body += struct.pack("<II", 0, data_offset) + extra
    body = body[:length]
    if length > 24 and len(body) >= 28:
        value = adler32(body) if checksum is None else checksum
        body = body[:24] + struct.pack("<I", value) + body[28:]
    return body


def legacy_header(magic, archive_id, number):
    return struct.pack("<III", magic, archive_id, number)


def trailer(entries, last_header):
    return b"".join(struct.pack("<IQ", vid, n) for vid, n in entries) + last_header[::-1]


def legacy_trailer(lengths):
    return struct.pack(f"<{len(lengths)}Q", *lengths) + struct.pack("<I", LEGACY_TAG)


def volume_name(base, n):
    if n == 0:
        return base
    slash = max(base.rfind("/"), base.rfind("\\"))
    dot = base.rfind(".")
    at = dot if dot > slash else len(base)
    return base[:at] + str(n) + base[at:]


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def current_set(directory, base, sizes, set_id=0x1122334455667788, seed=1, names=None,
                header_length=32, data_offset=None, extra=b"", with_trailer=True,
                volume_ids=None, trailer_ids=None):
    """Writes a current-format set; returns the joined data."""
    pieces = [pattern(seed + k, n) for k, n in enumerate(sizes)]
    ids = volume_ids or [0x1000 + k for k in range(len(sizes))]
    listed = trailer_ids or ids
    for k, data in enumerate(pieces):
        number = k + 1
        h = header(set_id, ids[k], number, header_length, data_offset=data_offset, extra=extra)
        offset = data_offset if data_offset else len(h)
        content = h + b"\0" * (offset - len(h)) + data
        if number == len(sizes) and with_trailer:
            content += trailer([(listed[j], len(pieces[j])) for j in range(len(sizes))], h)
        name = names[k] if names else volume_name(base, number)
        write(directory / name, content)
    return b"".join(pieces)


def build(out):
    out = Path(out)
    sets = out / "sets"

    def save(name, data):
        write(sets / (name + ".data"), data)

    # Sound sets: (fixture directory, base name) -> expected joined stream.
    save("single", current_set(sets / "single", "backup.ybk", [100], names=["backup.ybk"]))
    save("three", current_set(sets / "three", "backup.ybk", [1000, 2000, 500]))
    save("many", current_set(sets / "many", "backup.ybk", [7] * 40))
    save("len24", current_set(sets / "len24", "backup.ybk", [300, 200], header_length=24))
    save("len36", current_set(sets / "len36", "backup.ybk", [300, 200], header_length=36,
                              extra=b"\xAA\xBB\xCC\xDD"))
    save("offset0", current_set(sets / "offset0", "backup.ybk", [300, 200], data_offset=0))
    save("offset48", current_set(sets / "offset48", "backup.ybk", [300, 200], data_offset=48))
    save("noext", current_set(sets / "noext", "backup", [50, 60]))
    save("empty_middle", current_set(sets / "empty_middle", "backup.ybk", [100, 0, 100]))

    # Volume 2 under the bare base name (any volume may lie there).
    save("base_holds_2", current_set(sets / "base_holds_2", "backup.ybk", [100, 200, 300],
                                     names=["backup1.ybk", "backup.ybk", "backup3.ybk"]))

    # A stray volume 3 of the same set beyond the trailer's count.
    data = current_set(sets / "stray", "backup.ybk", [100, 200])
    write(sets / "stray" / "backup3.ybk", header(0x1122334455667788, 0x7777, 3) + pattern(9, 50))
    save("stray", data)

    # Volume 2 belongs to another set: treated as missing.
    data = current_set(sets / "foreign", "backup.ybk", [100, 200, 300])
    write(sets / "foreign" / "backup2.ybk", header(0x99, 0x1001, 2) + pattern(2, 200))
    save("foreign", data)

    # Volume 1's id differs from its trailer entry.
    current_set(sets / "id_mismatch", "backup.ybk", [100, 200],
                trailer_ids=[0x5555, 0x1001])
    # No volume carries a trailer.
    current_set(sets / "no_trailer", "backup.ybk", [100, 200], with_trailer=False)
    # backup1.ybk holds volume 2 and the base name is missing.
    current_set(sets / "misnamed", "backup.ybk", [100, 200],
                names=["elsewhere.ybk", "backup1.ybk"])
    # Volume 2 is shorter than its data length.
    data = current_set(sets / "short", "backup.ybk", [100, 200, 300])
    p = sets / "short" / "backup2.ybk"
    p.write_bytes(p.read_bytes()[:32 + 150])
    save("short", data)
    # Volume 3 is missing (no trailer anywhere reachable), and its twin where
    # only volume 2 is missing: volume 3 carries the trailer.
    data = current_set(sets / "missing2", "backup.ybk", [100, 200, 300])
    (sets / "missing2" / "backup2.ybk").unlink()
    save("missing2", data)
    # The callback gives a new path: volume 3 of four lies in a
    # subdirectory under another base name.
    data = current_set(sets / "moved", "backup.ybk", [100, 200, 300, 150])
    src = sets / "moved" / "backup3.ybk"
    write(sets / "moved" / "sub" / "other3.ybk", src.read_bytes())
    src.unlink()
    save("moved", data)

    # Legacy sets.
    lengths = [400, 300]
    pieces = [pattern(20 + k, n) for k, n in enumerate(lengths)]
    write(sets / "legacy_numbered" / "backup1.ybk",
          legacy_header(LEGACY_NUMBERED, 0xABCD, 1) + pieces[0])
    write(sets / "legacy_numbered" / "backup2.ybk",
          legacy_header(LEGACY_NUMBERED, 0xABCD, 2) + pieces[1] + legacy_trailer(lengths))
    save("legacy_numbered", b"".join(pieces))
    lengths = [400, 300, 200]
    pieces = [pattern(30 + k, n) for k, n in enumerate(lengths)]
    for k in range(2):
        write(sets / "legacy_last" / volume_name("backup.ybk", k + 1),
              legacy_header(LEGACY_LAST_BASE, 0xBEEF, k + 1) + pieces[k])
    write(sets / "legacy_last" / "backup.ybk",
          legacy_header(LEGACY_LAST_BASE, 0xBEEF, 3) + pieces[2] + legacy_trailer(lengths))
    save("legacy_last", b"".join(pieces))

    # Name probe: backup1.ybk is volume 1 of the set whose base name is
    # backup1.ybk itself, its volume 2 being backup12.ybk.
    current_set(sets / "probe12", "backup1.ybk", [10, 20], names=["backup1.ybk", "backup12.ybk"])
    # A legacy set whose base name ends with a digit: its last volume,
    # arch3.ybk, is volume 3 and keeps that name.
    for k, name in enumerate(["arch31.ybk", "arch32.ybk"]):
        write(sets / "legacy_probe" / name, legacy_header(LEGACY_LAST_BASE, 0x77, k + 1) + b"x")
    write(sets / "legacy_probe" / "arch3.ybk",
          legacy_header(LEGACY_LAST_BASE, 0x77, 3) + b"x" + legacy_trailer([1, 1, 1]))

    # Single headers for the header reader: name -> bytes.
    hdr = out / "headers"
    S, V = 0x0102030405060708, 0x0A0B0C0D
    cases = {
        "good32": header(S, V, 1),
        "good24": header(S, V, 1, length=24),
        "good36": header(S, V, 1, length=36, extra=b"\x01\x02\x03\x04"),
        "offset0": header(S, V, 1, data_offset=0),
        "flag0": header(S, V, 1, flags=1),
        "legacy_numbered": legacy_header(LEGACY_NUMBERED, 0xDEADBEEF, 5),
        "legacy_last": legacy_header(LEGACY_LAST_BASE, 0x1234, 2),
        "bad_magic": b"\x01\x02\x03\x04" + header(S, V, 1)[4:],
        "length23": header(S, V, 1)[:4] + struct.pack("<H", 23) + header(S, V, 1)[6:],
        "length37": header(S, V, 1)[:4] + struct.pack("<H", 37) + header(S, V, 1)[6:] + b"\0" * 5,
        "number0": header(S, V, 0),
        "set0": header(0, V, 1),
        "legacy_number0": legacy_header(LEGACY_NUMBERED, 7, 0),
        "legacy_set0": legacy_header(LEGACY_LAST_BASE, 0, 3),
        "checksum": header(S, V, 1, checksum=0x12345678),
        "checksum36": header(S, V, 1, length=36, extra=b"\x01\x02\x03\x04")[:35] + b"\x05",
        "truncated": header(S, V, 1)[:20],
        "magic_only": header(S, V, 1)[:4],
        "empty": b"",
        "legacy_truncated": legacy_header(LEGACY_NUMBERED, 7, 1)[:9],
    }
    for name, data in cases.items():
        write(hdr / (name + ".vol"), data)

    # Last volumes for the trailer reader, all for header (S, V, N=2):
    # name -> bytes.
    trl = out / "trailers"
    h2 = header(S, V, 2)
    good = h2 + pattern(5, 64) + trailer([(0x111, 1000), (V, 64)], h2)
    tcases = {
        "good": good,
        "no_trailer": h2 + pattern(5, 64),
        "bad_checksum": good[:-13] + bytes([good[-13] ^ 0xFF]) + good[-12:],
        "other_set": h2 + pattern(5, 64) + trailer([(0x111, 1000), (V, 64)], header(S + 1, V, 2)),
        "other_volume": h2 + pattern(5, 64) + trailer([(0x111, 1000), (V, 64)], header(S, V + 1, 2)),
        "other_number": h2 + pattern(5, 64) + trailer([(0x111, 1000), (V, 64)], header(S, V, 3)),
        "length40": h2 + pattern(5, 64) + struct.pack("<IQ", 0x111, 1000) + struct.pack("<IQ", V, 64)
        + (header(S, V, 2)[:4] + struct.pack("<H", 40) + header(S, V, 2)[6:] + b"\0" * 8)[::-1],
        "length20": h2 + pattern(5, 64) + (h2[:4] + struct.pack("<H", 20) + h2[6:20])[::-1],
        "list_too_long": h2 + trailer([(0x111, 1)], h2)[-40:],
        "tiny": b"\x01\x02",
        "legacy": h2 + pattern(5, 64) + legacy_trailer([1000, 64]),
        "legacy_too_long": h2[:8] + legacy_trailer([1000, 64]),
    }
    for name, data in tcases.items():
        write(trl / (name + ".vol"), data)
    # Legacy trailers of a volume numbered 1,000,000 and 1,000,001: checked
    # against the limit before the list is read.
    big = legacy_header(LEGACY_NUMBERED, 9, 1000000)
    write(trl / "legacy_million.vol", big + legacy_trailer([1] * 1000000))
    write(trl / "legacy_million_one.vol", big + struct.pack("<I", LEGACY_TAG))


def seeds(out):
    """Seed inputs of the volume fuzz harness: sets framed as one byte naming
    each file (0 the base name, n volume n) and a 32-bit length."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)

    def frame(files, search_last=1):
        blob = bytes([search_last])
        for index, data in files:
            blob += bytes([index]) + struct.pack("<I", len(data)) + data
        return blob

    def volumes(sizes, header_length=32, set_id=0x55, legacy=None):
        files = []
        pieces = [pattern(k, n) for k, n in enumerate(sizes)]
        for k, data in enumerate(pieces):
            if legacy:
                h = legacy_header(legacy, set_id, k + 1)
                content = h + data
                if k == len(sizes) - 1:
                    content += legacy_trailer(sizes)
            else:
                h = header(set_id, 0x100 + k, k + 1, header_length)
                content = h + data
                if k == len(sizes) - 1:
                    content += trailer([(0x100 + j, len(pieces[j])) for j in range(len(sizes))], h)
            files.append((k + 1, content))
        return files

    single = volumes([40])
    write(out / "single", frame([(0, single[0][1])]))
    write(out / "three", frame(volumes([30, 20, 10])))
    write(out / "three_first_only", frame(volumes([30, 20, 10]), 0))
    write(out / "len24", frame(volumes([10, 10], header_length=24)))
    write(out / "legacy", frame(volumes([8, 9], legacy=LEGACY_NUMBERED)))
    last_base = volumes([8, 9, 10], legacy=LEGACY_LAST_BASE)
    write(out / "legacy_last", frame([last_base[0], last_base[1], (0, last_base[2][1])]))
    write(out / "no_trailer", frame([(1, header(7, 8, 1) + b"data")]))


def fail(reason):
    print(reason)
    sys.exit(1)


def parse_header(data, name):
    if len(data) < 24:
        fail(f"{name}: short header")
    magic, length, flags, set_id, vid, number = struct.unpack_from("<IHHQII", data, 0)
    if magic != MAGIC:
        fail(f"{name}: magic {magic:#x}")
    if length != 32 or flags != 0:
        fail(f"{name}: header length {length} flags {flags}")
    checksum, offset = struct.unpack_from("<II", data, 24)
    zeroed = data[:24] + b"\0\0\0\0" + data[28:32]
    if adler32(zeroed) != checksum:
        fail(f"{name}: checksum {checksum:#x} != {adler32(zeroed):#x}")
    if offset != 32 or set_id == 0 or vid == 0 or number == 0:
        fail(f"{name}: offset {offset} set {set_id:#x} id {vid:#x} number {number}")
    return set_id, vid, number, data[:32]


def check(directory, base, out):
    directory = Path(directory)
    volumes = []
    n = 1
    bare_used = False
    while True:
        # Volume n is the base name with n, or the bare base name itself
        # (one volume of the set may carry it).
        numbered = directory / volume_name(base, n)
        bare = directory / base
        if numbered.exists():
            path = numbered
        elif not bare_used and bare.exists() and \
                struct.unpack_from("<I", bare.read_bytes(), 20)[0] == n:
            path = bare
            bare_used = True
        else:
            break
        data = path.read_bytes()
        set_id, vid, number, raw = parse_header(data, path.name)
        if number != n:
            fail(f"{path.name}: volume number {number}, expected {n}")
        volumes.append((path.name, data, set_id, vid, raw))
        ends = len(data) >= 36 and struct.unpack(">I", data[-4:])[0] == MAGIC
        if ends:
            break
        n += 1
    if not volumes:
        fail("no volume found")
    if volumes[0][0] != base and len(volumes) == 1:
        fail(f"a single volume is named {volumes[0][0]}, not {base}")
    last_name, last, set_id, last_id, raw = volumes[-1]
    count = len(volumes)
    if last[-32:] != raw[::-1]:
        fail("the trailer does not end with the reversed header")
    listed = last[-32 - 12 * count:-32]
    if len(last) < 64 + 12 * count:
        fail("the last volume is too short for its trailer")
    joined = b""
    for k, (name, data, sid, vid, _) in enumerate(volumes):
        if sid != set_id:
            fail(f"{name}: set id {sid:#x} != {set_id:#x}")
        eid, length = struct.unpack_from("<IQ", listed, 12 * k)
        if eid != vid:
            fail(f"entry {k + 1}: volume id {eid:#x} != {vid:#x}")
        end = len(data) - (32 + 12 * count if k == count - 1 else 0)
        payload = data[32:end]
        if k == count - 1:
            # The last volume may end with zero padding before its trailer.
            if length > len(payload) or any(payload[length:]):
                fail(f"entry {k + 1}: length {length}, {len(payload)} bytes before the trailer")
            payload = payload[:length]
        elif length > len(payload):
            fail(f"entry {k + 1}: length {length}, only {len(payload)} bytes")
        else:
            # A volume that filled up inside a trailer keeps those bytes
            # after its data; readers never look at them.
            payload = payload[:length]
        joined += payload
    Path(out).write_bytes(joined)
    print(f"ok {count} {len(joined)}")


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        build(argv[2])
    elif len(argv) == 3 and argv[1] == "seeds":
        seeds(argv[2])
    elif len(argv) == 5 and argv[1] == "check":
        check(argv[2], argv[3], argv[4])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
