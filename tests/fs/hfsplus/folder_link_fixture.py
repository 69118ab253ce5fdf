#!/usr/bin/env python3
"""folder_link_fixture.py IMAGE [options]

Adds a folder hard link, as Mac OS X makes them (Time Machine keeps its
snapshots so), to a volume just made by `mkfs.hfsplus -J` of 16 MiB: the
private folder ".HFS+ Private Directory Data\\r" in the root (ID 18,
immutable and sticky), the folder inode "dir_19" in it (ID 19, flagged as
having a link chain, its BSD special field the link count), and the link
"link" in the root (ID 20): a chained, immutable file record of type 'fdrp'
and creator 'MACS' marked as an alias, whose BSD special field names the
inode and whose owner and group (the chain's previous and next link) are
zero. The inode's first link is the inline extended attribute
"com.apple.system.hfs.firstlink" ("20" and a NUL) in the attributes file,
which mkfs leaves empty. With --in-folder the link lies in a folder "sub"
(ID 21) of the root, flagged as holding a folder link.

Written from the format's byte tables, apart from the processor's code. The
other options set one field each, so that a test can damage it: the
inode's link count and flags, the inode the link names, the link's owner
flags and previous link, the first-link value, the private folder's mode,
the flags of "sub".
"""
import argparse
import struct

PRIVATE = ".HFS+ Private Directory Data\r"
PRIVATE_ID, INODE_ID, LINK_ID, SUB_ID = 18, 19, 20, 21
ROOT_PARENT, ROOT_ID = 1, 2
FIRST_LINK = "com.apple.system.hfs.firstlink"

FOLDER, FILE, FOLDER_THREAD, FILE_THREAD = 1, 2, 3, 4
HAS_LINK_CHAIN, HAS_ATTRIBUTES, THREAD_EXISTS, HAS_CHILD_LINK = 0x20, 0x04, 0x02, 0x40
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


def bsd(owner_flags, mode, special, owner=0, group=0):
    return struct.pack(">IIBBHI", owner, group, 0, owner_flags, mode, special)


def folder(flags, valence, cnid, date, owner_flags, mode, special):
    r = struct.pack(">HHII", FOLDER, flags, valence, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    r += bsd(owner_flags, mode, special)
    r += bytes(16) + bytes(16)  # Finder information
    r += struct.pack(">II", 0, 0)  # text encoding, folder count
    return r


def link_file(cnid, date, inode, owner_flags, previous):
    r = struct.pack(">HHII", FILE, HAS_LINK_CHAIN | THREAD_EXISTS, 0, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    # The chain's previous and next link in the owner and group fields.
    r += bsd(owner_flags, S_IFREG | 0o444, inode, previous, 0)
    r += b"fdrp" + b"MACS" + struct.pack(">HhhH", IS_ALIAS, 0, 0, 0)
    r += bytes(16)
    r += struct.pack(">II", 0, 0)  # text encoding, reserved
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


def add_catalog_records(img, args):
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
        folder(0, 1, PRIVATE_ID, date, UF_IMMUTABLE, args.private_mode, 0))
    add(PRIVATE_ID, "", thread(FOLDER_THREAD, ROOT_ID, PRIVATE))
    add(PRIVATE_ID, "dir_%d" % INODE_ID,
        folder(args.inode_flags, 0, INODE_ID, date, 0, S_IFDIR | 0o755, args.link_count))
    add(INODE_ID, "", thread(FOLDER_THREAD, PRIVATE_ID, "dir_%d" % INODE_ID))
    home = ROOT_ID
    if args.in_folder:
        home = SUB_ID
        add(ROOT_ID, "sub", folder(args.sub_flags, 1, SUB_ID, date, 0, S_IFDIR | 0o755, 0))
        add(SUB_ID, "", thread(FOLDER_THREAD, ROOT_ID, "sub"))
    add(home, "link",
        link_file(LINK_ID, date, args.link_names, args.link_owner_flags, args.link_previous))
    add(LINK_ID, "", thread(FILE_THREAD, home, "link"))
    records.sort(key=lambda x: (x[0], folded(x[1])))
    img.write(cat + leaf * node_size, node_with([x[2] for x in records], node_size, -1, 1))
    struct.pack_into(">I", hdr, 14 + 6, len(records))  # leaf records
    img.write(cat, hdr)


def add_first_link(img, text):
    attr = img.fork_start(352)
    hdr = img.read(attr, 512)
    node_size = be16(hdr, 14 + 18)
    if be16(hdr, 14) != 0:
        raise SystemExit("the attributes file is not empty")
    name = FIRST_LINK.encode("utf-16-be")
    key = struct.pack(">HHIIH", 12 + len(name), 0, INODE_ID, 0, len(FIRST_LINK)) + name
    value = text.encode("ascii").decode("unicode_escape").encode("latin-1")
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
    ap.add_argument("--inode-flags", type=int, default=HAS_LINK_CHAIN | HAS_ATTRIBUTES)
    ap.add_argument("--link-owner-flags", type=int, default=UF_IMMUTABLE)
    ap.add_argument("--link-previous", type=int, default=0)
    ap.add_argument("--first-link", default="%d\\0" % LINK_ID,
                    help="the attribute's value, \\0 for a NUL")
    ap.add_argument("--private-mode", type=lambda t: int(t, 0),
                    default=S_IFDIR | S_ISVTX | 0o555)
    ap.add_argument("--in-folder", action="store_true")
    ap.add_argument("--sub-flags", type=int, default=HAS_CHILD_LINK)
    args = ap.parse_args()
    img = Image(args.image)
    if be32(img.header, 64) != PRIVATE_ID:
        raise SystemExit("not a volume just made by mkfs.hfsplus")
    add_catalog_records(img, args)
    add_first_link(img, args.first_link)
    h = img.header
    folders = 3 if args.in_folder else 2
    struct.pack_into(">II", h, 32, be32(h, 32) + 1, be32(h, 36) + folders)  # files, folders
    struct.pack_into(">I", h, 64, (SUB_ID if args.in_folder else LINK_ID) + 1)  # next ID
    img.write(1024, h)
    img.f.seek(0, 2)
    img.write(img.f.tell() - 1024, h)


if __name__ == "__main__":
    main()
