#!/usr/bin/env python3
"""Small volume images of file systems the tests cannot make with a tool.

An independent generator written from the published on-disk layouts, not
from any program that reads or writes these formats:

- HPFS: the BIOS parameter block of the boot sector (total sectors at 19 and
  32, serial number at 39, label at 43, "HPFS    " at 54, 0xAA55 at 510),
  the superblock at sector 16 (signatures 0xF995E849 0xFA53E9C5, sectors in
  the partition at 16, bad sectors at 20, directory band size, first and
  last sector at 48, 52, 56) and the spare block at sector 17 (signatures
  0xF9911849 0xFA5229C5).
- Oracle ASM: the disk header's block header (32 bytes) followed by the
  provider string "ORCLDISK" and the disk label, the disk number, header
  status and the disk, group and failure-group names.
- LVM2 physical volume: the label header in sector 1 ("LABELONE", its sector,
  the CRC of bytes 20 to 511 with LVM's initial value 0xF597A6CF and no final
  inversion, the offset 32 of the PV header, "LVM2 001"), the PV header (UUID
  text, device size, one data area and one metadata area, each list ending
  with a zero entry).

Usage: make_fixtures.py KIND OUTPUT [options]; KIND is hpfs, asm or lvm.
"""
import argparse
import struct
import zlib


def hpfs(args):
    sectors = args.sectors
    img = bytearray(sectors * 512)
    boot = bytearray(512)
    boot[0:3] = b"\xEB\x3C\x90"
    boot[3:11] = b"IBM 20.0"
    struct.pack_into("<HBHBHHBHHHII", boot, 11, 512, 1, 1, 0, 512,
                     sectors if sectors < 0x10000 and not args.big_total else 0,
                     0xF8, 0, 63, 16, 0,
                     0 if sectors < 0x10000 and not args.big_total else sectors)
    boot[36] = 0x80
    boot[38] = 0x28
    struct.pack_into("<I", boot, 39, args.serial)
    boot[43:54] = args.label.encode("cp850").ljust(11, b"\0" if args.zero_label else b" ")[:11]
    boot[54:62] = b"HPFS    "
    boot[510:512] = b"\x55\xAA"
    img[0:512] = boot
    band_first = sectors // 2
    band_sectors = 16
    sb = bytearray(512)
    struct.pack_into("<IIBBH" + "I" * 13, sb, 0, 0xF995E849, 0xFA53E9C5, 2, 2, 0,
                     band_first + band_sectors,  # root fnode
                     sectors, args.bad,          # sectors, bad sectors
                     20, 0, 22, 0,               # bitmap list, spare, bad block list, spare
                     0, 0,                       # last chkdsk, last optimise
                     band_sectors, band_first, band_first + band_sectors - 1 + args.band_error,
                     24)                         # directory band bitmap
    img[16 * 512:17 * 512] = sb
    spare = bytearray(512)
    struct.pack_into("<IIBBH", spare, 0, 0xF9911849, 0xFA5229C5, 1, 0, 0)
    img[17 * 512:18 * 512] = spare
    return img


def asm(args):
    img = bytearray(args.sectors * 512)
    hdr = bytearray(512)
    # Block header: endianness 1 (little), hard 0x82, type 1 (disk header),
    # format 1, block 0, object 0x80000000 | disk number.
    struct.pack_into("<BBBBII", hdr, 0, 1, 0x82, 1, 1, 0, 0x80000000 | args.disk)
    hdr[32:40] = b"ORCLDISK"
    hdr[40:64] = args.label.encode("ascii").ljust(24, b"\0")[:24]
    struct.pack_into("<IHBB", hdr, 64, 0x0B200000, args.disk, 1, 3)  # compat, number, type, member
    hdr[72:104] = b"DATA_0000".ljust(32, b"\0")
    hdr[104:136] = b"DATA".ljust(32, b"\0")
    hdr[136:168] = b"DATA_0000".ljust(32, b"\0")
    img[0:512] = hdr
    return img


def lvm_crc(data):
    # LVM's CRC-32: the usual reflected polynomial, initial value 0xF597A6CF,
    # no inversion at either end (zlib inverts at both).
    return ~zlib.crc32(data, ~0xF597A6CF & 0xFFFFFFFF) & 0xFFFFFFFF


def lvm(args):
    size = args.sectors * 512
    img = bytearray(size)
    label = bytearray(512)
    label[0:8] = b"LABELONE"
    struct.pack_into("<Q", label, 8, 1)
    struct.pack_into("<I", label, 20, 32)
    label[24:32] = b"LVM2 001"
    uuid = args.uuid.encode("ascii")
    assert len(uuid) == 32
    pv = struct.pack("<32sQQQQQQQQQ", uuid, args.device_size or size,
                     1 << 20, 0, 0, 0,      # data area from 1 MiB, then the end
                     4096, (1 << 20) - 4096, 0, 0)  # metadata area, then the end
    label[32:32 + len(pv)] = pv
    struct.pack_into("<I", label, 16, lvm_crc(bytes(label[20:512])))
    img[512:1024] = label
    return img


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("kind", choices=["hpfs", "asm", "lvm"])
    p.add_argument("output")
    p.add_argument("--sectors", type=int, default=4096)
    p.add_argument("--label", default="")
    p.add_argument("--zero-label", action="store_true")
    p.add_argument("--big-total", action="store_true", help="HPFS: total only in the 32-bit field")
    p.add_argument("--serial", type=lambda v: int(v, 0), default=0x1234ABCD)
    p.add_argument("--bad", type=int, default=0)
    p.add_argument("--band-error", type=int, default=0)
    p.add_argument("--disk", type=int, default=0)
    p.add_argument("--uuid", default="Zt3kPq0aB1cD2eF3gH4iJ5kL6mN7oP8q")
    p.add_argument("--device-size", type=int, default=0)
    args = p.parse_args()
    image = {"hpfs": hpfs, "asm": asm, "lvm": lvm}[args.kind](args)
    with open(args.output, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
