#!/usr/bin/env python3
"""Prints the cluster indices (cluster number - 2) whose entry in the first
FAT of a FAT12/16/32 image is not free, ascending, separated by blanks.

Written from the FAT layout apart from the processors it checks: the width
follows from the cluster count as the boot sector gives it."""
import struct
import sys


def main(path):
    with open(path, 'rb') as f:
        boot = f.read(512)
        bps, spc, reserved, fats, root_entries, total16, _, fat16 = struct.unpack_from(
            '<HBHBHHBH', boot, 11)
        total32, = struct.unpack_from('<I', boot, 32)
        fat32, = struct.unpack_from('<I', boot, 36)
        fat_size = fat16 or fat32
        total = total16 or total32
        root_sectors = (root_entries * 32 + bps - 1) // bps
        first_data = reserved + fats * fat_size + root_sectors
        clusters = (total - first_data) // spc
        width = 32 if fat16 == 0 else (12 if clusters <= 4084 else 16)
        f.seek(reserved * bps)
        table = f.read(fat_size * bps)
    used = []
    for n in range(2, clusters + 2):
        if width == 12:
            word, = struct.unpack_from('<H', table, n * 3 // 2)
            value = word >> 4 if n & 1 else word & 0xFFF
        elif width == 16:
            value, = struct.unpack_from('<H', table, n * 2)
        else:
            value = struct.unpack_from('<I', table, n * 4)[0] & 0x0FFFFFFF
        if value != 0:
            used.append(str(n - 2))
    print(' '.join(used))


if __name__ == '__main__':
    main(sys.argv[1])
