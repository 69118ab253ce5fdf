#!/usr/bin/env python3
"""Test-only writer and reader of ReiserFS 3.6 fixtures the Debian tools
cannot make without mounting.

  files IMAGE --files N --blocks K [--data-at BLOCK] [--names varied]
      Rebuilds the tree of a volume fresh from mkreiserfs with N regular
      files of K blocks each (deterministic content) in the root directory,
      their entries keyed by the hash the superblock names (tea, yura or
      r5); --names varied gives them names of 1 to N bytes, UTF-8 beyond
      ASCII among them, instead of "f00000" ...:
      one root directory, then leaves packed in key order under an internal
      root when they do not fit one leaf. Data blocks are taken from the
      free blocks from BLOCK on.
  journal IMAGE --variant header|scan|badcommit|wrap
      Writes two transactions that are committed but not flushed: new
      contents of file data blocks and a superblock copy with the label
      "journaled". header: the journal header names the first one; wrap:
      likewise, with the first one at the end of the ring; scan: a header of
      zeros (mount ids from 12); badcommit: as header, with the second
      one's commit block carrying another id. Prints the home blocks.
  verify IMAGE
      Walks the tree and prints "name md5" for every file of the root.
  damage IMAGE --variant twice|leafpointer|unreferenced|rootfree|badlevel|version1|hash
      Breaks one thing of a volume with files: a block named twice, an
      indirect item naming a leaf, a used block nothing names, a root marked
      free, a root of an impossible level, an unsupported version, a name
      whose hash its entry's offset does not carry (its last byte changed).

Written from the on-disk format, independently of the processor under test.
"""
import argparse
import hashlib
import struct
import sys

SB_AT = 65536
SD, INDIRECT, DIRECT, DIRENTRY = 0, 1, 2, 3


def r5_hash(name):
    a = 0
    for ch in name.encode():
        c = ch - 256 if ch > 127 else ch
        a = (a + (c << 4)) & 0xFFFFFFFF
        a = (a + (c >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    return a


def signed(c):
    return c - 256 if c > 127 else c


def yura_hash(name):
    """The "rupasov" hash: the name as decimal digits from '0', padded."""
    msg = [signed(c) for c in name.encode()]
    n = len(msg)
    a = 0
    for i in range(n):
        a += (msg[i] - 48) * 10 ** (n - 1 - i)
    for i in range(max(n, 40), 256):
        a += i
    return (a << 7) & 0xFFFFFFFF


def tea_hash(name):
    """Davies-Meyer over TEA: 16-byte blocks, the tail padded with the length."""
    msg = [signed(c) & 0xFFFFFFFF for c in name.encode()]
    M = 0xFFFFFFFF
    h = [0x9464A485, 0x542E1A94]

    def core(a, b, c, d, rounds):
        s, b0, b1 = 0, h[0], h[1]
        for _ in range(rounds):
            s = (s + 0x9E3779B9) & M
            b0 = (b0 + ((((b1 << 4) + a) & M) ^ ((b1 + s) & M) ^ (((b1 >> 5) + b) & M))) & M
            b1 = (b1 + ((((b0 << 4) + c) & M) ^ ((b0 + s) & M) ^ (((b0 >> 5) + d) & M))) & M
        h[0] = (h[0] + b0) & M
        h[1] = (h[1] + b1) & M

    def word(p):
        return (msg[p] | msg[p + 1] << 8 | msg[p + 2] << 16 | msg[p + 3] << 24) & M

    n = len(msg)
    pad = n | n << 8
    pad = (pad | pad << 16) & M
    p = 0
    while n - p >= 16:
        core(word(p), word(p + 4), word(p + 8), word(p + 12), 6)
        p += 16
    left = n - p
    w = [pad] * 4
    whole = min(left // 4, 3)
    for k in range(whole):
        w[k] = word(p + 4 * k)
    for i in range(4 * whole, left):
        w[whole] = ((w[whole] << 8) | msg[p + i]) & M
    core(w[0], w[1], w[2], w[3], 10)
    return h[0] ^ h[1]


HASHES = {1: tea_hash, 2: yura_hash, 3: r5_hash}


def data_of(name, index, bs, salt=b""):
    out = bytearray()
    seed = hashlib.sha256(salt + name.encode() + struct.pack("<I", index)).digest()
    while len(out) < bs:
        seed = hashlib.sha256(seed).digest()
        out += seed
    return bytes(out[:bs])


class Volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        sb = self.read_at(SB_AT, 204)
        # "ReIsEr3Fs" is a 3.6 volume (version 2) whose journal has a size
        # of its own; the fixture takes it where that journal lies on this
        # device right after the first bitmap, as mkreiserfs -s makes it.
        own = sb[52:61] == b"ReIsEr3Fs" and struct.unpack_from("<H", sb, 72)[0] == 2
        assert sb[52:61] == b"ReIsEr2Fs" or own, "a 3.6 volume is needed"
        self.hash = HASHES[struct.unpack_from("<I", sb, 64)[0]]
        self.bs = struct.unpack_from("<H", sb, 44)[0]
        self.blocks, self.free, self.root = struct.unpack_from("<III", sb, 0)
        self.jstart, _, self.jsize = struct.unpack_from("<III", sb, 12)
        self.sb_block = SB_AT // self.bs
        self.bpb = self.bs * 8
        self.jend = self.jstart + self.jsize + 1
        jdev = struct.unpack_from("<I", sb, 16)[0]
        assert not own or (jdev == 0 and self.jstart == self.sb_block + 2), "journal elsewhere"

    def read_at(self, at, n):
        self.f.seek(at)
        return bytearray(self.f.read(n))

    def block(self, b):
        return self.read_at(b * self.bs, self.bs)

    def put(self, b, data):
        assert len(data) == self.bs
        self.f.seek(b * self.bs)
        self.f.write(bytes(data))

    def bitmap_block(self, k):
        return self.sb_block + 1 if k == 0 else k * self.bpb

    def used(self, b):
        bm = self.block(self.bitmap_block(b // self.bpb))
        i = b % self.bpb
        return bm[i // 8] >> (i % 8) & 1

    def mark(self, b):
        k = b // self.bpb
        bm = self.block(self.bitmap_block(k))
        i = b % self.bpb
        assert not bm[i // 8] >> (i % 8) & 1
        bm[i // 8] |= 1 << (i % 8)
        self.put(self.bitmap_block(k), bm)
        self.free -= 1

    def allocate(self, start):
        b = start
        while b < self.blocks:
            if b % self.bpb != 0 and not self.used(b):
                self.mark(b)
                return b
            b += 1
        raise SystemExit("volume full")


def key(dirid, objid, offset, typ):
    return struct.pack("<IIQ", dirid, objid, offset | (typ << 60))


def sort_key(k):
    d, o, v = struct.unpack("<IIQ", k)
    return (d, o, v & ((1 << 60) - 1), v >> 60)


def stat_data(mode, nlink, size, blocks):
    return struct.pack("<HHIQIIIIIII", mode, 0, nlink, size, 0, 0, 1, 1, 1, blocks, 0)


def directory_body(entries):
    heads = b""
    padded = [e[3] + b"\0" * (-len(e[3]) % 8) for e in entries]
    loc = 16 * len(entries) + sum(len(p) for p in padded)
    for (off, d, o, _), p in zip(entries, padded):
        loc -= len(p)
        heads += struct.pack("<IIIHH", off, d, o, loc, 4)
    return heads + b"".join(reversed(padded))


def directory_items(names, room, hash_of=r5_hash):
    """The root directory's entries in hash order as (first offset, count,
    body) items of at most `room` bytes each: one item unless they do not
    fit one leaf."""
    entries = [(1, 1, 2, b"."), (2, 0, 1, b"..")]
    used = set()
    for name, oid in names:
        h = hash_of(name) & 0x7FFFFF80
        if h == 0:
            h = 128
        while h in used:
            h += 1
        used.add(h)
        entries.append((h, 2, oid, name.encode()))
    entries.sort()
    items, cur, size = [], [], 0
    for e in entries:
        need = 16 + len(e[3]) + (-len(e[3]) % 8)
        if cur and size + need > room:
            items.append(cur)
            cur, size = [], 0
        cur.append(e)
        size += need
    items.append(cur)
    return [(c[0][0], len(c), directory_body(c)) for c in items]


def build_leaves(vol, items):
    """items: (key, count, body) sorted; returns leaf images."""
    leaves, cur = [], []
    room = vol.bs - 24
    for it in items:
        need = 24 + len(it[2])
        assert need <= vol.bs - 24
        if need > room:
            leaves.append(cur)
            cur, room = [], vol.bs - 24
        cur.append(it)
        room -= need
    leaves.append(cur)
    images = []
    for its in leaves:
        img = bytearray(vol.bs)
        loc = vol.bs
        for i, (k, count, body) in enumerate(its):
            loc -= len(body)
            img[loc:loc + len(body)] = body
            struct.pack_into("<16sHHHH", img, 24 + 24 * i, k, count, len(body), loc, 1)
        free = loc - 24 - 24 * len(its)
        struct.pack_into("<HHH", img, 0, 1, len(its), free)
        images.append((img, its[0][0], free))
    return images


VARIED = "abcdefghijklmnopqrstuvwxyz0123456789\u00e9\u00fc\u4e2d"


def varied_name(i):
    """Name i + 1 characters long (from 1 byte on), non-ASCII ones among them."""
    return "".join(VARIED[(i * 7 + k * 5) % len(VARIED)] for k in range(i + 1))


def cmd_files(vol, files, nblocks, data_at, varied=False):
    names = [(varied_name(i) if varied else "f%05d" % i, 3 + i) for i in range(files)]
    directory = directory_items(names, vol.bs - 48, vol.hash)
    dbytes = sum(len(body) for _, _, body in directory)
    items = [(key(1, 2, 0, SD), 0, stat_data(0o40755, 3, dbytes, (dbytes + 511) // 512))]
    items += [(key(1, 2, off, DIRENTRY), count, body) for off, count, body in directory]
    cursor = max(data_at, vol.jend)
    for name, oid in names:
        blocks = []
        for i in range(nblocks):
            b = vol.allocate(cursor)
            cursor = b + 1
            vol.put(b, data_of(name, i, vol.bs))
            blocks.append(b)
        size = nblocks * vol.bs
        items.append((key(2, oid, 0, SD), 0, stat_data(0o100644, 1, size, size // 512)))
        if blocks:
            items.append((key(2, oid, 1, INDIRECT), 0, struct.pack("<%dI" % len(blocks), *blocks)))
    items.sort(key=lambda it: sort_key(it[0]))
    leaves = build_leaves(vol, items)
    if len(leaves) == 1:
        vol.put(vol.root, leaves[0][0])
        height = 2
    else:
        n = len(leaves) - 1
        assert 24 + 16 * n + 8 * (n + 1) <= vol.bs, "too many leaves for one internal node"
        where = [vol.root] + [vol.allocate(vol.jend) for _ in range(n)]
        node = bytearray(vol.bs)
        for i, (img, first, free) in enumerate(leaves):
            vol.put(where[i], img)
            if i > 0:
                node[24 + 16 * (i - 1):24 + 16 * i] = first
            struct.pack_into("<IHH", node, 24 + 16 * n + 8 * i, where[i], vol.bs - 24 - free, 0)
        struct.pack_into("<HHH", node, 0, 2, n, vol.bs - 24 - 16 * n - 8 * (n + 1))
        top = vol.allocate(vol.jend)
        vol.put(top, node)
        vol.root = top
        height = 3
    sb = vol.block(vol.sb_block)
    struct.pack_into("<III", sb, 0, vol.blocks, vol.free, vol.root)
    struct.pack_into("<H", sb, 68, height)
    struct.pack_into("<H", sb, 48, 2)
    struct.pack_into("<II", sb, 204, 1, 3 + files)
    vol.put(vol.sb_block, sb)
    print("root=%d" % vol.root)
    print("free=%d" % vol.free)


def walk(vol, b, out):
    node = vol.block(b)
    level, count = struct.unpack_from("<HH", node, 0)
    if level > 1:
        for i in range(count + 1):
            walk(vol, struct.unpack_from("<I", node, 24 + 16 * count + 8 * i)[0], out)
        return
    for i in range(count):
        k, cnt, length, loc, _ = struct.unpack_from("<16sHHHH", node, 24 + 24 * i)
        out.append((k, cnt, node[loc:loc + length]))


def cmd_verify(vol):
    items = []
    walk(vol, vol.root, items)
    names, sizes, blocks = {}, {}, {}
    for k, cnt, body in items:
        d, o, v = struct.unpack("<IIQ", k)
        typ = v >> 60
        if (d, o) == (1, 2) and typ == DIRENTRY:
            for e in range(cnt):
                _, _, oid, loc, _ = struct.unpack_from("<IIIHH", body, 16 * e)
                end = len(body) if e == 0 else struct.unpack_from("<IIIHH", body, 16 * (e - 1))[3]
                name = bytes(body[loc:end]).rstrip(b"\0").decode()
                if name not in (".", ".."):
                    names[oid] = name
        elif typ == SD:
            sizes[o] = struct.unpack_from("<Q", body, 8)[0]
        elif typ == INDIRECT:
            blocks.setdefault(o, []).extend(struct.unpack("<%dI" % (len(body) // 4), body))
    for oid in sorted(names):
        data = b"".join(vol.block(b) if b else bytes(vol.bs) for b in blocks.get(oid, []))
        print("%s %s" % (names[oid], hashlib.md5(data[:sizes.get(oid, 0)]).hexdigest()))


def file_blocks(vol):
    items = []
    walk(vol, vol.root, items)
    out = []
    for k, _, body in items:
        if struct.unpack("<IIQ", k)[2] >> 60 == INDIRECT:
            out.extend(b for b in struct.unpack("<%dI" % (len(body) // 4), body) if b)
    return out


def write_transaction(vol, pos, tid, mount, homes, copies):
    """Description at journal position pos, copies, commit; returns next position."""
    first, j = vol.jstart, vol.jsize
    at = lambda p: first + p % j
    n = len(homes)
    slots = (vol.bs - 24) // 4
    desc = bytearray(vol.bs)
    struct.pack_into("<III", desc, 0, tid, n, mount)
    for i, h in enumerate(homes[:slots]):
        struct.pack_into("<I", desc, 12 + 4 * i, h)
    desc[vol.bs - 12:vol.bs - 4] = b"ReIsErLB"
    vol.put(at(pos), desc)
    for i, c in enumerate(copies):
        vol.put(at(pos + 1 + i), c)
    commit = bytearray(vol.bs)
    struct.pack_into("<II", commit, 0, tid, n)
    for i, h in enumerate(homes[slots:]):
        struct.pack_into("<I", commit, 8 + 4 * i, h)
    vol.put(at(pos + n + 1), commit)
    return (pos + n + 2) % j


def cmd_journal(vol, variant):
    data = file_blocks(vol)
    assert len(data) >= 3, "the volume needs files"
    sb = vol.block(vol.sb_block)
    sb[100:116] = b"journaled".ljust(16, b"\0")
    new = lambda b, salt: data_of("journal", b, vol.bs, salt)
    header = vol.block(vol.jend - 1)
    t1 = ([data[0], vol.sb_block], [new(data[0], b"1"), sb])
    t2 = ([data[1], data[0]], [new(data[1], b"2"), new(data[0], b"2")])
    replayed = [t1, t2]
    if variant in ("header", "badcommit"):
        pos, last, mount, tid = 10, 5, 3, 6
        struct.pack_into("<III", header, 0, last, pos, mount)
    elif variant == "wrap":
        pos, last, mount, tid = vol.jsize - 2, 40, 7, 41
        struct.pack_into("<III", header, 0, last, pos, mount)
    else:
        pos, mount, tid = 0, 12, 20
        struct.pack_into("<III", header, 0, 0, 0, 0)
    vol.put(vol.jend - 1, header)
    for homes, copies in replayed:
        start = pos
        pos = write_transaction(vol, pos, tid, mount, homes, copies)
        if variant == "badcommit" and homes is t2[0]:
            c = vol.block(vol.jstart + (start + len(homes) + 1) % vol.jsize)
            struct.pack_into("<I", c, 0, tid + 100)
            vol.put(vol.jstart + (start + len(homes) + 1) % vol.jsize, c)
        tid += 1
    print("home=%s" % ",".join(str(b) for b in sorted({data[0], data[1], vol.sb_block})))
    print("label=journaled")


def unmark(vol, b):
    k = b // vol.bpb
    bm = vol.block(vol.bitmap_block(k))
    i = b % vol.bpb
    bm[i // 8] &= ~(1 << (i % 8)) & 0xFF
    vol.put(vol.bitmap_block(k), bm)


def set_free_count(vol):
    sb = vol.block(vol.sb_block)
    struct.pack_into("<I", sb, 4, vol.free)
    vol.put(vol.sb_block, sb)


def first_indirect(vol, b=None):
    """(leaf block, body offset) of the first indirect item with two pointers."""
    node = vol.block(vol.root if b is None else b)
    level, count = struct.unpack_from("<HH", node, 0)
    if level > 1:
        for i in range(count + 1):
            child = struct.unpack_from("<I", node, 24 + 16 * count + 8 * i)[0]
            found = first_indirect(vol, child)
            if found:
                return found
        return None
    for i in range(count):
        k, _, length, loc, _ = struct.unpack_from("<16sHHHH", node, 24 + 24 * i)
        if struct.unpack("<IIQ", k)[2] >> 60 == INDIRECT and length >= 8:
            return (vol.root if b is None else b), loc
    return None


def cmd_damage(vol, variant):
    if variant == "version1":
        sb = vol.block(vol.sb_block)
        struct.pack_into("<H", sb, 72, 1)
        vol.put(vol.sb_block, sb)
    elif variant == "badlevel":
        node = vol.block(vol.root)
        struct.pack_into("<H", node, 0, 7)
        vol.put(vol.root, node)
    elif variant == "hash":
        b = vol.root
        root = vol.block(b)
        while struct.unpack_from("<H", root, 0)[0] > 1:  # the leftmost leaf holds the root directory
            n = struct.unpack_from("<H", root, 2)[0]
            b = struct.unpack_from("<I", root, 24 + 16 * n)[0]
            root = vol.block(b)
        for i in range(struct.unpack_from("<H", root, 2)[0]):
            k, count, length, loc = struct.unpack_from("<16sHHH", root, 24 + 24 * i)
            if struct.unpack("<IIQ", k)[2] >> 60 == DIRENTRY:
                break
        else:
            raise SystemExit("no directory item in the root node")
        # The third entry is the first name after "." and ".."; its name
        # runs to the second's location.
        third = loc + 32
        name_at = struct.unpack_from("<H", root, third + 12)[0]
        end = struct.unpack_from("<H", root, loc + 16 + 12)[0]
        name = root[loc + name_at:loc + end].rstrip(b"\0")
        root[loc + name_at + len(name) - 1] ^= 0x01
        vol.put(b, root)
    elif variant == "rootfree":
        unmark(vol, vol.root)
    elif variant == "unreferenced":
        vol.allocate(vol.jend)
        set_free_count(vol)
    else:
        leaf, loc = first_indirect(vol)
        node = vol.block(leaf)
        if variant == "twice":
            struct.pack_into("<I", node, loc + 4, struct.unpack_from("<I", node, loc)[0])
        else:
            struct.pack_into("<I", node, loc, leaf)
        vol.put(leaf, node)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["files", "journal", "verify", "damage"])
    p.add_argument("image")
    p.add_argument("--files", type=int, default=4)
    p.add_argument("--blocks", type=int, default=4)
    p.add_argument("--data-at", type=int, default=0)
    p.add_argument("--variant", default="header")
    p.add_argument("--names", choices=["plain", "varied"], default="plain")
    a = p.parse_args()
    vol = Volume(a.image)
    if a.command == "files":
        cmd_files(vol, a.files, a.blocks, a.data_at, a.names == "varied")
    elif a.command == "journal":
        cmd_journal(vol, a.variant)
    elif a.command == "damage":
        cmd_damage(vol, a.variant)
    else:
        cmd_verify(vol)
    vol.f.close()


if __name__ == "__main__":
    sys.exit(main())
