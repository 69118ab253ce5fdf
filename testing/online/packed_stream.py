#!/usr/bin/env python3
"""Builds and checks packed online streams, the content of the tool's local
backup archives, for the tests of the framed reader and the journal stream.

Written from the byte tables of the format (parts, the 84-byte tail, the
binary GUID form of the marks, the binary XML trailer of one element with
two decimal attributes), independently of the C++ reader and writer, so a
mistake shared by both cannot pass unseen.

  packed_stream.py build OUTDIR
      writes NAME.bin for every case below and OUTDIR/manifest.txt with one
      line per case: NAME EXPECT, EXPECT being "ok" or the hexadecimal error
      code opening any frame must give. For "ok" cases NAME.image,
      NAME.journal and NAME.meta hold the bytes the three frames must show.
  packed_stream.py parse STREAM OUTDIR
      checks a written stream in full (tail, mark, digest, trailer bytes and
      the writer's rules for them) and writes its parts to OUTDIR/image,
      OUTDIR/journal, OUTDIR/meta and OUTDIR/trailer; prints one line
      "ok T J M MARK" or "bad REASON" (and exits 1).
  packed_stream.py trailer OUTFILE NAME=VALUE...
      writes the trailer with these attributes, in the order given.
  packed_stream.py volumes STREAM OUTDIR BASE [SIZE...]
      stores the stream as a multi-volume archive named BASE in OUTDIR:
      volumes of these sizes, then one with the rest, made with the volume builder of
      the archive tests (testing/archive/volume_fixtures.py).
"""
import hashlib
import random
import struct
import sys
import uuid
from pathlib import Path

TAIL = 84
TRAILER_NAME = b"927C1CC5-C40D-4EB8-9DA1-00763E629CD2"
VSD_MARK = "A82F1EED-F7E9-49E2-AE1E-D7C1C8D79E7E"
GENERAL_MARK = "525E2354-3A45-4E0A-B4EE-517B803B25BD"


def guid_bytes(text):
    # First group 32-bit, second and third 16-bit, little-endian; the last
    # eight bytes as written. Python's bytes_le is exactly that form.
    return uuid.UUID(text).bytes_le


# --- binary XML, version 1 ---

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class Names:
    def __init__(self):
        self.ids = {}

    def ref(self, name):
        if name in self.ids:
            return varint(self.ids[name])
        self.ids[name] = len(self.ids)
        return varint(self.ids[name]) + varint(len(name)) + name


def bxml_element(name, attributes, names=None):
    """attributes: list of (bytes name, bytes value) in the order to write."""
    names = names or Names()
    out = names.ref(name) + bytes([len(attributes)])
    for key, value in attributes:
        out += names.ref(key) + varint(len(value)) + value
    return out + varint(1) + varint(0)  # one text slot, empty


def trailer(attributes, name=TRAILER_NAME):
    return b"BXML\x01\x01" + bxml_element(name, attributes)


def standard_trailer(journal, meta):
    return trailer([(b"JournalSize", str(journal).encode()),
                    (b"OnlineMetaSize", str(meta).encode())])


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            raise ValueError("trailer cut short")
        self.at += 1
        return self.data[self.at - 1]

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("trailer cut short")
        self.at += n
        return self.data[self.at - n:self.at]

    def varint(self):
        value = 0
        for i in range(5):
            b = self.byte()
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise ValueError("varint too long")


def parse_trailer(data):
    """The element name and the attributes, in stored order, of a version 1
    trailer that must use all of `data`."""
    r = Reader(data)
    if r.take(4) != b"BXML" or r.byte() != 1:
        raise ValueError("not binary XML version 1")
    r.byte()
    ids = {}

    def name():
        i = r.varint()
        if i not in ids:
            if i != len(ids):
                raise ValueError("name id out of order")
            ids[i] = r.take(r.varint())
        return ids[i]

    element = name()
    attributes = []
    for _ in range(r.byte()):
        key = name()
        attributes.append((key, r.take(r.varint())))
    if r.varint() != 1 or r.varint() != 0:
        raise ValueError("the element must have one empty text and no child")
    if r.at != len(data):
        raise ValueError("bytes after the element")
    return element, attributes


# --- streams ---

def stream(image, journal, meta, trailer_bytes, *, mark=VSD_MARK, t=None, digest=None):
    body = image + journal + meta + trailer_bytes
    body += struct.pack("<I", len(trailer_bytes) if t is None else t)
    body += guid_bytes(mark) if isinstance(mark, str) else mark
    return body + (hashlib.sha512(body).digest() if digest is None else digest)


def blob(seed, n):
    return b"".join(blob_pieces(seed, n))


PIECE = 1 << 20


def blob_pieces(seed, n):
    """The bytes of blob(seed, n) in pieces of at most PIECE bytes. Every
    piece but the last is a multiple of 4 bytes, so the pieces join into
    the same bytes that one randbytes(n) gives (which cannot be asked for
    256 MiB or more at once)."""
    rnd = random.Random(seed)
    left = n
    while left > 0:
        take = min(PIECE, left)
        yield rnd.randbytes(take)
        left -= take


def write_stream(path, image_pieces, journal_pieces, meta, trailer_bytes, *, mark=VSD_MARK):
    """Writes stream(image, journal, meta, trailer) to `path` from pieces,
    never holding more than one piece; returns the stream's length."""
    digest = hashlib.sha512()
    length = 0
    with open(path, "wb") as out:
        def put(data):
            nonlocal length
            digest.update(data)
            out.write(data)
            length += len(data)
        for pieces in (image_pieces, journal_pieces, [meta, trailer_bytes]):
            for piece in pieces:
                put(piece)
        put(struct.pack("<I", len(trailer_bytes)))
        put(guid_bytes(mark))
        out.write(digest.digest())
    return length + 64


def cases():
    """(name, content, expect, (image, journal, meta) for "ok")."""
    out = []

    def good(name, image, journal, meta, trailer_bytes=None, frames=None, **kw):
        t = standard_trailer(len(journal), len(meta)) if trailer_bytes is None else trailer_bytes
        out.append((name, stream(image, journal, meta, t, **kw), "ok",
                    frames or (image, journal, meta)))

    def bad(name, content, code):
        out.append((name, content, code, None))

    img, jr, mt = blob(1, 1000), blob(2, 300), blob(3, 70)
    good("basic", img, jr, b"")
    good("journal_empty", img, b"", b"")
    good("with_meta", img, jr, mt)
    good("image_empty", b"", jr, b"")
    good("all_empty", b"", b"", b"")
    good("general_mark", img, jr, b"", mark=GENERAL_MARK)
    good("mark_altered", img, jr, b"", mark=bytes(16))
    good("digest_altered", img, jr, b"", digest=bytes(range(64)))
    # Beyond the parser's read-ahead: the trailer sits far from the start.
    good("large", blob(4, 200000), blob(5, 70000), blob(6, 3))
    good("extra_attribute", img, jr, mt, trailer([
        (b"Extra", b"12345"), (b"JournalSize", b"300"), (b"OnlineMetaSize", b"70"),
        (b"Zzz", b"x")]))
    good("attributes_reversed", img, jr, mt, trailer([
        (b"OnlineMetaSize", b"70"), (b"JournalSize", b"300")]))
    # Values are read like strtoll: blanks and a sign before, junk after.
    good("value_blank_sign", img, jr, b"", trailer([
        (b"JournalSize", b"  +300"), (b"OnlineMetaSize", b"0kB")]))
    # No digits reads as 0: the journal is then taken as part of the image.
    good("value_no_digits", img, jr, b"", trailer([
        (b"JournalSize", b"none"), (b"OnlineMetaSize", b"0")]), frames=(img + jr, b"", b""))

    std = standard_trailer(300, 0)
    bad("empty", b"", "40002")
    bad("shorter_than_tail", bytes(83), "40002")
    bad("tail_only", stream(b"", b"", b"", b""), "4000E")
    s = stream(img, jr, b"", std)
    bad("trailer_length_past_start", stream(img, jr, b"", std, t=len(s) - TAIL + 1), "4000E")
    bad("trailer_length_huge", stream(img, jr, b"", std, t=0xFFFFFFFF), "4000E")
    bad("trailer_length_short", stream(img, jr, b"", std, t=len(std) - 10), "4000E")
    bad("trailer_length_long", stream(img, jr, b"", std, t=len(std) + 10), "4000E")
    bad("element_lower_case", stream(img, jr, b"", trailer(
        [(b"JournalSize", b"300"), (b"OnlineMetaSize", b"0")], TRAILER_NAME.lower())), "4000E")
    bad("element_other", stream(img, jr, b"", trailer(
        [(b"JournalSize", b"300"), (b"OnlineMetaSize", b"0")], b"trailer")), "4000E")
    bad("journal_size_missing", stream(img, jr, b"", trailer([(b"OnlineMetaSize", b"0")])),
        "4000E")
    bad("meta_size_missing", stream(img, jr, b"", trailer([(b"JournalSize", b"300")])), "4000E")
    bad("journal_size_other_case", stream(img, jr, b"", trailer(
        [(b"journalsize", b"300"), (b"OnlineMetaSize", b"0")])), "4000E")
    bad("journal_negative", stream(img, jr, b"", trailer(
        [(b"JournalSize", b"-5"), (b"OnlineMetaSize", b"0")])), "4000D")
    bad("meta_negative", stream(img, jr, b"", trailer(
        [(b"JournalSize", b"300"), (b"OnlineMetaSize", b"-1")])), "4000D")
    bad("journal_past_start", stream(img, jr, b"", standard_trailer(1301, 0)), "4000D")
    bad("meta_past_start", stream(img, jr, b"", standard_trailer(300, 1001)), "4000D")
    bad("sizes_overflow", stream(img, jr, b"", standard_trailer(2**63 - 1, 2**63 - 1)), "4000D")
    bad("size_beyond_64_bits", stream(img, jr, b"", trailer(
        [(b"JournalSize", b"99999999999999999999999"), (b"OnlineMetaSize", b"0")])), "4000D")
    bad("trailer_not_xml", stream(img, jr, b"", blob(7, 83)), "4000E")
    bad("trailer_cut", stream(img, jr, b"", std[:-5]), "4000E")
    # The element declares a name of 2^28 bytes within an 83-byte trailer.
    bad("trailer_name_too_long", stream(img, jr, b"", b"BXML\x01\x01\x00\xff\xff\xff\x7f" +
                                        bytes(72)), "4000E")
    bad("trailer_varint_too_long", stream(img, jr, b"", b"BXML\x01\x01\x00" + b"\xff" * 6 +
                                          bytes(70)), "4000E")
    bad("trailer_version_3", stream(img, jr, b"", b"BXML\x03" + std[5:]), "4000E")
    bad("trailer_no_text_slot", stream(img, jr, b"", std[:-2] + b"\x00\x00"), "4000E")
    return out


def build(outdir):
    outdir.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, content, expect, frames in cases():
        (outdir / (name + ".bin")).write_bytes(content)
        if frames:
            for suffix, data in zip(("image", "journal", "meta"), frames):
                (outdir / (name + "." + suffix)).write_bytes(data)
        lines.append(f"{name} {expect}\n")
    (outdir / "manifest.txt").write_text("".join(lines))


def parse(path, outdir):
    data = Path(path).read_bytes()
    if len(data) < TAIL:
        raise ValueError("shorter than the tail")
    tail = data[-TAIL:]
    t = struct.unpack_from("<I", tail, 0)[0]
    mark = {guid_bytes(VSD_MARK): "vsd", guid_bytes(GENERAL_MARK): "general"}.get(tail[4:20])
    if mark is None:
        raise ValueError("unknown format mark " + tail[4:20].hex())
    if hashlib.sha512(data[:-64]).digest() != tail[20:]:
        raise ValueError("digest does not match")
    if t > len(data) - TAIL:
        raise ValueError("trailer longer than the stream")
    trailer_bytes = data[len(data) - TAIL - t:len(data) - TAIL]
    element, attributes = parse_trailer(trailer_bytes)
    if element != TRAILER_NAME:
        raise ValueError("element " + element.decode("latin-1"))
    keys = [k for k, _ in attributes]
    if keys != [b"JournalSize", b"OnlineMetaSize"]:
        raise ValueError("attributes " + repr(keys))
    values = []
    for _, v in attributes:
        if not v.isdigit() or (len(v) > 1 and v[:1] == b"0"):
            raise ValueError("value not plain decimal: " + repr(v))
        values.append(int(v))
    j, m = values
    image_length = len(data) - TAIL - t - m - j
    if image_length < 0:
        raise ValueError("sizes do not fit")
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / "image").write_bytes(data[:image_length])
    (outdir / "journal").write_bytes(data[image_length:image_length + j])
    (outdir / "meta").write_bytes(data[image_length + j:image_length + j + m])
    (outdir / "trailer").write_bytes(trailer_bytes)
    return f"ok {t} {j} {m} {mark}"


def volumes(stream_path, outdir, base, sizes):
    """Cuts the stream into volumes, copying it piece by piece (any size)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "archive"))
    import volume_fixtures as vf
    total = Path(stream_path).stat().st_size
    lengths = []
    left = total
    for n in sizes:
        lengths.append(min(n, left))
        left -= lengths[-1]
    lengths.append(left)
    set_id = 0x0123456789ABCDEF
    ids = [0x2000 + k for k in range(len(lengths))]
    with open(stream_path, "rb") as source:
        for k, length in enumerate(lengths):
            h = vf.header(set_id, ids[k], k + 1)
            path = Path(outdir) / vf.volume_name(base, k + 1)
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as out:
                out.write(h)
                left = length
                while left > 0:
                    piece = source.read(min(PIECE, left))
                    if not piece:
                        raise ValueError("the stream ended early")
                    out.write(piece)
                    left -= len(piece)
                if k == len(lengths) - 1:
                    out.write(vf.trailer([(ids[j], lengths[j]) for j in range(len(lengths))], h))


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        build(Path(argv[2]))
        return 0
    if len(argv) == 4 and argv[1] == "parse":
        try:
            print(parse(argv[2], Path(argv[3])))
            return 0
        except ValueError as e:
            print("bad " + str(e))
            return 1
    if len(argv) >= 3 and argv[1] == "trailer":
        pairs = [a.split("=", 1) for a in argv[3:]]
        Path(argv[2]).write_bytes(trailer([(k.encode(), v.encode()) for k, v in pairs]))
        return 0
    if len(argv) >= 5 and argv[1] == "volumes":
        volumes(argv[2], argv[3], argv[4], [int(n) for n in argv[5:]])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
