#!/usr/bin/env python3
"""Reads the tapes of one archive, written by the tape archive writer and
dumped by the in-memory tape drive, and checks their layout from the format
alone (it shares no code with the writer).

Dump: per record 'F' (a file mark) or 'D', a 32-bit little-endian length and
the block's bytes.

A tape holds, in blocks of one size B from the first record: the 32-byte
volume header (magic 0xA2B924CE, length 32, flags, set id, volume id,
volume number, Adler-32 over the header with its checksum field zero, data
offset), the data, and on the tape where the archive ends zero padding, one
12-byte entry (volume id, data bytes) per volume, the header reversed, and a
file mark. 64 + D + P + 12 N is a multiple of B and P < B.

Usage: tape_image.py DUMP... ; prints key=value lines, exit 1 on a fault.
"""
import hashlib
import struct
import sys
import zlib

MAGIC = 0xA2B924CE


def fail(message):
    print("error=" + message)
    sys.exit(1)


def records(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        kind = data[i:i + 1]
        if kind == b"F":
            out.append(None)
            i += 1
        elif kind == b"D":
            (n,) = struct.unpack_from("<I", data, i + 1)
            out.append(data[i + 5:i + 5 + n])
            i += 5 + n
        else:
            fail("bad dump record at %d" % i)
    return out


def header(raw):
    magic, length, flags, set_id, vol_id, number, checksum, offset = struct.unpack("<IHHQIIII", raw)
    if magic != MAGIC or length != 32 or offset != 32:
        fail("bad header fields")
    zeroed = raw[:24] + b"\0\0\0\0" + raw[28:]
    if zlib.adler32(zeroed, 1) != checksum:
        fail("bad header checksum")
    if set_id == 0 or vol_id == 0 or number == 0:
        fail("zero identity")
    return {"set": set_id, "id": vol_id, "number": number, "raw": raw}


def volume(path):
    recs = records(path)
    marks = [i for i, r in enumerate(recs) if r is None]
    blocks = recs[:marks[0]] if marks else recs
    if not blocks:
        fail("no blocks")
    size = len(blocks[0])
    if any(len(b) != size for b in blocks):
        fail("blocks of different sizes")
    if marks and marks[0] != len(recs) - 1:
        fail("records after the file mark")
    body = b"".join(blocks)
    head = header(body[:32])
    vol = {"block": size, "blocks": len(blocks), "mark": bool(marks), "head": head}
    if not marks:
        vol["data"] = body[32:]
        return vol
    if body[-32:] != head["raw"][::-1]:
        fail("trailer does not end with the reversed header")
    n = head["number"]
    entries_at = len(body) - 32 - 12 * n
    entries = [struct.unpack_from("<IQ", body, entries_at + 12 * k) for k in range(n)]
    if entries[-1][0] != head["id"]:
        fail("last entry is not this volume's")
    d = entries[-1][1]
    padding = body[32 + d:entries_at]
    if 32 + d > entries_at or any(padding):
        fail("padding not zero or data overlaps the trailer")
    if (64 + d + len(padding) + 12 * n) % size != 0 or len(padding) >= size:
        fail("padding does not end the trailer on a block")
    vol.update(data=body[32:32 + d], padding=len(padding), entries=entries)
    return vol


def main(paths):
    vols = [volume(p) for p in paths]
    last = vols[-1]
    if not last["mark"]:
        fail("the last tape holds no trailer")
    if len(last["entries"]) != len(vols):
        fail("trailer lists %d volumes, %d tapes given" % (len(last["entries"]), len(vols)))
    whole = b""
    for k, vol in enumerate(vols):
        head = vol["head"]
        if head["number"] != k + 1 or head["set"] != last["head"]["set"]:
            fail("volume %d out of order or of another set" % (k + 1))
        vol_id, count = last["entries"][k]
        # A tape that ended inside the trailer holds bytes behind its data
        # that its entry does not count.
        if vol_id != head["id"] or count > len(vol["data"]) or (vol["mark"] and count != len(vol["data"])):
            fail("entry %d does not match its tape" % (k + 1))
        print("volume%d=block:%d blocks:%d data:%d tail:%d padding:%s mark:%d" % (
            k + 1, vol["block"], vol["blocks"], count, len(vol["data"]) - count,
            vol.get("padding", "-"), vol["mark"]))
        whole += vol["data"][:count]
    print("volumes=%d" % len(vols))
    print("data_bytes=%d" % len(whole))
    print("data_md5=%s" % hashlib.md5(whole).hexdigest())


if __name__ == "__main__":
    main(sys.argv[1:])
