#!/usr/bin/env python3
"""folder_link_fixture.py IMAGE [--link-count N] [--link-names ID]

Adds a folder hard link, as Mac OS X makes them (Time Machine keeps its
snapshots so), to a volume just made by `mkfs.hfsplus -J` of 16 MiB: the
private folder ".HFS+ Private Directory Data\\r" in the root (ID 18), the folder inode "dir_19" in it (ID 19, its BSD special
field the link count), and the link "link" in the root (ID 20): a file record
of type 'fdrp' and creator 'MACS' marked as an alias, whose BSD special field
names the inode. The inode's first link is the inline extended attribute
"com.apple.system.hfs.firstlink" ("20") in the attributes file, which mkfs
leaves empty; the link chain's previous and next link fields are zero.

Written from the format's byte tables, apart from the processor's code.
--link-count sets the inode's count (1 by default) and --link-names the inode
number the link names (19 by default), so that a test can damage either.
"""
import argparse
import struct

PRIVATE = ".HFS+ Private Directory Data\r"
PRIVATE_ID, INODE_ID, LINK_ID = 18, 19, 20
ROOT_PARENT, ROOT_ID = 1, 2
FIRST_LINK = "com.apple.system.hfs.firstlink"

FOLDER, FILE, FOLDER_THREAD, FILE_THREAD = 1, 2, 3, 4
HAS_LINK_CHAIN, HAS_ATTRIBUTES, THREAD_EXISTS = 0x20, 0x04, 0x02
UF_IMMUTABLE = 0x02
S_IFDIR, S_IFREG, S_ISVTX = 0o040000, 0o100000, 0o001000
IS_ALIAS = 0x8000


def be16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def be32(b, at):
    return struct.unpack_from(">I", b, at)[0]


def folded(name):
    """A name as the catalog orders it (case folded, zero-width joiners
    ignored, NUL last) for the names of this volume."""
    out = []
    for ch in name:
        c = ord(ch)
        if 0x200C <= c <= 0x200F:
            continue
        if c == 0:
            c = 0xFFFF
        elif ord("A") <= c <= ord("Z"):
            c += 32
        out.append(c)
    return out


def catalog_key(parent, name):
    units = name.encode("utf-16-be")
    return struct.pack(">HIH", 6 + len(units), parent, len(name)) + units


def bsd(owner_flags, mode, special):
    return struct.pack(">IIBBHI", 0, 0, 0, owner_flags, mode, special)


def folder(flags, valence, cnid, date, owner_flags, mode, special):
    r = struct.pack(">HHII", FOLDER, flags, valence, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    r += bsd(owner_flags, mode, special)
    r += bytes(16) + bytes(16)  # Finder information
    r += struct.pack(">II", 0, 0)  # text encoding, folder count
    return r


def link_file(cnid, date, inode):
    r = struct.pack(">HHII", FILE, HAS_LINK_CHAIN | THREAD_EXISTS, 0, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    r += bsd(UF_IMMUTABLE, S_IFREG | 0o444, inode)
    r += b"fdrp" + b"MACS" + struct.pack(">HhhH", IS_ALIAS, 0, 0, 0)
    r += bytes(16)
    r += struct.pack(">II", 0, 0)  # previous and next link of the chain
    r += bytes(80) + bytes(80)  # data and resource forks
    return r


def thread(kind, parent, name):
    units = name.encode("utf-16-be")
    return struct.pack(">HHIH", kind, 0, parent, len(name)) + units


class Image:
    def __init__(self, path):
        self.f = open(path, "r+b")
        self.header = self.read(1024, 512)
        self.block = be32(self.header, 40)

    def read(self, at, n):
        self.f.seek(at)
        return bytearray(self.f.read(n))

    def write(self, at, data):
        self.f.seek(at)
        self.f.write(bytes(data))

    def fork_start(self, fork):
        return be32(self.header, fork + 16) * self.block


def node_with(records, size, kind, height):
    """A leaf node holding `records` (key + data, in order)."""
    node = bytearray(size)
    struct.pack_into(">IIbBHH", node, 0, 0, 0, kind, height, len(records), 0)
    at = 14
    offsets = []
    for r in records:
        offsets.append(at)
        node[at:at + len(r)] = r
        at += len(r)
    offsets.append(at)
    if at + 2 * len(offsets) > size:
        raise SystemExit("the records do not fit in one node")
    for i, o in enumerate(offsets):
        struct.pack_into(">H", node, size - 2 * (i + 1), o)
    return node


def add_catalog_records(img, link_count, link_names):
    cat = img.fork_start(272)
    hdr = img.read(cat, 512)
    node_size = be16(hdr, 14 + 18)
    leaf = be32(hdr, 14 + 10)
    if be16(hdr, 14) != 1 or leaf != be32(hdr, 14 + 14):
        raise SystemExit("the catalog is not one leaf")
    node = img.read(cat + leaf * node_size, node_size)
    count = be16(node, 10)
    offs = [be16(node, node_size - 2 * (i + 1)) for i in range(count + 1)]
    records = []
    for i in range(count):
        r = bytes(node[offs[i]:offs[i + 1]])
        klen = be16(r, 0)
        parent = be32(r, 2)
        units = be16(r, 6)
        name = r[8:8 + 2 * units].decode("utf-16-be")
        records.append([parent, name, r])
    root = next(x for x in records if x[0] == ROOT_PARENT)
    key_len = be16(root[2], 0)
    data = bytearray(root[2][2 + key_len:])
    date = be32(data, 12)
    struct.pack_into(">I", data, 4, be32(data, 4) + 2)  # the root's valence
    root[2] = root[2][:2 + key_len] + bytes(data)

    def add(parent, name, data):
        key = catalog_key(parent, name)
        r = key + data
        if len(r) % 2:
            r += b"\0"
        records.append([parent, name, r])

    add(ROOT_ID, PRIVATE,
        folder(0, 1, PRIVATE_ID, date, UF_IMMUTABLE, S_IFDIR | S_ISVTX | 0o555, 0))
    add(PRIVATE_ID, "", thread(FOLDER_THREAD, ROOT_ID, PRIVATE))
    add(PRIVATE_ID, "dir_%d" % INODE_ID,
        folder(HAS_LINK_CHAIN | HAS_ATTRIBUTES, 0, INODE_ID, date, 0, S_IFDIR | 0o755, link_count))
    add(INODE_ID, "", thread(FOLDER_THREAD, PRIVATE_ID, "dir_%d" % INODE_ID))
    add(ROOT_ID, "link", link_file(LINK_ID, date, link_names))
    add(LINK_ID, "", thread(FILE_THREAD, ROOT_ID, "link"))
    records.sort(key=lambda x: (x[0], folded(x[1])))
    img.write(cat + leaf * node_size, node_with([x[2] for x in records], node_size, -1, 1))
    struct.pack_into(">I", hdr, 14 + 6, len(records))  # leaf records
    img.write(cat, hdr)


def add_first_link(img):
    attr = img.fork_start(352)
    hdr = img.read(attr, 512)
    node_size = be16(hdr, 14 + 18)
    if be16(hdr, 14) != 0:
        raise SystemExit("the attributes file is not empty")
    name = FIRST_LINK.encode("utf-16-be")
    key = struct.pack(">HHIIH", 12 + len(name), 0, INODE_ID, 0, len(FIRST_LINK)) + name
    value = b"%d\0" % LINK_ID
    data = struct.pack(">IIII", 0x10, 0, 0, len(value)) + value
    record = key + data
    if len(record) % 2:
        record += b"\0"
    img.write(attr + node_size, node_with([record], node_size, -1, 1))
    # Depth, root, leaf records, first and last leaf; one node less free.
    struct.pack_into(">HIIII", hdr, 14, 1, 1, 1, 1, 1)
    struct.pack_into(">I", hdr, 14 + 26, be32(hdr, 14 + 26) - 1)
    hdr[248] |= 0x40  # node 1 in the header node's map
    img.write(attr, hdr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--link-count", type=int, default=1)
    ap.add_argument("--link-names", type=int, default=INODE_ID)
    args = ap.parse_args()
    img = Image(args.image)
    if be32(img.header, 64) != PRIVATE_ID:
        raise SystemExit("not a volume just made by mkfs.hfsplus")
    add_catalog_records(img, args.link_count, args.link_names)
    add_first_link(img)
    h = img.header
    struct.pack_into(">II", h, 32, be32(h, 32) + 1, be32(h, 36) + 2)  # files, folders
    struct.pack_into(">I", h, 64, LINK_ID + 1)  # next catalog ID
    img.write(1024, h)
    img.f.seek(0, 2)
    img.write(img.f.tell() - 1024, h)


if __name__ == "__main__":
    main()
