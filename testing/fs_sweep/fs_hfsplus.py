"""HFS+ for the sweep.

Volumes: mkfs.hfsplus, with and without its journal, and this system's own
format (`ov_fsproc format --type hfsplus`, journaled from 8.5 MiB up); the
test guest's hfsplus driver writes the layout (folders, files, hard links,
symbolic links, devices, FIFOs, a big folder, a deep chain; a journaled
volume mounted with -o force, the only way the driver writes one). Some
bases are left as the driver leaves them: a journaled one never unmounted
(the machine goes off; not cleanly unmounted, inconsistent: the driver
mounts it read-only), or one with a file given 40 extended attributes of
3,000 bytes, most of which the driver fails, leaking an attributes B-tree
node each time. Copies are read back in the guest through a writable mount
(-o force), which the driver must give. Checker: fsck.hfsplus -fn, clean
when it exits 0 and says the volume "appears to be OK"; on a source, the
map and free count of a tree that marks nodes it does not reach (with the
free count true to the map) are the driver's leak, a state the check takes
with a note; on a result they are damage.

Damage, one big-endian field at a time (HFS+ keeps no checksums): fields
of the volume header and of the alternate header 1024 bytes before the
end, the B-trees' header records and the header nodes' record offsets,
catalog nodes' descriptors and record offsets, catalog records (keys,
folders, files with their data forks, threads), and single bits of the
allocation file.

Left out, with the reason: names beyond ASCII (the driver stores them
decomposed, so a manifest of them compares forms, not the volume),
extended attributes and sockets (the guest's busybox makes neither), and
holes (HFS+ keeps none: the driver writes the zeros).
"""
import os
import re

import core
import guest
import judge
import layout as lay
from core import SweepError

HEADER_FIELDS = [("signature", 0, 2), ("version", 2, 2), ("attributes", 4, 4),
                 ("journalInfoBlock", 12, 4), ("createDate", 16, 4), ("fileCount", 32, 4),
                 ("folderCount", 36, 4), ("blockSize", 40, 4), ("totalBlocks", 44, 4),
                 ("freeBlocks", 48, 4), ("nextAllocation", 52, 4), ("rsrcClumpSize", 56, 4),
                 ("dataClumpSize", 60, 4), ("nextCatalogID", 64, 4), ("writeCount", 68, 4),
                 ("encodingsBitmap", 72, 8)]
FORKS = [("allocationFile", 112), ("extentsFile", 192), ("catalogFile", 272),
         ("attributesFile", 352), ("startupFile", 432)]
FORK_FIELDS = [("logicalSize", 0, 8), ("clumpSize", 8, 4), ("totalBlocks", 12, 4),
               ("extents[0].startBlock", 16, 4), ("extents[0].blockCount", 20, 4),
               ("extents[1].startBlock", 24, 4), ("extents[1].blockCount", 28, 4)]
# The B-tree header record, after the node descriptor.
BTREE_FIELDS = [("treeDepth", 0, 2), ("rootNode", 2, 4), ("leafRecords", 6, 4),
                ("firstLeafNode", 10, 4), ("lastLeafNode", 14, 4), ("nodeSize", 18, 2),
                ("maxKeyLength", 20, 2), ("totalNodes", 22, 4), ("freeNodes", 26, 4),
                ("clumpSize", 32, 4), ("btreeType", 36, 1), ("keyCompareType", 37, 1),
                ("attributes", 38, 4)]
DESCRIPTOR_FIELDS = [("fLink", 0, 4), ("bLink", 4, 4), ("kind", 8, 1), ("height", 9, 1),
                     ("numRecords", 10, 2)]
KEY_FIELDS = [("keyLength", 0, 2), ("parentID", 2, 4), ("nodeName.length", 6, 2),
              ("nodeName[0]", 8, 2)]
FOLDER_FIELDS = [("recordType", 0, 2), ("flags", 2, 2), ("valence", 4, 4), ("folderID", 8, 4),
                 ("createDate", 12, 4), ("bsd.ownerID", 32, 4), ("bsd.adminFlags", 40, 1),
                 ("bsd.fileMode", 42, 2), ("bsd.special", 44, 4), ("textEncoding", 80, 4),
                 ("folderCount", 84, 4)]
FILE_FIELDS = [("recordType", 0, 2), ("flags", 2, 2), ("fileID", 8, 4), ("bsd.ownerID", 32, 4),
               ("bsd.fileMode", 42, 2), ("bsd.special", 44, 4), ("userInfo.fdType", 48, 4),
               ("userInfo.fdCreator", 52, 4), ("dataFork.logicalSize", 88, 8),
               ("dataFork.totalBlocks", 100, 4), ("dataFork.extents[0].startBlock", 104, 4),
               ("dataFork.extents[0].blockCount", 108, 4),
               ("dataFork.extents[1].startBlock", 112, 4),
               ("dataFork.extents[1].blockCount", 116, 4), ("resourceFork.logicalSize", 168, 8),
               ("resourceFork.totalBlocks", 180, 4)]
THREAD_FIELDS = [("recordType", 0, 2), ("parentID", 4, 4), ("nodeName.length", 8, 2),
                 ("nodeName[0]", 10, 2)]
RECORD_KINDS = {1: ("folder", FOLDER_FIELDS), 2: ("file", FILE_FIELDS),
                3: ("folder_thread", THREAD_FIELDS), 4: ("file_thread", THREAD_FIELDS)}
HEADER_AT = 1024


def be(data, at, width):
    return int.from_bytes(data[at:at + width], "big")


class Volume:
    """Where an HFS+ volume keeps what the damage edits, read from its
    header: block size, the special files' first extents."""

    def __init__(self, image):
        self.image = image
        self.size = os.path.getsize(image)
        h = core.read_at(image, HEADER_AT, 512)
        if be(h, 0, 2) not in (0x482B, 0x4858):
            raise SweepError("no HFS+ header")
        self.block = be(h, 40, 4)
        self.total = be(h, 44, 4)
        self.forks = {}
        for name, at in FORKS:
            self.forks[name] = [(be(h, at + 16 + 8 * i, 4), be(h, at + 20 + 8 * i, 4))
                                for i in range(8) if be(h, at + 20 + 8 * i, 4)]

    def fork_offset(self, fork, offset):
        """The image offset of byte `offset` of a special file (through the
        header's eight extents), or None past them."""
        for start, count in self.forks[fork]:
            if offset < count * self.block:
                return start * self.block + offset
            offset -= count * self.block
        return None

    def node(self, fork, size, n):
        at = self.fork_offset(fork, n * size)
        return at, (core.read_at(self.image, at, size) if at is not None else None)

    def tree(self, fork):
        """(image offset of the header node, its node size), or None for a
        volume without that file."""
        at = self.fork_offset(fork, 0)
        if at is None:
            return None
        size = be(core.read_at(self.image, at + 14, 32), 18, 2)
        if size < 512 or size & (size - 1):
            return None
        return at, size

    def leaves(self, fork, most=64):
        """[(image offset, node bytes)] of a tree's leaves, along their chain."""
        t = self.tree(fork)
        if t is None:
            return []
        at, size = t
        n = be(core.read_at(self.image, at + 14, 32), 10, 4)
        out, seen = [], set()
        while n and n not in seen and len(out) < most:
            seen.add(n)
            node_at, data = self.node(fork, size, n)
            if data is None or data[8] != 0xFF:
                break
            out.append((node_at, data))
            n = be(data, 0, 4)
        return out


class HfsplusFs(guest.GuestMade):
    listing = False
    new_label = "SWEEPLBL"
    seeds_per_base = 5
    name = "hfsplus"
    fstype = "hfsplus"
    caps_owners = True
    fsproc_program = None  # set by fs_sweep.py: our own format makes some bases
    writable_readback = True
    write_options = "force"
    # Bases with the driver's leak carry states of their own (judge.py).
    base_carries_states = True

    def prepare_job(self, seed, folder):
        rng = core.rng_for(self.name, seed, "layout")
        maker = rng.choice(["mkfs.hfsplus", "mkfs.hfsplus -J", "ov_fsproc format"])
        size_mb = rng.choice([24, 48, 96])
        caps = lay.Caps(sockets=False, xattrs=False, holes=False, case_insensitive=True,
                        ascii_only=True, big_dir=(300, 3000), data_bytes=(size_mb << 20) // 4,
                        largest_file=min(3 << 20, (size_mb << 20) // 16))
        layout = lay.make_layout(rng, caps, seed)
        image = os.path.join(folder, "base-%d.img" % seed)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        if maker == "ov_fsproc format":
            if not self.fsproc_program:
                raise SweepError("no ov_fsproc to format with")
            core.run([self.fsproc_program, "format", image, "--type", "hfsplus", "--size",
                      str(size_mb << 20), "--label", "Sweep"], check=True)
        else:
            core.run(maker.split() + ["-v", "Sweep", image], check=True)
        journaled = maker != "mkfs.hfsplus"
        # Its own stream, so that the layouts of earlier seeds stay as they were.
        state = core.rng_for(self.name, seed, "state").choice(["", "", "left", "churn"])
        if state == "left" and not journaled:
            state = "churn"
        script = lay.guest_script(layout, caps, mount_point="$MP")
        if state == "churn":
            script += "\necho churned > $MP/churned.x\n/tmp/xattrs -s 40 3000 $MP/churned.x"
        base = judge.Base(seed, image, layout.notes + ["size=%dM" % size_mb,
                                                        "made=%s" % maker.replace(" ", "_")] +
                          ({"left": ["left_mounted"], "churn": ["xattr_churn"]}.get(state, [])))
        return base, {"image": image, "script": script, "leave_mounted": state == "left",
                      "xattr_tool": state == "churn", "options": "force" if journaled else ""}

    def read_back(self, image):
        raise SweepError("read back in the guest")

    @staticmethod
    def _fsck(image):
        r = core.run(["fsck.hfsplus", "-fn", image])
        clean = r.rc == 0 and "appears to be OK" in r.text
        said = [l.strip() for l in r.text.splitlines()
                if l.strip() and not l.startswith("** ") and "Executing fsck_hfs" not in l
                and "The volume name is" not in l]
        return r, clean, said

    def checker(self, image):
        r, clean, said = self._fsck(image)
        line = (said[0] if said else core.last_lines(r.text, 1)) if not clean else \
            core.last_lines(r.text, 1)
        if not clean and said and all(l in self.STATE_LINES or re.match(r"^\(\d+, \d+\)$", l)
                                      for l in said):
            states = self._driver_states(image)
            if states:
                return core.Verdict(False, line[:200], r.rc, states=states)
        return core.Verdict(not clean, line[:200], r.rc)

    STATE_LINES = ("Invalid B-tree header", "Invalid map node", "Volume header needs minor repair")

    def _driver_states(self, image):
        """The states of the Linux driver's that are all fsck.hfsplus names,
        or None: the attributes file's clump size left zero (the header
        "needs minor repair"), judged on a copy given the clump size
        fsck.hfsplus derives, and the B-tree nodes leaked."""
        with core.Scratch(os.path.dirname(image), "fsck") as s:
            copy = s.file("states.img")
            core.copy_image(image, copy)
            states = ["attributes clump zero"] if self._give_attributes_clump(copy) else []
            r, clean, said = self._fsck(copy)
            if clean:
                return states or None
            if said and self._leak_only(copy, said):
                return states + ["leaked B-tree nodes"]
        return None

    @staticmethod
    def _give_attributes_clump(image):
        """Gives an attributes file without a clump size (as the driver makes
        it) the one fsck.hfsplus derives, the bytes of its first extent, in
        both headers; False when it has one."""
        h = core.read_at(image, HEADER_AT, 512)
        fork = 352
        if be(h, fork + 12, 4) == 0 or be(h, fork + 8, 4) != 0:
            return False
        clump = (be(h, fork + 20, 4) * be(h, 40, 4)) & 0xFFFFFFFF
        for at in (HEADER_AT, os.path.getsize(image) - 1024):
            if be(core.read_at(image, at, 2), 0, 2) == be(h, 0, 2):
                core.write_at(image, at + fork + 8, clump.to_bytes(4, "big"))
        return True

    def result_checker(self, image):
        """What this system writes is held to fsck.hfsplus whole: a result
        never carries leaked nodes."""
        r = core.run(["fsck.hfsplus", "-fn", image])
        clean = r.rc == 0 and "appears to be OK" in r.text
        return core.Verdict(not clean, core.last_lines(r.text, 2)[:200], r.rc)

    def _leak_only(self, image, said):
        """Whether all fsck.hfsplus says is that trees' maps mark nodes it
        does not find in use, with each header's free count true to its map:
        what the driver leaves after failed inserts. Its debug output names
        each such tree's counts ("invalid free nodes - calculated C header
        H"); nothing else may be named."""
        if not all(l in ("Invalid B-tree header", "Invalid map node") or
                   re.match(r"^\(\d+, \d+\)$", l) for l in said):
            return False
        r = core.run(["fsck.hfsplus", "-fn", "-d", image])
        sections = {"extents overflow file": "extentsFile", "catalog file": "catalogFile",
                    "extended attributes file": "attributesFile"}
        said_in = {}
        current = None
        for l in r.text.splitlines():
            m = re.match(r"^\*\* Checking (.*)\.$", l)
            if m:
                current = sections.get(m.group(1))
                continue
            if current and l.strip():
                said_in.setdefault(current, []).append(l.strip())
        v = Volume(image)
        found = 0
        for fork, lines in said_in.items():
            counts = [re.match(r"^invalid free nodes - calculated (\d+) header (\d+)$", l)
                      for l in lines]
            counts = [m for m in counts if m]
            others = [l for l in lines if not l.startswith("invalid free nodes - ")]
            # The tree's own words: its counts, and only what a leak makes
            # fsck.hfsplus say.
            if len(counts) != 1 or not all(l in ("Invalid B-tree header", "Invalid map node") or
                                           re.match(r"^\(\d+, \d+\)$", l) for l in others):
                return False
            calculated, header = int(counts[0].group(1)), int(counts[0].group(2))
            t = v.tree(fork)
            if t is None or calculated <= header or \
                    self._map_bits(v, fork, t) != self._total(image, t) - header:
                return False
            found += 1
        return found > 0

    @staticmethod
    def _total(image, t):
        return be(core.read_at(image, t[0] + 14, 32), 22, 4)

    def _map_bits(self, v, fork, t):
        """The nodes a tree's map (header record and chained map nodes) marks."""
        at, size = t
        head = core.read_at(v.image, at, size)
        total = self._total(v.image, t)
        bits = bin(int.from_bytes(head[248:size - 8], "big")).count("1")
        n, seen = be(head, 0, 4), set()
        while n and n not in seen and len(seen) < 64:
            seen.add(n)
            _, data = v.node(fork, size, n)
            if data is None:
                break
            bits += bin(int.from_bytes(data[14:size - 6], "big")).count("1")
            n = be(data, 0, 4)
        return bits if total else 0

    def known_refusal(self, base, message):
        return None

    def known_damage(self, d, rec):
        return None

    # -- damage -----------------------------------------------------------
    def damage(self, image, rng, base):
        v = Volume(image)
        kinds = [("header", 14), ("alternate", 8), ("btree", 14), ("descriptor", 10),
                 ("record", 40), ("bitmap", 14)]
        for _ in range(10):
            kind = core.weighted(rng, kinds)
            d = getattr(self, "_damage_" + kind)(image, rng, v)
            if d is not None:
                return d
        raise SweepError("no damage could be made")

    def _edit(self, image, at, rng, name, width, kind, where, choices=None):
        old = be(core.read_at(image, at, width), 0, width)
        new = rng.choice(choices) if choices else core.boundary_value(rng, old, 8 * width)
        new &= (1 << (8 * width)) - 1
        if new == old:
            new = old ^ 1
        core.write_at(image, at, new.to_bytes(width, "big"))
        return judge.Damage(kind + name, where, name, old, new)

    def _header_field(self, image, rng, at, kind, where):
        if rng.random() < 0.6:
            name, off, width = rng.choice(HEADER_FIELDS)
            return self._edit(image, at + off, rng, name, width, kind, where)
        fork, fat = rng.choice(FORKS)
        name, off, width = rng.choice(FORK_FIELDS)
        return self._edit(image, at + fat + off, rng, fork + "." + name, width, kind, where)

    def _damage_header(self, image, rng, v):
        return self._header_field(image, rng, HEADER_AT, "header.", "volume header")

    def _damage_alternate(self, image, rng, v):
        return self._header_field(image, rng, v.size - 1024, "alternate_header.",
                                  "alternate header")

    def _damage_btree(self, image, rng, v):
        fork = rng.choice(["extentsFile", "catalogFile", "attributesFile"])
        t = v.tree(fork)
        if t is None:
            return None
        at, size = t
        where = "%s header node" % fork
        r = rng.random()
        if r < 0.7:
            name, off, width = rng.choice(BTREE_FIELDS)
            return self._edit(image, at + 14 + off, rng, name, width, "btree_header.", where)
        if r < 0.85:
            i = rng.randrange(4)
            return self._edit(image, at + size - 2 * (i + 1), rng, "offset[%d]" % i, 2,
                              "btree_header_offsets.", where)
        # A byte of the node map: near its start (the nodes in use) or at
        # its end (nodes past the tree's total).
        map_bytes = size - 256
        i = rng.randrange(min(16, map_bytes)) if rng.random() < 0.5 else \
            map_bytes - 1 - rng.randrange(min(16, map_bytes))
        return self._edit(image, at + 248 + i, rng, "map[%d]" % i, 1, "btree_map.", where,
                          [0, 0xFF, 0x80, 0x01, rng.randrange(256)])

    def _catalog_leaf(self, rng, v):
        leaves = v.leaves("catalogFile")
        if not leaves:
            return None
        return rng.choice(leaves)

    def _damage_descriptor(self, image, rng, v):
        leaf = self._catalog_leaf(rng, v)
        if leaf is None:
            return None
        at, data = leaf
        size = len(data)
        where = "catalog leaf at block %d" % (at // v.block)
        if rng.random() < 0.6:
            name, off, width = rng.choice(DESCRIPTOR_FIELDS)
            return self._edit(image, at + off, rng, name, width, "catalog_descriptor.", where)
        records = be(data, 10, 2)
        i = rng.randrange(min(records, (size - 14) // 2) + 1)
        return self._edit(image, at + size - 2 * (i + 1), rng, "offset[%d]" % i, 2,
                          "catalog_offsets.", where)

    def _damage_record(self, image, rng, v):
        leaf = self._catalog_leaf(rng, v)
        if leaf is None:
            return None
        at, data = leaf
        size = len(data)
        records = be(data, 10, 2)
        if records == 0 or 14 + 2 * records > size:
            return None
        i = rng.randrange(records)
        off = be(data, size - 2 * (i + 1), 2)
        if off + 8 > size:
            return None
        key_length = be(data, off, 2)
        body = off + 2 + key_length
        if body + 2 > size:
            return None
        kind, fields = RECORD_KINDS.get(be(data, body, 2), (None, None))
        where = "catalog leaf at block %d record %d" % (at // v.block, i)
        if kind is None or rng.random() < 0.2:
            name, foff, width = rng.choice(KEY_FIELDS)
            return self._edit(image, at + off + foff, rng, name, width, "catalog_key.", where)
        name, foff, width = rng.choice(fields)
        if body + foff + width > size:
            return None
        return self._edit(image, at + body + foff, rng, name, width, "catalog_%s." % kind, where)

    def _damage_bitmap(self, image, rng, v):
        block = rng.randrange(v.total)
        at = v.fork_offset("allocationFile", block // 8)
        if at is None:
            return None
        old = core.read_at(image, at, 1)[0]
        new = old ^ (0x80 >> (block % 8))
        core.write_at(image, at, bytes([new]))
        state = "used" if old & (0x80 >> (block % 8)) else "free"
        return judge.Damage("bitmap.%s_flipped" % state, "allocation file", "block %d" % block,
                            old, new)


def modules():
    return [HfsplusFs()]
