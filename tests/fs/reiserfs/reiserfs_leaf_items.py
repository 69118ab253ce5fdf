#!/usr/bin/env python3
"""Finds where a ReiserFS object's items lie in an image, so that a test can
damage exactly one field of them with dd.

  find IMAGE PATH...
      For each PATH, a line "path=PATH" and then what it finds, as key=value
      lines. PATH is followed from the root directory through the directory
      entries (absolute, "/" for the root; "." and ".." are followed as the
      entries of those names). The keys: sd_at (the byte offset of the
      object's stat-data item), sd_bytes (its length: 32 for the old layout,
      44 for the new), item_at (its item head), leaf_at (the leaf holding
      it), pointer_at (the pointer to that leaf in its parent; absent for a
      root leaf), key_at (the parent's key before that pointer; absent for
      its first child); entry_at (the entry head that names the object, the
      last one followed; absent for the root), state (that entry's state
      word) and entry_key_at (key_at for the leaf holding that entry head).
      The stat data and its places are left out when the last entry names no
      object (the root's "..").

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


def leaf_items(f, bs, block, parent=(None, None)):
    """Every item of the tree under `block`, in key order, as tuples
    (dirid, objectid, type, count, body offset in the image, body, item
    head offset, leaf offset, (offset of the parent's pointer to the leaf,
    offset of the parent's key before that pointer or None))."""
    f.seek(block * bs)
    node = f.read(bs)
    level, count = struct.unpack_from("<HH", node, 0)
    if level > 1:
        for i in range(count + 1):
            pointer = 24 + 16 * count + 8 * i
            child = struct.unpack_from("<I", node, pointer)[0]
            key_at = block * bs + 24 + 16 * (i - 1) if i > 0 else None
            yield from leaf_items(f, bs, child, (block * bs + pointer, key_at))
        return
    for i in range(count):
        key = node[24 + 24 * i:40 + 24 * i]
        cnt, length, loc, version = struct.unpack_from("<HHHH", node, 40 + 24 * i)
        dirid, objectid = struct.unpack_from("<II", key, 0)
        yield (dirid, objectid, key_type(key, version), cnt, block * bs + loc,
               node[loc:loc + length], block * bs + 24 + 24 * i, block * bs, parent)


def entries(item):
    """(name, dirid, objectid, offset of the head in the body, state) of
    every entry of a directory item; names run from their location to the
    previous entry's, zero-padded."""
    count, body = item[3], item[5]
    end = len(body)
    for e in range(count):
        _, dirid, objectid, loc, state = struct.unpack_from("<IIIHH", body, 16 * e)
        yield body[loc:end].rstrip(b"\0"), dirid, objectid, 16 * e, state
        end = loc


def find(path, targets):
    with open(path, "rb") as f:
        f.seek(SB_AT)
        sb = f.read(204)
        root = struct.unpack_from("<I", sb, 8)[0]
        bs = struct.unpack_from("<H", sb, 44)[0]
        items = list(leaf_items(f, bs, root))
    for target in targets:
        print("path=%s" % target)
        find_one(items, target)


def find_one(items, target):
    obj, entry_at, state, entry_key_at = (1, 2), None, None, None
    for part in [p for p in target.split("/") if p]:
        for item in items:
            if item[:3] != obj + (3,):
                continue
            match = [e for e in entries(item) if e[0] == part.encode()]
            if match:
                name, dirid, objectid, head, state = match[0]
                obj, entry_at = (dirid, objectid), item[4] + head
                entry_key_at = item[8][1]
                break
        else:
            raise SystemExit("no entry %s on the way to %s" % (part, target))
    stat = [i for i in items if i[:3] == obj + (0,)]
    if not stat and entry_at is None:
        raise SystemExit("no stat data for %s" % target)
    if stat:
        print("sd_at=%d" % stat[0][4])
        print("sd_bytes=%d" % len(stat[0][5]))
        print("item_at=%d" % stat[0][6])
        print("leaf_at=%d" % stat[0][7])
        pointer, key_at = stat[0][8]
        if pointer is not None:
            print("pointer_at=%d" % pointer)
        if key_at is not None:
            print("key_at=%d" % key_at)
    if entry_at is not None:
        print("entry_at=%d" % entry_at)
        print("state=%d" % state)
    if entry_key_at is not None:
        print("entry_key_at=%d" % entry_key_at)


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "find":
        raise SystemExit(__doc__)
    find(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
