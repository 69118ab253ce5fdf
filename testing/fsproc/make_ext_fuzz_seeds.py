#!/usr/bin/env python3
"""Writes the seeds of the ext fuzz harnesses: small mke2fs images (ext2,
ext3 with a pending journal, ext4 with extents, ext2 with a hashed
directory index and special files, ext3 with extended attributes in an
inode body and in a block) as patch lists of their non-zero 512-byte
pieces, the input format of fuzz/ext_fuzz_volume.h.

usage: make_ext_fuzz_seeds.py FUZZ_CORPUS_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile


def patches(image, kib):
    data = open(image, 'rb').read()
    out = bytearray(struct.pack('<H', kib))
    at = 0
    while at < len(data):
        piece = data[at:at + 512]
        if any(piece):
            end = at + 512
            # Join neighbouring non-zero pieces into one patch.
            while end < len(data) and any(data[end:end + 512]) and end - at < 32768:
                end += 512
            out += struct.pack('<IH', at, end - at) + data[at:end]
            at = end
        else:
            at += 512
    return bytes(out)


# The seeds each harness starts from.
HARNESSES = {
    'ext2': ('ext_check',),
    'ext2meta': ('ext_superblock', 'ext_check'),
    'ext4': ('ext_check',),
    'ext4j': ('ext_superblock', 'ext_journal'),
    'ext3j': ('ext_journal',),
    'ext2dx': ('ext_check',),
    'ext3xattr': ('ext_check',),
}


def run(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kw)


def main():
    corpus = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, 'tree')
        os.makedirs(os.path.join(tree, 'sub'))
        open(os.path.join(tree, 'a'), 'w').write('hello\n')
        open(os.path.join(tree, 'sub', 'b'), 'wb').write(b'x' * 14000)
        os.symlink('a', os.path.join(tree, 'l'))
        images = {
            'ext2': ('-t ext2 -b 1024 -N 32', 256),
            'ext2meta': ('-t ext2 -b 1024 -N 32 -O meta_bg,^resize_inode', 256),
            'ext4': ('-t ext4 -b 1024 -N 32 -O ^metadata_csum,uninit_bg,^has_journal', 256),
            'ext4j': ('-t ext4 -b 1024 -N 32 -O ^metadata_csum,uninit_bg,64bit', 1400),
            'ext3j': ('-t ext3 -b 1024 -N 32', 1400),
            'ext2dx': ('-t ext2 -b 1024 -N 96', 256),
            'ext3xattr': ('-t ext3 -b 1024 -N 32 -I 256', 2048),
        }
        # A directory e2fsck -D indexes, a device and a FIFO (ext2dx only).
        many = os.path.join(tmp, 'many')
        os.makedirs(os.path.join(many, 'idx'))
        for n in range(64):
            open(os.path.join(many, 'idx', 'entry_with_a_long_name_%d' % n), 'w').close()
        for name, (options, kib) in images.items():
            image = os.path.join(tmp, name + '.img')
            source = many if name == 'ext2dx' else tree
            run(f"mke2fs -q -F {options} -d '{source}' '{image}' {kib}k")
            if name == 'ext2dx':
                run(f"printf 'mknod chr c 1 3\\nmknod fifo p\\n' | debugfs -w '{image}'")
                # e2fsck exits 1 when it has indexed a directory.
                subprocess.run(f"e2fsck -fyD '{image}'", shell=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if name == 'ext3xattr':
                run(f"printf 'ea_set /a user.a aaaa\\nea_set /a user.b {'b' * 60}\\n"
                    f"ea_set /a user.c {'c' * 300}\\n' | debugfs -w '{image}'")
            if name.endswith('j'):
                block = os.path.join(tmp, 'blk')
                open(block, 'wb').write(os.urandom(4096))
                run(f"printf 'jo\\njw -b 200,201 blk\\njw -r 201\\njw -b 202 blk\\njc\\n' | "
                    f"debugfs -w '{image}'", cwd=tmp)
            for harness in HARNESSES[name]:
                os.makedirs(os.path.join(corpus, harness), exist_ok=True)
                open(os.path.join(corpus, harness, name), 'wb').write(patches(image, kib))


if __name__ == '__main__':
    main()
