#!/usr/bin/env python3
"""Writes the B-tree files of an HFS Plus image as seeds of the B-tree check
fuzz harness (fuzz/fuzz_hfsplus_btree_check.cc).

Read from the format's description alone: the volume header at byte 1024
gives the block size (offset 40) and the fork records of the extents
overflow (192), catalog (272) and attributes (352) files, each with eight
{start block, block count} extents from byte 16. A tree file's header node
(node 0) holds the header record at byte 14 (node size at +18) and the node
map at byte 248, most significant bit first. Each seed is one byte naming
the tree (0 extents, 1 catalog, 3 attributes) and the file up to its last
node in use.

Usage: make_btree_seeds.py IMAGE OUTDIR PREFIX
"""
import os
import struct
import sys


def fork_bytes(img, header, offset, block):
    data = b""
    for i in range(8):
        start, count = struct.unpack(">II", header[offset + 16 + 8 * i:offset + 24 + 8 * i])
        if count == 0:
            break
        data += img[start * block:(start + count) * block]
    return data


def main():
    image, outdir, prefix = sys.argv[1:4]
    img = open(image, "rb").read()
    header = img[1024:1536]
    block = struct.unpack(">I", header[40:44])[0]
    os.makedirs(outdir, exist_ok=True)
    for name, offset, pick in (("extents", 192, 0), ("catalog", 272, 1), ("attributes", 352, 3)):
        data = fork_bytes(img, header, offset, block)
        if len(data) < 512:
            continue
        node_size = struct.unpack(">H", data[14 + 18:14 + 20])[0]
        bitmap = data[248:node_size - 8]
        used = [n for n in range(len(bitmap) * 8) if bitmap[n // 8] >> (7 - n % 8) & 1]
        end = (max(used) + 1) * node_size if used else node_size
        with open(os.path.join(outdir, "%s_%s" % (prefix, name)), "wb") as out:
            out.write(bytes([pick]) + data[:end])


if __name__ == "__main__":
    main()
