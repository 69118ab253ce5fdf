#!/usr/bin/env python3
"""Finds where a ReiserFS object's items lie in an image, so that a test can
damage exactly one field of them with dd.

  find IMAGE PATH
      Follows PATH (absolute, "/" for the root) from the root directory
      through the directory entries and prints, as key=value lines:
      sd_at (the byte offset of the object's stat-data item), sd_bytes (its
      length: 32 for the old layout, 44 for the new), entry_at (the byte
      offset of the entry head naming the object in its parent folder; absent
      for the root) and state (that entry's state word).

Written from the on-disk format (block head, item heads, keys of both
layouts, entry heads), independently of the processor under test and of the
fixture writer.
"""
import struct
import sys

SB_AT = 65536


def key_type(key, version):
    """The item type of a key: 0 stat data, 1 indirect, 2 direct, 3 entries."""
    if version != 0:
        return struct.unpack_from("<Q", key, 8)[0] >> 60
    uniqueness = struct.unpack_from("<I", key, 12)[0]
    return {0: 0, 0xFFFFFFFE: 1, 0xFFFFFFFF: 2, 500: 3}.get(uniqueness, 15)


def leaf_items(f, bs, block):
    """Every item of the tree under `block`, in key order, as tuples
    (dirid, objectid, type, count, body offset in the image, body)."""
    f.seek(block * bs)
    node = f.read(bs)
    level, count = struct.unpack_from("<HH", node, 0)
    if level > 1:
        for i in range(count + 1):
            child = struct.unpack_from("<I", node, 24 + 16 * count + 8 * i)[0]
            yield from leaf_items(f, bs, child)
        return
    for i in range(count):
        key = node[24 + 24 * i:40 + 24 * i]
        cnt, length, loc, version = struct.unpack_from("<HHHH", node, 40 + 24 * i)
        dirid, objectid = struct.unpack_from("<II", key, 0)
        yield (dirid, objectid, key_type(key, version), cnt, block * bs + loc,
               node[loc:loc + length])


def entries(item):
    """(name, dirid, objectid, offset of the head in the body, state) of
    every entry of a directory item; names run from their location to the
    previous entry's, zero-padded."""
    _, _, _, count, _, body = item
    end = len(body)
    for e in range(count):
        _, dirid, objectid, loc, state = struct.unpack_from("<IIIHH", body, 16 * e)
        yield body[loc:end].rstrip(b"\0"), dirid, objectid, 16 * e, state
        end = loc


def find(path, target):
    with open(path, "rb") as f:
        f.seek(SB_AT)
        sb = f.read(204)
        root = struct.unpack_from("<I", sb, 8)[0]
        bs = struct.unpack_from("<H", sb, 44)[0]
        items = list(leaf_items(f, bs, root))
    obj, entry_at, state = (1, 2), None, None
    for part in [p for p in target.split("/") if p]:
        for item in items:
            if item[:3] != obj + (3,):
                continue
            match = [e for e in entries(item) if e[0] == part.encode()]
            if match:
                name, dirid, objectid, head, state = match[0]
                obj, entry_at = (dirid, objectid), item[4] + head
                break
        else:
            raise SystemExit("no entry %s on the way to %s" % (part, target))
    stat = [i for i in items if i[:3] == obj + (0,)]
    if not stat:
        raise SystemExit("no stat data for %s" % target)
    print("sd_at=%d" % stat[0][4])
    print("sd_bytes=%d" % len(stat[0][5]))
    if entry_at is not None:
        print("entry_at=%d" % entry_at)
        print("state=%d" % state)


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "find":
        raise SystemExit(__doc__)
    find(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    sys.exit(main())
